#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include "OrvoPlayback/Export.hpp"
// ORVOPLAYBACK_VERSION_MAJOR, _MINOR, _PATCH and _STRING ("1.0.0"), for the
// preprocessor and for printing; the symbols below are the framework-style version
// data that dlsym and nm -D find.
#include "OrvoPlayback/VersionMacros.hpp"

extern "C" {
// 1.0
ORVOPLAYBACK_EXPORT extern const double OrvoPlaybackVersionNumber;
// "@(#)PROGRAM:OrvoPlayback  PROJECT:OrvoPlayback-1" and a line feed.
ORVOPLAYBACK_EXPORT extern const unsigned char OrvoPlaybackVersionString[];
}
