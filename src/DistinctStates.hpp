// A player's distinct state stream, before it is type-erased: the coordinator
// subscribes to it as it stands, which saves the erased publisher and its
// std::function per session, and an indirect call per state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "OrvoPlayback/Player.hpp"

namespace OrvoPlayback::detail {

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

// The states in the order published, without one equal to the state published
// immediately before it.
inline auto distinctStates(const Player& player) {
    return player.statePublisher()
        .scan(StateHistory{}, [](const StateHistory& history,
                                 PlayerState state) { return history.appending(state); })
        .filter([](const StateHistory& history) {
            return history.count < 2 || history.states[0] != history.states[1];
        })
        .compactMap([](const StateHistory& history) { return history.last(); });
}

}  // namespace OrvoPlayback::detail
