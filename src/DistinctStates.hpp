// A player's distinct state stream, before it is type-erased: the coordinator
// subscribes to it as it stands, which saves the erased publisher and its
// std::function per session, and an indirect call per state.
#pragma once

#include <utility>

#include "OrvoPlayback/Player.hpp"

namespace OrvoPlayback::detail {

// The distinct step in one stage (what scan, filter and compactMap over the last
// two states would do, with one function and one state per subscription): a
// state equal to the one before it goes no further.
template <class Downstream>
struct DistinctStage {
    Downstream downstream;
    PlayerState last{};
    bool seen = false;

    void operator()(const PlayerState& state) {
        if (!seen) [[unlikely]] {
            seen = true;
            last = state;
            // A downstream may tell its first value apart: it is the current state,
            // delivered as the subscription is made.
            if constexpr (requires { downstream.first(state); })
                downstream.first(state);
            else
                downstream(state);
            return;
        }
        if (last == state)
            return;
        last = state;  // before the call: a state published from inside it comes next
        downstream(state);
    }
};

// The states in the order published, without one equal to the state published
// immediately before it.
class DistinctStates : public platform::detail::PublisherOps<DistinctStates, PlayerState> {
  public:
    explicit DistinctStates(Published<PlayerState>::Publisher states)
        : states_(std::move(states)) {}

    template <class D>
    [[nodiscard("the subscription ends when the returned token is destroyed")]] AnyCancellable
    subscribe(D downstream) const {
        return states_.subscribe(DistinctStage<D>{std::move(downstream)});
    }

  private:
    Published<PlayerState>::Publisher states_;
};

inline DistinctStates distinctStates(const Player& player) {
    return DistinctStates(player.statePublisher());
}

}  // namespace OrvoPlayback::detail
