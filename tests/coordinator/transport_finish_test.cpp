// A Stop that stops: after finish(), the published state is noSong and the audio
// session inactive, for a player that publishes its noSong before finish()
// returns, whichever thread it publishes from. The coordinator writes no noSong of
// its own: the player's state is what it follows.
#include <thread>

#include "CoordinatorSupport.hpp"

namespace OrvoPlayback::CoordinatorTests {
namespace {

using Auto = FakePlayerOf<struct FinishAutoTag>;

// A player that does its work on a thread of its own, and waits in finish() until
// that thread has published noSong.
class OwnThreadPlayer final : public Player {
  public:
    PlayerState state() const override { return state_.value(); }
    Published<PlayerState>::Publisher statePublisher() const override {
        return state_.projectedValue();
    }
    void play() override { onOwnThread(PlayerState::playing); }
    void pause() override { onOwnThread(PlayerState::paused); }
    void finish() override { onOwnThread(PlayerState::noSong); }
    void updateQueue(std::vector<std::string>) override {}

  private:
    void onOwnThread(PlayerState state) {
        std::thread([this, state] { state_.set(state); }).join();
    }
    Published<PlayerState> state_{PlayerState::paused};
};

struct FinishCase {
    const char* name;
    PlayerType type;
};

std::ostream& operator<<(std::ostream& out, const FinishCase& c) {
    return out << c.name;
}

class FinishStops : public CoordinatorTest, public ::testing::WithParamInterface<FinishCase> {
  protected:
    void SetUp() override { Auto::family().setAutoAdvance(true); }
    void TearDown() override { Auto::family().reset(); }
};

TEST_P(FinishStops, StateIsNoSongAndTheAudioSessionInactive) {
    playback->registerPlayer(ServiceType::spotify, GetParam().type);
    Recorder<PlayerState> states(playback->playbackStatePublisher());
    playback->registerSession(ServiceType::spotify);
    playback->setQueue({PlaybackItem("a"), PlaybackItem("b")});
    playback->pause();
    ASSERT_TRUE(audio->isActive());
    audio->clear();

    playback->finish();
    EXPECT_EQ(playback->playbackState(), PlayerState::noSong);
    EXPECT_EQ(states.last(), PlayerState::noSong);
    EXPECT_FALSE(audio->isActive());
    EXPECT_EQ(audio->calls(), deactivationCalls()) << "the player's noSong, handled once";
}

INSTANTIATE_TEST_SUITE_P(Players, FinishStops,
                         ::testing::Values(FinishCase{"onTheCallersThread", PlayerType::of<Auto>()},
                                           FinishCase{"onItsOwnThread",
                                                      PlayerType::of<OwnThreadPlayer>()}),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace OrvoPlayback::CoordinatorTests
