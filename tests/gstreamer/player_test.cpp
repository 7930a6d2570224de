// The GStreamer player on its own: the states it publishes for a queue, pause and
// finish on the way, the audio it writes, its failures and its lifetime.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "GStreamerSupport.hpp"
#include "OrvoPlayback/GStreamer/GStreamer.hpp"
#include "OrvoPlayback/Testing/Recorder.hpp"

namespace {

using namespace GStreamerTest;
using OrvoPlayback::PlayerState;
using GStreamerPlayer = OrvoPlayback::GStreamer::Player;
using OrvoPlayback::GStreamer::FileSongResolver;
using OrvoPlayback::GStreamer::Output;
using OrvoPlayback::GStreamer::SongResolver;
using States = std::vector<PlayerState>;
using enum PlayerState;

// The default resolver for the test's directory, except for the songs it is told
// to refuse.
class RefusingResolver final : public SongResolver {
  public:
    RefusingResolver(const std::filesystem::path& root, std::set<std::string> refused)
        : files_(FileSongResolver::Rules{root}), refused_(std::move(refused)) {}
    std::string uri(const std::string& songId) const override {
        if (refused_.contains(songId))
            throw std::runtime_error("no licence for " + songId);
        return files_.uri(songId);
    }

  private:
    FileSongResolver files_;
    std::set<std::string> refused_;
};

class PlayerTest : public ::testing::Test {
  protected:
    // Tones of 0.3, 0.2 and 0.4 seconds at the output's own format.
    void SetUp() override {
        writeTone(a, 3);
        writeTone(b, 2);
        writeTone(c, 4);
    }

    std::unique_ptr<GStreamerPlayer> makePlayer(bool realTime = false,
                                                std::set<std::string> refused = {}) {
        GStreamerPlayer::Options options;
        options.output = Output::wavFile(out, realTime);
        options.resolver = std::make_shared<RefusingResolver>(dir.path(), std::move(refused));
        return std::make_unique<GStreamerPlayer>(std::move(options));
    }

    // No player's thread outlives the test, also one destroyed on its own thread.
    void TearDown() override { EXPECT_TRUE(GStreamerPlayer::waitForStoppedThreads(kPatience)); }

    std::size_t framesOf(const std::filesystem::path& file) { return readWav(file).frames; }

