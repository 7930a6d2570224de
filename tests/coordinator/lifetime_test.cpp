// The coordinator outlives its own calls: application code that drops the last
// outside reference inside a call. And sessions opened from inside another
// session's steps (a player's initializer, the previous player's destructor).
// Meant for AddressSanitizer too.
#include <functional>
#include <optional>
#include <string>

#include "CoordinatorSupport.hpp"

namespace OrvoPlayback::CoordinatorTests {
namespace {

using Lifetime = CoordinatorTest;

struct Drop {
    const char* name;
    // Arranges for `release` to run inside the call that `run` makes.
    std::function<void(FakePlayer& player, std::function<void()> release)> arrange;
    std::function<void(PlaybackContract&)> run;
};

// Each case drops the application's only reference from inside a call; the call
// must finish its own steps on a live coordinator, and then everything goes.
TEST_F(Lifetime, LastReferenceDroppedInsideACallFinishesTheCallThenReleasesEverything) {
    using P = FakePlayerOf<struct DropTag>;
    Testing::ScopedFakePlayerFamily family{P::family()};
    const std::vector<Drop> cases = {
        {"play",
         [](FakePlayer& p, auto release) { p.onCall(Kind::play, [=](auto&) { release(); }); },
         [](PlaybackContract& c) { c.play(); }},
        {"pause",
         [](FakePlayer& p, auto release) { p.onCall(Kind::pause, [=](auto&) { release(); }); },
         [](PlaybackContract& c) { c.pause(); }},
        {"finish",
         [](FakePlayer& p, auto release) { p.onCall(Kind::finish, [=](auto&) { release(); }); },
         [](PlaybackContract& c) { c.finish(); }},
        {"updateQueue",
         [](FakePlayer& p, auto release) {
             p.onCall(Kind::updateQueue, [=](auto&) { release(); });
         },
         [](PlaybackContract& c) { c.setQueue({PlaybackItem("a")}); }},
    };
    for (const auto& drop : cases) {
        SCOPED_TRACE(drop.name);
        auto coordinator = Testing::makeCoordinator();
        std::weak_ptr<PlaybackContract> watch = coordinator;
        coordinator->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
        coordinator->registerSession(ServiceType::spotify);
        std::weak_ptr<FakePlayer> player = P::family().last();
        // The coordinator's state stream ends with it.
        const auto stream = coordinator->playbackStatePublisher().sink([](PlayerState) {});
        std::optional<bool> expiredInside;
        std::optional<bool> liveInside;
        drop.arrange(*player.lock(), [&] {
            coordinator.reset();
            expiredInside = watch.expired();
            liveInside = stream.isActive();
        });
        PlaybackContract* raw = coordinator.get();

        drop.run(*raw);

        EXPECT_EQ(liveInside, true) << "destroyed before its call returned";
        EXPECT_EQ(expiredInside, true) << "a weak reference outlived the last reference";
        EXPECT_FALSE(stream.isActive()) << "kept after its call returned";
        EXPECT_TRUE(watch.expired());
        EXPECT_TRUE(player.expired()) << "the player and its subscription were released";
    }
}

TEST_F(Lifetime, ObserverOfTheResetDropsTheLastReference) {
    using P = FakePlayerOf<struct ResetDropTag>;
    Testing::ScopedFakePlayerFamily family{P::family()};
    auto coordinator = Testing::makeCoordinator();
    std::weak_ptr<PlaybackContract> watch = coordinator;
    coordinator->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    int seen = 0;
    auto token = coordinator->playbackStatePublisher().sink([&](PlayerState) {
        if (++seen == 2)  // the reset to noSong of the session below
            coordinator.reset();
    });
    PlaybackContract* raw = coordinator.get();
    raw->registerSession(ServiceType::spotify);
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(P::family().alive().empty());
    EXPECT_EQ(seen, 3) << "the new player's first state still arrived before the end";
}

TEST_F(Lifetime, ObserverOfTheNewPlayersFirstStateDropsTheLastReference) {
    using P = FakePlayerOf<struct FirstStateDropTag>;
    Testing::ScopedFakePlayerFamily family{P::family()};
    auto coordinator = Testing::makeCoordinator();
    std::weak_ptr<PlaybackContract> watch = coordinator;
    coordinator->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    auto token = coordinator->playbackStatePublisher().sink([&](PlayerState state) {
        if (state == PlayerState::paused)
            coordinator.reset();
    });
    PlaybackContract* raw = coordinator.get();
    raw->registerSession(ServiceType::spotify);
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(P::family().alive().empty()) << "neither the player nor its subscription leaks";
    const auto calls = audio->calls();
    EXPECT_EQ(calls, activationCalls()) << "no deactivation at the destruction";
}

// A session opened from inside the new player's initializer is replaced by the
// outer one: the outer player must be the one whose states count.
TEST_F(Lifetime, SessionOpenedFromTheNewPlayersInitializerLeavesTheOuterPlayerSubscribed) {
    using Outer = FakePlayerOf<struct InitOuterTag>;
    using Inner = FakePlayerOf<struct InitInnerTag>;
    for (const bool innerHasType : {true, false}) {
        SCOPED_TRACE(innerHasType ? "inner service registered" : "inner service unregistered");
        Testing::ScopedFakePlayerFamily outerFamily{Outer::family()};
        Testing::ScopedFakePlayerFamily innerFamily{Inner::family()};
        auto coordinator = Testing::makeCoordinator();
        coordinator->registerPlayer(ServiceType::spotify, PlayerType::of<Outer>());
        if (innerHasType)
            coordinator->registerPlayer(ServiceType::appleMusic, PlayerType::of<Inner>());
        Outer::family().onCreate(
            [&](FakePlayer&) { coordinator->registerSession(ServiceType::appleMusic); });
        Recorder states(coordinator->playbackStatePublisher());

        coordinator->registerSession(ServiceType::spotify);
        Outer::family().onCreate(nullptr);
        const auto outer = Outer::family().last();
        ASSERT_TRUE(outer);
        states.take();
        audio->clear();

        outer->publish(PlayerState::playing);
        EXPECT_EQ(coordinator->playbackState(), PlayerState::playing);
        outer->publish(PlayerState::failure);
        EXPECT_EQ(states.values(), (States{PlayerState::playing, PlayerState::failure}));
        EXPECT_EQ(audio->calls(), deactivationCalls()) << "its failure deactivates";
    }
}

// A player whose destructor runs code of the application's, as an SDK client's
// teardown might.
class TearingDownPlayer : public FakePlayerOf<struct TearingDownTag> {
  public:
    static inline std::function<void()> onDestroy;
    ~TearingDownPlayer() override {
        if (onDestroy)
            std::exchange(onDestroy, nullptr)();
    }
};

// A session opened from the previous player's destructor replaces the outer
// session's player: its player is subscribed once, not twice.
TEST_F(Lifetime, SessionOpenedFromThePreviousPlayersDestructorIsSubscribedOnce) {
    using Inner = FakePlayerOf<struct DestructorInnerTag>;
    for (const bool innerHasType : {true, false}) {
        SCOPED_TRACE(innerHasType ? "inner service registered" : "inner service unregistered");
        Testing::ScopedFakePlayerFamily tearing{TearingDownPlayer::family()};
        Testing::ScopedFakePlayerFamily innerFamily{Inner::family()};
        auto coordinator = Testing::makeCoordinator();
        coordinator->registerPlayer(ServiceType::spotify, PlayerType::of<TearingDownPlayer>());
        if (innerHasType)
            coordinator->registerPlayer(ServiceType::appleMusic, PlayerType::of<Inner>());
        coordinator->registerSession(ServiceType::spotify);
        TearingDownPlayer::onDestroy = [&] {
            coordinator->registerSession(ServiceType::appleMusic);
        };
        Recorder states(coordinator->playbackStatePublisher());

        coordinator->registerSession(ServiceType::spotify);  // releases the first player
        EXPECT_FALSE(TearingDownPlayer::onDestroy);
        // The current player's state follows the outer reset, not hidden behind it.
        EXPECT_EQ(coordinator->playbackState(),
                  innerHasType ? PlayerState::paused : PlayerState::noSong);
        states.take();
        coordinator->play();

        if (innerHasType) {
            const auto inner = Inner::family().last();
            ASSERT_TRUE(inner);
            EXPECT_EQ(inner->callCount(Kind::play), 1u) << "the inner player is current";
            inner->publish(PlayerState::playing);
            EXPECT_EQ(states.values(), (States{PlayerState::playing})) << "delivered once";
        } else {
            EXPECT_EQ(TearingDownPlayer::family().alive().size(), 0u)
                << "the inner session, without a player, is current";
            EXPECT_TRUE(states.values().empty());
        }
        TearingDownPlayer::onDestroy = nullptr;
    }
}

}  // namespace
}  // namespace OrvoPlayback::CoordinatorTests
