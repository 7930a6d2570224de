#!/usr/bin/env bash
# Instructions per published state, free of machine noise: runs a fixed-count
# loop under callgrind twice, with N and 2N events, and divides the difference of
# the instruction counts by N, so the set-up cancels out; the same for the session
# cycle and its two floors, per session (N/10 and N/5 sessions). Three paths: the
# coordinator's event path, its hand-written atomic floor (BM_AtomicFloor), and
# the published-value layer alone on the same shape; each in the multi-threaded
# process, as the benchmarks' headline figures, and on every sequence, the ones
# with deactivations included. Last, the transport's command rows and their
# floors, per call.
#
#   bench/callgrind.sh [BENCHMARK_BINARY] [EVENTS]
# Default binary: the release preset's build (build/release/bench/orvo_benchmarks).
# Prints one line per measure: PATH OBSERVERS SEQUENCE INSTRUCTIONS_PER_EVENT (for
# the session cycle: PATH session cycle INSTRUCTIONS_PER_SESSION).
set -euo pipefail
cd "$(dirname "$0")/.."

binary="${1:-build/release/bench/orvo_benchmarks}"
events="${2:-20000}"
[ -x "$binary" ] || { echo "no benchmark binary at $binary (build the release preset)" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is missing" >&2; exit 1; }

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

# Total instructions (Ir) of one run.
instructions() {
    valgrind --tool=callgrind --callgrind-out-file="$out/cg" "$binary" "$@" >/dev/null 2>"$out/log"
    grep -E '^summary:|^totals:' "$out/cg" | head -n1 | awk '{print $2}'
}

printf '%-12s %-10s %-13s %s\n' path observers sequence instructions_per_event
# The sequences as EventPath.hpp's kSequences; the layer alone has no
# deactivation, so it runs today's two.
sequences=(half-repeats distinct queue-end failures)
for path in coordinator floor layer; do
    count=4
    [ "$path" = layer ] && count=2
    for observers in 1 8; do
        for ((index = 0; index < count; ++index)); do
            flag=(--sequence="$index")
            [ "$path" = layer ] && flag+=(--layer)
            [ "$path" = floor ] && flag+=(--floor)
            once=$(instructions --count-events="$events" --observers="$observers" "${flag[@]}")
            twice=$(instructions --count-events=$((2 * events)) --observers="$observers" "${flag[@]}")
            awk -v a="$once" -v b="$twice" -v n="$events" -v p="$path" -v o="$observers" \
                -v s="${sequences[$index]}" 'BEGIN { printf "%-12s %-10s %-13s %.1f\n", p, o, s, (b - a) / n }'
        done
    done
done
# The session cycle (BM_SessionCycle and its two floors), per session opened.
sessions=$((events / 10))
for path in coordinator floor strict-floor; do
    flag=()
    [ "$path" = floor ] && flag+=(--floor)
    [ "$path" = strict-floor ] && flag+=(--strict-floor)
    once=$(instructions --count-sessions="$sessions" "${flag[@]}")
    twice=$(instructions --count-sessions=$((2 * sessions)) "${flag[@]}")
    awk -v a="$once" -v b="$twice" -v n="$sessions" -v p="$path" \
        'BEGIN { printf "%-12s %-10s %-13s %.1f\n", p, "session", "cycle", (b - a) / n }'
done
# The transport's calls (BM_TransportPosition/Seek/Next and their floors), per call;
# a query has no strict floor.
for call in position seek next; do
    for path in coordinator floor strict-floor; do
        [ "$call" = position ] && [ "$path" = strict-floor ] && continue
        flag=(--call="$call")
        [ "$path" = floor ] && flag+=(--floor)
        [ "$path" = strict-floor ] && flag+=(--strict-floor)
        once=$(instructions --count-transport="$events" "${flag[@]}")
        twice=$(instructions --count-transport=$((2 * events)) "${flag[@]}")
        awk -v a="$once" -v b="$twice" -v n="$events" -v p="$path" -v c="$call" \
            'BEGIN { printf "%-12s %-10s %-13s %.1f\n", p, "transport", c, (b - a) / n }'
    done
done
