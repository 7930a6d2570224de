// Threads as an application makes them, built with -fsanitize=thread against a
// library built without it: players that publish from their own threads, observers
// that subscribe and cancel from others, and one on the main thread through
// receive and a RunLoop. ThreadSanitizer must find nothing to report.
//
// Every wait is bounded by a count or a gate, with kPatience as the backstop.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "OrvoPlayback/OrvoPlayback.hpp"
#include "OrvoPlayback/Testing/Coordinator.hpp"

using namespace OrvoPlayback;
using namespace std::chrono_literals;

namespace {

constexpr auto kPatience = 30s;  // only a broken library comes near it
constexpr int kPublishes = 400;  // states each player publishes from its thread

// A player whose SDK publishes from a thread of its own: once play() is called it
// alternates playing and paused kPublishes times, then stops.
class ThreadedPlayer : public Player {
  public:
    ~ThreadedPlayer() override {
        // Released on the main thread (never inside its own publication here).
        thread_.request_stop();
        if (thread_.joinable())
            thread_.join();
    }
    PlayerState state() const override { return state_.value(); }
    Published<PlayerState>::Publisher statePublisher() const override {
        return state_.projectedValue();
    }
    void play() override {
        thread_ = std::jthread([this](std::stop_token stop) {
            for (int i = 0; i < kPublishes && !stop.stop_requested(); ++i)
                state_ = i % 2 == 0 ? PlayerState::playing : PlayerState::paused;
        });
    }
    void pause() override {}
    void finish() override {}
    void updateQueue(std::vector<std::string>) override {}

  private:
    Published<PlayerState> state_{PlayerState::paused};
    std::jthread thread_;  // last: starts once the rest exists
};

class SpotifyPlayer final : public ThreadedPlayer {};
class AppleMusicPlayer final : public ThreadedPlayer {};

// Subscribes and cancels `rounds` times on a thread of its own, alternating the
// two kinds of cancel, directly and through receive (whose mailbox the library
// may release last, on a delivering thread). A subscription made while another
// thread delivers may be cancelled before it was added, so `calls` has no lower
// bound.
template <class Publisher>
std::jthread churn(Publisher publisher, int rounds, std::atomic<int>& calls) {
    return std::jthread([publisher, rounds, &calls] {
        for (int i = 0; i < rounds; ++i) {
            const auto count = [&calls](const auto&) { calls.fetch_add(1); };
            auto token =
                i % 4 < 2 ? publisher.sink(count) : publisher.receive(InlineExecutor{}).sink(count);
            if (i % 2 == 0)
                token.cancel();
            else
                token.cancelAndWait();
        }
    });
}

}  // namespace

TEST(TsanConsumer, WritersSubscribersAndAReceivingObserverOnOneValue) {
    constexpr int kWriters = 3;
    constexpr int kWrites = 2000;
    Published<int> value(0);
    RunLoop loop;
    std::size_t received = 0;
    int last = 0;
    auto token = value.projectedValue().receive(loop).sink([&](int v) {
        ++received;
        last = v;
    });

    std::atomic<int> churned{0};
    std::latch start(kWriters + 2);
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&, w] {
            start.arrive_and_wait();
            for (int i = 1; i <= kWrites; ++i)
                value.set(w * kWrites + i);
        });
    threads.push_back(std::jthread([&] {
        start.arrive_and_wait();
        churn(value.projectedValue(), 300, churned).join();
    }));
    start.arrive_and_wait();

    // The initial value, then every write: nothing is dropped on the way.
    const std::size_t expected = 1 + kWriters * kWrites;
    EXPECT_TRUE(loop.runUntil([&] { return received == expected; }, kPatience));
    threads.clear();
    EXPECT_EQ(received, expected);
    EXPECT_EQ(value.value() % kWrites, 0) << "the last write of some writer is stored";
    EXPECT_EQ(last, value.value());
}

TEST(TsanConsumer, PlayersPublishingFromTheirThreadsThroughTheCoordinator) {
    auto playback = Testing::makeCoordinator();
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<SpotifyPlayer>());
    playback->registerPlayer(ServiceType::appleMusic, PlayerType::of<AppleMusicPlayer>());

    RunLoop loop;
    std::vector<PlayerState> seen;
    auto onMain = playback->playbackStatePublisher().receive(loop).sink(
        [&](PlayerState s) { seen.push_back(s); });
    std::atomic<int> onPlayers{0};
    auto plain = playback->playbackStatePublisher().sink([&](PlayerState) { onPlayers++; });

    std::atomic<int> churned{0};
    // On the loop: the current state, then per session the reset, the player's
    // first state (paused) and its kPublishes states, all distinct.
    std::size_t expected = 1;
    for (const auto service : {ServiceType::spotify, ServiceType::appleMusic}) {
        expected += 2 + kPublishes;
        auto churner = churn(playback->playbackStatePublisher(), 200, churned);
        playback->registerSession(service);
        playback->setQueue({PlaybackItem("intro")});
        playback->play();
        EXPECT_TRUE(loop.runUntil([&] { return seen.size() == expected; }, kPatience));
    }
    EXPECT_EQ(seen.back(), PlayerState::paused);
    loop.poll();
    EXPECT_GE(onPlayers.load(), 2 * kPublishes);
    // The second session's player is still current; the first was released on
    // this thread when the second opened.
    playback.reset();
}
