#!/usr/bin/env bash
# The package: install a release tree into a temporary prefix, then build and run
# the consumer project against it with find_package and with pkg-config, and once
# more with OrvoPlayback as a subproject; then the GStreamer component's consumer,
# when the tree has the component.
set -euo pipefail
cd "$(dirname "$0")/../.."

root=build/package
rm -rf "$root"
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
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

echo "-- Consumer with find_package(OrvoPlayback CONFIG REQUIRED)"
cmake -S examples/consumer -B "$root/consumer-config" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build "$root/consumer-config" -j "$jobs"
ctest --test-dir "$root/consumer-config" --output-on-failure

echo "-- Consumer with pkg-config"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
pkg-config --validate orvoplayback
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
if [ -e "$libdir/libOrvoPlaybackGStreamer.so" ]; then
    echo "-- GStreamer component with find_package(OrvoPlayback COMPONENTS GStreamer)"
    tone="$prefix/tone.wav"
    gst-launch-1.0 -q audiotestsrc num-buffers=5 samplesperbuffer=4410 ! \
        audio/x-raw,format=S16LE,rate=44100,channels=2 ! wavenc ! filesink location="$tone"
    cmake -S examples/consumer/gstreamer -B "$root/gstreamer-config" -G Ninja \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
    cmake --build "$root/gstreamer-config" -j "$jobs"
    "$root/gstreamer-config/gstreamer-consumer" "$prefix/out-config.wav" "$tone" "$tone"
    echo "-- GStreamer component with pkg-config (no GStreamer flags needed)"
    pkg-config --validate orvoplayback-gstreamer
    # shellcheck disable=SC2046
    g++ -std=c++20 -Wall -Wextra -Wpedantic -Werror -o "$root/consumer-pkgconfig/gstreamer-consumer" \
        examples/consumer/gstreamer/main.cpp $(pkg-config --cflags --libs orvoplayback-gstreamer) \
        -Wl,-rpath,"$(pkg-config --variable=libdir orvoplayback-gstreamer)"
    "$root/consumer-pkgconfig/gstreamer-consumer" "$prefix/out-pkgconfig.wav" "$tone"
else
    echo "-- GStreamer component: not built in this tree, not checked"
fi
echo "-- Package checks passed"
