#!/usr/bin/env bash
# ThreadSanitizer in the application only: the consumers of tests/tsan_consumer,
# built with -fsanitize=thread against a release tree installed into a temporary
# prefix (built without it). The threaded tests of the core and the test kit run
# 20 times with no report and no suppressions: the delivery claim's ordering, kept
# partly inside the uninstrumented library, must reach TSan through the headers'
# annotations. Then the components' consumer (a failover between two GStreamer
# players, an MPRIS bridge on a private bus) runs 10 times with the installed
# suppressions file, as an application's TSan run would: no report either.
set -euo pipefail
cd "$(dirname "$0")/../.."

root=build/tsan-consumer
prefix=$(mktemp -d)
logs=$(mktemp -d)
trap 'rm -rf "$prefix" "$logs"' EXIT
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-8}
runs=20
component_runs=10

# 30-package.sh has built the same release tree; it is built here when it has not.
release=build/package/release
if [ ! -f "$release/build.ninja" ]; then
    release="$root/release"
    cmake --preset release -B "$release" -DORVOPLAYBACK_BUILD_TESTS=OFF \
        -DORVOPLAYBACK_BUILD_BENCHMARKS=OFF -DORVOPLAYBACK_BUILD_EXAMPLES=OFF >/dev/null
fi
cmake --build "$release" -j "$jobs"
cmake --install "$release" --prefix "$prefix" >/dev/null

cmake -S tests/tsan_consumer -B "$root/consumer" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build "$root/consumer" -j "$jobs"

failed=0
for run in $(seq "$runs"); do
    log="$logs/run-$run.log"
    if ! TSAN_OPTIONS="halt_on_error=0 exitcode=66" "$root/consumer/tsan-consumer-tests" \
        >"$log" 2>&1 || grep -q "ThreadSanitizer" "$log"; then
        echo "run $run of $runs failed:"
        cat "$log"
        failed=1
        break
    fi
done
[ "$failed" = 0 ] || exit 1
echo "-- $runs runs of the TSan consumer against the release tree: no report"

consumer="$root/consumer/tsan-components-consumer"
if [ ! -x "$consumer" ]; then
    echo "-- The components' TSan consumer: the tree has not both GStreamer and Mpris, not run"
    exit 0
fi
work="$logs/work"
mkdir -p "$work"
gst-launch-1.0 -q audiotestsrc num-buffers=10 samplesperbuffer=4410 ! \
    audio/x-raw,format=S16LE,rate=44100,channels=2 ! wavenc ! filesink location="$work/tone.wav"
# The bridge's private session bus.
DBUS_SESSION_BUS_ADDRESS=$(timeout 10 dbus-daemon --session --fork --print-address=1 \
    --print-pid=3 3>"$logs/bus.pid")
export DBUS_SESSION_BUS_ADDRESS
trap 'kill "$(cat "$logs/bus.pid")" 2>/dev/null; rm -rf "$prefix" "$logs"' EXIT
suppressions="$prefix/share/orvoplayback/orvoplayback-tsan.supp"
[ -f "$suppressions" ] || { echo "no installed $suppressions"; exit 1; }

# Every run goes to the end; then the reports are counted, and their top frames shown.
reports=0
failed=0
for run in $(seq "$component_runs"); do
    log="$logs/components-$run.log"
    status=0
    TSAN_OPTIONS="halt_on_error=0 exitcode=66 suppressions=$suppressions" \
        timeout 120 "$consumer" "$work" >"$log" 2>&1 || status=$?
    count=$(grep -c "^WARNING: ThreadSanitizer" "$log" || true)
    reports=$((reports + count))
    echo "run $run of $component_runs: exit $status, $count reports"
    if [ "$status" != 0 ] && [ "$status" != 66 ]; then
        cat "$log"
        failed=1
    fi
done
if [ "$reports" -gt 0 ]; then
    echo "-- $reports ThreadSanitizer reports in $component_runs runs, by the first frame of"
    echo "   each of their two stacks (outside TSan's interceptors):"
    for log in "$logs"/components-*.log; do
        awk '/^WARNING: ThreadSanitizer/ { kind = $3 " " $4; sub(/ \(pid=.*/, "", kind); stack = 0; a = b = "" }
             /^  [A-Z].* by .*:$/ { stack++ }
             /^    #[0-9]+ / && !/\(libtsan/ {
                 frame = $0; sub(/^ +#[0-9]+ /, "", frame); sub(/ [^ ]*:[0-9]+ .*$/, "", frame)
                 sub(/ <null> /, " ", frame); frame = substr(frame, 1, 150)
                 if (stack == 1 && a == "") a = frame; else if (stack == 2 && b == "") b = frame }
             /^SUMMARY: ThreadSanitizer/ { print kind "\n      " a "\n      " b }' "$log"
    done | paste - - - | sort | uniq -c | sort -rn | sed 's/\t/\n/g'
    echo "-- the first report in full:"
    awk '/^WARNING: ThreadSanitizer/ { on = 1 } on { print } /^SUMMARY: ThreadSanitizer/ && on { exit }' \
        "$(grep -l "^WARNING: ThreadSanitizer" "$logs"/components-*.log | head -1)"
    failed=1
fi
[ "$failed" = 0 ] || exit 1
echo "-- $component_runs runs of the components' TSan consumer with the installed suppressions: no report"
