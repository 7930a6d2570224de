// The GStreamer player over HTTP, against a server of the test's own on
// 127.0.0.1: songs that play as files do, a slow server it waits for, and each
// fault a network shows ending in failure within the player's noDataTimeout.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "GStreamerSupport.hpp"
#include "HttpServer.hpp"
#include "OrvoPlayback/GStreamer/GStreamer.hpp"

namespace {

using namespace GStreamerTest;
using namespace std::chrono_literals;
using OrvoPlayback::PlayerState;
using GStreamerPlayer = OrvoPlayback::GStreamer::Player;
using OrvoPlayback::GStreamer::FileSongResolver;
using OrvoPlayback::GStreamer::Output;
using OrvoPlayback::GStreamer::PermissiveSongResolver;
using OrvoPlayback::GStreamer::PlayerLog;
using States = std::vector<PlayerState>;
using enum PlayerState;

// The tests' bound: short, so a fault ends quickly.
constexpr auto kNoData = 1000ms;

// What the player told besides its states.
class RecordingLog final : public PlayerLog {
  public:
    void buffering(const std::string&, int percent) override {
        std::lock_guard lock(mutex_);
        percents_.push_back(percent);
    }
    void failed(const std::string&, const std::string& reason) override {
        std::lock_guard lock(mutex_);
        failures_.push_back(reason);
    }
    std::vector<int> percents() const {
        std::lock_guard lock(mutex_);
        return percents_;
    }
    std::vector<std::string> failures() const {
        std::lock_guard lock(mutex_);
        return failures_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<int> percents_;
    std::vector<std::string> failures_;
};

class StreamingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        writeTone(dir / "a.wav", 3);
        writeTone(dir / "b.wav", 5);
        toneA = readFile(dir / "a.wav");
        toneB = readFile(dir / "b.wav");
        server.route("/a.wav", {.body = toneA});
        server.route("/b.wav", {.body = toneB});
    }
    void TearDown() override { EXPECT_TRUE(GStreamerPlayer::waitForStoppedThreads(kPatience)); }

    std::unique_ptr<GStreamerPlayer> makePlayer(bool realTime = false,
                                                std::chrono::milliseconds noData = kNoData) {
        GStreamerPlayer::Options options;
        options.output = Output::wavFile(out, realTime);
        options.resolver = std::make_shared<FileSongResolver>(FileSongResolver::Rules{
            .root = dir.path(), .allowHttp = true, .httpHosts = {"127.0.0.1"}});
        options.log = log;
        options.noDataTimeout = noData;
        return std::make_unique<GStreamerPlayer>(std::move(options));
    }

    TemporaryDirectory dir;
    const std::filesystem::path out = dir / "out.wav";
    std::string toneA, toneB;
    HttpServer server;
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
};

TEST_F(StreamingTest, PlaysSongsOverHttpAmongFilesLikeFiles) {
    auto player = makePlayer();
    StateLog states(player->statePublisher());
    player->updateQueue({server.url("/a.wav"), "b.wav", server.url("/b.wav")});
    player->play();
    ASSERT_TRUE(states.waitFor(noSong)) << states.describe();

    EXPECT_EQ(states.states(), (States{paused, paused, playing, songFinished, playing, songFinished,
                                       playing, songFinished, noSong}))
        << states.describe();
    const WavInfo wav = readWav(out);
    EXPECT_EQ(wav.frames, 44100u * 13 / 10);
    EXPECT_TRUE(wav.sizesMatchFile);
    EXPECT_EQ(server.requests("/a.wav"), 1u);
}

TEST_F(StreamingTest, ASlowServerBuffersAndPlaysOnWithNoPause) {
    // Half a second of audio at a third of its rate, paced into the output.
    server.route("/slow.wav", {.body = toneB, .bytesPerSecond = 176400 / 3});
    auto player = makePlayer(/*realTime=*/true);
    StateLog states(player->statePublisher());
    player->updateQueue({server.url("/slow.wav")});
    player->play();
    ASSERT_TRUE(states.waitFor(noSong)) << states.describe();

    EXPECT_EQ(states.states(), (States{paused, paused, playing, songFinished, noSong}))
        << states.describe();
    EXPECT_EQ(readWav(out).frames, 44100u / 2);
    const auto percents = log->percents();
    ASSERT_FALSE(percents.empty());
    EXPECT_LT(*std::min_element(percents.begin(), percents.end()), 100);
    EXPECT_EQ(percents.back(), 100);
    EXPECT_TRUE(log->failures().empty());
}