    TemporaryDirectory dir;
    const std::string a = dir / "a.wav", b = dir / "b.wav", c = dir / "c.wav";
    const std::filesystem::path out = dir / "out.wav";
};

TEST_F(PlayerTest, PlaysAQueueOfThreeInOrderIntoOneFile) {
    auto player = makePlayer();
    StateLog log(player->statePublisher());
    player->updateQueue({a, b, c});
    ASSERT_TRUE(log.waitFor(paused, 2)) << log.describe();  // made paused, then cued
    player->play();
    ASSERT_TRUE(log.waitFor(noSong)) << log.describe();

    EXPECT_EQ(log.states(), (States{paused, paused, playing, songFinished, playing, songFinished,
                                    playing, songFinished, noSong}))
        << log.describe();
    EXPECT_EQ(player->lastError(), "");
    // Every frame of every song, nothing more, in a file whose header is complete.
    const WavInfo wav = readWav(out);
    EXPECT_EQ(wav.frames, framesOf(a) + framesOf(b) + framesOf(c));
    EXPECT_EQ(wav.frames, 44100u * 9 / 10);
    EXPECT_TRUE(wav.sizesMatchFile);
    EXPECT_EQ(wav.rate, 44100);
    EXPECT_EQ(wav.channels, 2);
}

TEST_F(PlayerTest, StatesComeFromThePlayersOwnThread) {
    auto player = makePlayer();
    StateLog log(player->statePublisher());
    player->updateQueue({a});
    player->play();
    ASSERT_TRUE(log.waitFor(noSong)) << log.describe();

    const auto threads = log.threads();
    ASSERT_GE(threads.size(), 2u);
    // The first is the current state, given inside sink(); all later ones come
    // from one thread that is not the test's.
    EXPECT_EQ(threads.front(), std::this_thread::get_id());
    EXPECT_EQ(std::set(threads.begin() + 1, threads.end()).size(), 1u);
    EXPECT_NE(threads.back(), std::this_thread::get_id());
}

TEST_F(PlayerTest, ConvertsOtherFormatsToTheFilesFormat) {
    const std::string mono = dir / "mono.wav";
    writeTone(mono, 5, 22050, 1);
    auto player = makePlayer();
    StateLog log(player->statePublisher());
    player->updateQueue({a, mono});
    player->play();
    ASSERT_TRUE(log.waitFor(noSong)) << log.describe();

    // Half a second at 22.05 kHz is half a second at 44.1 kHz, give or take the
    // resampler's edge.
    const auto frames = readWav(out).frames - framesOf(a);
    EXPECT_NEAR(static_cast<double>(frames), 44100 / 2, 100);
}

TEST_F(PlayerTest, PauseAndPlayInTheMiddleLoseNothing) {
    auto player = makePlayer(/*realTime=*/true);
    StateLog log(player->statePublisher());
    player->updateQueue({c, b});
    player->play();
    ASSERT_TRUE(log.waitFor(playing)) << log.describe();
    player->pause();  // about 0.4 s of "c" left to play
    ASSERT_TRUE(log.waitFor(paused, 3)) << log.describe();
    player->play();
    ASSERT_TRUE(log.waitFor(noSong)) << log.describe();

    EXPECT_EQ(log.states(), (States{paused, paused, playing, paused, playing, songFinished, playing,
                                    songFinished, noSong}))
        << log.describe();
    EXPECT_EQ(readWav(out).frames, framesOf(c) + framesOf(b));
}

TEST_F(PlayerTest, FinishInTheMiddleStopsWithNoSongAndAValidFile) {
    auto player = makePlayer(/*realTime=*/true);
    StateLog log(player->statePublisher());
    player->updateQueue({c, b});
    player->play();
    ASSERT_TRUE(log.waitFor(playing)) << log.describe();
    player->finish();
    ASSERT_TRUE(log.waitFor(noSong)) << log.describe();
    // The queue is gone: play has nothing left.
    player->play();
    ASSERT_TRUE(log.waitFor(noSong, 2)) << log.describe();

    EXPECT_EQ(log.states(), (States{paused, paused, playing, noSong, noSong})) << log.describe();
    const WavInfo wav = readWav(out);
    EXPECT_LT(wav.frames, framesOf(c));
    EXPECT_TRUE(wav.sizesMatchFile);
}

// An observer on the player's thread: its finish() runs at once, inside the
// delivery, and drops the calls queued before it; the queue it dropped still counts
// for the positions.
TEST_F(PlayerTest, FinishFromAnObserverDropsTheCallsQueuedBeforeIt) {
    auto player = makePlayer(/*realTime=*/true);
    OrvoPlayback::Testing::Recorder positions(player->positionPublisher());
    StateLog log(player->statePublisher());
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    auto token = player->statePublisher().sink([&, raw = player.get()](PlayerState state) {
        {
            std::lock_guard lock(mutex);
            if (state != playing || finished)
                return;
        }
        raw->updateQueue({b});  // queued, so finish() undoes it
        raw->finish();
        std::lock_guard lock(mutex);
        finished = true;
        changed.notify_all();
    });
    player->updateQueue({c});
    player->play();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return finished; }));
    }
    player->updateQueue({a});
    ASSERT_TRUE(log.waitFor(paused, 3)) << log.describe();

    using Position = std::optional<OrvoPlayback::QueuePosition>;
    EXPECT_EQ(positions.values(),
              (std::vector<Position>{std::nullopt, OrvoPlayback::QueuePosition{1, 0}, std::nullopt,
                                     OrvoPlayback::QueuePosition{3, 0}}));
    EXPECT_EQ(log.states(), (States{paused, paused, playing, noSong, paused})) << log.describe();
    token.cancelAndWait();
}

