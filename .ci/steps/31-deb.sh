#!/usr/bin/env bash
# The Debian packages: cpack -G DEB from the deb preset, lintian, then dpkg -i;
# the consumers build against /usr with find_package and with pkg-config and run
# (the components' too, and the demo), then dpkg -r, and nothing of the packages
# may be left. Installs into the system, so it needs root (CI runs as root).
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "$(id -u)" != 0 ]; then
    echo "31-deb.sh installs the packages with dpkg -i: run it as root"
    exit 1
fi
root=build/deb-consumers
rm -rf "$root" build/deb/*.deb
mkdir -p "$root"
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-8}
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs

echo "-- Packages (cmake --workflow --preset deb)"
cmake --workflow --preset deb
mapfile -t debs < <(find build/deb -maxdepth 1 -name '*.deb' | sort)
names=()
for deb in "${debs[@]}"; do
    names+=("$(dpkg-deb -f "$deb" Package)")
    echo "$deb: Depends: $(dpkg-deb -f "$deb" Depends)"
done
for wanted in liborvoplayback1 liborvoplayback-dev; do
    printf '%s\n' "${names[@]}" | grep -qx "$wanted" || { echo "no package $wanted"; exit 1; }
done
# The runtime packages depend on what dpkg-shlibdeps found (libc6 at least), the
# others on the core's runtime at exactly this version.
version=$(dpkg-deb -f build/deb/liborvoplayback1_*.deb Version)
for deb in "${debs[@]}"; do
    depends=$(dpkg-deb -f "$deb" Depends)
    case $(dpkg-deb -f "$deb" Package) in
    liborvoplayback1) grep -q 'libc6 (>=' <<<"$depends" || { echo "$deb: $depends"; exit 1; } ;;
    *) grep -qF "liborvoplayback1 (= $version)" <<<"$depends" ||
        grep -qF "liborvoplayback-dev (= $version)" <<<"$depends" ||
        { echo "$deb does not depend on the core at $version: $depends"; exit 1; } ;;
    esac
done

if command -v lintian >/dev/null; then
    echo "-- lintian"
    lintian --fail-on error,warning "${debs[@]}"
fi

# The system is one for every checkout on the machine: runs of this step from
# several at once take turns from here to the end.
exec 9>/var/lock/orvoplayback-deb-step.lock
flock 9
# Whatever is there already would hide what the packages install or leave.
installed=$(dpkg-query -W -f '${db:Status-Status} ${Package}\n' 'liborvoplayback*' 'orvoplayback*' \
    2>/dev/null | awk '$1 != "not-installed" { print $2 }' || true)
if [ -n "$installed" ] || [ -e /usr/include/OrvoPlayback ]; then
    echo "OrvoPlayback is installed in /usr already (${installed:-files}): remove it first"
    exit 1
fi

echo "-- dpkg -i"
# Removed again however the step ends.
trap 'dpkg -r "${names[@]}" >/dev/null 2>&1 || true' EXIT
dpkg -i "${debs[@]}"
files=$(dpkg -L "${names[@]}" | sort -u)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=/usr/lib/$multiarch
[ -e "$libdir/libOrvoPlayback.so.1" ] || { echo "no $libdir/libOrvoPlayback.so.1"; exit 1; }
# dpkg's ldconfig trigger has run; Debian's libraries have no RUNPATH.
ldconfig -p | grep -q "libOrvoPlayback.so.1 " || { echo "ldconfig does not know libOrvoPlayback.so.1"; exit 1; }
for lib in "$libdir"/libOrvoPlayback*.so.1 /usr/bin/orvo-playback-demo; do
    [ -e "$lib" ] || continue
    if readelf -d "$lib" | grep -Eq 'RPATH|RUNPATH'; then
        echo "$lib has a RUNPATH"
        exit 1
    fi
done
grep -q '^/usr/share/orvoplayback/orvoplayback-tsan.supp$' <<<"$files" ||
    { echo "no combined TSan suppressions"; exit 1; }

echo "-- Consumer with find_package(OrvoPlayback CONFIG REQUIRED) from /usr"
cmake -S examples/consumer -B "$root/config" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
found=$(grep '^OrvoPlayback_DIR:' "$root/config/CMakeCache.txt" | cut -d= -f2)
[ "$found" = "$libdir/cmake/OrvoPlayback" ] || { echo "find_package found $found"; exit 1; }
cmake --build "$root/config"
ctest --test-dir "$root/config" --output-on-failure

echo "-- Consumer with pkg-config from /usr (no -L, -I or rpath of our own)"
pkg-config --validate orvoplayback
[ "$(pkg-config --variable=libdir orvoplayback)" = "$libdir" ] ||
    { echo "orvoplayback.pc: libdir $(pkg-config --variable=libdir orvoplayback)"; exit 1; }
# The system's directories are pkg-config's to drop: an -I/usr/include would
# break the compiler's own include order.
flags=$(pkg-config --cflags --libs orvoplayback orvoplayback-gstreamer orvoplayback-mpris 2>/dev/null ||
    pkg-config --cflags --libs orvoplayback)
if grep -Eq -- '-[IL]/usr' <<<"$flags"; then
    echo "the pkg-config flags name system directories: $flags"
    exit 1
fi
# shellcheck disable=SC2046  # the flags are meant to split
g++ -std=c++20 -Wall -Wextra -Werror -o "$root/consumer-app" examples/consumer/src/*.cpp \
    $(pkg-config --cflags --libs orvoplayback)
"$root/consumer-app"

if [ -e "$libdir/libOrvoPlaybackGStreamer.so.1" ]; then
    tone="$root/tone.wav"
    gst-launch-1.0 -q audiotestsrc num-buffers=5 samplesperbuffer=4410 ! \
        audio/x-raw,format=S16LE,rate=44100,channels=2 ! wavenc ! filesink location="$tone"
    echo "-- GStreamer component with find_package from /usr"
    cmake -S examples/consumer/gstreamer -B "$root/gstreamer" -G Ninja \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
    cmake --build "$root/gstreamer"
    "$root/gstreamer/gstreamer-consumer" "$root/out-config.wav" "$tone" "$tone"
    echo "-- GStreamer component with pkg-config from /usr"
    # shellcheck disable=SC2046
    g++ -std=c++20 -Wall -Wextra -Werror -o "$root/gstreamer-consumer" \
        examples/consumer/gstreamer/main.cpp $(pkg-config --cflags --libs orvoplayback-gstreamer)
    "$root/gstreamer-consumer" "$root/out-pkgconfig.wav" "$tone"
    echo "-- The demo, through the GStreamer player"
    mkdir -p "$root/music"
    cp "$tone" "$root/music/01.wav"
    orvo-playback-demo --music "$root/music" --output "$root/demo.wav" >"$root/demo.log"
    [ -s "$root/demo.wav" ] || { echo "the demo wrote no audio"; exit 1; }
fi
if [ -e /usr/bin/orvo-playback-demo ]; then
    echo "-- The demo"
    orvo-playback-demo >"$root/demo-builtin.log"
fi
if [ -e "$libdir/libOrvoPlaybackMpris.so.1" ]; then
    # The consumer exports itself on a private session bus and exits once a
    # command from playerctl has run on its main thread.
    DBUS_SESSION_BUS_ADDRESS=$(timeout 10 dbus-daemon --session --fork --print-address=1 \
        --print-pid=3 3>"$root/bus.pid")
    export DBUS_SESSION_BUS_ADDRESS
    trap 'kill "$(cat "$root/bus.pid")" 2>/dev/null; dpkg -r "${names[@]}" >/dev/null 2>&1 || true' EXIT
    check_mpris_consumer() {
        "$1" orvodeb &
        local consumer=$!
        timeout 10 gdbus wait --session --timeout 10 org.mpris.MediaPlayer2.orvodeb
        timeout 10 playerctl -p orvodeb play
        wait "$consumer"
    }
    echo "-- Mpris component with find_package from /usr"
    cmake -S examples/consumer/mpris -B "$root/mpris" -G Ninja \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
    cmake --build "$root/mpris"
    check_mpris_consumer "$root/mpris/mpris-consumer"
    echo "-- Mpris component with pkg-config from /usr"
    # shellcheck disable=SC2046
    g++ -std=c++20 -Wall -Wextra -Werror -o "$root/mpris-consumer" \
        examples/consumer/mpris/main.cpp $(pkg-config --cflags --libs orvoplayback-mpris)
    check_mpris_consumer "$root/mpris-consumer"
fi

echo "-- dpkg -r"
dpkg -r "${names[@]}"
left=$(dpkg-query -W -f '${db:Status-Status} ${Package}\n' "${names[@]}" 2>/dev/null |
    awk '$1 != "not-installed"' || true)
[ -z "$left" ] || { echo "still known to dpkg: $left"; exit 1; }
# Every file the packages had is gone, and every directory that only they had.
remaining=$(while read -r path; do
    if [ -e "$path" ] && { [ ! -d "$path" ] || grep -qi orvoplayback <<<"${path##*/}"; }; then
        echo "$path"
    fi
done <<<"$files")
[ -z "$remaining" ] || { echo "left after dpkg -r:"; echo "$remaining"; exit 1; }
if ldconfig -p | grep -q libOrvoPlayback; then
    echo "ldconfig still lists libOrvoPlayback"
    exit 1
fi
echo "-- ${#names[@]} packages built, installed, used and removed: ${names[*]}"
