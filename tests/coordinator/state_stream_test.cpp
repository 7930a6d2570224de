// How a player's states reach the coordinator's published state, and which of
// them deactivate the audio session.
#include <algorithm>

#include "CoordinatorSupport.hpp"

namespace OrvoPlayback::CoordinatorTests {
namespace {

using StateStream = CoordinatorTest;

// Drives the coordinator through fake players and checks what its observers receive, which state
// it ends up holding and which audio session calls follow. A test sets the family's initial state
// before registerSession, because the player made in that call starts in it and delivers it there;
// later states go through the pointer taken from last(). Repeats are judged separately for each
// player's subscription, not against the state the coordinator holds, so two players can deliver
// the same state in succession. Delivered states that end playback (noSong, invalidSubscription,
// failure) deactivate the audio session, once per delivery. Clearing the audio log just before a
// step keeps earlier activations out of the comparison.
std::size_t deactivationCount(const Calls& calls) {
    return static_cast<std::size_t>(
        std::count(calls.begin(), calls.end(), AudioSessionCall::setActive(false)));
}

TEST_F(StateStream, OnlyImmediateRepeatsAreDropped) {
    struct Case {
        States published;  // the first is the new player's state when the session opens
        States received;   // by the coordinator's observers after the reset
        std::size_t deactivations;
    };
    using S = PlayerState;
    // The deactivations follow from the received column, not from the published one. In the fourth
    // row the second noSong and the second playing are dropped, the last playing passes because
    // paused came between, and the single noSong that got through gives 1. In the last row
    // invalidSubscription, noSong and invalidSubscription again all pass, which gives 3.
    const std::vector<Case> cases = {
        {{S::failure, S::playing, S::failure}, {S::failure, S::playing, S::failure}, 2},
        {{S::failure, S::failure}, {S::failure}, 1},
        {{S::songFinished}, {S::songFinished}, 0},
        {{S::noSong, S::noSong, S::playing, S::playing, S::paused, S::playing},
         {S::noSong, S::playing, S::paused, S::playing},
         1},
        {{S::playing, S::paused, S::playing}, {S::playing, S::paused, S::playing}, 0},
        {{S::paused, S::paused, S::paused}, {S::paused}, 0},
        {{S::invalidSubscription, S::noSong, S::invalidSubscription, S::invalidSubscription},
         {S::invalidSubscription, S::noSong, S::invalidSubscription},
         3},
    };
    using P = FakePlayerOf<struct DistinctTag>;
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.published));
        P::family().setInitialState(c.published.front());
        Recorder<PlayerState> states(playback->playbackStatePublisher());
        // A new observer is sent the current state at once; it is left over from the row before
        // and is discarded here.
        states.take();
        playback->registerSession(ServiceType::spotify);
        const auto player = P::family().last();
        // Starts at 1: element 0 was the player's initial state and has already been delivered
        // inside registerSession.
        for (std::size_t i = 1; i < c.published.size(); ++i)
            player->publish(c.published[i]);
        // The leading noSong is the reset made by registerSession. In the row whose player also
        // starts with noSong, observers get it twice, since the reset is no part of the player's
        // own history.
        EXPECT_EQ(states.take(), States{PlayerState::noSong} + c.received);
        EXPECT_EQ(playback->playbackState(), c.received.back());
        EXPECT_EQ(deactivationCount(audio->calls()), c.deactivations);
        audio->clear();
    }
}

TEST_F(StateStream, FirstStateOfTheNewPlayerArrivesInsideRegisterSession) {
    using P = FakePlayerOf<struct FirstStateTag>;
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    for (const auto state : kAllStates) {
        SCOPED_TRACE(to_string(state));
        // The previous player ended in the same state: a new session's history
        // starts empty, so the first state passes all the same.
        P::family().setInitialState(state);
        // This first session only brings about the earlier player that ended in the same state;
        // the second call below is the one measured.
        playback->registerSession(ServiceType::spotify);
        Recorder<PlayerState> states(playback->playbackStatePublisher());
        audio->clear();

        playback->registerSession(ServiceType::spotify);

        // In order: the current state sent on subscribing, the reset, and the new player's first
        // state.
        EXPECT_EQ(states.values(), (States{state, PlayerState::noSong, state}));
        EXPECT_EQ(playback->playbackState(), state);
        // The deactivation asked for by a first state has to come after the activation; the other
        // way round, a session whose player starts in failure would be left active.
        EXPECT_EQ(audio->calls(),
                  activationCalls() + (deactivates(state) ? deactivationCalls() : Calls{}));
    }
}

TEST_F(StateStream, DeactivatesAfterNoSongInvalidSubscriptionAndFailureOnly) {
    using P = FakePlayerOf<struct DeactivationTag>;
    P::family().setInitialState(PlayerState::paused);
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    for (const auto state : kAllStates) {
        SCOPED_TRACE(to_string(state));
        playback->registerSession(ServiceType::spotify);
        const auto player = P::family().last();
        // From a state other than `state`, so that it is not a repeat.
        player->publish(state == PlayerState::songFinished ? PlayerState::playing
                                                           : PlayerState::songFinished);
        audio->clear();
        player->publish(state);
        EXPECT_EQ(playback->playbackState(), state);
        EXPECT_EQ(audio->calls(), deactivates(state) ? deactivationCalls() : Calls{});
    }
}