// finish() from another thread while an observer holds the player's thread (here
// until finish() has returned): it gives up after finishBound, and the noSong
// follows once the thread is free.
TEST_F(PlayerTest, FinishWaitsNoLongerThanItsBound) {
    auto player = makePlayer(/*realTime=*/true);
    StateLog log(player->statePublisher());
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false, released = false;
    auto token = player->statePublisher().sink([&](PlayerState state) {
        if (state != playing)
            return;
        std::unique_lock lock(mutex);
        holding = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    });
    player->updateQueue({c});
    player->play();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return holding; }));
    }
    player->finish();  // returns: the bound ran out
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    ASSERT_TRUE(log.waitFor(noSong)) << log.describe();
    EXPECT_EQ(log.states().back(), noSong);
    token.cancelAndWait();
}

TEST_F(PlayerTest, AnEmptyQueueIsNoSong) {
    auto player = makePlayer();
    StateLog log(player->statePublisher());
    player->updateQueue({});
    ASSERT_TRUE(log.waitFor(noSong)) << log.describe();
    player->play();
    ASSERT_TRUE(log.waitFor(noSong, 2)) << log.describe();
    EXPECT_EQ(log.states(), (States{paused, noSong, noSong}));
}

// Each bad input ends in failure, after the songs before it have played, with a
// reason that names the song.
struct FailureCase {
    const char* name;
    std::vector<std::string> queue;  // names in the test's directory
    std::set<std::string> refused;   // by the resolver
    std::vector<std::string> removedAfterCue;
    States states;  // after play()
    const char* reason;
    const char* song;  // the one the reason names
};

void PrintTo(const FailureCase& test, std::ostream* out) {
    *out << test.name;
}

class PlayerFailureTest : public PlayerTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PlayerFailureTest, EndsInFailureAfterTheGoodSongs) {
    const FailureCase& test = GetParam();
    writeGarbage(dir / "corrupt.wav");
    std::vector<std::string> queue;
    for (const auto& name : test.queue)
        queue.push_back(dir / name);
    std::set<std::string> refused;
    for (const auto& name : test.refused)
        refused.insert(dir / name);

    auto player = makePlayer(false, refused);
    StateLog log(player->statePublisher());
    player->updateQueue(queue);
    // Cued (paused), or failed already if the first song is bad.
    const bool failsWhenCued = test.states.at(1) == failure;
    ASSERT_TRUE(failsWhenCued ? log.waitFor(failure) : log.waitFor(paused, 2)) << log.describe();
    for (const auto& name : test.removedAfterCue)
        std::filesystem::remove(dir / name);
    player->play();
    const auto failures =
        static_cast<std::size_t>(std::count(test.states.begin(), test.states.end(), failure));
    ASSERT_TRUE(log.waitFor(failure, failures)) << log.describe();

    EXPECT_EQ(log.states(), test.states) << log.describe();
    const std::string error = player->lastError();
    EXPECT_NE(error.find(test.reason), std::string::npos) << error;
    EXPECT_EQ(error.rfind((dir / test.song).string(), 0), 0u) << error;
}

