#!/usr/bin/env bash
# Usage: check_exports.sh NM LIBRARY
# The coordinator and the module entry stay inside the library; the version data
# is exported under its plain C names.
set -euo pipefail
nm="$1"
library="$2"
demangled="$("$nm" -DC --defined-only "$library")"
plain="$("$nm" -D --defined-only "$library")"
status=0

if grep -E 'OrvoPlayback::Playback([^A-Za-z0-9_]|$)' <<<"$demangled"; then
    echo "FAIL: symbols of OrvoPlayback::Playback are exported (above)"
    status=1
fi
if grep -E '::Module([^A-Za-z0-9_]|$)' <<<"$demangled"; then
    echo "FAIL: symbols of a Module class are exported (above)"
    status=1
fi
for symbol in OrvoPlaybackVersionNumber OrvoPlaybackVersionString; do
    if ! grep -Eq "^[0-9a-f]+ [RDB] ${symbol}\$" <<<"$plain"; then
        echo "FAIL: ${symbol} is not exported under its C name"
        status=1
    fi
done
# The public classes are exported: the check above looks at a real symbol table.
if ! grep -q 'typeinfo for OrvoPlayback::PlaybackContract$' <<<"$demangled"; then
    echo "FAIL: the contract's type information is not exported"
    status=1
fi
[ "$status" -eq 0 ] && echo "exports of ${library##*/} as expected"
exit "$status"
