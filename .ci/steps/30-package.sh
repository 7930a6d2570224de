#!/usr/bin/env bash
# The package: install a release tree into a temporary prefix, then build and run
# the consumer project against it with find_package and with pkg-config, and once
# more with OrvoPlayback as a subproject; then the GStreamer and Mpris components'
# consumers when the tree has the components.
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
echo "-- Static libraries, installed into $static_prefix"
cmake --preset release -B "$root/static" -DBUILD_SHARED_LIBS=OFF -DORVOPLAYBACK_BUILD_TESTS=OFF \
    -DORVOPLAYBACK_BUILD_BENCHMARKS=OFF -DORVOPLAYBACK_BUILD_EXAMPLES=OFF
cmake --build "$root/static" -j "$jobs"
cmake --install "$root/static" --prefix "$static_prefix"
static_libdir=$(dirname "$(find "$static_prefix" -name libOrvoPlayback.a -print -quit)")
if [ -n "$(find "$static_prefix" -name '*.so*')" ]; then
    echo "BUILD_SHARED_LIBS=OFF installed a shared library"
    exit 1
fi

# Each static consumer must resolve a working coordinator (the application fails
# otherwise) and depend on no library of this project at run time.
linked_statically() {
    if grep -q OrvoPlayback <<<"$(ldd "$1")"; then
        echo "$1 depends on a shared OrvoPlayback library"
        exit 1
    fi
    "$1"
}

echo "-- Static consumer with find_package(OrvoPlayback CONFIG REQUIRED)"
cmake -S examples/consumer -B "$root/static-consumer-config" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$static_prefix" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build "$root/static-consumer-config" -j "$jobs"
ctest --test-dir "$root/static-consumer-config" --output-on-failure
linked_statically "$root/static-consumer-config/consumer-app"

echo "-- Static consumer with pkg-config --static"
mkdir -p "$root/static-consumer-pkgconfig"
# shellcheck disable=SC2046  # the flags are meant to split
g++ -std=c++20 -Wall -Wextra -Werror -o "$root/static-consumer-pkgconfig/consumer-app" \
    examples/consumer/src/*.cpp \
    $(PKG_CONFIG_PATH="$static_libdir/pkgconfig" pkg-config --static --cflags --libs orvoplayback)
linked_statically "$root/static-consumer-pkgconfig/consumer-app"

echo "-- Static consumer with OrvoPlayback as a subproject"
cmake -S examples/consumer -B "$root/static-consumer-subproject" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
    -DORVOPLAYBACK_SOURCE_DIR="$PWD" -DCONSUMER_BUILD_TESTS=OFF
cmake --build "$root/static-consumer-subproject" -j "$jobs"
linked_statically "$root/static-consumer-subproject/consumer-app"
if [ -e "$prefix/include/OrvoPlayback/Qt/Executor.hpp" ] &&
   [ -e "$prefix/include/OrvoPlayback/GLib/Executor.hpp" ]; then
    echo "-- Executor adapters with find_package(OrvoPlayback COMPONENTS Qt GLib)"
    cmake -S examples/consumer/executors -B "$root/executors-config" -G Ninja \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
    cmake --build "$root/executors-config" -j "$jobs"
    QT_QPA_PLATFORM=offscreen "$root/executors-config/executors-consumer"
else
    echo "-- Executor adapters: not installed by this tree (no Qt 6 or GLib), not checked"
fi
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
if [ -e "$libdir/libOrvoPlaybackMpris.so" ]; then
    # The consumer exports itself on a private session bus and exits once a
    # command from playerctl has run on its main thread.
    bus_pid_file="$prefix/bus.pid"
    DBUS_SESSION_BUS_ADDRESS=$(timeout 10 dbus-daemon --session --fork --print-address=1 \
        --print-pid=3 3>"$bus_pid_file")
    export DBUS_SESSION_BUS_ADDRESS
    trap 'kill "$(cat "$bus_pid_file")" 2>/dev/null; rm -rf "$prefix" "$static_prefix"' EXIT
    check_mpris_consumer() {
        "$1" orvoconsumer &
        local consumer=$!
        timeout 10 gdbus wait --session --timeout 10 org.mpris.MediaPlayer2.orvoconsumer
        timeout 10 playerctl -p orvoconsumer play
        wait "$consumer"
    }
    echo "-- Mpris component with find_package(OrvoPlayback COMPONENTS Mpris)"
    cmake -S examples/consumer/mpris -B "$root/mpris-config" -G Ninja \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
    cmake --build "$root/mpris-config" -j "$jobs"
    check_mpris_consumer "$root/mpris-config/mpris-consumer"
    echo "-- Mpris component with pkg-config (no GLib flags needed)"
    pkg-config --validate orvoplayback-mpris
    flags=$(PKG_CONFIG_LIBDIR="$libdir/pkgconfig" pkg-config --cflags --libs orvoplayback-mpris)
    if grep -q glib <<<"$flags"; then
        echo "the pkg-config flags of the shared component name GLib: $flags"
        exit 1
    fi
    # shellcheck disable=SC2046
    g++ -std=c++20 -Wall -Wextra -Wpedantic -Werror -o "$root/consumer-pkgconfig/mpris-consumer" \
        examples/consumer/mpris/main.cpp $(pkg-config --cflags --libs orvoplayback-mpris) \
        -Wl,-rpath,"$(pkg-config --variable=libdir orvoplayback-mpris)"
    check_mpris_consumer "$root/consumer-pkgconfig/mpris-consumer"
else
    echo "-- Mpris component: not built in this tree, not checked"
fi
echo "-- Package checks passed"
