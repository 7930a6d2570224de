#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <cstdint>
#include <iosfwd>
#include "OrvoPlayback/CaseName.hpp"
#include "OrvoPlayback/Export.hpp"

namespace OrvoPlayback {

// The playback state of a player, and the coordinator's published state.
// Compared and hashed by case alone (std::hash<PlayerState> hashes the index).
enum class PlayerState : std::uint8_t {
    playing,
    paused,
    noSong,
    songFinished,
    invalidSubscription,
    failure,
};

// The case name, e.g. "noSong": a std::string_view that also converts to a
// std::string (see CaseName). A value outside the cases reads "PlayerState(N)".
ORVOPLAYBACK_EXPORT CaseName to_string(PlayerState state) noexcept;
ORVOPLAYBACK_EXPORT std::ostream& operator<<(std::ostream& out, PlayerState state);

}  // namespace OrvoPlayback
