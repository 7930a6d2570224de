// Benchmark 1's set-up, shared with the fixed-count run that bench/callgrind.sh
// measures.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "BenchPlayer.hpp"
#include "OrvoPlayback/PlaybackContract.hpp"

namespace OrvoBench {

using OrvoPlayback::PlayerState;

// Four published states, repeated: half of them immediate repeats, or none.
inline constexpr std::array<PlayerState, 4> kHalfRepeats{PlayerState::playing, PlayerState::playing,
                                                         PlayerState::paused, PlayerState::paused};
inline constexpr std::array<PlayerState, 4> kAllDistinct{PlayerState::playing, PlayerState::paused,
                                                         PlayerState::playing, PlayerState::paused};

// A fresh coordinator with an open session of BenchPlayer and `observers` sinks on
// playbackStatePublisher.
class EventPathSetup {
  public:
    explicit EventPathSetup(int observers);
    ~EventPathSetup();

    BenchPlayer& player() const noexcept { return *player_; }
    // What the observers received, so the calls cannot be optimised away.
    std::uint64_t delivered() const noexcept { return delivered_; }

  private:
    std::shared_ptr<OrvoPlayback::PlaybackContract> playback_;
    BenchPlayer* player_ = nullptr;
    OrvoPlayback::Cancellables observers_;
    std::uint64_t delivered_ = 0;
};

// Publishes `events` states of the chosen sequence; returns the observer calls.
std::uint64_t runEvents(int observers, bool distinct, std::uint64_t events);

// The published-value layer alone, on the coordinator's shape: a published state,
// scan, filter and compactMap, a sink that writes a second published value, and
// `observers` sinks on that one.
std::uint64_t runLayerEvents(int observers, bool distinct, std::uint64_t events);

// The hand-written atomic floor of the event path.
std::uint64_t runFloorEvents(int observers, bool distinct, std::uint64_t events);

}  // namespace OrvoBench
