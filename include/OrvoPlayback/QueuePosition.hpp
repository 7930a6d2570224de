#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>

#include "OrvoPlayback/Export.hpp"
#include "OrvoPlayback/platform/Published.hpp"

namespace OrvoPlayback {

// Where a player is: on the song at `index` (from 0) of the list it received in
// its `queue`-th updateQueue call (from 1). Naming the queue keeps a report exact
// when it crosses a newer updateQueue on its way from the player's thread: the
// coordinator ignores a report about an older queue than the last it handed over.
struct QueuePosition {
    std::uint64_t queue = 0;
    std::size_t index = 0;

    friend bool operator==(const QueuePosition&, const QueuePosition&) = default;
};

// "queue 2, index 0": for logs and test failures.
ORVOPLAYBACK_EXPORT std::ostream& operator<<(std::ostream& out, const QueuePosition& position);

// What a player may implement besides Player to say which song of its queue it
// is on:
//   class MyPlayer final : public OrvoPlayback::Player, public OrvoPlayback::ReportsPosition
// The coordinator then makes currentItem the item of the reported song, written
// on the thread that publishes the position. A player that implements only
// Player is followed by its states instead (see PlaybackContract::currentItem).
class ORVOPLAYBACK_EXPORT ReportsPosition {
  public:
    virtual ~ReportsPosition();

    // The stream of the player's Published<std::optional<QueuePosition>>: absent
    // while it is on no song of a queue (before its first queue, once a queue has
    // run out, after finish). The coordinator subscribes once per session, right
    // after it subscribes to the player's states.
    virtual Published<std::optional<QueuePosition>>::Publisher positionPublisher() const = 0;
};

}  // namespace OrvoPlayback
