#!/usr/bin/env bash
# Instructions per event on the event path and in the published-value layer, under
# callgrind, against the committed baseline (bench/callgrind-guard.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${ORVO_GUARD_BUILD_DIR:-build/release}
# The preset as it is: only the benchmarks are built here, and 60-matrix.sh's
# release workflow builds and tests the rest in the same tree (turning the tests
# off in its cache here would leave that workflow nothing to test).
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" --target orvo_benchmarks
bench/callgrind-guard.sh "$build/bench/orvo_benchmarks"
