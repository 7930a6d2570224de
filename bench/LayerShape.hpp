// The published-value layer on the coordinator's shape, shared by the layer's
// benchmark, its hand-written floor and the signal libraries it is compared with:
// a published state, its distinct stream (scan, filter, compactMap), a handler
// that locks its owner weakly and writes a second published state, and observers
// of that one.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include <benchmark/benchmark.h>

#include "EventPath.hpp"
#include "OrvoPlayback/PlayerState.hpp"
#include "OrvoPlayback/platform/Published.hpp"

namespace OrvoBench {

// The latest one or two states, as the distinct stream's scan keeps them.
struct LayerHistory {
    PlayerState states[2]{};
    std::uint8_t count = 0;

    LayerHistory appending(PlayerState state) const {
        LayerHistory next;
        next.states[0] = count == 0 ? state : states[1];
        next.states[1] = state;
        next.count = count < 2 ? static_cast<std::uint8_t>(count + 1) : 2;
        return next;
    }
    // Not an immediate repeat of the state before it.
    bool distinct() const { return count < 2 || states[0] != states[1]; }
};

// The same scan, filter and compactMap in one step, for the paths written by hand.
struct DistinctStep {
    LayerHistory history;
    bool passes(PlayerState state) {
        history = history.appending(state);
        return history.distinct();
    }
};

// The library's layer: the handler holds its owner weakly, as the coordinator's
// sink does.
class LayerPipeline {
  public:
    explicit LayerPipeline(int observers) : owner_(std::make_shared<Owner>()) {
        tokens_.reserve(static_cast<std::size_t>(observers) + 1);
        for (int i = 0; i < observers; ++i)
            owner_->state.projectedValue()
                .sink([this](PlayerState) { ++delivered_; })
                .store(tokens_);
        player_.projectedValue()
            .scan(LayerHistory{}, [](const LayerHistory& history,
                                     PlayerState state) { return history.appending(state); })
            .filter([](const LayerHistory& history) { return history.distinct(); })
            .compactMap([](const LayerHistory& history) -> std::optional<PlayerState> {
                return history.states[1];
            })
            .eraseToAnyPublisher()
            .sink([owner = std::weak_ptr<Owner>(owner_)](PlayerState state) {
                if (const auto self = owner.lock())
                    self->state.set(state);
            })
            .store(tokens_);
        delivered_ = 0;
    }

    void publish(PlayerState state) { player_.set(state); }
    std::uint64_t delivered() const noexcept { return delivered_; }

  private:
    struct Owner {
        OrvoPlayback::Published<PlayerState> state{PlayerState::noSong};
    };

    std::uint64_t delivered_ = 0;
    OrvoPlayback::Published<PlayerState> player_{PlayerState::paused};
    std::shared_ptr<Owner> owner_;
    OrvoPlayback::Cancellables tokens_;  // last: ends the subscriptions first
};

}  // namespace OrvoBench
