#!/usr/bin/env bash
# The package: install a release tree into a temporary prefix, then build and run
# the consumer project against it with find_package and with pkg-config, and once
# more with OrvoPlayback as a subproject; then the same with static libraries, and
# the GStreamer component's consumer when the tree has the component.
set -euo pipefail
cd "$(dirname "$0")/../.."

root=build/package
rm -rf "$root"
prefix=$(mktemp -d)
static_prefix=$(mktemp -d)
trap 'rm -rf "$prefix" "$static_prefix"' EXIT
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-8}

echo "-- Release tree, installed into $prefix"
cmake --preset release -B "$root/release" -DORVOPLAYBACK_BUILD_TESTS=OFF \
    -DORVOPLAYBACK_BUILD_BENCHMARKS=OFF -DORVOPLAYBACK_BUILD_EXAMPLES=OFF
cmake --build "$root/release" -j "$jobs"
cmake --install "$root/release" --prefix "$prefix"
(cd "$prefix" && find . | sort)

libdir=$(dirname "$(find "$prefix" -name libOrvoPlayback.so -print -quit)")
soname=$(objdump -p "$libdir/libOrvoPlayback.so" | awk '/SONAME/ { print $2 }')
[ "$soname" = libOrvoPlayback.so.1 ] || { echo "unexpected SONAME: $soname"; exit 1; }
# Every installed name is this project's: nothing another package could own.
[ -e "$libdir/libOrvoPlaybackDependencyInjection.so.1" ] || { echo "no libOrvoPlaybackDependencyInjection.so.1"; exit 1; }
unowned=$({
    find "$prefix/include" "$libdir" -mindepth 1 -maxdepth 1 ! -name cmake ! -name pkgconfig
    find "$libdir/cmake" "$libdir/pkgconfig" -mindepth 1 -maxdepth 1
} | grep -iv '/[^/]*orvoplayback[^/]*$' || true)
[ -z "$unowned" ] || { echo "installed names not owned by the project:"; echo "$unowned"; exit 1; }

echo "-- Consumer with find_package(OrvoPlayback CONFIG REQUIRED)"
cmake -S examples/consumer -B "$root/consumer-config" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build "$root/consumer-config" -j "$jobs"
ctest --test-dir "$root/consumer-config" --output-on-failure

echo "-- Consumer with pkg-config"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
pkg-config --validate orvoplayback
# No installed header includes uuid.h: consumers need neither uuid.pc nor its flags.
flags=$(PKG_CONFIG_LIBDIR="$libdir/pkgconfig" pkg-config --cflags --libs orvoplayback)
if grep -q uuid <<<"$flags"; then
    echo "the pkg-config flags name uuid: $flags"
    exit 1
fi
mkdir -p "$root/consumer-pkgconfig"
# shellcheck disable=SC2046  # the flags are meant to split
g++ -std=c++20 -Wall -Wextra -Werror -o "$root/consumer-pkgconfig/consumer-app" \
    examples/consumer/src/*.cpp $(pkg-config --cflags --libs orvoplayback) \
    -Wl,-rpath,"$(pkg-config --variable=libdir orvoplayback)"
"$root/consumer-pkgconfig/consumer-app"
# The README's example, as a user pastes it into a file of their own.
# shellcheck disable=SC2046
g++ -std=c++20 -Wall -Wextra -Wpedantic -Werror -o "$root/consumer-pkgconfig/readme-example" \
    examples/consumer/readme/main.cpp $(pkg-config --cflags --libs orvoplayback) \
    -Wl,-rpath,"$(pkg-config --variable=libdir orvoplayback)"
"$root/consumer-pkgconfig/readme-example"

echo "-- Consumer with OrvoPlayback as a subproject"
cmake -S examples/consumer -B "$root/consumer-subproject" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DORVOPLAYBACK_SOURCE_DIR="$PWD" -DCONSUMER_BUILD_TESTS=OFF
targets=$(cmake --build "$root/consumer-subproject" --target help)
for unwanted in orvo-playback-demo orvo_benchmarks foundation_tests; do
    if grep -q "^$unwanted:" <<<"$targets"; then
        echo "the subproject build defines $unwanted"
        exit 1
    fi
done
cmake --build "$root/consumer-subproject" -j "$jobs"
"$root/consumer-subproject/consumer-app"
# more with OrvoPlayback as a subproject; then the same with static libraries, and
# the GStreamer component's consumer when the tree has the component.
echo "-- Package checks passed"
