// A player publishing on its own thread while the application uses the
// coordinator on another. Bounded by iteration counts; meant for ThreadSanitizer.
#include <algorithm>
#include <atomic>
#include <latch>
#include <set>
#include <thread>

#include "CoordinatorSupport.hpp"

namespace OrvoPlayback::CoordinatorTests {
namespace {

constexpr int kPublishes = 4000;
constexpr int kSessions = 400;

// What the background player cycles through; it never publishes invalidSubscription.
const States kBackgroundStates = {PlayerState::playing, PlayerState::paused, PlayerState::failure,
                                  PlayerState::songFinished};

TEST(CoordinatorThreads, PlayerPublishingOnItsOwnThreadWhileTheApplicationWorks) {
    using Background = FakePlayerOf<struct BackgroundTag>;
    using Foreground = FakePlayerOf<struct ForegroundTag>;
    Background::family().setInitialState(PlayerState::playing);
    Foreground::family().setInitialState(PlayerState::paused);
    auto playback = Testing::makeCoordinator();
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<Background>());
    playback->registerPlayer(ServiceType::appleMusic, PlayerType::of<Foreground>());
    playback->registerSession(ServiceType::spotify);
    const auto background = Background::family().last();
    Recorder<PlayerState> all(playback->playbackStatePublisher());

    std::set<PlayerState> allowed(kBackgroundStates.begin(), kBackgroundStates.end());
    allowed.insert(PlayerState::noSong);
    allowed.insert(PlayerState::paused);  // the foreground players' state
    const auto allAllowed = [&](const States& states) {
        return std::all_of(states.begin(), states.end(),
                           [&](PlayerState s) { return allowed.contains(s); });
    };

    // The application starts once the player publishes, and the player stops once
    // the application is done: both run at once for as long as possible.
    std::atomic<int> published{0};
    std::atomic<bool> done{false};
    std::thread publisher([&] {
        for (int i = 0; i < kPublishes && !done.load(); ++i) {
            background->publish(kBackgroundStates[i % kBackgroundStates.size()]);
            published.store(i + 1);
        }
    });
    while (published.load() == 0)
        std::this_thread::yield();

    for (int i = 0; i < kSessions; ++i) {
        Recorder<PlayerState> observer(playback->playbackStatePublisher());
        playback->registerSession(i % 2 ? ServiceType::appleMusic : ServiceType::spotify);
        EXPECT_TRUE(allowed.contains(playback->playbackState()));
        playback->play();
        observer.cancel();
        EXPECT_TRUE(allAllowed(observer.values()));
    }
    done = true;
    publisher.join();

    EXPECT_TRUE(allAllowed(all.values()));
    EXPECT_GE(all.count(), 2u * kSessions);
    // The background player's subscription outlived every later session.
    background->publish(PlayerState::invalidSubscription);
    EXPECT_EQ(playback->playbackState(), PlayerState::invalidSubscription);
    EXPECT_EQ(all.last(), PlayerState::invalidSubscription);
}

TEST(CoordinatorThreads, CoordinatorDroppedWhileAPlayerPublishesOnAnotherThread) {
    using Background = FakePlayerOf<struct DroppedBackgroundTag>;
    Background::family().setInitialState(PlayerState::playing);
    auto playback = Testing::makeCoordinator();
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<Background>());
    playback->registerSession(ServiceType::spotify);
    const auto background = Background::family().last();
    Recorder<PlayerState> all(playback->playbackStatePublisher());
    const std::weak_ptr<PlaybackContract> watch = playback;

    // The coordinator goes while the player is still publishing.
    std::atomic<int> published{0};
    std::thread publisher([&] {
        for (int i = 0; i < kPublishes; ++i) {
            background->publish(kBackgroundStates[i % kBackgroundStates.size()]);
            published.store(i + 1);
        }
    });
    while (published.load() == 0)
        std::this_thread::yield();

    for (int i = 0; i < kSessions / 4; ++i) {
        playback->registerSession(ServiceType::appleMusic);
        (void)playback->playbackState();
    }
    playback.reset();  // may be destroyed on the publisher's thread, inside its handler
    publisher.join();

    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(all.isActive());
    const auto seen = all.count();
    background->publish(PlayerState::noSong);
    background->publish(PlayerState::failure);
    EXPECT_EQ(all.count(), seen);
    EXPECT_TRUE(background->calls().empty());
}

// The new player's state is being delivered on its own thread when the session
// opens: the subscription is handed over to that thread, whose delivery brings
// the first state to the coordinator after registerSession has returned, or never
// once the coordinator is gone.
TEST(CoordinatorThreads, FirstStateDeliveredByThePlayersThreadAfterRegisterSession) {
    using P = FakePlayerOf<struct HandedOverTag>;
    for (const bool dropped : {false, true}) {
        SCOPED_TRACE(dropped ? "coordinator dropped meanwhile" : "coordinator kept");
        P::family().setInitialState(PlayerState::paused);
        const auto player = std::make_shared<P>();
        auto playback = Testing::makeCoordinator();
        playback->registerPlayer(ServiceType::spotify, PlayerType::of([player] { return player; }));
        Recorder<PlayerState> states(playback->playbackStatePublisher());
        const std::weak_ptr<PlaybackContract> watch = playback;

        // Holds the player's delivery of `playing` on its thread until released.
        std::latch entered(1);
        std::latch released(1);
        const auto gate = player->statePublisher().sink([&](PlayerState state) {
            if (state == PlayerState::playing) {
                entered.count_down();
                released.wait();
            }
        });
        std::thread publisher([&] { player->publish(PlayerState::playing); });
        entered.wait();

        playback->registerSession(ServiceType::spotify);
        EXPECT_EQ(playback->playbackState(), PlayerState::noSong);
        if (dropped)
            playback.reset();
        released.count_down();
        publisher.join();

        if (dropped) {
            EXPECT_TRUE(watch.expired());
            EXPECT_EQ(states.values(), (States{PlayerState::noSong, PlayerState::noSong}));
            continue;
        }
        EXPECT_EQ(playback->playbackState(), PlayerState::playing);
        player->publish(PlayerState::playing);  // a repeat: dropped
        player->publish(PlayerState::paused);
        EXPECT_EQ(states.values(), (States{PlayerState::noSong, PlayerState::noSong,
                                           PlayerState::playing, PlayerState::paused}));
    }
}

}  // namespace
}  // namespace OrvoPlayback::CoordinatorTests
