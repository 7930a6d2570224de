#pragma once

#include "OrvoPlayback/GStreamer/Output.hpp"
#include "OrvoPlayback/GStreamer/Player.hpp"
#include "OrvoPlayback/GStreamer/PlayerLog.hpp"
#include "OrvoPlayback/GStreamer/SongResolver.hpp"
