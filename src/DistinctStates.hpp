// A player's distinct state stream, before it is type-erased: the coordinator
// subscribes to it as it stands, which saves the erased publisher and its
// std::function per session, and an indirect call per state.
#pragma once

#include <memory>
#include <utility>

#include "OrvoPlayback/Player.hpp"

namespace OrvoPlayback::platform::detail {

struct NodeAccess {
    template <class Value, class D>
    static std::shared_ptr<Subscriber<Value>> subscribe(
        const typename Published<Value>::Publisher& publisher, D downstream) {
        return publisher.subscribeNode(std::move(downstream));
    }
};

}  // namespace OrvoPlayback::platform::detail

namespace OrvoPlayback::detail {

// A subscription to a player's states, held by the coordinator instead of a
// token: one that has ended (cancelled, or its player's stream closed or refused
// it) is out of its stream's hands already, and is let go without a call.
class StateSubscription {
    using Node = platform::detail::Subscriber<PlayerState>;

  public:
    explicit StateSubscription(std::shared_ptr<Node> node) noexcept : node_(std::move(node)) {}
    StateSubscription(StateSubscription&&) noexcept = default;
    StateSubscription& operator=(StateSubscription&& other) noexcept {
        if (this != &other) {
            end();
            node_ = std::move(other.node_);
        }
        return *this;
    }
    StateSubscription(const StateSubscription&) = delete;
    StateSubscription& operator=(const StateSubscription&) = delete;
    ~StateSubscription() { end(); }

    bool ended() const noexcept { return !node_ || !node_->live(); }
    // As AnyCancellable::cancel().
    void cancel() noexcept {
        end();
        node_.reset();
    }

  private:
    void end() noexcept {
        if (!ended())
            node_->Node::cancel();  // the token's call, without the indirection
    }

    std::shared_ptr<Node> node_;
};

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

    // The same, held as a StateSubscription.
    template <class D>
    StateSubscription subscribeHeld(D downstream) const {
        return StateSubscription(platform::detail::NodeAccess::subscribe<PlayerState>(
            states_, DistinctStage<D>{std::move(downstream)}));
    }

  private:
    Published<PlayerState>::Publisher states_;
};

inline DistinctStates distinctStates(const Player& player) {
    return DistinctStates(player.statePublisher());
}

}  // namespace OrvoPlayback::detail
