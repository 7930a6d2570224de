#pragma once

#include "OrvoPlayback/PlaybackContract.hpp"
#include "OrvoPlayback/PlaybackItem.hpp"
#include "OrvoPlayback/Player.hpp"
#include "OrvoPlayback/PlayerState.hpp"
#include "OrvoPlayback/ServiceType.hpp"
#include "OrvoPlayback/UUID.hpp"
#include "OrvoPlayback/Version.hpp"
#include "OrvoPlayback/platform/AudioSession.hpp"
#include "OrvoPlayback/platform/Published.hpp"