TEST_F(StateStream, EarlierPlayersThatStillExistStillReachTheState) {
    using P = FakePlayerOf<struct EarlierTag>;
    P::family().setInitialState(PlayerState::playing);
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    playback->registerSession(ServiceType::spotify);
    const auto first = P::family().last();
    playback->registerSession(ServiceType::spotify);
    const auto second = P::family().last();
    playback->finish();  // the second's subscription outlives its session too
    // This test registers no player for appleMusic, so the call resets the state to noSong, which
    // the recorder sees first, and leaves both earlier players as the only sources of states.
    playback->registerSession(ServiceType::appleMusic);
    Recorder<PlayerState> states(playback->playbackStatePublisher());
    audio->clear();

    first->publish(PlayerState::paused);
    second->publish(PlayerState::failure);
    // Compared with this player's own last state, paused, although the coordinator has meanwhile
    // stored failure from the other one.
    first->publish(PlayerState::paused);  // a repeat for that player: dropped
    first->publish(PlayerState::songFinished);

    EXPECT_EQ(states.values(), (States{PlayerState::noSong, PlayerState::paused,
                                       PlayerState::failure, PlayerState::songFinished}));
    EXPECT_EQ(audio->calls(), deactivationCalls());
}

TEST_F(StateStream, EveryDeliveredStateIsStoredWithoutComparingWithTheCurrentOne) {
    using P = FakePlayerOf<struct StoredTag>;
    P::family().setInitialState(PlayerState::playing);
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    playback->registerSession(ServiceType::spotify);
    const auto first = P::family().last();
    playback->registerSession(ServiceType::spotify);
    const auto second = P::family().last();
    Recorder<PlayerState> states(playback->playbackStatePublisher());
    audio->clear();

    // Distinct for each player, equal to what the coordinator holds.
    first->publish(PlayerState::failure);
    second->publish(PlayerState::failure);

    // Both players were last at playing, so failure is new to each of them. The coordinator passes
    // on both and deactivates twice, even though the second one changes nothing in its stored
    // state.
    EXPECT_EQ(states.values(),
              (States{PlayerState::playing, PlayerState::failure, PlayerState::failure}));
    EXPECT_EQ(audio->calls(), deactivationCalls() + deactivationCalls());
}

// A state that an observer of the new player's first state makes the player
// publish, from inside that delivery, is the one the next state is compared with.
TEST_F(StateStream, StatePublishedFromInsideTheFirstStatesDeliveryIsTheLastOneSeen) {
    struct Case {
        PlayerState first;
        PlayerState nested;  // published by an observer of `first`
        States later;        // published afterwards
        // By a later observer, after the reset: a nested state supersedes the
        // first before it reaches that observer.
        States received;
    };
    using S = PlayerState;
    const std::vector<Case> cases = {
        {S::paused, S::playing, {S::playing, S::paused}, {S::playing, S::paused}},
        {S::paused, S::paused, {S::paused, S::playing}, {S::paused, S::playing}},
        {S::playing, S::failure, {S::failure, S::playing}, {S::failure, S::playing}},
    };
    using P = FakePlayerOf<struct NestedFirstTag>;
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(States{c.first, c.nested}));
        P::family().setInitialState(c.first);
        bool armed = false;
        const auto token = playback->playbackStatePublisher().sink([&](PlayerState state) {
            if (armed && state == c.first) {
                armed = false;
                P::family().last()->publish(c.nested);
            }
        });
        Recorder<PlayerState> states(playback->playbackStatePublisher());
        states.take();
        armed = true;
        playback->registerSession(ServiceType::spotify);
        EXPECT_FALSE(armed);
        for (const auto state : c.later)
            P::family().last()->publish(state);
        EXPECT_EQ(states.take(), States{PlayerState::noSong} + c.received);
        EXPECT_EQ(playback->playbackState(), c.received.back());
    }
}

// Hides the library's distinct stream behind one that lets repeats through.
struct HidingTag;
class HidingPlayer : public FakePlayerOf<HidingTag> {
  public:
    // Were the coordinator to subscribe to this stream, the test below would record playing three
    // times before paused instead of once.
    AnyPublisher<PlayerState> distinctStatePublisher() const {
        return statePublisher().eraseToAnyPublisher();
    }
};

TEST_F(StateStream, EveryPlayerGetsTheLibrarysDistinctStream) {
    HidingPlayer::family().setInitialState(PlayerState::playing);
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<HidingPlayer>());
    playback->registerSession(ServiceType::spotify);
    Recorder<PlayerState> states(playback->playbackStatePublisher());
    const auto player = HidingPlayer::family().last();
    player->publish(PlayerState::playing);
    player->publish(PlayerState::playing);
    player->publish(PlayerState::paused);
    EXPECT_EQ(states.values(), (States{PlayerState::playing, PlayerState::paused}));
}

}  // namespace
}  // namespace OrvoPlayback::CoordinatorTests
