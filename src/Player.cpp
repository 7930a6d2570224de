/*
 * Gives the player interfaces their out-of-line destructors, and adds the erased form of a
 * player's distinct states, the way from a playback to its transport side, and a printed queue
 * position.
 */
#include "OrvoPlayback/Player.hpp"

#include <ostream>

#include "OrvoPlayback/PlayerCapabilities.hpp"
#include "OrvoPlayback/QueuePosition.hpp"
#include "OrvoPlayback/Transport.hpp"

#include "DistinctStates.hpp"

namespace OrvoPlayback {

// Key function: it anchors the interface's type information in this library.
Player::~Player() = default;

AnyPublisher<PlayerState> Player::distinctStatePublisher() const {
    // Playback subscribes to detail::distinctStates directly, so a change made only here would not
    // reach it.
    return detail::distinctStates(*this).eraseToAnyPublisher();
}

ReportsPosition::~ReportsPosition() = default;
NavigatesQueue::~NavigatesQueue() = default;
Seeks::~Seeks() = default;
ControlsVolume::~ControlsVolume() = default;
ReportsTags::~ReportsTags() = default;
ReportsFailure::~ReportsFailure() = default;
Transport::~Transport() = default;

std::shared_ptr<Transport> transportOf(const std::shared_ptr<PlaybackContract>& playback) noexcept {
    // A cross cast between two bases of Playback: the result shares ownership with `playback`, and
    // is null if that is null or has no Transport side.
    return std::dynamic_pointer_cast<Transport>(playback);
}

std::ostream& operator<<(std::ostream& out, const QueuePosition& position) {
    return out << "queue " << position.queue << ", index " << position.index;
}

}  // namespace OrvoPlayback
