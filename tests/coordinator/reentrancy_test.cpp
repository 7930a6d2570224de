// Application code that runs inside the coordinator (a player's initializer, its
// statePublisher, its transport operations, the state observers) calling back in.
#include <functional>
#include <string>
#include <utility>

#include "CoordinatorSupport.hpp"

namespace OrvoPlayback::CoordinatorTests {
namespace {

using Reentrancy = CoordinatorTest;

// A player's initializer runs before registerSession replaces the current player. The hook's
// play() must therefore reach the previous player, and a type registered from inside the hook must
// stay registered.
TEST_F(Reentrancy, InitializerRunsWhileThePreviousPlayerIsStillCurrent) {
    using P = FakePlayerOf<struct InitializerTag>;
    using Late = FakePlayerOf<struct LateTypeTag>;
    Testing::ScopedFakePlayerFamily family{P::family()};
    Testing::ScopedFakePlayerFamily lateFamily{Late::family()};
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    playback->registerSession(ServiceType::spotify);
    const auto previous = P::family().last();
    // Installed after the first session, so only the creation of the second player runs it.
    P::family().onCreate([this](FakePlayer&) {
        playback->play();
        playback->registerPlayer(ServiceType::appleMusic, PlayerType::of<Late>());
    });

    playback->registerSession(ServiceType::spotify);
    // The hook holds the fixture's pointer, while the family is reached through the type, so it is
    // cleared once its work is done.
    P::family().onCreate(nullptr);

    // The one play went to the player being replaced. The new player, which did not yet receive
    // transport calls, has an empty record.
    EXPECT_EQ(previous->calls(), (std::vector<PlayerCall>{{Kind::play, {}}}));
    EXPECT_TRUE(P::family().last()->calls().empty());
    // A session for the other service can only create a Late if the registration made inside the
    // initializer took effect.
    playback->registerSession(ServiceType::appleMusic);
    EXPECT_EQ(Late::family().createdCount(), 1u);
}

// The new player is already current when registerSession reads its statePublisher. Each action
// removes it from that place while its own member function is still running, so the subscription
// step must keep it alive until the read is over and then let it go.
TEST_F(Reentrancy, StatePublisherThatEndsOrReplacesTheSession) {
    using P = FakePlayerOf<struct StatePublisherTag>;
    using Other = FakePlayerOf<struct StatePublisherOtherTag>;
    P::family().setInitialState(PlayerState::paused);
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    playback->registerPlayer(ServiceType::appleMusic, PlayerType::of<Other>());
    const std::vector<std::pair<const char*, std::function<void()>>> actions = {
        {"finish", [this] { playback->finish(); }},
        {"registerSession", [this] { playback->registerSession(ServiceType::appleMusic); }},
    };
    // Plain references, not a structured binding: clang before 16 cannot capture one.
    for (const auto& entry : actions) {
        const char* const name = entry.first;
        const std::function<void()>& action = entry.second;
        SCOPED_TRACE(name);
        // The captured reference names an element of actions, which outlives both the hook and the
        // player.
        P::family().onCreate([&action](FakePlayer& player) {
            player.onStatePublisher([&action](FakePlayer& p) {
                // Disarmed before the action, so another read of this player's publisher would not
                // start it again.
                p.onStatePublisher(nullptr);
                action();
            });
        });
        playback->registerSession(ServiceType::spotify);
        P::family().onCreate(nullptr);
        // The session's player was dropped from inside its own statePublisher.
        EXPECT_TRUE(P::family().alive().empty());
        // After finish there is no current player, so this play must do nothing, and Other has not
        // created a player to check. After registerSession the Other player is current and gets
        // exactly this one play.
        playback->play();
        if (const auto other = Other::family().last()) {
            EXPECT_EQ(other->callCount(Kind::play), 1u);
        }
        // Leaves no current player behind, so the next round starts from the same situation.
        playback->finish();
    }
}

// The reset to noSong is delivered when the new player is current but not yet subscribed. An
// observer that plays reaches that new player, and the session carries on. An observer that
// finishes takes the player away, and the later steps must cope with its absence.
TEST_F(Reentrancy, ObserverOfTheResetMayPlayOrFinish) {
    using P = FakePlayerOf<struct ResetObserverTag>;
    P::family().setInitialState(PlayerState::paused);
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    const std::vector<std::pair<const char*, std::function<void()>>> actions = {
        {"play", [this] { playback->play(); }},
        {"finish", [this] { playback->finish(); }},
    };
    for (const auto& entry : actions) {
        const char* const name = entry.first;
        const std::function<void()>& action = entry.second;
        SCOPED_TRACE(name);
        // A std::string, so that the comparison below looks at the characters and not at pointers.
        const std::string kind = name;
        std::shared_ptr<FakePlayer> reached;
        // The state publisher delivers its current state on subscription. The observer stays off
        // until just before registerSession, so that only the reset's noSong sets it going.
        bool armed = false;
        const auto token = playback->playbackStatePublisher().sink([&](PlayerState state) {
            if (!armed || state != PlayerState::noSong)
                return;
            armed = false;
            reached = P::family().last();  // the new player: already current
            action();
        });
        // Subscribed after the acting observer, so it hears each state once that observer has
        // handled it. take() discards the state delivered on subscription.
        Recorder<PlayerState> later(playback->playbackStatePublisher());
        later.take();
        audio->clear();
        armed = true;

        playback->registerSession(ServiceType::spotify);

        ASSERT_TRUE(reached);
        if (kind == "play") {
            EXPECT_EQ(reached->calls(), (std::vector<PlayerCall>{{Kind::play, {}}}));
            // The reset gives noSong, then the subscription gives the new player's paused. The
            // play in between adds no state, because the fake only records it.
            EXPECT_EQ(later.values(), (States{PlayerState::noSong, PlayerState::paused}));
            EXPECT_EQ(playback->playbackState(), PlayerState::paused);
        } else {
            // Finished and dropped before the subscription step: nothing follows it.
            EXPECT_EQ(reached->calls(), (std::vector<PlayerCall>{{Kind::finish, {}}}));
            EXPECT_EQ(later.values(), States{PlayerState::noSong});
            EXPECT_EQ(playback->playbackState(), PlayerState::noSong);
            // The test still holds the finished player, but no subscription was made to it, so its
            // failure changes no state.
            reached->publish(PlayerState::failure);
            EXPECT_EQ(later.values(), States{PlayerState::noSong});
        }
        // Both rounds activate the audio session, even when the player was finished during the
        // reset. In the finish round this also shows that the failure published above caused no
        // deactivation.
        EXPECT_EQ(audio->calls(), activationCalls());
    }
}

// The outer session makes P current and resets. The observer then opens the inner session, which
// replaces P with R and runs through all its steps before the outer call resumes. The outer call
// must neither subscribe R a second time nor bring P back.
TEST_F(Reentrancy, ObserverOfTheResetMayOpenAnotherSession) {
    using P = FakePlayerOf<struct ResetReplacedTag>;
    using R = FakePlayerOf<struct ResetReplacementTag>;
    P::family().setInitialState(PlayerState::paused);
    R::family().setInitialState(PlayerState::playing);
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    playback->registerPlayer(ServiceType::appleMusic, PlayerType::of<R>());
    bool armed = false;
    const auto token = playback->playbackStatePublisher().sink([&](PlayerState state) {
        if (!armed || state != PlayerState::noSong)
            return;
        // The inner session resets to noSong as well. Without this line the observer would answer
        // that reset with yet another session.
        armed = false;
        playback->registerSession(ServiceType::appleMusic);
    });
    // Placed behind the acting observer, it is reached only after the inner session is complete,
    // which is why it sees one noSong and not two.
    Recorder<PlayerState> later(playback->playbackStatePublisher());
    later.take();
    armed = true;

    playback->registerSession(ServiceType::spotify);

    // The inner session wrote noSong and the replacement's state; the outer reset
    // was superseded, and the outer subscription step left the replacement to the
    // inner session, which had subscribed it already.
    EXPECT_EQ(later.values(), (States{PlayerState::noSong, PlayerState::playing}));
    EXPECT_EQ(playback->playbackState(), PlayerState::playing);
    EXPECT_TRUE(P::family().alive().empty());
    // The inner session activates first. The outer one activates again when its reset returns,
    // since its remaining steps still run.
    EXPECT_EQ(audio->calls(), activationCalls() + activationCalls());

    // Subscribed once: each of its states arrives once.
    const auto replacement = R::family().last();
    ASSERT_TRUE(replacement);
    later.take();
    replacement->publish(PlayerState::paused);
    EXPECT_EQ(later.values(), (States{PlayerState::paused}));
    playback->play();
    EXPECT_EQ(replacement->calls(), (std::vector<PlayerCall>{{Kind::play, {}}}));
}

// finish() calls the player first and drops the current player afterwards. When that call opens a
// session, the player dropped is the one the new session installed, so nothing is current at the
// end.
TEST_F(Reentrancy, PlayerWhoseFinishOpensASessionLeavesNoCurrentPlayer) {
    using P = FakePlayerOf<struct FinishOpensTag>;
    using Q = FakePlayerOf<struct FinishOpenedTag>;
    Testing::ScopedFakePlayerFamily family{P::family()};
    Testing::ScopedFakePlayerFamily openedFamily{Q::family()};
    // Differs from the noSong of the reset, so the final state proves that the inner session got
    // as far as subscribing its player.
    Q::family().setInitialState(PlayerState::songFinished);
    playback->registerPlayer(ServiceType::appleMusic, PlayerType::of<P>());
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<Q>());
    playback->registerSession(ServiceType::appleMusic);
    // Held by the test so that its calls can still be read after the coordinator has let it go.
    const auto player = P::family().last();
    player->onCall(Kind::finish,
                   [this](FakePlayer&) { playback->registerSession(ServiceType::spotify); });

