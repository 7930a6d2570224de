#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <iosfwd>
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

// PlaybackItem("intro", 1b4e28ba-2fa1-41d2-883f-0016d3cca427): for logs and test
// failures.
ORVOPLAYBACK_EXPORT std::ostream& operator<<(std::ostream& out, const PlaybackItem& item);

}  // namespace OrvoPlayback
