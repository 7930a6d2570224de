// registerSession beside players that publish in tight loops from their own
// threads, and the state path when every other state deactivates the audio
// session.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "OrvoPlayback/PlaybackContract.hpp"
#include "OrvoPlayback/Player.hpp"
#include "OrvoPlayback/Testing/Coordinator.hpp"
#include "ThreadState.hpp"

namespace OrvoBench {
namespace {

using OrvoPlayback::PlaybackContract;
using OrvoPlayback::PlayerState;
using OrvoPlayback::PlayerType;
using OrvoPlayback::ServiceType;

// A player that a benchmark can keep after its session was replaced.
class FloodPlayer final : public OrvoPlayback::Player,
                          public std::enable_shared_from_this<FloodPlayer> {
  public:
    FloodPlayer() { newest() = this; }
    ~FloodPlayer() override {
        if (newest() == this)
            newest() = nullptr;
    }
    static FloodPlayer*& newest() {
        static FloodPlayer* player = nullptr;
        return player;
    }
    PlayerState state() const override { return state_.value(); }
    OrvoPlayback::Published<PlayerState>::Publisher statePublisher() const override {
        return state_.projectedValue();
    }
    void play() override {}
    void pause() override {}
    void finish() override {}
    void updateQueue(std::vector<std::string>) override {}
    void publish(PlayerState state) { state_.set(state); }

  private:
    OrvoPlayback::Published<PlayerState> state_{PlayerState::paused};
};

// Three players of earlier sessions (their subscriptions stay live) publish
// playing, paused, failure in tight loops, each from its own thread, while the
// application's thread opens sessions. Reported: the mean and the longest
// registerSession.
void BM_RegisterSessionUnderFloodingPlayers(benchmark::State& state) {
    if (!mayStartThreads(state))
        return;
    auto playback = OrvoPlayback::Testing::makeCoordinator();
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<FloodPlayer>());
    std::vector<std::shared_ptr<FloodPlayer>> flooders;
    for (int i = 0; i < 3; ++i) {
        playback->registerSession(ServiceType::spotify);
        flooders.push_back(FloodPlayer::newest()->shared_from_this());
    }
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (auto& player : flooders)
        threads.emplace_back([&done, p = player.get()] {
            constexpr PlayerState cycle[] = {PlayerState::playing, PlayerState::paused,
                                             PlayerState::failure};
            for (unsigned i = 0; !done.load(std::memory_order_relaxed); ++i)
                p->publish(cycle[i % 3]);
        });
    std::chrono::nanoseconds longest{0};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        playback->registerSession(ServiceType::spotify);
        longest = std::max(longest, std::chrono::steady_clock::now() - start);
    }
    done = true;
    for (auto& t : threads)
        t.join();
    state.counters["longest_us"] = static_cast<double>(longest.count()) / 1000.0;
}
BENCHMARK(BM_RegisterSessionUnderFloodingPlayers)->Iterations(200)->UseRealTime();

// One published state per iteration, every other one a failure: the state path
// with the audio session's deactivation on it (the default in-memory backend).
void BM_DeactivatingStates(benchmark::State& state) {
    auto playback = OrvoPlayback::Testing::makeCoordinator();
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<FloodPlayer>());
    playback->registerSession(ServiceType::spotify);
    auto* player = FloodPlayer::newest();
    const auto token =
        playback->playbackStatePublisher().sink([](PlayerState s) { benchmark::DoNotOptimize(s); });
    bool failure = false;
    for (auto _ : state) {
        failure = !failure;
        player->publish(failure ? PlayerState::failure : PlayerState::playing);
    }
}
BENCHMARK(BM_DeactivatingStates);

}  // namespace
}  // namespace OrvoBench
