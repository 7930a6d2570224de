// The GStreamer player as the coordinator meets it: made by its default
// constructor, with what it needs from the container, and failing over to the
// other service with the observer on the application's thread.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <utility>
#include <vector>

#include "GStreamerSupport.hpp"
#include "HttpServer.hpp"
#include "OrvoPlayback/DependencyInjection.hpp"
#include "OrvoPlayback/GStreamer/GStreamer.hpp"
#include "OrvoPlayback/Testing/Coordinator.hpp"
#include "OrvoPlayback/Testing/FakePlayer.hpp"
#include "OrvoPlayback/Testing/Recorder.hpp"
#include "OrvoPlayback/Testing/RecordingAudioSessionBackend.hpp"

namespace {

using namespace GStreamerTest;
using namespace OrvoPlayback;
using namespace OrvoPlayback::Testing;
using GStreamerPlayer = GStreamer::Player;
using States = std::vector<PlayerState>;
using enum PlayerState;

// What the application registers in the container. The container makes each with
// its default constructor, so they read the test's settings from here.
struct Settings {
    static inline std::mutex mutex;
    static inline std::filesystem::path music;
    static inline std::filesystem::path output;
    static inline std::vector<std::string> log;
    static inline bool allowLoopbackHttp = false;
    static inline bool realTime = false;
};

class MusicDirectoryResolver final : public GStreamer::SongResolver {
  public:
    std::string uri(const std::string& songId) const override {
        std::lock_guard lock(Settings::mutex);
        return GStreamer::FileSongResolver({.root = Settings::music,
                                            .allowHttp = Settings::allowLoopbackHttp,
                                            .httpHosts = {"127.0.0.1"}})
            .uri(songId);
    }
};

class TestOutput final : public GStreamer::OutputProvider {
  public:
    GStreamer::Output output() const override {
        std::lock_guard lock(Settings::mutex);
        return GStreamer::Output::wavFile(Settings::output, Settings::realTime);
    }
};

class TestLog final : public GStreamer::PlayerLog {
  public:
    void songOpened(const std::string& songId, const std::string&) override {
        std::lock_guard lock(Settings::mutex);
        Settings::log.push_back("opened " + std::filesystem::path(songId).filename().string());
    }
    void failed(const std::string& songId, const std::string&) override {
        std::lock_guard lock(Settings::mutex);
        Settings::log.push_back("failed " + std::filesystem::path(songId).filename().string());
    }
};

// The recording backend, which also wakes a test that waits for a call: the
// coordinator switches the audio session off after it has published the state.
class WaitableAudioSessionBackend final : public platform::AudioSessionBackend {
  public:
    bool setCategory(platform::AudioSessionCategory category, platform::AudioSessionMode mode,
                     platform::AudioSessionOptions options,
                     platform::AudioSessionError& error) override {
        return record([&] { return recording.setCategory(category, mode, options, error); });
    }
    bool setActive(bool active, platform::AudioSessionOptions options,
                   platform::AudioSessionError& error) override {
        return record([&] { return recording.setActive(active, options, error); });
    }
    // Waits until `event` has been recorded `times` times, at most kPatience.
    bool waitFor(AudioSessionEvent event, std::size_t times = 1) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return recording.count(event) >= times; });
    }
    AudioSessionEvents events() const { return recording.events(); }

    RecordingAudioSessionBackend recording;

  private:
    template <class Call>
    bool record(Call call) {
        const bool ok = call();
        { std::lock_guard lock(mutex_); }
        changed_.notify_all();
        return ok;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
};

template <class Contract, class Implementation>
void registerInContainer() {
    DependencyInjection::global(
        std::type_index(typeid(Contract)),
        DependencyInjection::Implementation::of<Contract, Implementation>());
}

class GStreamerCoordinatorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        registerInContainer<GStreamer::SongResolver, MusicDirectoryResolver>();
        registerInContainer<GStreamer::OutputProvider, TestOutput>();
        registerInContainer<GStreamer::PlayerLog, TestLog>();
        std::lock_guard lock(Settings::mutex);
        Settings::music = dir.path();
        Settings::output = dir / "out.wav";
        Settings::log.clear();
        Settings::allowLoopbackHttp = false;
        Settings::realTime = false;
    }
    // No player's thread outlives the test, also one destroyed on its own thread.
    void TearDown() override {
        playback.reset();  // and with it the player of the session
        EXPECT_TRUE(GStreamerPlayer::waitForStoppedThreads(kPatience));
    }

    std::vector<std::string> log() const {
        std::lock_guard lock(Settings::mutex);
        return Settings::log;
    }

    TemporaryDirectory dir;
    std::shared_ptr<WaitableAudioSessionBackend> audio =
        std::make_shared<WaitableAudioSessionBackend>();
    ScopedAudioSessionBackend installed{audio};
    std::shared_ptr<PlaybackContract> playback = makeCoordinator();
};

