// The GStreamer player as the coordinator meets it: made by its default
// constructor, with what it needs from the container, and failing over to the
// other service with the observer on the application's thread.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <utility>
#include <vector>

#include "OrvoPlayback/DependencyInjection.hpp"
#include "GStreamerSupport.hpp"
#include "OrvoPlayback/GStreamer/GStreamer.hpp"
#include "OrvoPlayback/Testing/Coordinator.hpp"
#include "OrvoPlayback/Testing/FakePlayer.hpp"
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
};

class MusicDirectoryResolver final : public GStreamer::SongResolver {
  public:
    std::string uri(const std::string& songId) const override {
        std::lock_guard lock(Settings::mutex);
        return GStreamer::FileSongResolver().uri(Settings::music / songId);
    }
};

class TestOutput final : public GStreamer::OutputProvider {
  public:
    GStreamer::Output output() const override {
        std::lock_guard lock(Settings::mutex);
        return GStreamer::Output::wavFile(Settings::output);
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
    }

    std::vector<std::string> log() const {
        std::lock_guard lock(Settings::mutex);
        return Settings::log;
    }

    TemporaryDirectory dir;
    std::shared_ptr<RecordingAudioSessionBackend> audio =
        std::make_shared<RecordingAudioSessionBackend>();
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
    EXPECT_EQ(audio->events(), (AudioSessionEvents{activated, deactivated}));
}

// The application's thread: it makes every call on the coordinator, and runs the
// observer's work, which the observer posts to it from whichever thread the state
// came on.
class ApplicationQueue {
  public:
    void post(PlayerState state) {
        {
            std::lock_guard lock(mutex_);
            states_.emplace_back(state, std::this_thread::get_id());
        }
        posted_.notify_all();
    }
    // The next state posted, or nothing within kPatience.
    std::optional<std::pair<PlayerState, std::thread::id>> next() {
        std::unique_lock lock(mutex_);
        if (!posted_.wait_for(lock, kPatience, [&] { return !states_.empty(); }))
            return std::nullopt;
        auto state = states_.front();
        states_.pop_front();
        return state;
    }

  private:
    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::pair<PlayerState, std::thread::id>> states_;
};

using AppleMusicFake = FakePlayerOf<struct AppleMusicFakeTag>;

// A suite of its own: threaded tests are named ...Threads.
class GStreamerFailoverThreads : public GStreamerCoordinatorTest {};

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

    ApplicationQueue application;
    Cancellables cancellables;
    playback->playbackStatePublisher()
        .sink([&application](PlayerState state) { application.post(state); })
        .store(cancellables);
    const auto main = std::this_thread::get_id();

    playback->registerSession(ServiceType::spotify);
    playback->setQueue({PlaybackItem("good.wav"), PlaybackItem("corrupt.wav")});
    playback->play();

    // The application's loop: it handles each state as it arrives; on failure it
    // opens a session with the other service and plays the rest there.
    States seen;
    std::optional<std::thread::id> failureThread;
    bool failedOver = false;
    while (auto posted = application.next()) {
        const auto [state, thread] = *posted;
        seen.push_back(state);
        if (state == failure && !failedOver) {
            failureThread = thread;
            failedOver = true;
            playback->registerSession(ServiceType::appleMusic);  // releases the GStreamer player
            playback->setQueue({PlaybackItem("corrupt.wav")});
            playback->play();
        }
        if (failedOver && state == playing)
            break;
    }

    EXPECT_EQ(seen, (States{noSong, noSong, paused, playing, songFinished, failure, noSong, paused,
                            playing}))
        << describe(seen);
    ASSERT_TRUE(failureThread);
    EXPECT_NE(*failureThread, main);  // the GStreamer player published it on its own thread
    auto fake = AppleMusicFake::family().last();
    ASSERT_TRUE(fake);
    EXPECT_EQ(fake->calls(),
              (std::vector<PlayerCall>{{PlayerCall::Kind::updateQueue, {"corrupt.wav"}},
                                       {PlayerCall::Kind::play, {}}}));
    EXPECT_EQ(log(), (std::vector<std::string>{"opened good.wav", "opened corrupt.wav",
                                               "failed corrupt.wav"}));
    // Failure switched the audio session off; the new session switched it on again.
    using enum AudioSessionEvent;
    EXPECT_EQ(audio->events(), (AudioSessionEvents{activated, deactivated, activated}));
}

}  // namespace
