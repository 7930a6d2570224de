#include "OrvoPlayback/Player.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace OrvoPlayback {
namespace {

// The latest one or two states a player published, oldest first.
struct StateHistory {
    std::array<PlayerState, 2> states{};
    std::uint8_t count = 0;

    StateHistory appending(PlayerState state) const {
        StateHistory next;
        if (count == 0) {
            next.states[0] = state;
            next.count = 1;
        } else {
            next.states = {states[count - 1], state};
            next.count = 2;
        }
        return next;
    }
    std::optional<PlayerState> last() const {
        if (count == 0)
            return std::nullopt;
        return states[count - 1];
    }
};

}  // namespace

// Key function: it anchors the interface's type information in this library.
Player::~Player() = default;

AnyPublisher<PlayerState> Player::distinctStatePublisher() const {
    return statePublisher()
        .scan(StateHistory{}, [](const StateHistory& history,
                                 PlayerState state) { return history.appending(state); })
        .filter([](const StateHistory& history) {
            return history.count < 2 || history.states[0] != history.states[1];
        })
        .compactMap([](const StateHistory& history) { return history.last(); })
        .eraseToAnyPublisher();
}

}  // namespace OrvoPlayback
