// Benchmarks 4 and 5: a session cycle, setQueue and PlaybackItem.
#include <memory>
#include <string>
#include <vector>

#include "AllocationCounter.hpp"
#include "BenchPlayer.hpp"
#include "EventPath.hpp"
#include "OrvoPlayback/PlaybackContract.hpp"
#include "OrvoPlayback/Testing/Coordinator.hpp"

namespace OrvoBench {
namespace {

using OrvoPlayback::PlaybackContract;
using OrvoPlayback::PlaybackItem;
using OrvoPlayback::PlayerType;
using OrvoPlayback::ServiceType;

std::shared_ptr<PlaybackContract> coordinatorWithPlayer() {
    auto playback = OrvoPlayback::Testing::makeCoordinator();
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<BenchPlayer>());
    return playback;
}

// registerSession: create a player, replace the previous one, reset the state,
// activate the audio session, subscribe (and get the player's state). Run after a
// number of sessions opened before, to show that nothing grows with them.
void BM_SessionCycle(benchmark::State& state) {
    auto playback = coordinatorWithPlayer();
    for (std::int64_t i = 0; i < state.range(0); ++i)
        playback->registerSession(ServiceType::spotify);
    countThenTime(state, 64,
                  [&](std::uint64_t) { playback->registerSession(ServiceType::spotify); });
}
BENCHMARK(BM_SessionCycle)->ArgName("prior_sessions")->Arg(0)->Arg(100000);

std::vector<PlaybackItem> itemsOf(std::int64_t count, const std::string& prefix) {
    std::vector<PlaybackItem> items;
    items.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i)
        items.emplace_back(prefix + std::to_string(i));
    return items;
}

// Song ids of up to 12 characters fit the small-string buffer; the long ones do not.
void setQueue(benchmark::State& state, const std::string& prefix) {
    auto playback = coordinatorWithPlayer();
    playback->registerSession(ServiceType::spotify);
    const auto items = itemsOf(state.range(0), prefix);
    countThenTime(state, 4, [&](std::uint64_t) { playback->setQueue(items); });
    state.counters["time_per_item"] = benchmark::Counter(
        static_cast<double>(state.range(0)),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_SetQueue(benchmark::State& state) {
    setQueue(state, "song-");
}
BENCHMARK(BM_SetQueue)->ArgName("items")->Arg(10)->Arg(1000)->Arg(100000);

void BM_SetQueueLongIds(benchmark::State& state) {
    setQueue(state, "spotify:track:0000000000-");
}
BENCHMARK(BM_SetQueueLongIds)->ArgName("items")->Arg(10)->Arg(1000);

void BM_PlaybackItem(benchmark::State& state) {
    countThenTime(state, 16, [](std::uint64_t) {
        PlaybackItem item("song-1");
        benchmark::DoNotOptimize(item);
    });
}
BENCHMARK(BM_PlaybackItem);

void BM_UUIDRandom(benchmark::State& state) {
    for (auto _ : state) {
        auto uuid = OrvoPlayback::UUID::random();
        benchmark::DoNotOptimize(uuid);
    }
}
BENCHMARK(BM_UUIDRandom);

}  // namespace

void runSessions(std::uint64_t sessions) {
    auto playback = coordinatorWithPlayer();
    for (std::uint64_t i = 0; i < sessions; ++i)
        playback->registerSession(ServiceType::spotify);
}

}  // namespace OrvoBench