TEST_F(GStreamerCoordinatorTest, PlaysASessionWithWhatTheContainerHolds) {
    writeTone(dir / "one.wav", 2);
    writeTone(dir / "two.wav", 3);
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<GStreamerPlayer>());
    StateLog states(playback->playbackStatePublisher());

    playback->registerSession(ServiceType::spotify);
    playback->setQueue({PlaybackItem("one.wav"), PlaybackItem("two.wav")});
    playback->play();
    ASSERT_TRUE(states.waitFor(noSong, 3)) << states.describe();

    // The cued paused repeats the new player's first state, so it is not passed on.
    EXPECT_EQ(states.states(), (States{noSong, noSong, paused, playing, songFinished, playing,
                                       songFinished, noSong}))
        << states.describe();
    EXPECT_EQ(log(), (std::vector<std::string>{"opened one.wav", "opened two.wav"}));
    EXPECT_EQ(readWav(dir / "out.wav").frames, 44100u / 2);
    using enum AudioSessionEvent;
    // The deactivation follows the publication of noSong: wait for it.
    ASSERT_TRUE(audio->waitFor(deactivated)) << ::testing::PrintToString(audio->events());
    EXPECT_EQ(audio->events(), (AudioSessionEvents{activated, deactivated}));
}

// The player reports each song as it opens it: the current item is the item of
// each song of the queue in turn, the very one handed over, and none at the end.
TEST_F(GStreamerCoordinatorTest, CurrentItemFollowsTheSongsOfTheQueueThenNone) {
    writeTone(dir / "one.wav", 1);
    writeTone(dir / "two.wav", 1);
    writeTone(dir / "three.wav", 1);
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<GStreamerPlayer>());
    Recorder<std::optional<PlaybackItem>> items(playback->currentItemPublisher());
    StateLog states(playback->playbackStatePublisher());

    playback->registerSession(ServiceType::spotify);
    const std::vector<PlaybackItem> queue{PlaybackItem("one.wav"), PlaybackItem("two.wav"),
                                          PlaybackItem("three.wav")};
    playback->setQueue(queue);
    playback->play();
    // The absent item is written before noSong, on the same thread.
    ASSERT_TRUE(states.waitFor(noSong, 3)) << states.describe();

    const auto written = items.values();
    ASSERT_EQ(written.size(), 5u);  // none at first, the three songs, none
    EXPECT_FALSE(written.front().has_value());
    for (std::size_t i = 0; i < queue.size(); ++i) {
        ASSERT_TRUE(written[i + 1].has_value()) << i;
        EXPECT_EQ(written[i + 1]->customIdentifier(), queue[i].customIdentifier()) << i;
    }
    EXPECT_FALSE(written.back().has_value());
    EXPECT_FALSE(playback->currentItem().has_value());
    EXPECT_EQ(log(),
              (std::vector<std::string>{"opened one.wav", "opened two.wav", "opened three.wav"}));
}

// The coordinator releases the player when its finish() returns: the player's
// noSong, and with it the audio session's deactivation, come before that.
TEST_F(GStreamerCoordinatorTest, FinishStopsTheSessionBeforeItReturns) {
    writeTone(dir / "long.wav", 20);
    {
        std::lock_guard lock(Settings::mutex);
        Settings::realTime = true;
    }
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<GStreamerPlayer>());
    StateLog states(playback->playbackStatePublisher());
    playback->registerSession(ServiceType::spotify);
    playback->setQueue({PlaybackItem("long.wav")});
    playback->play();
    ASSERT_TRUE(states.waitFor(playing)) << states.describe();

    playback->finish();
    EXPECT_EQ(playback->playbackState(), noSong);
    EXPECT_EQ(states.states().back(), noSong) << states.describe();
    EXPECT_FALSE(playback->currentItem().has_value());
    using enum AudioSessionEvent;
    EXPECT_EQ(audio->events(), (AudioSessionEvents{activated, deactivated}));
}

using AppleMusicFake = FakePlayerOf<struct AppleMusicFakeTag>;

// A suite of its own: threaded tests are named ...Threads.
class GStreamerFailoverThreads : public GStreamerCoordinatorTest {
  protected:
    // The application's observer: it runs on this thread, through the loop that
    // this thread runs; on the first failure it opens a session with appleMusic and
    // plays `fallback` there. It is done once `finished` held for a state after
    // the failover.
    struct Failover {
        States seen;
        bool failedOver = false, allOnMain = true, done = false;
    };
    void failOverOnThisThread(OrvoPlayback::RunLoop& loop, Failover& run, std::string fallback,
                              std::function<bool(const Failover&, PlayerState)> finished,
                              Cancellables& cancellables) {
        playback->playbackStatePublisher()
            .receive(loop)
            .sink([this, &run, fallback = std::move(fallback), finished = std::move(finished),
                   main = std::this_thread::get_id()](PlayerState state) {
                run.allOnMain = run.allOnMain && std::this_thread::get_id() == main;
                run.seen.push_back(state);
                if (state == failure && !run.failedOver) {
                    run.failedOver = true;
                    playback->registerSession(ServiceType::appleMusic);  // releases the player
                    playback->setQueue({PlaybackItem(fallback)});
                    playback->play();
                }
                run.done = run.done || (run.failedOver && finished(run, state));
            })
            .store(cancellables);
    }
};

