// Included first by every public header of the library.
#pragma once

// The headers use concepts, std::span and <=>: below C++20 the first error would
// be deep inside them. g++ 12 and clang 14 default to C++17.
#if __cplusplus < 202002L
#error "OrvoPlayback needs C++20 or later: compile with -std=c++20 (or cxx_std_20 in CMake)"
#endif
