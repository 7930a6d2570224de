#include "OrvoPlayback/Player.hpp"

#include "DistinctStates.hpp"

namespace OrvoPlayback {

// Key function: it anchors the interface's type information in this library.
Player::~Player() = default;

AnyPublisher<PlayerState> Player::distinctStatePublisher() const {
    return detail::distinctStates(*this).eraseToAnyPublisher();
}

}  // namespace OrvoPlayback
