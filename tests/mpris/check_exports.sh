#!/usr/bin/env bash
# Usage: check_exports.sh NM LIBRARY
# The MPRIS component exports its public classes and nothing of its insides or
# of GLib's.
set -euo pipefail
nm="$1"
library="$2"
demangled="$("$nm" -DC --defined-only "$library")"
status=0

if grep -E 'Mpris::detail::|Mpris::\(anonymous' <<<"$demangled"; then
    echo "FAIL: the component's internals are exported (above)"
    status=1
fi
if grep -E ' (g|gio|dbus)_[a-z_]+$' <<<"$demangled"; then
    echo "FAIL: GLib functions are defined and exported here (above)"
    status=1
fi
for symbol in 'OrvoPlayback::Mpris::Bridge::~Bridge()' \
              'OrvoPlayback::Mpris::Bridge::connected() const' \
              'typeinfo for OrvoPlayback::Mpris::MetadataProvider' \
              'typeinfo for OrvoPlayback::Mpris::BridgeError' \
              'OrvoPlayback::Mpris::to_string(OrvoPlayback::Mpris::Command)'; do
    if ! grep -qF -- "$symbol" <<<"$demangled"; then
        echo "FAIL: $symbol is not exported"
        status=1
    fi
done
[ "$status" -eq 0 ] && echo "exports of ${library##*/} as expected"
exit "$status"