INSTANTIATE_TEST_SUITE_P(BadInput, PlayerFailureTest,
                         ::testing::Values(
                             // play() after a failure tries the failed song again, and fails again.
                             FailureCase{"MissingFile",
                                         {"absent.wav"},
                                         {},
                                         {},
                                         {paused, failure, failure},
                                         "not found",
                                         "absent.wav"},
                             FailureCase{"CorruptFileAmongGoodOnes",
                                         {"a.wav", "corrupt.wav", "c.wav"},
                                         {},
                                         {},
                                         {paused, paused, playing, songFinished, failure},
                                         "(typefind)",
                                         "corrupt.wav"},
                             FailureCase{"FileGoneBetweenQueueingAndPlaying",
                                         {"a.wav", "b.wav", "c.wav"},
                                         {},
                                         {"b.wav"},
                                         {paused, paused, playing, songFinished, failure},
                                         "not found",
                                         "b.wav"},
                             FailureCase{"ResolverThrowsForTheFirstSong",
                                         {"a.wav", "b.wav"},
                                         {"a.wav"},
                                         {},
                                         {paused, failure, failure},
                                         "no licence for",
                                         "a.wav"},
                             FailureCase{"ResolverThrowsForALaterSong",
                                         {"a.wav", "b.wav", "c.wav"},
                                         {"b.wav"},
                                         {},
                                         {paused, paused, playing, songFinished, failure},
                                         "the resolver refused it: no licence for",
                                         "b.wav"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlayerTest, ASinkThatCannotWriteIsAFailure) {
    GStreamerPlayer::Options options;
    options.output = Output::wavFile(dir / "no-such-directory" / "out.wav");
    options.resolver = std::make_shared<FileSongResolver>(FileSongResolver::Rules{dir.path()});
    GStreamerPlayer player(std::move(options));
    StateLog log(player.statePublisher());
    player.updateQueue({a});
    ASSERT_TRUE(log.waitFor(failure)) << log.describe();

    EXPECT_EQ(log.states(), (States{paused, failure}));
    EXPECT_NE(player.lastError().find("cannot write"), std::string::npos) << player.lastError();
}

// A file that stops growing: the writes of the process fail past 32 KiB, as on a
// full disk, and the sink reports it on the bus mid-song.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);  // fail the write, not the process
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previousHandler_);
    }

  private:
    rlimit saved_{};
    void (*previousHandler_)(int) = nullptr;
};

TEST_F(PlayerTest, ASinkThatFailsMidSongIsAFailure) {
    // At the pace of playback, so that the write fails well after PLAYING.
    auto player = makePlayer(/*realTime=*/true);
    StateLog log(player->statePublisher());
    {
        FileSizeLimit limit(32 * 1024);  // "a" takes 0.3 s * 176400 bytes/s, 52920
        player->updateQueue({a, b});
        player->play();
        ASSERT_TRUE(log.waitFor(failure)) << log.describe();
    }

    EXPECT_EQ(log.states(), (States{paused, paused, playing, failure})) << log.describe();
    EXPECT_NE(player->lastError().find("cannot write"), std::string::npos) << player->lastError();
    EXPECT_EQ(player->lastError().rfind(a, 0), 0u) << player->lastError();
}

TEST_F(PlayerTest, ASinkThatFailsMidSongAtFullSpeedIsAFailure) {
    // The file is written in blocks: a song of 1 s passes several, and the write
    // of one of them fails well before the song's end.
    const std::string longSong = dir / "long.wav";
    writeTone(longSong, 10);
    auto player = makePlayer();
    StateLog log(player->statePublisher());
    {
        FileSizeLimit limit(32 * 1024);  // 1 s takes 176400 bytes
        player->updateQueue({longSong, b});
        player->play();
        ASSERT_TRUE(log.waitFor(failure)) << log.describe();
    }
    EXPECT_EQ(log.states().back(), failure) << log.describe();
    EXPECT_NE(player->lastError().find("cannot write"), std::string::npos) << player->lastError();
    EXPECT_EQ(player->lastError().rfind(longSong, 0), 0u) << player->lastError();
}

// A song shorter than the writer's buffer reaches the file only at its end: a
// write that fails there fails the song, never a songFinished.
TEST_F(PlayerTest, ASinkThatFailsAtTheSongsEndIsAFailure) {
    const std::string shortSong = dir / "short.wav";
    writeTone(shortSong, 2);  // 0.2 s: 35280 bytes, all of it buffered until the end
    auto player = makePlayer();
    StateLog log(player->statePublisher());
    {
        FileSizeLimit limit(16 * 1024);
        player->updateQueue({shortSong, b});
        player->play();
        ASSERT_TRUE(log.waitFor(failure)) << log.describe();
    }
    const auto states = log.states();
    EXPECT_EQ(std::count(states.begin(), states.end(), songFinished), 0) << log.describe();
    EXPECT_EQ(player->lastError().rfind(shortSong, 0), 0u) << player->lastError();
}

