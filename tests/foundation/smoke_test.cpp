#include <gtest/gtest.h>

#include "OrvoPlayback/DependencyInjection.hpp"
#include "OrvoPlayback/OrvoPlayback.hpp"
#include "OrvoPlayback/Testing/FakePlayer.hpp"
#include "OrvoPlayback/Testing/Recorder.hpp"

using namespace OrvoPlayback;

TEST(Smoke, ResolvesAndFollowsAPlayer) {
    DependencyInjection::loadModules();
    // The process's own coordinator, new: a repeated run (--gtest_repeat) finds the
    // one the run before it registered a player type with.
    if (DependencyInjection::Container::shared().hasInstance(typeid(PlaybackContract)))
        GTEST_SKIP() << "the process's container has made a coordinator already";
    auto playback = DependencyInjection::resolve<PlaybackContract>();
    Testing::Recorder<PlayerState> states(playback->playbackStatePublisher());
    using P = Testing::FakePlayerOf<struct SmokeTag>;
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    playback->registerSession(ServiceType::spotify);
    auto player = P::family().last();
    ASSERT_TRUE(player);
    player->publish(PlayerState::playing);
    player->publish(PlayerState::playing);
    player->publish(PlayerState::paused);
    // The current state, the reset, the new fake's own state (paused), then what it
    // published without the repeat.
    EXPECT_EQ(states.values(),
              (std::vector{PlayerState::noSong, PlayerState::noSong, PlayerState::paused,
                           PlayerState::playing, PlayerState::paused}));
}
