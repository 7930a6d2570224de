#!/usr/bin/env bash
# Runs a program and checks its output: every PATTERN must be in it, and
# "WARNING: ThreadSanitizer" / "ERROR: LeakSanitizer" exactly as often as COUNT.
#   expect_sanitizer_report.sh KIND COUNT PATTERN... -- PROGRAM ARGS...
set -uo pipefail
kind=$1 count=$2
shift 2
patterns=()
while [ "$1" != "--" ]; do patterns+=("$1"); shift; done
shift
output=$("$@" 2>&1)
echo "$output"
failed=0
for pattern in "${patterns[@]}"; do
    if ! grep -qF -- "$pattern" <<<"$output"; then
        echo "expected in the output: $pattern"
        failed=1
    fi
done
case $kind in
    tsan) seen=$(grep -c "WARNING: ThreadSanitizer" <<<"$output") ;;
    lsan) seen=$(grep -c "^Direct leak of\|^Indirect leak of" <<<"$output") ;;
    *) echo "unknown kind $kind"; exit 2 ;;
esac
if [ "$seen" != "$count" ]; then
    echo "expected $count $kind report(s), saw $seen"
    failed=1
fi
exit $failed
