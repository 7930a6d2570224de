#!/usr/bin/env bash
# The benchmark suite, once and briefly, so that it keeps building and running.
# Fails when the event path allocates or locks a mutex (deactivations included):
# the benchmark binary then exits non-zero, and the counters of the JSON output are
# checked as well.
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake --preset default >/dev/null
cmake --build --preset default --target orvo_benchmarks -j 8

out="$(mktemp)"
trap 'rm -f "$out"' EXIT
build/default/bench/orvo_benchmarks --benchmark_min_time=0.01 \
    --benchmark_out="$out" --benchmark_out_format=json

# Every BM_EventPath run must report 0 allocations per published state.
if ! grep -q '"name": "BM_EventPath/' "$out"; then
    echo "FAILED: no BM_EventPath result in the output" >&2
    exit 1
fi
allocating=$(awk '
    /"name": "BM_EventPath\// { inEvent = 1; name = $0 }
    inEvent && /"allocs":/ { gsub(/[ ,]/, "", $0); split($0, kv, ":"); if (kv[2] + 0 != 0) print name; inEvent = 0 }
' "$out")
if [ -n "$allocating" ]; then
    echo "FAILED: the event path allocates:" >&2
    echo "$allocating" >&2
    exit 1
fi
locking=$(awk '
    /"name": "BM_EventPath\// { inEvent = 1; name = $0 }
    inEvent && /"locks_in_1024_events":/ { gsub(/[ ,]/, "", $0); split($0, kv, ":"); if (kv[2] + 0 != 0) print name; inEvent = 0 }
' "$out")
if [ -n "$locking" ]; then
    echo "FAILED: the event path locks a mutex:" >&2
    echo "$locking" >&2
    exit 1
fi
echo "The event path allocates nothing and locks no mutex."
