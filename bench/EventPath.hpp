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

// The published sequences, each repeated. Today's two hold only playing and paused;
// the other two hold what deactivates the audio session as an application sees
// it: a queue that ends (one deactivation in eight states, with the repeats a
// player publishes) and failures (two in eight, all distinct: a failure and an
// invalid subscription).
using Sequence = std::array<PlayerState, 8>;
inline constexpr Sequence kHalfRepeats{
    PlayerState::playing, PlayerState::playing, PlayerState::paused, PlayerState::paused,
    PlayerState::playing, PlayerState::playing, PlayerState::paused, PlayerState::paused};
inline constexpr Sequence kAllDistinct{
    PlayerState::playing, PlayerState::paused, PlayerState::playing, PlayerState::paused,
    PlayerState::playing, PlayerState::paused, PlayerState::playing, PlayerState::paused};
inline constexpr Sequence kQueueEnd{PlayerState::playing,      PlayerState::playing,
                                    PlayerState::paused,       PlayerState::paused,
                                    PlayerState::playing,      PlayerState::songFinished,
                                    PlayerState::songFinished, PlayerState::noSong};
inline constexpr Sequence kFailures{PlayerState::playing, PlayerState::paused,
                                    PlayerState::playing, PlayerState::failure,
                                    PlayerState::playing, PlayerState::paused,
                                    PlayerState::playing, PlayerState::invalidSubscription};
inline constexpr std::array<const Sequence*, 4> kSequences{&kHalfRepeats, &kAllDistinct, &kQueueEnd,
                                                           &kFailures};

// The sequence a benchmark's second argument names (0 to 3, as kSequences).
inline const Sequence& sequenceOf(const benchmark::State& state) {
    return *kSequences.at(static_cast<std::size_t>(state.range(1)));
}

// The arguments of the coordinator's event path and its floors: 1 or 8
// observers, every sequence.
inline void eventPathArguments(benchmark::internal::Benchmark* b) {
    b->ArgNames({"observers", "sequence"});
    for (int observers : {1, 8})
        for (int sequence = 0; sequence < 4; ++sequence)
            b->Args({observers, sequence});
}

// The layer alone and its peers: nothing deactivates there, so today's two.
inline void layerArguments(benchmark::internal::Benchmark* b) {
    b->ArgNames({"observers", "sequence"});
    for (int observers : {1, 8})
        for (int sequence = 0; sequence < 2; ++sequence)
            b->Args({observers, sequence});
}

// Observer calls per published state: 0.5 per observer for half repeats.
inline void reportObserverCalls(benchmark::State& state, std::uint64_t calls) {
    state.counters["observer_calls"] =
        benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kAvgIterations);
}

// States counted per pass: a multiple of every sequence's length.
inline constexpr std::uint64_t kCountedStates = 1024;

// A path with publish(state) and delivered(): a counting pass of its first
// kCountedStates states (no warm-up: the event path allocates not even once), then
// the timed loop. Returns the pass's counts.
template <class Path>
Counts timeLoop(benchmark::State& state, Path& path) {
    const auto& sequence = sequenceOf(state);
    const auto publish = [&](std::uint64_t i) { path.publish(sequence[i & 7]); };
    const Counts counts = countPass(kCountedStates, publish);
    const auto deliveredBefore = path.delivered();
    std::uint64_t i = 0;
    for (auto _ : state)
        publish(i++);
    reportObserverCalls(state, path.delivered() - deliveredBefore);
    counts.report(state);
    return counts;
}

// The same, on a path built for the benchmark's observer count.
template <class Path>
Counts timePath(benchmark::State& state) {
    Path path(static_cast<int>(state.range(0)));
    return timeLoop(state, path);
}

// The same loop a fixed number of times, for bench/callgrind.sh; returns the
// observer calls.
template <class Path>
std::uint64_t countPath(int observers, int sequenceIndex, std::uint64_t events) {
    const auto& sequence = *kSequences.at(static_cast<std::size_t>(sequenceIndex));
    Path path(observers);
    for (std::uint64_t i = 0; i < events; ++i)
        path.publish(sequence[i & 7]);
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
std::uint64_t runEvents(int observers, int sequence, std::uint64_t events);

// The published-value layer alone, on the coordinator's shape: a published state,
// scan, filter and compactMap, a sink that writes a second published value, and
// `observers` sinks on that one.
std::uint64_t runLayerEvents(int observers, int sequence, std::uint64_t events);

// The hand-written atomic floor of the event path.
std::uint64_t runFloorEvents(int observers, int sequence, std::uint64_t events);

// Opens `sessions` sessions one after another, as BM_SessionCycle (or its
// hand-written floors, BM_FloorSessionCycle and BM_StrictFloorSessionCycle), for
// callgrind.
void runSessions(std::uint64_t sessions);
void runFloorSessions(std::uint64_t sessions);
void runStrictFloorSessions(std::uint64_t sessions);

}  // namespace OrvoBench
