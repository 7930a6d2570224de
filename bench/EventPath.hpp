// Benchmark 1's set-up, shared with the fixed-count run that bench/callgrind.sh
// measures.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "AllocationCounter.hpp"
#include "BenchPlayer.hpp"
#include "OrvoPlayback/PlaybackContract.hpp"

namespace OrvoBench {

using OrvoPlayback::PlayerState;

// Four published states, repeated: half of them immediate repeats, or none.
inline constexpr std::array<PlayerState, 4> kHalfRepeats{PlayerState::playing, PlayerState::playing,
                                                         PlayerState::paused, PlayerState::paused};
inline constexpr std::array<PlayerState, 4> kAllDistinct{PlayerState::playing, PlayerState::paused,
                                                         PlayerState::playing, PlayerState::paused};

// The sequence a benchmark's second argument names.
inline const std::array<PlayerState, 4>& sequenceOf(const benchmark::State& state) {
    return state.range(1) != 0 ? kAllDistinct : kHalfRepeats;
}

// The arguments of every event-path benchmark: 1 or 8 observers, each sequence.
inline void eventPathArguments(benchmark::internal::Benchmark* b) {
    b->ArgNames({"observers", "distinct"});
    for (int observers : {1, 8})
        for (int distinct : {0, 1})
            b->Args({observers, distinct});
}

// Observer calls per published state: 0.5 per observer for half repeats.
inline void reportObserverCalls(benchmark::State& state, std::uint64_t calls) {
    state.counters["observer_calls"] =
        benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kAvgIterations);
}

// The timed loop over a path with publish(state) and delivered(). Returns the
// allocations the loop made.
template <class Path>
std::uint64_t timeLoop(benchmark::State& state, Path& path) {
    const auto& sequence = sequenceOf(state);
    const auto deliveredBefore = path.delivered();
    std::size_t i = 0;
    AllocationScope allocations;
    for (auto _ : state)
        path.publish(sequence[i++ & 3]);
    const auto made = allocations.made();  // before the counters, which allocate
    allocations.report(state);
    reportObserverCalls(state, path.delivered() - deliveredBefore);
    return made;
}

// The same, on a path built for the benchmark's observer count.
template <class Path>
std::uint64_t timePath(benchmark::State& state) {
    Path path(static_cast<int>(state.range(0)));
    return timeLoop(state, path);
}

// The same loop a fixed number of times, for bench/callgrind.sh; returns the
// observer calls.
template <class Path>
std::uint64_t countPath(int observers, bool distinct, std::uint64_t events) {
    const auto& sequence = distinct ? kAllDistinct : kHalfRepeats;
    Path path(observers);
    for (std::uint64_t i = 0; i < events; ++i)
        path.publish(sequence[i & 3]);
    return path.delivered();
}

// A fresh coordinator with an open session of BenchPlayer and `observers` sinks on
// playbackStatePublisher.
class EventPathSetup {
  public:
    explicit EventPathSetup(int observers);
    ~EventPathSetup();

    void publish(PlayerState state) { player_->publish(state); }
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
