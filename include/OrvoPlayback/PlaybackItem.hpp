#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <string>

#include "OrvoPlayback/Export.hpp"
#include "OrvoPlayback/UUID.hpp"

namespace OrvoPlayback {

// One entry of a play queue. Immutable; a copy carries the same songId and the
// same customIdentifier. Items define no equality: two items made for the same
// song are distinct by their identifiers.
class ORVOPLAYBACK_EXPORT PlaybackItem {
  public:
    // Keeps songId exactly as given (any text, the empty one too) and makes a
    // fresh random identifier.
    explicit PlaybackItem(std::string songId);

    const std::string& songId() const noexcept { return songId_; }
    const UUID& customIdentifier() const noexcept { return customIdentifier_; }

  private:
    std::string songId_;
    UUID customIdentifier_;
};

}  // namespace OrvoPlayback
