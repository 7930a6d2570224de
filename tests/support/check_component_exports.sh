#!/usr/bin/env bash
# Usage: check_component_exports.sh NM LIBRARY INTERNALS FOREIGN WRAPPED SYMBOL...
# An optional component exports its public classes and nothing of its insides
# (demangled names that match the extended regex INTERNALS) or of the C libraries
# it wraps (functions named by the regex FOREIGN, which WRAPPED names in the
# failure message); each SYMBOL, a fixed string, must be exported.
set -euo pipefail
nm="$1"
library="$2"
internals="$3"
foreign="$4"
wrapped="$5"
shift 5
demangled="$("$nm" -DC --defined-only "$library")"
status=0

if grep -E "$internals" <<<"$demangled"; then
    echo "FAIL: the component's internals are exported (above)"
    status=1
fi
if grep -E " (${foreign})_[a-z_]+\$" <<<"$demangled"; then
    echo "FAIL: ${wrapped} functions are defined and exported here (above)"
    status=1
fi
for symbol in "$@"; do
    if ! grep -qF -- "$symbol" <<<"$demangled"; then
        echo "FAIL: $symbol is not exported"
        status=1
    fi
done
[ "$status" -eq 0 ] && echo "exports of ${library##*/} as expected"
exit "$status"
