#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include "OrvoPlayback/DependencyInjection.hpp"
#include "OrvoPlayback/OpenSession.hpp"
#include "OrvoPlayback/PlaybackContract.hpp"
#include "OrvoPlayback/PlaybackItem.hpp"
#include "OrvoPlayback/Player.hpp"
#include "OrvoPlayback/PlayerCapabilities.hpp"
#include "OrvoPlayback/PlayerState.hpp"
#include "OrvoPlayback/QueuePosition.hpp"
#include "OrvoPlayback/ServiceType.hpp"
#include "OrvoPlayback/Transport.hpp"
#include "OrvoPlayback/UUID.hpp"
#include "OrvoPlayback/Version.hpp"
#include "OrvoPlayback/platform/AudioSession.hpp"
#include "OrvoPlayback/platform/Published.hpp"
