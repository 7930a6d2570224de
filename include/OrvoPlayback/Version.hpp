#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include "OrvoPlayback/Export.hpp"

extern "C" {
// 1.0
ORVOPLAYBACK_EXPORT extern const double OrvoPlaybackVersionNumber;
// "@(#)PROGRAM:OrvoPlayback  PROJECT:OrvoPlayback-1" and a line feed.
ORVOPLAYBACK_EXPORT extern const unsigned char OrvoPlaybackVersionString[];
}
