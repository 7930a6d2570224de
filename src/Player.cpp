#include "OrvoPlayback/Player.hpp"

#include <ostream>

#include "OrvoPlayback/QueuePosition.hpp"

#include "DistinctStates.hpp"

namespace OrvoPlayback {

// Key function: it anchors the interface's type information in this library.
Player::~Player() = default;

AnyPublisher<PlayerState> Player::distinctStatePublisher() const {
    return detail::distinctStates(*this).eraseToAnyPublisher();
}

ReportsPosition::~ReportsPosition() = default;

std::ostream& operator<<(std::ostream& out, const QueuePosition& position) {
    return out << "queue " << position.queue << ", index " << position.index;
}

}  // namespace OrvoPlayback
