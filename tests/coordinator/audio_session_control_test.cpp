// The coordinator's calls on the shared audio session.
#include <functional>
#include <string>

#include "CoordinatorSupport.hpp"

namespace OrvoPlayback::CoordinatorTests {
namespace {

using AudioSessionControl = CoordinatorTest;
using Backend = Testing::RecordingAudioSessionBackend;

TEST_F(AudioSessionControl, EachSessionSetsTheCategoryThenActivates) {
    using P = FakePlayerOf<struct ActivationTag>;
    P::family().setInitialState(PlayerState::playing);
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    // The counter is static and may already be above zero, so the test compares differences: two
    // requests per activation times three sessions gives 6.
    const auto requests = platform::AudioSession::sharedInstanceRequests();

    playback->registerSession(ServiceType::spotify);
    EXPECT_EQ(audio->calls(), activationCalls());
    playback->registerSession(ServiceType::appleMusic);  // no player type: activates all the same
    // A repeated session for the same service is not skipped; it sets the category and activates
    // again although the session is already active.
    playback->registerSession(ServiceType::spotify);

    EXPECT_EQ(audio->calls(), activationCalls() + activationCalls() + activationCalls());
    EXPECT_EQ(platform::AudioSession::sharedInstanceRequests() - requests, 6u);
    EXPECT_TRUE(audio->isActive());
}

TEST_F(AudioSessionControl, TransportAndNonEndingStatesLeaveTheSessionAlone) {
    using P = FakePlayerOf<struct LeftAloneTag>;
    P::family().setInitialState(PlayerState::paused);
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    playback->registerSession(ServiceType::spotify);
    const auto player = P::family().last();
    // Drops the activation's own calls, so an empty log at the end means that nothing after this
    // point reached the backend. The active flag survives the clear.
    audio->clear();

    for (const auto state : {PlayerState::playing, PlayerState::songFinished, PlayerState::paused})
        player->publish(state);
    const std::vector<PlaybackItem> queue{PlaybackItem("a")};
    playback->setQueue(queue);
    playback->play();
    playback->pause();
    playback->finish();

    EXPECT_TRUE(audio->calls().empty());
    EXPECT_TRUE(audio->isActive());
}

TEST_F(AudioSessionControl, FailuresAreDroppedAndTheOperationCarriesOn) {
    // A refusal to inject, the state the new player starts in, and the calls expected from a
    // single registerSession.
    struct Case {
        const char* name;
        std::function<void(Backend&)> inject;
        PlayerState newPlayerState;
        Calls expected;
        // Equals the number of sharedInstance entries in expected, checked separately against the
        // platform's own counter.
        std::uint64_t sharedInstanceRequests;
    };
    const auto category = AudioSessionCall::setCategory(platform::AudioSessionCategoryPlayback,
                                                        platform::AudioSessionModeDefault);
    const auto refusedCategory = AudioSessionCall::setCategory(
        platform::AudioSessionCategoryPlayback, platform::AudioSessionModeDefault, false);
    const auto sharedInstance = AudioSessionCall::sharedInstance();
    // A refused category ends the activation before setActive, after 1 request; a refused
    // activation comes one step later, after 2. A starting state that deactivates adds one request
    // and a setActive(false), giving 1 + 1 = 2 in the second case and 2 + 1 = 3 in the last. The
    // second case shows that this happens even though the session was not activated.
    const std::vector<Case> cases = {
        {"category refused",
         [](Backend& b) { b.failSetCategory(true); },
         PlayerState::playing,
         {sharedInstance, refusedCategory},
         1},
        {"category refused, then a failure deactivates",
         [](Backend& b) { b.failSetCategory(true); }, PlayerState::failure,
         Calls{sharedInstance, refusedCategory} + deactivationCalls(), 2},
        {"activation refused",
         [](Backend& b) { b.failActivation(true); },
         PlayerState::playing,
         {sharedInstance, category, sharedInstance, AudioSessionCall::setActive(true, false)},
         2},
        {"deactivation refused", [](Backend& b) { b.failDeactivation(true); },
         PlayerState::invalidSubscription,
         activationCalls() + Calls{sharedInstance, AudioSessionCall::setActive(false, false)}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = std::make_shared<Backend>();
        // Installed before the coordinator is built, and fresh for each case, so neither fail
        // flags nor logged calls carry over.
        Testing::ScopedAudioSessionBackend scoped(backend);
        c.inject(*backend);
        auto coordinator = Testing::makeCoordinator();
        using P = FakePlayerOf<struct FailureTag>;
        // The cases share one player type and so one family. The reset has to come before
        // setInitialState, since it would overwrite the state.
        P::family().reset();
        P::family().setInitialState(c.newPlayerState);
        coordinator->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
        // Subscribed before the session, so three values are due: noSong on subscribing, noSong
        // from the session's reset, then the new player's state.
        Recorder<PlayerState> states(coordinator->playbackStatePublisher());
        const auto requests = platform::AudioSession::sharedInstanceRequests();

        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        coordinator->registerSession(ServiceType::spotify);
        // Capturing ends right after registerSession, so only its output is checked, and the next
        // case can start a capture of its own.
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(backend->calls(), c.expected);
        EXPECT_EQ(platform::AudioSession::sharedInstanceRequests() - requests,
                  c.sharedInstanceRequests);
        // The subscription step ran and the state was stored as usual; no trace.
        EXPECT_EQ(states.values(),
                  (States{PlayerState::noSong, PlayerState::noSong, c.newPlayerState}));
        EXPECT_EQ(coordinator->playbackState(), c.newPlayerState);
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, "");
        // And the session works.
        coordinator->play();
        // Exactly one play and nothing before it: the refused audio step sent no command to the
        // player.
        EXPECT_EQ(P::family().last()->calls(), (std::vector<PlayerCall>{{Kind::play, {}}}));
    }
}

}  // namespace
}  // namespace OrvoPlayback::CoordinatorTests
