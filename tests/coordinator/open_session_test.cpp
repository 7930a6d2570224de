// openSession: an observer of the session open now, on the application's thread.
// The players publish on the test's thread here, so every state waits on the loop
// until the test drains it, as states from a player's thread would.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "OrvoPlayback/OrvoPlayback.hpp"
#include "OrvoPlayback/Testing/Testing.hpp"

namespace OrvoPlayback {
namespace {

using Testing::FakePlayerOf;
using Testing::ScopedFakePlayerFamily;
using States = std::vector<PlayerState>;
using Spotify = FakePlayerOf<struct OpenSessionSpotify>;
using AppleMusic = FakePlayerOf<struct OpenSessionAppleMusic>;

class OpenSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        playback->registerPlayer(ServiceType::spotify, PlayerType::of<Spotify>());
        playback->registerPlayer(ServiceType::appleMusic, PlayerType::of<AppleMusic>());
    }

    // An observer that notes what it saw in `seen`.
    static auto into(States& seen) {
        return [&seen](PlayerState state) { seen.push_back(state); };
    }

    std::shared_ptr<Testing::RecordingAudioSessionBackend> audio =
        std::make_shared<Testing::RecordingAudioSessionBackend>();
    Testing::ScopedAudioSessionBackend installed{audio};
    ScopedFakePlayerFamily spotify{Spotify::family()};
    ScopedFakePlayerFamily appleMusic{AppleMusic::family()};
    RunLoop loop;
    std::shared_ptr<PlaybackContract> playback = Testing::makeCoordinator();
    AnyCancellable observer;
};

TEST_F(OpenSessionTest, AStateQueuedForTheOldSessionReachesNeitherObserver) {
    States first, second;
    openSession(*playback, ServiceType::spotify, observer, loop, into(first));
    loop.poll();
    Spotify::family().last()->publish(PlayerState::failure);  // queued, not yet run

    openSession(*playback, ServiceType::appleMusic, observer, loop, into(second));
    loop.poll();
    AppleMusic::family().last()->publish(PlayerState::playing);
    loop.poll();

    EXPECT_EQ(first, States{PlayerState::paused});
    // It starts from the new player's state, which registerSession left.
    EXPECT_EQ(second, (States{PlayerState::paused, PlayerState::playing}));
    EXPECT_TRUE(observer.isActive());
}

TEST_F(OpenSessionTest, FromInsideTheObserverTheRestOfTheOldQueueIsDropped) {
    States first, second;
    openSession(*playback, ServiceType::spotify, observer, loop, [&](PlayerState state) {
        first.push_back(state);
        if (state == PlayerState::failure)
            openSession(*playback, ServiceType::appleMusic, observer, loop, into(second));
    });
    loop.poll();
    // Both wait on the loop; the second one's session is gone by the time it would
    // run. The Spotify player lives on in the family's hands until the switch.
    auto player = Spotify::family().last();
    player->publish(PlayerState::failure);
    player->publish(PlayerState::playing);
    player.reset();
    loop.poll();

    EXPECT_EQ(first, (States{PlayerState::paused, PlayerState::failure}));
    EXPECT_EQ(second, States{PlayerState::paused});
    EXPECT_EQ(Spotify::family().last(), nullptr);  // released on this thread
}

// By design a replaced player that something else keeps alive still reaches the
// published state, and so the new observer: the pattern filters what was queued
// before the switch, not what such a player publishes after it.
TEST_F(OpenSessionTest, AReplacedPlayerKeptAliveStillReachesTheNewObserver) {
    States seen, ignored;
    openSession(*playback, ServiceType::spotify, observer, loop, into(ignored));
    const auto kept = Spotify::family().last();
    openSession(*playback, ServiceType::appleMusic, observer, loop, into(seen));
    kept->publish(PlayerState::failure);
    loop.poll();

    EXPECT_EQ(ignored, States{});
    EXPECT_EQ(seen, (States{PlayerState::paused, PlayerState::failure}));
}

// On an executor that runs jobs at once, the old observer would see the new
// session's reset and first state, were it cancelled after the session opened: it
// is cancelled before, and sees nothing of it.
TEST_F(OpenSessionTest, WithAnInlineExecutorTheOldObserverSeesNothingOfTheNewSession) {
    States first, second;
    openSession(*playback, ServiceType::spotify, observer, InlineExecutor{}, into(first));
    Spotify::family().last()->publish(PlayerState::playing);
    openSession(*playback, ServiceType::appleMusic, observer, InlineExecutor{}, into(second));
    AppleMusic::family().last()->publish(PlayerState::playing);

    EXPECT_EQ(first, (States{PlayerState::paused, PlayerState::playing}));
    EXPECT_EQ(second, (States{PlayerState::paused, PlayerState::playing}));
}

// Any executor receive() takes: here jobs kept until the test runs them.
TEST_F(OpenSessionTest, TakesAnyExecutor) {
    std::vector<std::function<void()>> jobs;
    const auto executor = [&jobs](std::function<void()> job) { jobs.push_back(std::move(job)); };
    const auto runJobs = [&jobs] {
        for (auto pending = std::exchange(jobs, {}); auto& job : pending)
            job();
    };
    States first, second;
    openSession(*playback, ServiceType::spotify, observer, executor, into(first));
    runJobs();
    Spotify::family().last()->publish(PlayerState::failure);
    openSession(*playback, ServiceType::appleMusic, observer, executor, into(second));
    runJobs();

    EXPECT_EQ(first, States{PlayerState::paused});
    EXPECT_EQ(second, States{PlayerState::paused});
}

}  // namespace
}  // namespace OrvoPlayback
