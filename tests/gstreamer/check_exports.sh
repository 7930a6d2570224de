#!/usr/bin/env bash
# Usage: check_exports.sh NM LIBRARY
# The GStreamer component exports its public classes and nothing of its insides
# (the engine, the WAV writer) or of GStreamer's.
set -euo pipefail
nm="$1"
library="$2"
demangled="$("$nm" -DC --defined-only "$library")"
status=0

if grep -E 'GStreamer::detail::' <<<"$demangled"; then
    echo "FAIL: the component's internals are exported (above)"
    status=1
fi
if grep -E ' (gst|g)_[a-z_]+$' <<<"$demangled"; then
    echo "FAIL: GStreamer or GLib functions are defined and exported here (above)"
    status=1
fi
for symbol in 'typeinfo for OrvoPlayback::GStreamer::Player' \
              'OrvoPlayback::GStreamer::Player::Player()' \
              'typeinfo for OrvoPlayback::GStreamer::SongResolver' \
              'OrvoPlayback::GStreamer::FileSongResolver::uri('; do
    if ! grep -qF -- "$symbol" <<<"$demangled"; then
        echo "FAIL: $symbol is not exported"
        status=1
    fi
done
[ "$status" -eq 0 ] && echo "exports of ${library##*/} as expected"
exit "$status"
