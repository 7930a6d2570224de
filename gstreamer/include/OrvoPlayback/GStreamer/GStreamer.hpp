#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include "OrvoPlayback/GStreamer/Output.hpp"
#include "OrvoPlayback/GStreamer/Player.hpp"
#include "OrvoPlayback/GStreamer/PlayerLog.hpp"
#include "OrvoPlayback/GStreamer/SongResolver.hpp"
