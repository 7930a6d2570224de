#!/usr/bin/env bash
# The build matrix beyond the default build: g++ Release, clang Debug (with
# -Wthread-safety), clang with libc++, and static libraries at C++23; the whole
# suite in each.
set -euo pipefail
cd "$(dirname "$0")/../.."

echo "-- g++, Release"
cmake --workflow --preset release

echo "-- clang, Debug"
cmake --workflow --preset clang

# Debian's GoogleTest is built against libstdc++: build its sources (shipped by
# the googletest package) with libc++ for the libc++ preset, once.
gtest_src=/usr/src/googletest
gtest_build=build/googletest-libcxx
if [ ! -f "$gtest_build/prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
    echo "-- GoogleTest with libc++"
    cmake -S "$gtest_src" -B "$gtest_build/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_INSTALL_LIBDIR=lib \
        -DCMAKE_INSTALL_PREFIX="$PWD/$gtest_build/prefix" >/dev/null
    cmake --build "$gtest_build/build"
    cmake --install "$gtest_build/build" >/dev/null
fi
echo "-- clang with libc++"
cmake --workflow --preset libcxx
# Nothing of libstdc++ went into it.
if grep -q 'libstdc++' <<<"$(ldd build/libcxx/tests/coordinator/coordinator_tests)"; then
    echo "FAILED: the libc++ build links libstdc++"
    exit 1
fi

echo "-- g++, static libraries, C++23"
cmake --workflow --preset static-cxx23
if [ -n "$(find build/static-cxx23/src -name '*.so*')" ]; then
    echo "FAILED: BUILD_SHARED_LIBS=OFF built a shared library"
    exit 1
fi
