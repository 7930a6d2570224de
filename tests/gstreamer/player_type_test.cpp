// GStreamer::Player::type(options): two services on the GStreamer player, each
// with its own resolver, output and log, and no wrapper class.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

#include "GStreamerSupport.hpp"
#include "OrvoPlayback/GStreamer/GStreamer.hpp"
#include "OrvoPlayback/Testing/Coordinator.hpp"
#include "OrvoPlayback/Testing/RecordingAudioSessionBackend.hpp"

namespace {

using namespace GStreamerTest;
using namespace OrvoPlayback;
using enum PlayerState;

// The recorder locks on both sides because the player may report an opened song from a thread of
// its own while the test reads. The second argument of songOpened() is dropped, so the tests
// compare song ids alone.
class OpenedLog final : public GStreamer::PlayerLog {
  public:
    void songOpened(const std::string& songId, const std::string&) override {
        std::lock_guard lock(mutex_);
        opened_.push_back(songId);
    }
    // Returns a copy made under the lock, so the caller can compare it while later songs are still
    // being added.
    std::vector<std::string> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
};

// One service's private world: the output file lies in the same directory as its music, so a
// Service must outlive the player that writes there. The test declares both before the coordinator
// for that reason.
struct Service {
    TemporaryDirectory music;
    std::shared_ptr<OpenedLog> log = std::make_shared<OpenedLog>();
    // Each call makes a new resolver and output but hands over the same log, which the test keeps
    // to read after the player is gone.
    GStreamer::Player::Options options() const {
        GStreamer::Player::Options options;
        options.resolver = std::make_shared<GStreamer::FileSongResolver>(
            GStreamer::FileSongResolver::Rules{.root = music.path()});
        options.output = GStreamer::Output::wavFile(music / "out.wav");
        options.log = log;
        return options;
    }
};

TEST(GStreamerPlayerType, TwoServicesPlayWithTheirOwnResolverOutputAndLog) {
    Testing::ScopedAudioSessionBackend installed{
        std::make_shared<Testing::RecordingAudioSessionBackend>()};
    Service local, stream;
    // The two songs share a name but differ in length, 2 and 4 tenths of a second, so the frame
    // counts below show whose file was played.
    writeTone(local.music / "song.wav", 2);
    writeTone(stream.music / "song.wav", 4);
    auto playback = Testing::makeCoordinator();
    playback->registerPlayer(ServiceType::appleMusic, GStreamer::Player::type(local.options()));
    playback->registerPlayer(ServiceType::spotify, GStreamer::Player::type(stream.options()));
    StateLog states(playback->playbackStatePublisher());
    std::vector<std::string> items;  // the current items, on the players' threads
    std::mutex itemsMutex;
    auto itemToken = playback->currentItemPublisher().sink([&](const auto& item) {
        std::lock_guard lock(itemsMutex);
        items.push_back(item ? item->songId() : "-");
    });

    // The same song id: each resolver finds it in its own service's music.
    std::size_t ended = 1;  // the state when subscribed
    for (auto service : {ServiceType::appleMusic, ServiceType::spotify}) {
        playback->registerSession(service);
        playback->setQueue({PlaybackItem("song.wav")});
        playback->play();
        // The log counts from its start, so the first round waits for the third noSong (1 + 2) and
        // the second for the fifth.
        ended += 2;  // the session's reset, and the end of its queue
        ASSERT_TRUE(states.waitFor(noSong, ended)) << states.describe();
    }
    // The output files are read only after the coordinator is let go and the players' threads have
    // stopped, so that nothing is still writing to them.
    playback.reset();
    ASSERT_TRUE(GStreamer::Player::waitForStoppedThreads(kPatience));

    // At 44100 frames a second this is 8820 frames for the local song and 17640 for the other; a
    // mixed-up resolver or output would swap or merge them.
    EXPECT_EQ(readWav(local.music / "out.wav").frames, 44100u * 2 / 10);
    EXPECT_EQ(readWav(stream.music / "out.wav").frames, 44100u * 4 / 10);
    EXPECT_EQ(local.log->opened(), std::vector<std::string>{"song.wav"});
    EXPECT_EQ(stream.log->opened(), std::vector<std::string>{"song.wav"});
    // Made by a factory, the player still reports its position to the coordinator.
    std::lock_guard lock(itemsMutex);
    EXPECT_EQ(std::count(items.begin(), items.end(), "song.wav"), 2)
        << testing::PrintToString(items);
}

TEST(GStreamerPlayerType, NamesThePlayerClassAndComparesByItsOptions) {
    const GStreamer::Player::Options options;
    const PlayerType type = GStreamer::Player::type(options);
    EXPECT_EQ(type.implementationType(), std::type_index(typeid(GStreamer::Player)));
    // A copy stays equal to its source, while a second call with the very same options does not,
    // nor does a type that merely names the same class.
    EXPECT_TRUE(type == PlayerType(type));
    EXPECT_FALSE(type == GStreamer::Player::type(options)) << "each call is a type of its own";
    EXPECT_FALSE(type == PlayerType::of<GStreamer::Player>());
}

}  // namespace
