// The application's tests, written with the OrvoPlayback test kit.
#include <gtest/gtest.h>

#include "MusicController.hpp"
#include "OrvoPlayback/Testing/Coordinator.hpp"
#include "OrvoPlayback/Testing/FakePlayer.hpp"
#include "OrvoPlayback/Testing/Recorder.hpp"
#include "OrvoPlayback/Testing/RecordingAudioSessionBackend.hpp"

using namespace OrvoPlayback;
using namespace OrvoPlayback::Testing;

using SpotifyFake = FakePlayerOf<struct SpotifyFakeTag>;

class MusicControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        playback->registerPlayer(ServiceType::spotify, PlayerType::of<SpotifyFake>());
    }

    // The family is process-wide: reset it for this test, and again after it.
    ScopedFakePlayerFamily spotify{SpotifyFake::family()};
    std::shared_ptr<PlaybackContract> playback = makeCoordinator();
    MusicController controller{playback};
};

TEST_F(MusicControllerTest, HandsTheQueueToThePlayerThenPlays) {
    controller.start(ServiceType::spotify, {"intro", "anthem"});

    auto player = SpotifyFake::family().last();
    ASSERT_TRUE(player);
    EXPECT_EQ(player->calls(), (std::vector<PlayerCall>{
                                   {PlayerCall::Kind::updateQueue, {"intro", "anthem"}},
                                   {PlayerCall::Kind::play, {}},
                               }));
}

TEST_F(MusicControllerTest, ShowsWhatThePlayerReports) {
    // Each new fake starts playing inside play(), as a real player would.
    spotify->onCreate([](FakePlayer& player) {
        player.onCall(PlayerCall::Kind::play,
                      [](FakePlayer& self) { self.publish(PlayerState::playing); });
    });
    Recorder<PlayerState> states(playback->playbackStatePublisher());

    controller.start(ServiceType::spotify, {"intro"});
    EXPECT_EQ(controller.status(), "Playing");

    SpotifyFake::family().last()->publish(PlayerState::invalidSubscription);
    EXPECT_EQ(controller.status(), "Check your subscription");
    // The current state on subscribing, the reset when the session opened, the
    // new fake's own state (paused), then what it published.
    EXPECT_EQ(states.values(),
              (std::vector{PlayerState::noSong, PlayerState::noSong, PlayerState::paused,
                           PlayerState::playing, PlayerState::invalidSubscription}));
}

TEST_F(MusicControllerTest, StartsEvenIfTheAudioSessionRefusesActivation) {
    auto audio = std::make_shared<RecordingAudioSessionBackend>();
    ScopedAudioSessionBackend installed(audio);
    audio->failActivation(true);

    controller.start(ServiceType::spotify, {"intro"});

    EXPECT_EQ(SpotifyFake::family().last()->callCount(PlayerCall::Kind::play), 1u);
    EXPECT_EQ(audio->events(), AudioSessionEvents{AudioSessionEvent::activationFailed});
}

TEST_F(MusicControllerTest, TheAudioSessionIsActivatedOnceThenDeactivatedAfterFailure) {
    auto audio = std::make_shared<RecordingAudioSessionBackend>();
    ScopedAudioSessionBackend installed(audio);

    controller.start(ServiceType::spotify, {"intro"});
    SpotifyFake::family().last()->publish(PlayerState::failure);

    using enum AudioSessionEvent;
    EXPECT_EQ(audio->events(), (AudioSessionEvents{activated, deactivated}));
    // The arguments of each call are in operations().
    EXPECT_EQ(audio->operations().front(),
              AudioSessionCall::setCategory(platform::AudioSessionCategoryPlayback,
                                            platform::AudioSessionModeDefault));
}
