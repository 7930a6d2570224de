#!/usr/bin/env bash
# Valgrind memcheck over the non-threaded tests of the default build: zero errors
# and no definite or indirect leaks. Threaded suites (names ending in Threads) and
# death tests are left to the sanitizer builds. The streaming tests that keep
# real-time pace against a 2 s bound run here too: the reasons and states they
# check do not depend on the pace of the player's threads.
set -euo pipefail
cd "$(dirname "$0")/../.."

# .ci/run has built the default preset already; ORVO_MEMCHECK_BUILD_DIR points elsewhere.
build=${ORVO_MEMCHECK_BUILD_DIR:-build/default}
[ -d "$build/tests" ] || cmake --workflow --preset default

status=0
while IFS= read -r binary; do
    "$binary" --gtest_list_tests >/dev/null 2>&1 || continue  # not a GoogleTest binary
    # Valgrind replaces operator new even where a test binary replaces it to count
    # allocations, so those counts read zero: such binaries are left to ASan.
    if grep -qE ' [TW] _Znwm$' <<<"$(nm --defined-only "$binary")"; then
        echo "-- ${binary#"$build"/}: skipped, it replaces operator new"
        continue
    fi
    echo "-- ${binary#"$build"/}"
    if ! valgrind --tool=memcheck --quiet --error-exitcode=1 \
        --suppressions=tests/gstreamer/valgrind.supp \
        --leak-check=full --errors-for-leak-kinds=definite,indirect \
        --show-leak-kinds=definite,indirect \
        "$binary" --gtest_filter='-*Threads*:*DeathTest*' --gtest_brief=1; then
        echo "memcheck failed: $binary"
        status=1
    fi
done < <(find "$build/tests" -type f -executable ! -path '*/CMakeFiles/*' | sort)
exit $status
