// The test kit's fakes as players with every optional capability: navigation,
// seeking and volume as a test controls them, and autoAdvance, with which a fake
// plays its queue through by itself.
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "CoordinatorSupport.hpp"

namespace OrvoPlayback::CoordinatorTests {
namespace {

using namespace std::chrono_literals;
using Positions = std::vector<std::optional<QueuePosition>>;
using Auto = FakePlayerOf<struct AutoAdvanceTag>;

constexpr auto playing = PlayerState::playing;
constexpr auto paused = PlayerState::paused;
constexpr auto noSong = PlayerState::noSong;
constexpr auto songFinished = PlayerState::songFinished;

// A fake on its own, as a conformance suite drives one: no coordinator.
class AutoAdvance : public ::testing::Test {
  protected:
    // Called from the initializer of player, so the setting is in place before the constructor
    // reads it. SetUp() would be too late, because it runs after the members are built.
    static std::shared_ptr<FakePlayer> made(FakePlayerFamily& family) {
        family.setAutoAdvance(true);  // read when a fake is made
        return std::make_shared<Auto>();
    }
    // The order of these members matters: player is made from family, and both recorders subscribe
    // to player.
    Testing::ScopedFakePlayerFamily family{Auto::family()};
    std::shared_ptr<FakePlayer> player = made(family.family());
    // Subscribing delivers the current value, so the recorded lists open with paused and with an
    // empty position before a test does anything.
    Recorder<PlayerState> states{player->statePublisher()};
    Recorder<std::optional<QueuePosition>> positions{player->positionPublisher()};
};

// The whole run happens inside play(), so the lists can be compared as soon as it returns, with no
// waiting.
TEST_F(AutoAdvance, PlayRunsTheQueueThroughSongBySongThenNoSong) {
    player->updateQueue({"a", "b"});
    player->play();
    EXPECT_EQ(states.values(),
              (States{paused, playing, songFinished, playing, songFinished, noSong}));
    // The second number is the song's index from 0. The first stays 1 for the whole run, as both
    // songs belong to the one queue handed over. The position empties again with noSong.
    EXPECT_EQ(positions.values(),
              (Positions{std::nullopt, QueuePosition{1, 0}, QueuePosition{1, 1}, std::nullopt}));
    EXPECT_FALSE(player->canGoNext());
}

TEST_F(AutoAdvance, WithNoSongsPlayEndsAtOnce) {
    player->play();  // no queue
    player->updateQueue({});
    player->play();  // an empty one
    // Each play() publishes its own noSong, even when the state already is noSong; updateQueue()
    // adds no state.
    EXPECT_EQ(states.values(), (States{paused, noSong, noSong}));
    EXPECT_EQ(positions.count(), 1u);
}

// An observer that pauses on playing stops the run on that song; play() goes on
// from it.
TEST_F(AutoAdvance, AnObserverThatPausesStopsTheRunAndPlayGoesOn) {
    player->updateQueue({"a", "b"});
    bool pauseOnce = true;
    const auto token = player->statePublisher().sink([&](PlayerState state) {
        // The flag is used up by the first playing only. Without that, the second play() would be
        // paused on the first song again.
        if (state == playing && std::exchange(pauseOnce, false))
            player->pause();
    });
    player->play();
    // take() also empties the recorder, so the next list holds only what the second play()
    // published. That one starts with playing for the interrupted song, not with the song after
    // it.
    EXPECT_EQ(states.take(), (States{paused, playing, paused}));
    EXPECT_EQ(player->queuePosition(), (QueuePosition{1, 0}));
    player->play();
    EXPECT_EQ(states.take(), (States{playing, songFinished, playing, songFinished, noSong}));
}

// The text after the kFailingSong prefix becomes the failure reason. The marked song never reports
// playing, the run stops there so "c" gets no turn, and the position stays on index 1 instead of
// emptying as it does after noSong.
TEST_F(AutoAdvance, ASongMarkedToFailFailsWithItsReasonWhenItsTurnComes) {
    Recorder<std::string> reasons(player->failureReasonPublisher());
    player->updateQueue({"a", std::string(Testing::kFailingSong) + "http 404", "c"});
    player->play();
    EXPECT_EQ(states.values(), (States{paused, playing, songFinished, PlayerState::failure}));
    EXPECT_EQ(reasons.values(), (std::vector<std::string>{"", "http 404"}));
    EXPECT_EQ(player->queuePosition(), (QueuePosition{1, 1}));
}

TEST_F(AutoAdvance, PauseAndFinishPublishBeforeTheyReturn) {
    player->updateQueue({"a"});
    // play() would run the queue to its end before returning, leaving no song to pause, so the
    // state and the position are set by hand.
    player->publish(playing);  // as if told mid-song
    player->moveTo(0);
    player->pause();
    EXPECT_EQ(player->state(), paused);
    player->finish();
    EXPECT_EQ(player->state(), noSong);
    EXPECT_EQ(player->queuePosition(), std::nullopt);
    player->pause();  // nothing to pause
    EXPECT_EQ(states.values(), (States{paused, playing, paused, noSong}));
}

using AutoAdvanceCoordinator = CoordinatorTest;

// Through a coordinator: the current item follows the run, and the session ends
// with noSong and the audio session inactive.
TEST_F(AutoAdvanceCoordinator, AnAutoAdvancingFakeDrivesTheCoordinatorThroughItsQueue) {
    Testing::ScopedFakePlayerFamily family{Auto::family()};
    // Must come before registerSession(), which is where the coordinator makes its player.
    family->setAutoAdvance(true);
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<Auto>());
    playback->registerSession(ServiceType::spotify);
    const std::vector<PlaybackItem> items = {PlaybackItem("a"), PlaybackItem("b")};
    std::vector<std::string> seen;
    const auto token = playback->currentItemPublisher().sink(
        [&](const auto& item) { seen.push_back(item ? item->songId() : "-"); });
    playback->setQueue(items);
    playback->play();
    // The first "-" is the empty item delivered on subscribing, the last one the item cleared when
    // the run ends.
    EXPECT_EQ(seen, (std::vector<std::string>{"-", "a", "b", "-"}));
    EXPECT_EQ(playback->playbackState(), noSong);
    EXPECT_FALSE(audio->isActive());
}

// Navigation, seeking and volume, as a test controls them.
class FakeControls : public ::testing::Test {
  protected:
    using P = FakePlayerOf<struct FakeControlsTag>;
    Testing::ScopedFakePlayerFamily family{P::family()};
    std::shared_ptr<FakePlayer> player = std::make_shared<P>();
};

TEST_F(FakeControls, NavigationMovesWithinTheLastQueueOnly) {
    EXPECT_FALSE(player->canGoNext());
    player->next();  // recorded, moves nothing
    EXPECT_EQ(player->queuePosition(), std::nullopt);
    player->updateQueue({"a", "b", "c"});
    player->moveTo(0);
    EXPECT_FALSE(player->canGoPrevious());
    player->next();
    player->next();
    EXPECT_EQ(player->queuePosition(), (QueuePosition{1, 2}));
    EXPECT_FALSE(player->canGoNext());
    player->next();
    EXPECT_EQ(player->queuePosition(), (QueuePosition{1, 2}));
    player->previous();
    EXPECT_EQ(player->queuePosition(), (QueuePosition{1, 1}));
    player->updateQueue({"d", "e"});  // the old position is about an older queue
    // Index 1 would still fit the new two-song queue and allow a previous(), so the answer depends
    // on which queue the position belongs to, not on the index alone.
    EXPECT_FALSE(player->canGoNext());
    EXPECT_FALSE(player->canGoPrevious());
    // Calls that move nothing count too: one before any queue, two that move from 0 to 2, and one
    // at the last song.
    EXPECT_EQ(player->callCount(Kind::next), 4u);
    EXPECT_EQ(player->callCount(Kind::previous), 1u);
}

struct SeekCase {
    const char* name;
    std::chrono::microseconds to;
    std::chrono::microseconds expected;
};

TEST_F(FakeControls, SeekClampsToTheSongAndIsRecordedAsAsked) {
    const SeekCase cases[] = {
        {"within", 50s, 50s}, {"beforeTheStart", -5s, 0s}, {"pastTheEnd", 500s, 100s}};
    player->updateQueue({"a"});
    EXPECT_FALSE(player->canSeek()) << "on no song yet";
    EXPECT_EQ(player->position(), std::nullopt);
    player->moveTo(0);
    player->setLength(100s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        player->seek(c.to);
        EXPECT_EQ(player->position(), c.expected);
        // The call keeps the time asked for, such as -5s, while position() gives the clamped 0s.
        EXPECT_EQ(player->calls().back(), (PlayerCall{Kind::seek, {}, c.to}));
    }
    player->setSeekable(false);  // a live stream
    EXPECT_FALSE(player->canSeek());
    player->seek(10s);
    // The last case left the position at 100s, so an unchanged 100s shows that the seek to 10s was
    // ignored.
    EXPECT_EQ(player->position(), std::chrono::microseconds(100s));
    EXPECT_EQ(player->length(), std::chrono::microseconds(100s));
}

TEST_F(FakeControls, VolumeClampsToZeroToOne) {
    EXPECT_EQ(player->volume(), 1.0);
    // NaN compares false with both bounds, so a plain clamp would let it through. The 1 expected
    // for it is also the volume left by the row before.
    const std::pair<double, double> cases[] = {
        {0.5, 0.5}, {-1, 0}, {2, 1}, {std::numeric_limits<double>::quiet_NaN(), 1}};
    for (const auto& [asked, kept] : cases) {
        SCOPED_TRACE(asked);
        player->setVolume(asked);
        EXPECT_EQ(player->volume(), kept);
    }
    EXPECT_EQ(player->callCount(Kind::setVolume), 4u);
}

TEST(FakeCalls, PrintWithTheirArguments) {
    using ::testing::PrintToString;
    EXPECT_EQ(PrintToString(PlayerCall{Kind::next, {}}), "next");
    EXPECT_EQ(PrintToString(PlayerCall{Kind::previous, {}}), "previous");
    // Times print in microseconds, so 1500ms becomes 1500000us.
    EXPECT_EQ(PrintToString(PlayerCall{Kind::seek, {}, 1500ms}), "seek(1500000us)");
    // A zero time is still an argument and prints, unlike one left out.
    EXPECT_EQ(PrintToString(PlayerCall{Kind::seek, {}, 0s}), "seek(0us)");
    EXPECT_EQ(PrintToString(PlayerCall{Kind::setVolume, {}, {}, 0.5}), "setVolume(0.5)");
    // Printing goes by which arguments are set, not by the kind of call, so even play shows a time
    // when given one.
    EXPECT_EQ(PrintToString(PlayerCall{Kind::play, {}, 2s}), "play(2000000us)");
}

}  // namespace
}  // namespace OrvoPlayback::CoordinatorTests
