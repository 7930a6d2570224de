#!/usr/bin/env bash
# The benchmark suite, briefly, in both thread states, so that it keeps building
# and running. Fails when the event path allocates or locks a mutex in its counting
# passes (deactivations included): the benchmark binary then exits non-zero, and
# the counters of the JSON output are checked as well. The single-threaded run
# fails when a benchmark starts a thread there.
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake --preset default >/dev/null
cmake --build --preset default --target orvo_benchmarks -j 8

out="$(mktemp)"
trap 'rm -f "$out"' EXIT
build/default/bench/orvo_benchmarks --benchmark_min_time=0.01 --thread-state=single >/dev/null
build/default/bench/orvo_benchmarks --benchmark_min_time=0.01 \
    --benchmark_out="$out" --benchmark_out_format=json

# Every BM_EventPath run must report 0 allocations and 0 locks per published state
# in its counting pass, on every sequence (two of them with deactivations).
if ! grep -q '"name": "BM_EventPath/' "$out"; then
    echo "FAILED: no BM_EventPath result in the output" >&2
    exit 1
fi
# Fails, naming the runs, when a BM_EventPath run reports a counter ($1) above 0.
require_zero() {
    local runs
    runs=$(awk -v counter="\"$1\":" '
        /"name": "BM_EventPath\// { inEvent = 1; name = $0 }
        inEvent && index($0, counter) { gsub(/[ ,]/, "", $0); split($0, kv, ":"); if (kv[2] + 0 != 0) print name; inEvent = 0 }
    ' "$out")
    if [ -n "$runs" ]; then
        echo "FAILED: the event path $2:" >&2
        echo "$runs" >&2
        exit 1
    fi
}
require_zero allocs allocates
require_zero locks "locks a mutex"
echo "The event path allocates nothing and locks no mutex."
