#!/usr/bin/env bash
# Fuzzes the coordinator against its reference model for about a minute, under
# AddressSanitizer and UndefinedBehaviorSanitizer. A crash, a sanitizer report or
# a divergence from the model fails the step; the input is kept in
# build/fuzz/artifacts/ and replays with `coordinator_fuzzer <file>`.
set -euo pipefail
cd "$(dirname "$0")/../.."

# ORVO_FUZZ_BUILD_DIR builds elsewhere than the preset's build/fuzz.
build=${ORVO_FUZZ_BUILD_DIR:-build/fuzz}
cmake --preset fuzz -B "$build"
cmake --build "$build"

# libFuzzer writes new inputs into its corpus: work on a copy of the committed one.
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp fuzz/corpus/* "$corpus/"
mkdir -p "$build/artifacts"

ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/coordinator_fuzzer" \
    -max_total_time="${ORVO_FUZZ_SECONDS:-60}" -max_len=2400 -timeout=30 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/" "$corpus"
