#!/usr/bin/env bash
# Instructions per event on the event path and in the published-value layer, under
# callgrind, against the committed baseline (bench/callgrind-guard.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${ORVO_GUARD_BUILD_DIR:-build/release}
cmake --preset release -B "$build" -DORVOPLAYBACK_BUILD_TESTS=OFF -DORVOPLAYBACK_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" --target orvo_benchmarks
bench/callgrind-guard.sh "$build/bench/orvo_benchmarks"