// While a connection hangs, pause, finish and the destructor answer at once: the
// bound is longer than the tests' patience, so none of them waited for it.
TEST_F(StreamingTest, PauseFinishAndDestructionDoNotWaitForAHungConnection) {
    server.route("/hung.wav", {.silent = true});
    constexpr auto longerThanPatience =
        std::chrono::duration_cast<std::chrono::milliseconds>(2 * kPatience);
    auto player = makePlayer(/*realTime=*/true, longerThanPatience);
    StateLog states(player->statePublisher());
    player->updateQueue({server.url("/hung.wav"), server.url("/a.wav")});
    ASSERT_TRUE(server.waitForRequests("/hung.wav", 1, kPatience));
    player->play();
    player->pause();
    player->finish();
    ASSERT_TRUE(states.waitFor(noSong)) << states.describe();
    // The next queue plays, with the hung request gone.
    player->updateQueue({server.url("/hung.wav")});
    ASSERT_TRUE(server.waitForRequests("/hung.wav", 2, kPatience));
    player.reset();  // waits for the player's thread, which does not wait for the network

    EXPECT_EQ(states.states(), (States{paused, noSong})) << states.describe();
    EXPECT_TRUE(log->failures().empty());
}

// Each fault ends the song in failure, within the bound, with a reason.
struct FaultCase {
    const char* name;
    HttpServer::Route route;
    bool refused = false;  // no server at the port
    const char* reason;
    bool midSong = false;  // it played before the fault
};

void PrintTo(const FaultCase& test, std::ostream* out) {
    *out << test.name;
}

class StreamingFaultTest : public StreamingTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(StreamingFaultTest, EndsInFailureWithTheReason) {
    const FaultCase& test = GetParam();
    HttpServer::Route route = test.route;
    if (route.body == "tone")
        route.body = toneB;
    server.route("/song.wav", route);
    const std::string url =
        test.refused
            ? "http://127.0.0.1:" + std::to_string(HttpServer::refusingPort()) + "/song.wav"
            : server.url("/song.wav");
    auto player = makePlayer();
    StateLog states(player->statePublisher());
    player->updateQueue({server.url("/a.wav"), url});
    player->play();
    ASSERT_TRUE(states.waitFor(failure)) << states.describe();

    // The first song, then failure, with playing between where the song began
    // before the fault.
    const States seen = states.states();
    const States first{paused, paused, playing, songFinished};
    ASSERT_GE(seen.size(), first.size() + 1) << states.describe();
    EXPECT_TRUE(std::equal(first.begin(), first.end(), seen.begin())) << states.describe();
    EXPECT_EQ(seen.back(), failure) << states.describe();
    const States between(seen.begin() + static_cast<std::ptrdiff_t>(first.size()), seen.end() - 1);
    EXPECT_TRUE(between.empty() || (test.midSong && between == States{playing}))
        << states.describe();
    const std::string error = player->lastError();
    EXPECT_EQ(error.rfind(url, 0), 0u) << error;
    EXPECT_NE(error.find(test.reason), std::string::npos) << error;
    // The song before it is whole in the file, and the faulty one not.
    const std::size_t frames = readWav(out).frames;
    EXPECT_GE(frames, 44100u * 3 / 10);
    EXPECT_LT(frames, 44100u * 8 / 10);
}

INSTANTIATE_TEST_SUITE_P(
    Network, StreamingFaultTest,
    ::testing::Values(
        FaultCase{"ConnectionRefused", {}, true, "Could not establish connection"},
        FaultCase{"AcceptsThenSendsNothing", {.silent = true}, false, "no data for"},
        FaultCase{"NotFound",
                  {.status = 404, .contentType = "text/plain", .body = "gone"},
                  false,
                  "Not Found"},
        FaultCase{"Forbidden",
                  {.status = 403, .contentType = "text/plain", .body = "no"},
                  false,
                  "Forbidden"},
        // souphttpsrc tries to go on with a Range request, which this server, as
        // many, does not honour.
        FaultCase{"DroppedHalfway",
                  {.body = "tone", .dropAfter = 44100},
                  false,
                  "Server does not support seeking",
                  true},
        FaultCase{
            "StallsHalfway", {.body = "tone", .stallAfter = 44100}, false, "no data for", true},
        FaultCase{"AnHtmlPage",
                  {.contentType = "text/html",
                   .body = "<!DOCTYPE html><html><head><title>Sign in</title></head>"
                           "<body><p>Please sign in.</p></body></html>"},
                  false,
                  "nothing here decodes text/html"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
