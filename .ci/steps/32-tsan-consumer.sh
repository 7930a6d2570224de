#!/usr/bin/env bash
# ThreadSanitizer in the application only: the consumer of tests/tsan_consumer,
# built with -fsanitize=thread against a release tree installed into a temporary
# prefix (built without it), runs its threaded tests 20 times with no report. The
# delivery claim's ordering, kept partly inside the uninstrumented library, must
# reach TSan through the headers' annotations.
set -euo pipefail
cd "$(dirname "$0")/../.."

root=build/tsan-consumer
prefix=$(mktemp -d)
logs=$(mktemp -d)
trap 'rm -rf "$prefix" "$logs"' EXIT
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-8}
runs=20

cmake --preset release -B "$root/release" -DORVOPLAYBACK_BUILD_TESTS=OFF \
    -DORVOPLAYBACK_BUILD_BENCHMARKS=OFF -DORVOPLAYBACK_BUILD_EXAMPLES=OFF \
    -DORVOPLAYBACK_WITH_GSTREAMER=OFF >/dev/null
cmake --build "$root/release" -j "$jobs"
cmake --install "$root/release" --prefix "$prefix" >/dev/null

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