TEST_F(GStreamerFailoverThreads, FailsOverToTheOtherServiceOnTheApplicationsThread) {
    writeTone(dir / "good.wav", 2);
    writeGarbage(dir / "corrupt.wav");
    ScopedFakePlayerFamily appleMusic{AppleMusicFake::family()};
    appleMusic->onCreate([](FakePlayer& player) {
        player.onCall(PlayerCall::Kind::play,
                      [](FakePlayer& self) { self.publish(PlayerState::playing); });
    });
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<GStreamerPlayer>());
    playback->registerPlayer(ServiceType::appleMusic, PlayerType::of<AppleMusicFake>());

    OrvoPlayback::RunLoop loop;
    Failover run;
    Cancellables cancellables;
    failOverOnThisThread(
        loop, run, "corrupt.wav",
        [](const Failover&, PlayerState state) { return state == playing; }, cancellables);
    // Where the failure was published: on the GStreamer player's own thread.
    std::mutex mutex;
    std::optional<std::thread::id> failureThread;
    playback->playbackStatePublisher()
        .sink([&](PlayerState state) {
            std::lock_guard lock(mutex);
            if (state == failure && !failureThread)
                failureThread = std::this_thread::get_id();
        })
        .store(cancellables);

    playback->registerSession(ServiceType::spotify);
    playback->setQueue({PlaybackItem("good.wav"), PlaybackItem("corrupt.wav")});
    playback->play();
    ASSERT_TRUE(loop.runUntil([&] { return run.done; }, kPatience)) << describe(run.seen);
    cancellables.clear();

    EXPECT_TRUE(run.allOnMain);
    EXPECT_EQ(run.seen, (States{noSong, noSong, paused, playing, songFinished, failure, noSong,
                                paused, playing}))
        << describe(run.seen);
    {
        std::lock_guard lock(mutex);
        ASSERT_TRUE(failureThread);
        EXPECT_NE(*failureThread, std::this_thread::get_id());
    }
    auto fake = AppleMusicFake::family().last();
    ASSERT_TRUE(fake);
    EXPECT_EQ(fake->calls(),
              (std::vector<PlayerCall>{{PlayerCall::Kind::updateQueue, {"corrupt.wav"}},
                                       {PlayerCall::Kind::play, {}}}));
    EXPECT_EQ(log(), (std::vector<std::string>{"opened good.wav", "opened corrupt.wav",
                                               "failed corrupt.wav"}));
    // The new session switched the audio session on, and nothing switched it off
    // afterwards. Whether the failure deactivated it first depends on whether the
    // failover's registerSession began before the failure's handler checked: both
    // are correct.
    using enum AudioSessionEvent;
    const auto events = audio->events();
    EXPECT_TRUE(events == (AudioSessionEvents{activated, deactivated, activated}) ||
                events == (AudioSessionEvents{activated, activated}))
        << ::testing::PrintToString(events);
}

// A streaming player whose connection drops mid-song fails over to a player of
// local files, through receive on this thread.
TEST_F(GStreamerFailoverThreads, FailsOverFromADroppedStreamToLocalFiles) {
    writeTone(dir / "local.wav", 2);
    writeTone(dir / "streamed.wav", 5);
    HttpServer server;
    server.route("/streamed.wav",
                 {.body = readFile((dir / "streamed.wav").string()), .dropAfter = 30000});
    {
        std::lock_guard lock(Settings::mutex);
        Settings::allowLoopbackHttp = true;
    }
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<GStreamerPlayer>());
    playback->registerPlayer(ServiceType::appleMusic, PlayerType::of<GStreamerPlayer>());

    OrvoPlayback::RunLoop loop;
    Failover run;
    Cancellables cancellables;
    failOverOnThisThread(
        loop, run, "local.wav",
        [](const Failover& run, PlayerState state) {
            return state == noSong && run.seen.size() > 4 &&
                   std::count(run.seen.begin(), run.seen.end(), songFinished) == 1;
        },
        cancellables);

    playback->registerSession(ServiceType::spotify);
    playback->setQueue({PlaybackItem(server.url("/streamed.wav"))});
    playback->play();
    ASSERT_TRUE(loop.runUntil([&] { return run.done; }, kPatience)) << describe(run.seen);
    cancellables.clear();

    EXPECT_TRUE(run.allOnMain);
    ASSERT_TRUE(run.failedOver);
    // Whatever the stream reached before it dropped, the local song plays whole.
    EXPECT_EQ(run.seen.back(), noSong);
    EXPECT_EQ(readWav(dir / "out.wav").frames, 44100u / 5);
    const auto log = this->log();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log.front(), "opened streamed.wav");
    EXPECT_EQ(log[1], "failed streamed.wav");
    EXPECT_EQ(log.back(), "opened local.wav");
}

}  // namespace
