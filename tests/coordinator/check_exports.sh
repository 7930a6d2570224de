#!/usr/bin/env bash
# Usage: check_exports.sh NM LIBORVOPLAYBACK LIBDEPENDENCYINJECTION
# Each library exports its public API alone: names in its own namespace, the
# version data under its plain C names, and nothing of the standard library
# beyond std::type_index's type information (see cmake/*.map). The coordinator and
# the module entry stay inside the library.
set -euo pipefail
nm="$1"
library="$2"
container="$3"
status=0

# Exported names that are neither in NAMESPACE nor allowed by the extra pattern.
foreign() {
    local file="$1" namespace="$2" extra="$3"
    "$nm" -DC --defined-only "$file" | cut -d' ' -f3- |
        grep -Ev "^((typeinfo|typeinfo name|vtable|VTT|guard variable) for |(non-)?virtual thunk to )?${namespace}::" |
        grep -Ev "^(typeinfo|typeinfo name) for std::(__1::)?type_index\$" |
        grep -Ev "^(${extra})\$" || true
}

demangled="$("$nm" -DC --defined-only "$library")"
plain="$("$nm" -D --defined-only "$library")"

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
# The public classes are exported: the checks above look at a real symbol table.
if ! grep -q 'typeinfo for OrvoPlayback::PlaybackContract$' <<<"$demangled"; then
    echo "FAIL: the contract's type information is not exported"
    status=1
fi
# Read whole first: grep -q may stop reading early, and nm's broken pipe would fail
# the pipeline.
if ! grep -q ' DependencyInjection::loadModules()$' <<<"$("$nm" -DC --defined-only "$container")"; then
    echo "FAIL: DependencyInjection::loadModules() is not exported"
    status=1
fi

extra="$(foreign "$library" OrvoPlayback 'OrvoPlaybackVersionNumber|OrvoPlaybackVersionString')"
if [ -n "$extra" ]; then
    echo "$extra"
    echo "FAIL: ${library##*/} exports names outside its public API (above)"
    status=1
fi
extra="$(foreign "$container" DependencyInjection '')"
if [ -n "$extra" ]; then
    echo "$extra"
    echo "FAIL: ${container##*/} exports names outside its public API (above)"
    status=1
fi

[ "$status" -eq 0 ] && echo "exports of ${library##*/} and ${container##*/} as expected"
exit "$status"
