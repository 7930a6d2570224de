// What the guide says the library does, shown on a coordinator of the test kit.
#include <gtest/gtest.h>

#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "OrvoPlayback/Testing/Coordinator.hpp"
#include "OrvoPlayback/Testing/FakePlayer.hpp"
#include "OrvoPlayback/Testing/Recorder.hpp"
#include "OrvoPlayback/Testing/RecordingAudioSessionBackend.hpp"
#include "StreamingPlayer.hpp"

using namespace OrvoPlayback;
using namespace OrvoPlayback::Testing;

namespace {

using SpotifyFake = FakePlayerOf<struct RulesSpotifyTag>;

class PlaybackRules : public ::testing::Test {
  protected:
    ScopedFakePlayerFamily spotify{SpotifyFake::family()};
    std::shared_ptr<RecordingAudioSessionBackend> audio =
        std::make_shared<RecordingAudioSessionBackend>();
    ScopedAudioSessionBackend installed{audio};
    std::shared_ptr<PlaybackContract> playback = makeCoordinator();
};

TEST_F(PlaybackRules, AnObserverReadsThePreviousStateFromPlaybackState) {
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<SpotifyFake>());
    playback->registerSession(ServiceType::spotify);

    // Inside an observer, playbackState() still reads the previous value: a write
    // reaches every observer first and is stored after. Use the argument.
    std::vector<std::pair<PlayerState, PlayerState>> seen;  // argument, playbackState()
    Cancellables cancellables;
    playback->playbackStatePublisher()
        .sink([&](PlayerState state) { seen.emplace_back(state, playback->playbackState()); })
        .store(cancellables);
    SpotifyFake::family().last()->publish(PlayerState::playing);

    EXPECT_EQ(seen, (std::vector<std::pair<PlayerState, PlayerState>>{
                        {PlayerState::paused, PlayerState::paused},   // on subscribing
                        {PlayerState::playing, PlayerState::paused},  // during the write
                    }));
    EXPECT_EQ(playback->playbackState(), PlayerState::playing);  // once it is over
}

TEST_F(PlaybackRules, ASessionForAServiceWithNoPlayerHasNoPlayer) {
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<SpotifyFake>());
    Recorder<PlayerState> states(playback->playbackStatePublisher());

    // Nothing is registered for appleMusic: the session opens without a player.
    playback->registerSession(ServiceType::appleMusic);
    playback->setQueue({PlaybackItem("ballad")});
    playback->play();

    EXPECT_EQ(states.values(), (std::vector{PlayerState::noSong, PlayerState::noSong}));
    EXPECT_EQ(audio->events(), AudioSessionEvents{AudioSessionEvent::activated});
    EXPECT_EQ(SpotifyFake::family().createdCount(), 0u);
}

TEST(PlaybackRulesContainer, ResolvingBeforeLoadModulesNamesTheMissingCall) {
    DependencyInjection::Container empty;  // as the shared one is before loadModules()
    try {
        empty.resolve<PlaybackContract>();
        FAIL() << "resolved from an empty container";
    } catch (const DependencyInjection::ResolutionError& error) {
        // "... no implementation registered for OrvoPlayback::PlaybackContract
        //  (nothing is registered at all: call DependencyInjection::loadModules() ...)"
        EXPECT_NE(std::string(error.what()).find("loadModules()"), std::string::npos);
    }
}

// A client that records what the player asks of it.
class RecordingClient final : public StreamingClient {
  public:
    static inline std::vector<std::string> started;
    bool startPlayback(const std::vector<std::string>& songIds) override {
        started.insert(started.end(), songIds.begin(), songIds.end());
        return !songIds.empty();
    }
    void stopPlayback() override {}
};

TEST_F(PlaybackRules, APlayerGetsItsClientFromTheContainer) {
    DependencyInjection::global(
        std::type_index(typeid(StreamingClient)),
        DependencyInjection::Implementation::of<StreamingClient, RecordingClient>());
    playback->registerPlayer(ServiceType::appleMusic, PlayerType::of<StreamingPlayer>());

    playback->registerSession(ServiceType::appleMusic);
    playback->setQueue({PlaybackItem("ballad"), PlaybackItem("nocturne")});
    playback->play();

    EXPECT_EQ(RecordingClient::started, (std::vector<std::string>{"ballad", "nocturne"}));
    EXPECT_EQ(playback->playbackState(), PlayerState::playing);
}

}  // namespace
