#!/usr/bin/env bash
# Each installed header compiles alone, with both compilers, against the install
# tree (with -I, not as a system header) under strict warnings; below C++20 the
# first error is the library's own message.
set -euo pipefail
cd "$(dirname "$0")/../.."

# .ci/run has built the default preset already; ORVO_HEADERS_BUILD_DIR points elsewhere.
build=${ORVO_HEADERS_BUILD_DIR:-build/default}
[ -f "$build/build.ninja" ] || cmake --preset default -B "$build" >/dev/null
# The components' libraries too, when built: their install needs their namelinks.
targets=(OrvoPlayback OrvoPlaybackTesting)
for component in OrvoPlaybackGStreamer OrvoPlaybackMpris; do
    if cmake --build "$build" --target help | grep -q "^$component:"; then
        targets+=("$component")
    fi
done
cmake --build "$build" --target "${targets[@]}"
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
# The core's development files and the components' (their own install components).
for component in OrvoPlayback_Development OrvoPlayback_GStreamer_Development \
    OrvoPlayback_Mpris_Development; do
    cmake --install "$build" --prefix "$prefix" --component "$component" >/dev/null
done

strict=(-Wall -Wextra -Wpedantic -Werror -Wconversion -Wshadow)
mapfile -t headers < <(cd "$prefix/include" && find . -name '*.hpp' | sed 's|^\./||' | sort)
[ ${#headers[@]} -gt 0 ] || { echo "no headers installed"; exit 1; }

# The executor adapters' toolkits, as system headers (their warnings are theirs).
toolkit() {
    local modules
    case "$1" in
        OrvoPlayback/Qt/*) modules=Qt6Core ;;
        OrvoPlayback/GLib/*) modules=glib-2.0 ;;
        *) return 0 ;;
    esac
    echo -fPIC $(pkg-config --cflags "$modules" | sed 's/-I/-isystem /g')
}

status=0
checked=0
for cxx in g++ clang++; do
    for header in "${headers[@]}"; do
        checked=$((checked + 1))
        if ! out=$(echo "#include \"$header\"" |
            "$cxx" -std=c++20 "${strict[@]}" $(toolkit "$header") -I"$prefix/include" \
                -fsyntax-only -x c++ - 2>&1); then
            echo "FAIL ($cxx): $header"
            echo "$out" | head -20
            status=1
        fi
        # Below C++20, a header either compiles or stops first at the clear message.
        first=$(echo "#include \"$header\"" |
            "$cxx" -std=c++17 $(toolkit "$header") -I"$prefix/include" -fsyntax-only -x c++ - 2>&1 |
            grep -m1 'error' || true)
        if [ -n "$first" ] && ! grep -q 'OrvoPlayback needs C++20' <<<"$first"; then
            echo "FAIL ($cxx, C++17): $header: $first"
            status=1
        fi
    done
done
echo "${#headers[@]} headers, $checked compilations"
exit "$status"
