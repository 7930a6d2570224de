// The edges of a session: a deactivation that a newer session overtakes, a session
// opened from inside the reset, observers that throw, players that outlive their
// session, and calls whose player drops the last reference to the coordinator.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "CoordinatorSupport.hpp"
#include "Gate.hpp"

namespace OrvoPlayback::CoordinatorTests {
namespace {

using Testing::AudioSessionEvent;
using Testing::AudioSessionEvents;
using Testing::ScopedFakePlayerFamily;
using enum AudioSessionEvent;

using OrvoTest::Gate;

using SessionRace = CoordinatorTest;

// The backend of a platform whose audio calls belong to the application's thread:
// a deactivation made on a player's thread is handed over and waits for the
// answer, which the application's thread gives once its current work (here,
// registerSession) is done. The deactivation then lands after the new session's
// activation, and its caller must make that activation again.
TEST_F(SessionRace, RegisterSessionReturnsWhileADeactivationWaitsForTheApplicationsThread) {
    using P = FakePlayerOf<struct HandedOverDeactivationTag>;
    ScopedFakePlayerFamily family{P::family()};
    P::family().setInitialState(PlayerState::playing);
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    playback->registerSession(ServiceType::spotify);
    const auto replaced = P::family().last();  // kept: it publishes from its thread
    Gate handedOver, answered, returned;
    bool first = true;  // read and written under the backend's hook only, by one thread
    audio->onSetActive([&](bool active) {
        if (active || !first)
            return;
        first = false;
        handedOver.open();
        answered.wait();
    });
    audio->clear();

    std::thread player([&] { replaced->publish(PlayerState::failure); });
    handedOver.wait();
    std::thread application([&] {
        playback->registerSession(ServiceType::spotify);
        returned.open();
        answered.open();  // the application's thread gets to the handed-over call
    });
    // The bound is a guard: a registerSession that waits for the deactivation
    // never returns, and the answer is given here so that the threads can end.
    const bool returnedFirst = returned.waitFor(std::chrono::seconds(10));
    answered.open();
    player.join();
    application.join();
    audio->onSetActive(nullptr);

    EXPECT_TRUE(returnedFirst) << "registerSession waited for the handed-over deactivation";
    // The stale deactivation landed last; the caller of the deactivation made the
    // new session's activation again once its call had returned.
    EXPECT_EQ(audio->events(), (AudioSessionEvents{activated, deactivated, activated}));
    EXPECT_TRUE(audio->isActive());
    EXPECT_EQ(playback->playbackState(), PlayerState::playing);
}

// The mirror: the activation's call blocks in the backend, and a state of the
// replaced player, handled once the activation had begun, deactivates meanwhile:
// it answers a state newer than the activation, so it is not stale. Its call lands
// first and the activation's last; the activation must make the newer wish again.
TEST_F(SessionRace, AnActivationThatLandsLastMakesTheDeactivationRequestedMeanwhileAgain) {
    using P = FakePlayerOf<struct BlockedActivationTag>;
    ScopedFakePlayerFamily family{P::family()};
    P::family().setInitialState(PlayerState::playing);
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    playback->registerSession(ServiceType::spotify);
    const auto replaced = P::family().last();  // kept: it publishes from its thread
    Gate inFlight, answered;
    bool first = true;  // read and written under the backend's hook only, by one thread
    audio->onSetActive([&](bool active) {
        if (!active || !first)
            return;
        first = false;
        inFlight.open();
        answered.wait();
    });
    audio->clear();

    std::thread application([&] { playback->registerSession(ServiceType::spotify); });
    inFlight.wait();
    std::thread player([&] { replaced->publish(PlayerState::failure); });
    player.join();  // its deactivation landed while the activation waits
    const auto meanwhile = audio->events();
    answered.open();
    application.join();
    audio->onSetActive(nullptr);

    EXPECT_EQ(meanwhile, (AudioSessionEvents{categorySet, deactivated}));
    // The activation landed last; its caller made the newer deactivation again.
    EXPECT_EQ(audio->events(),
              (AudioSessionEvents{categorySet, deactivated, activated, deactivated}));
    EXPECT_FALSE(audio->isActive());
}

using NestedSession = CoordinatorTest;

// An observer of the reset opens another session: its player's first state is
// handled before the outer call activates, so a deactivating first state must
// deactivate again after that activation (as a second subscription would).
TEST_F(NestedSession, OpenedByAnObserverOfTheResetEndsAsItsPlayersFirstStateAsks) {
    using Outer = FakePlayerOf<struct NestedOuterTag>;
    using Inner = FakePlayerOf<struct NestedInnerTag>;
    ScopedFakePlayerFamily outer{Outer::family()};
    ScopedFakePlayerFamily inner{Inner::family()};
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<Outer>());
    playback->registerPlayer(ServiceType::appleMusic, PlayerType::of<Inner>());
    struct Case {
        PlayerState first;  // the inner player's
        AudioSessionEvents events;
        bool active;
    };
    const std::vector<Case> cases = {
        {PlayerState::playing, {activated, activated}, true},
        {PlayerState::paused, {activated, activated}, true},
        {PlayerState::failure, {activated, deactivated, activated, deactivated}, false},
        {PlayerState::noSong, {activated, deactivated, activated, deactivated}, false},
        {PlayerState::invalidSubscription, {activated, deactivated, activated, deactivated}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_string(c.first));
        Inner::family().setInitialState(c.first);
        bool armed = false;
        const auto token = playback->playbackStatePublisher().sink([&](PlayerState state) {
            if (armed && state == PlayerState::noSong) {
                armed = false;
                playback->registerSession(ServiceType::appleMusic);
            }
        });
        Recorder<PlayerState> states(playback->playbackStatePublisher());
        states.take();
        audio->clear();
        armed = true;

        playback->registerSession(ServiceType::spotify);

        EXPECT_EQ(playback->playbackState(), c.first);
        // The inner reset supersedes the outer one for the later observer; then
        // the inner player's state, once.
        EXPECT_EQ(states.values(), (States{PlayerState::noSong, c.first}));
        EXPECT_EQ(audio->events(), c.events);
        EXPECT_EQ(audio->isActive(), c.active);
    }
}

struct ObserverFault : std::runtime_error {
    ObserverFault() : std::runtime_error("observer fault") {}
};

using ThrowingObserver = CoordinatorTest;

// registerSession completes its steps (activation, subscription, the first
// state's deactivation), then lets the first exception go.
TEST_F(ThrowingObserver, InsideRegisterSessionTheStepsCompleteThenTheExceptionLeaves) {
    using P = FakePlayerOf<struct ThrowingInSessionTag>;
    ScopedFakePlayerFamily family{P::family()};
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    struct Case {
        const char* name;
        PlayerState first;    // the new player's
        PlayerState throwOn;  // once
        AudioSessionEvents events;
    };
    const std::vector<Case> cases = {
        {"on the reset", PlayerState::playing, PlayerState::noSong, {activated}},
        {"on the first state",
         PlayerState::failure,
         PlayerState::failure,
         {activated, deactivated}},
        {"on a first state of noSong, the second noSong",
         PlayerState::noSong,
         PlayerState::noSong,
         {activated, deactivated}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        P::family().setInitialState(c.first);
        int seen = 0;
        const int throwAt = c.first == c.throwOn && c.throwOn == PlayerState::noSong ? 2 : 1;
        bool armed = false;
        const auto token = playback->playbackStatePublisher().sink([&](PlayerState state) {
            if (armed && state == c.throwOn && ++seen == throwAt)
                throw ObserverFault();
        });
        audio->clear();
        armed = true;

        EXPECT_THROW(playback->registerSession(ServiceType::spotify), ObserverFault);

        EXPECT_EQ(playback->playbackState(), c.first);
        EXPECT_EQ(audio->events(), c.events);
        // The session is followed: the player's later states reach playbackState,
        // and its transport is forwarded.
        const auto player = P::family().last();
        player->publish(PlayerState::songFinished);
        EXPECT_EQ(playback->playbackState(), PlayerState::songFinished);
        playback->play();
        EXPECT_EQ(player->callCount(Kind::play), 1u);
    }
}

// On a player's publish: the state is stored, the deactivation made, and the
// exception leaves the player's publish; the subscription goes on.
TEST_F(ThrowingObserver, OnFailureTheDeactivationIsMadeThenThePublishThrows) {
    using P = FakePlayerOf<struct ThrowingOnFailureTag>;
    ScopedFakePlayerFamily family{P::family()};
    P::family().setInitialState(PlayerState::playing);
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    playback->registerSession(ServiceType::spotify);
    const auto player = P::family().last();
    const auto token = playback->playbackStatePublisher().sink([](PlayerState state) {
        if (state == PlayerState::failure)
            throw ObserverFault();
    });
    audio->clear();

    EXPECT_THROW(player->publish(PlayerState::failure), ObserverFault);

    EXPECT_EQ(playback->playbackState(), PlayerState::failure);
    EXPECT_EQ(audio->events(), (AudioSessionEvents{deactivated}));
    EXPECT_FALSE(audio->isActive());
    player->publish(PlayerState::playing);
    EXPECT_EQ(playback->playbackState(), PlayerState::playing);
}

using ReplacedPlayer = CoordinatorTest;

// Its subscription stays live: a replaced player that still exists (held by an
// SDK callback, say) reaches playbackState, and its failure deactivates the audio
// session that the newer session activated.
TEST_F(ReplacedPlayer, StillAliveItReachesTheStateAndItsFailureDeactivatesTheNewSession) {
    using P = FakePlayerOf<struct ReplacedAliveTag>;
    ScopedFakePlayerFamily family{P::family()};
    P::family().setInitialState(PlayerState::playing);
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    playback->registerSession(ServiceType::spotify);
    const auto replaced = P::family().last();
    playback->registerSession(ServiceType::spotify);
    ASSERT_NE(P::family().last(), replaced);
    audio->clear();

    replaced->publish(PlayerState::failure);

    EXPECT_EQ(playback->playbackState(), PlayerState::failure);
    EXPECT_EQ(audio->events(), (AudioSessionEvents{deactivated}));
    EXPECT_FALSE(audio->isActive());
    replaced->publish(PlayerState::paused);
    EXPECT_EQ(playback->playbackState(), PlayerState::paused);
}

using KeepAlive = CoordinatorTest;

// A player whose call drops the application's last reference to the coordinator
// and then publishes: the coordinator still exists until the call returns, so the
// state reaches its observers; then it goes.
TEST_F(KeepAlive, APlayerThatDropsTheLastReferenceInsideACallStillReachesTheCoordinator) {
    using P = FakePlayerOf<struct KeepAliveTag>;
    ScopedFakePlayerFamily family{P::family()};
    P::family().setInitialState(PlayerState::paused);
    struct Case {
        const char* name;
        Kind kind;
        std::function<void(PlaybackContract&)> call;
    };
    const std::vector<Case> cases = {
        {"play", Kind::play, [](PlaybackContract& c) { c.play(); }},
        {"pause", Kind::pause, [](PlaybackContract& c) { c.pause(); }},
        {"finish", Kind::finish, [](PlaybackContract& c) { c.finish(); }},
        {"setQueue", Kind::updateQueue,
         [](PlaybackContract& c) { c.setQueue({PlaybackItem("a")}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto coordinator = Testing::makeCoordinator();
        const std::weak_ptr<PlaybackContract> watch = coordinator;
        coordinator->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
        coordinator->registerSession(ServiceType::spotify);
        Recorder<PlayerState> states(coordinator->playbackStatePublisher());
        states.take();
        P::family().last()->onCall(c.kind, [&coordinator](FakePlayer& player) {
            coordinator.reset();
            player.publish(PlayerState::playing);
        });
        PlaybackContract* const raw = coordinator.get();

        c.call(*raw);

        EXPECT_EQ(states.values(), States{PlayerState::playing});
        EXPECT_TRUE(watch.expired());
    }
}

}  // namespace
}  // namespace OrvoPlayback::CoordinatorTests