    playback->finish();

    EXPECT_EQ(Q::family().createdCount(), 1u);
    EXPECT_TRUE(Q::family().alive().empty());  // made current inside, dropped after
    EXPECT_EQ(playback->playbackState(), PlayerState::songFinished);
    // With no current player this goes nowhere. P's record still ends with the finish.
    playback->play();
    EXPECT_EQ(player->calls(), (std::vector<PlayerCall>{{Kind::finish, {}}}));
}

// A failure is handled in two steps: the state is given to the observers, then the audio session
// is deactivated. An observer that releases the coordinator in the first step must prevent the
// second, whether or not the player itself survives.
TEST_F(Reentrancy, ObserverDroppingTheCoordinatorOnFailureStopsTheSecondStep) {
    using P = FakePlayerOf<struct DropCoordinatorTag>;
    P::family().setInitialState(PlayerState::playing);
    for (const bool testHoldsPlayer : {true, false}) {
        SCOPED_TRACE(testHoldsPlayer ? "player also held by the test" : "player held by it only");
        auto coordinator = Testing::makeCoordinator();
        coordinator->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
        coordinator->registerSession(ServiceType::spotify);
        std::shared_ptr<FakePlayer> held = P::family().last();
        // In the second round the test gives up its own reference, so the player is reached
        // through a plain pointer. It is valid for the publish call because the coordinator still
        // holds the player then.
        FakePlayer* const player = held.get();
        if (!testHoldsPlayer)
            held.reset();
        // A weak reference leaves the reset in the observer as the release that ends the
        // coordinator.
        const std::weak_ptr<PlaybackContract> watch = coordinator;
        States seen;
        const auto token = coordinator->playbackStatePublisher().sink([&](PlayerState state) {
            seen.push_back(state);
            if (state == PlayerState::failure)
                coordinator.reset();
        });
        audio->clear();

        player->publish(PlayerState::failure);

        EXPECT_TRUE(watch.expired());
        // The first state, playing, is the current one delivered on subscription.
        EXPECT_EQ(seen, (States{PlayerState::playing, PlayerState::failure}));
        EXPECT_TRUE(audio->calls().empty()) << "deactivated after the coordinator was gone";
        if (testHoldsPlayer) {
            EXPECT_TRUE(held->calls().empty());
            // The surviving player may go on publishing, but its states no longer reach an
            // observer or the audio session.
            held->publish(PlayerState::noSong);
            EXPECT_EQ(seen.size(), 2u);
            EXPECT_TRUE(audio->calls().empty());
        } else {
            EXPECT_TRUE(P::family().alive().empty());
        }
    }
}

// The coordinator is the player's only owner, so the observer's action releases it in the middle
// of its own publish. The publish must still run to its end with the right final state and audio
// calls.
TEST_F(Reentrancy, PlayerDroppedByAnObserverWhileItPublishes) {
    using P = FakePlayerOf<struct DroppedWhilePublishingTag>;
    P::family().setInitialState(PlayerState::playing);
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    struct Case {
        const char* name;
        std::function<void()> drop;
        PlayerState finalState;
        Calls calls;
    };
    // finish leaves the delivered failure in place, so the deactivation follows. No type is
    // registered for appleMusic, so that session has no player to change the noSong of its reset.
    const std::vector<Case> cases = {
        {"finish", [this] { playback->finish(); }, PlayerState::failure, deactivationCalls()},
        // The inner reset supersedes the failure being delivered, and the failure
        // does not deactivate the audio session that the new session activated.
        {"registerSession", [this] { playback->registerSession(ServiceType::appleMusic); },
         PlayerState::noSong, activationCalls()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        playback->registerSession(ServiceType::spotify);
        FakePlayer* const player = P::family().last().get();  // held by the coordinator only
        // May be set from the start: the state delivered on subscription is playing, and the
        // observer reacts to failure only.
        bool armed = true;
        const auto token = playback->playbackStatePublisher().sink([&](PlayerState state) {
            if (!armed || state != PlayerState::failure)
                return;
            armed = false;
            c.drop();
        });
        audio->clear();

        player->publish(PlayerState::failure);

        EXPECT_TRUE(P::family().alive().empty());
        EXPECT_EQ(playback->playbackState(), c.finalState);
        EXPECT_EQ(audio->calls(), c.calls);
    }
}

// A player whose destructor runs code of the application's once.
class TearingDownOnce : public FakePlayerOf<struct TearingDownOnceTag> {
  public:
    // Static, so that the hook is run by whichever instance is destroyed first after it is set.
    static inline std::function<void()> onDestroy;
    ~TearingDownOnce() override {
        if (onDestroy)
            std::exchange(onDestroy, nullptr)();
    }
};

// The first state of a new player reaches an observer that opens another
// session, whose player's initializer finishes the first one. The first player
// waits for the outer subscription step; the inner session, which had no
// previous player, must not release it early: its destructor would then open
// its session before the inner reset, and the inner player's state would never
// be published.
TEST_F(Reentrancy, PlayerFinishedInsideItsSubscriptionStepLivesUntilTheStepEnds) {
    Testing::ScopedFakePlayerFamily family{TearingDownOnce::family()};
    TearingDownOnce::family().setInitialState(PlayerState::paused);
    Recorder<PlayerState> states(playback->playbackStatePublisher());
    // Runs for both players. The first finds no current player to finish; the second is created
    // inside the inner session and finishes the first.
    TearingDownOnce::family().onCreate([this](FakePlayer&) { playback->finish(); });
    playback->registerPlayer(ServiceType::appleMusic, PlayerType::of<TearingDownOnce>());
    bool armed = true;
    const auto token = playback->playbackStatePublisher().sink([&](PlayerState state) {
        if (!armed || state != PlayerState::paused)
            return;
        armed = false;
        playback->registerSession(ServiceType::appleMusic);
    });
    States atDestruction;
    TearingDownOnce::onDestroy = [&] {
        atDestruction = states.values();
        // This session drops the inner player too and, having no player of its own, ends at
        // noSong. That is the fifth state expected below.
        playback->registerSession(ServiceType::spotify);  // no player registered
    };
    states.take();

    playback->registerSession(ServiceType::appleMusic);
    TearingDownOnce::family().onCreate(nullptr);

    // The destructor empties the hook, so an empty hook shows that it ran.
    EXPECT_FALSE(TearingDownOnce::onDestroy);
    EXPECT_EQ(atDestruction, (States{PlayerState::noSong, PlayerState::paused, PlayerState::noSong,
                                     PlayerState::paused}))
        << "the first player went before the inner session subscribed its own";
    EXPECT_EQ(states.values(),
              (States{PlayerState::noSong, PlayerState::paused, PlayerState::noSong,
                      PlayerState::paused, PlayerState::noSong}));
    EXPECT_TRUE(TearingDownOnce::family().alive().empty());
    EXPECT_EQ(playback->playbackState(), PlayerState::noSong);
    // The hook refers to locals of this test. It must not remain set if no destructor took it.
    TearingDownOnce::onDestroy = nullptr;
}

// A second finish() has no player to drop: the one the first dropped still waits
// for the subscription step that delivers its first state.
TEST_F(Reentrancy, SecondFinishInsideTheSubscriptionStepKeepsTheDroppedPlayerForIt) {
    using P = FakePlayerOf<struct FinishTwiceTag>;
    Testing::ScopedFakePlayerFamily family{P::family()};
    P::family().setInitialState(PlayerState::paused);
    playback->registerPlayer(ServiceType::appleMusic, PlayerType::of<P>());
    bool armed = true;
    // Counted inside the observer, while the subscription step is still running; after
    // registerSession returns the player is gone and the count would be 0.
    std::size_t aliveAfterFinishes = 0;
    const auto token = playback->playbackStatePublisher().sink([&](PlayerState state) {
        if (!armed || state != PlayerState::paused)
            return;
        armed = false;
        playback->finish();
        playback->finish();
        aliveAfterFinishes = P::family().alive().size();
    });

    playback->registerSession(ServiceType::appleMusic);

    EXPECT_EQ(aliveAfterFinishes, 1u) << "released before its subscription step was done";
    EXPECT_TRUE(P::family().alive().empty());
}

}  // namespace
}  // namespace OrvoPlayback::CoordinatorTests
