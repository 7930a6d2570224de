#!/usr/bin/env bash
# Fails when an instruction count of bench/callgrind.sh exceeds the committed
# baseline (bench/callgrind-baseline.txt) by more than 10%. Counts do not move with
# the machine's load, so this guard does not drift; they do move with the compiler
# and its libraries, which is why the baseline is updated on purpose only:
#
#   bench/callgrind-guard.sh --update   # rewrites the baseline; say why in the commit
#
#   bench/callgrind-guard.sh [--update] [BENCHMARK_BINARY]
set -euo pipefail
cd "$(dirname "$0")/.."

update=false
if [ "${1:-}" = --update ]; then
    update=true
    shift
fi
binary="${1:-build/release/bench/orvo_benchmarks}"
baseline=bench/callgrind-baseline.txt
tolerance=1.10

measured="$(mktemp)"
trap 'rm -f "$measured"' EXIT
bench/callgrind.sh "$binary" | tail -n +2 >"$measured"
cat "$measured"

if $update; then
    {
        echo "# Instructions per event (bench/callgrind.sh), release build; written by"
        echo "# bench/callgrind-guard.sh --update. CI fails above $tolerance times these."
        cat "$measured"
    } >"$baseline"
    echo "Baseline written to $baseline"
    exit 0
fi

[ -f "$baseline" ] || { echo "FAILED: no baseline at $baseline" >&2; exit 1; }
status=0
while read -r path observers sequence count; do
    limit=$(awk -v p="$path" -v o="$observers" -v s="$sequence" \
        '$1 == p && $2 == o && $3 == s { print $4 }' "$baseline")
    if [ -z "$limit" ]; then
        echo "FAILED: $path $observers $sequence has no baseline" >&2
        status=1
    elif awk -v c="$count" -v l="$limit" -v t="$tolerance" 'BEGIN { exit !(c > l * t) }'; then
        echo "FAILED: $path, $observers observers, $sequence: $count instructions per event," \
            "baseline $limit (more than ${tolerance}x)" >&2
        status=1
    fi
done <"$measured"
[ $status -eq 0 ] && echo "Instruction counts within ${tolerance}x of the baseline."
exit $status