TEST_F(PlayerTest, PlayAfterAFailureTriesTheSongAgain) {
    auto player = makePlayer();
    StateLog log(player->statePublisher());
    std::filesystem::rename(b, dir / "away.wav");
    player->updateQueue({b, c});
    ASSERT_TRUE(log.waitFor(failure)) << log.describe();
    std::filesystem::rename(dir / "away.wav", b);
    player->play();
    ASSERT_TRUE(log.waitFor(noSong)) << log.describe();

    EXPECT_EQ(log.states(),
              (States{paused, failure, playing, songFinished, playing, songFinished, noSong}));
    EXPECT_EQ(readWav(out).frames, framesOf(b) + framesOf(c));
}

// The destructor, from every thread it may run on.
TEST_F(PlayerTest, DestroyedFromItsOwnThreadInsideADelivery) {
    auto player = makePlayer();
    std::mutex mutex;
    std::condition_variable destroyed;
    bool done = false;
    std::vector<PlayerState> seen;
    std::shared_ptr<GStreamerPlayer> held(std::move(player));
    auto token = held->statePublisher().sink([&](PlayerState state) {
        {
            std::lock_guard lock(mutex);
            seen.push_back(state);
            if (state != songFinished)
                return;
        }
        // The session ends here: the player goes on its own thread, mid-queue.
        held.reset();
        // Notified under the lock: the test may end, and destroy the condition
        // variable, as soon as it sees done.
        std::lock_guard lock(mutex);
        done = true;
        destroyed.notify_all();
    });
    held->updateQueue({a, b, c});
    held->play();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(destroyed.wait_for(lock, kPatience, [&] { return done; }));
    // Nothing after the delivery that destroyed it.
    EXPECT_EQ(seen, (States{paused, paused, playing, songFinished}));
}

TEST_F(PlayerTest, DestroyedFromAnotherThreadWhilePlaying) {
    auto player = makePlayer(/*realTime=*/true);
    StateLog log(player->statePublisher());
    player->updateQueue({c, b});
    player->play();
    ASSERT_TRUE(log.waitFor(playing)) << log.describe();
    player.reset();

    // It waited for its thread: the file is closed, with a complete header. (How
    // much audio it holds depends on how soon after `playing` the reset came.)
    const WavInfo wav = readWav(out);
    EXPECT_TRUE(wav.sizesMatchFile);
    EXPECT_EQ(log.states(), (States{paused, paused, playing}));
}

// As in a failover: the second player's streaming threads may be the first one's,
// which GStreamer's thread pool hands on; each player's file is whole.
TEST_F(PlayerTest, TwoPlayersOneAfterTheOther) {
    for (int round = 0; round < 2; ++round) {
        auto player = makePlayer();
        StateLog log(player->statePublisher());
        player->updateQueue({a, b});
        player->play();
        ASSERT_TRUE(log.waitFor(noSong)) << "round " << round << ": " << log.describe();
        player.reset();
        EXPECT_EQ(framesOf(out), framesOf(a) + framesOf(b)) << "round " << round;
    }
}

TEST_F(PlayerTest, DestroyedRightAfterItsCalls) {
    for (int i = 0; i < 5; ++i) {
        auto player = makePlayer();
        player->updateQueue({a, b});
        player->play();
        // Calls still queued are dropped; one under way is stopped, and the file is
        // left complete (when the cue came before the end, which made it).
        player.reset();
        if (std::filesystem::exists(out)) {
            EXPECT_TRUE(readWav(out).sizesMatchFile) << "round " << i;
            std::filesystem::remove(out);
        }
    }
}

}  // namespace
