// The GStreamer player over HTTP, against a server of the test's own on
// 127.0.0.1: songs that play as files do, a slow server it waits for, and each
// fault a network shows ending in failure within the player's noDataTimeout.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <utility>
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
        {
            std::lock_guard lock(mutex_);
            percents_.push_back(percent);
        }
        if (onBuffering)
            onBuffering(percent);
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

    // Called on the player's thread with each percentage; set before the player
    // plays.
    std::function<void(int)> onBuffering;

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
                                                std::chrono::milliseconds noData = kNoData,
                                                std::set<std::string> hosts = {"127.0.0.1"}) {
        GStreamerPlayer::Options options;
        options.output = Output::wavFile(out, realTime);
        options.resolver = std::make_shared<FileSongResolver>(FileSongResolver::Rules{
            .root = dir.path(), .allowHttp = true, .httpHosts = std::move(hosts)});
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

// The libsoup this run is meant to test is the one souphttpsrc uses.
TEST_F(StreamingTest, UsesTheLibsoupOfTheRun) {
    auto player = makePlayer();
    StateLog states(player->statePublisher());
    player->updateQueue({server.url("/a.wav")});
    player->play();
    ASSERT_TRUE(states.waitFor(noSong)) << states.describe();
    const std::string agent = server.lastUserAgent();
    EXPECT_NE(agent.find("libsoup/" + std::to_string(libsoupMajorVersion()) + "."),
              std::string::npos)
        << agent;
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

// A WAV file with `bytes` of padding (a JUNK chunk) before its data chunk.
std::string withPadding(std::string wav, std::uint32_t bytes) {
    const auto put = [&](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            wav[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    std::string chunk = "JUNK" + std::string(4, '\0') + std::string(bytes, '\0');
    wav.insert(36, chunk);  // wavenc's data chunk begins at 36
    put(40, bytes);
    put(4, static_cast<std::uint32_t>(wav.size() - 8));
    return wav;
}

// A play() that comes while the cued song's buffer fills, before the song has
// prerolled: the queue still answers with paused, then it plays, and the state
// stays playing through the wait.
TEST_F(StreamingTest, APlayWhileTheCuedSongBuffersIsAnsweredAfterThePaused) {
    // Padding between the format and the audio, held in its middle: enough for the
    // type to be found and the wait to begin, and no audio to preroll on until the
    // server goes on.
    server.route("/held.wav", {.body = withPadding(toneB, 32768), .holdAfter = 8192});
    // The hold lasts until the wait is seen, which a slow machine may take longer
    // than the short bound for.
    auto player = makePlayer(/*realTime=*/true, 10s);
    StateLog states(player->statePublisher());
    // On the player's thread, the wait begun: play() is queued behind this
    // delivery, so it runs before the preroll that the rest of the song brings.
    std::once_flag once;
    log->onBuffering = [&](int percent) {
        if (percent < 100)
            std::call_once(once, [&] {
                player->play();
                server.release("/held.wav");
            });
    };
    player->updateQueue({server.url("/held.wav")});
    ASSERT_TRUE(states.waitForEither(noSong, failure, kPatience)) << states.describe();

    EXPECT_EQ(states.states(), (States{paused, paused, playing, songFinished, noSong}))
        << states.describe() << ": " << player->lastError();
    EXPECT_EQ(readWav(out).frames, 44100u / 2);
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

// Into an output that keeps real-time pace, the download runs ahead, the buffer
// fills and the source waits on it: that wait is no silence. With a bound of 2 s,
// a song several times longer than the pipeline's buffer plays to its end, and an
// endless stream plays on for several bounds. A source that drips a byte a second
// is not silent either: the song waits for it, as long as bytes come.
constexpr auto kShortNoData = 2000ms;
// 96 kHz stereo: 384,000 bytes a second, so that playbin's buffer (2 MB) holds
// about five seconds of it.
constexpr int kHighRate = 96000;

// The bytes of a WAV file whose sizes say "until the end of the stream".
std::string endless(std::string wav) {
    for (std::size_t at : {std::size_t{4}, std::size_t{40}})
        wav.replace(at, 4, 4, '\xff');
    return wav;
}

TEST_F(StreamingTest, ASongSeveralTimesLongerThanTheBufferPlaysToItsEndAtRealTimePace) {
    writeTone(dir / "long.wav", 200, kHighRate);  // 20 s, 7.7 MB
    server.route("/long.wav", {.body = readFile(dir / "long.wav")});
    auto player = makePlayer(/*realTime=*/true, kShortNoData);
    StateLog states(player->statePublisher());
    player->updateQueue({server.url("/long.wav")});
    player->play();
    ASSERT_TRUE(states.waitForEither(noSong, failure, 60s)) << states.describe();

    EXPECT_EQ(states.states(), (States{paused, paused, playing, songFinished, noSong}))
        << states.describe() << ": " << player->lastError();
    EXPECT_NEAR(static_cast<double>(readWav(out).frames), 44100 * 20, 100);
}

TEST_F(StreamingTest, AnEndlessStreamPlaysOnForSeveralBoundsAtRealTimePace) {
    writeTone(dir / "tone.wav", 10, kHighRate);
    server.route("/endless.wav", {.body = endless(readFile(dir / "tone.wav")), .repeatFrom = 44});
    auto player = makePlayer(/*realTime=*/true, kShortNoData);
    StateLog states(player->statePublisher());
    player->updateQueue({server.url("/endless.wav")});
    player->play();
    // The output keeps pace: three bounds of audio in it are three bounds of
    // playing, long after the buffers filled.
    constexpr std::uintmax_t kOutputBytesPerSecond = 44100 * 4;
    ASSERT_TRUE(
        waitForFileSize(out, 44 + 3 * kOutputBytesPerSecond * kShortNoData.count() / 1000, 45s))
        << states.describe() << ": " << player->lastError();
    player->finish();
    ASSERT_TRUE(states.waitFor(noSong)) << states.describe();

    EXPECT_EQ(states.states(), (States{paused, paused, playing, noSong}))
        << states.describe() << ": " << player->lastError();
    EXPECT_TRUE(log->failures().empty());
}

TEST_F(StreamingTest, ASourceThatDripsIsNotSilent) {
    server.route("/drip.wav", {.body = toneB, .bytesPerSecond = 1});
    auto player = makePlayer(/*realTime=*/true, kShortNoData);
    StateLog states(player->statePublisher());
    player->updateQueue({server.url("/drip.wav")});
    player->play();
    // Six bytes, a second apart: five seconds, two and a half bounds.
    ASSERT_TRUE(server.waitForBytes("/drip.wav", 6, kPatience)) << states.describe();
    player->finish();
    ASSERT_TRUE(states.waitFor(noSong)) << states.describe();

    EXPECT_EQ(states.states(), (States{paused, noSong})) << states.describe();
    EXPECT_TRUE(log->failures().empty()) << player->lastError();
}

// Each fault ends the song in failure, within the bound, with a reason.
// The reasons are those of libsoup 2's souphttpsrc; with libsoup 3, whose
// souphttpsrc says only "Internal data stream error" for a connection that fails,
// the player's own check of the connection says the same.
struct FaultCase {
    const char* name;
    HttpServer::Route route;
    bool refused = false;  // no server at the port
    const char* reason;
    bool midSong = false;  // it played before the fault
    bool tls = false;      // https:// to a server that answers in plain text at once
};

void PrintTo(const FaultCase& test, std::ostream* out) {
    *out << test.name;
}

class StreamingFaultTest : public StreamingTest, public ::testing::WithParamInterface<FaultCase> {
  protected:
    void endsInFailureWithTheReason(bool realTime, std::chrono::milliseconds noData);
    HttpServer plainText;
};

TEST_P(StreamingFaultTest, EndsInFailureWithTheReason) {
    endsInFailureWithTheReason(/*realTime=*/false, kNoData);
}

// Into an output that keeps pace, with the short bound: the same failures.
TEST_P(StreamingFaultTest, EndsInFailureWithTheReasonAtRealTimePace) {
    endsInFailureWithTheReason(/*realTime=*/true, kShortNoData);
}

void StreamingFaultTest::endsInFailureWithTheReason(bool realTime,
                                                    std::chrono::milliseconds noData) {
    const FaultCase& test = GetParam();
    HttpServer::Route route = test.route;
    if (route.body == "tone")
        route.body = toneB;
    server.route("/song.wav", route);
    plainText.greetWith("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    const std::string url =
        test.refused
            ? "http://127.0.0.1:" + std::to_string(HttpServer::refusingPort()) + "/song.wav"
        : test.tls ? "https://127.0.0.1:" + std::to_string(plainText.port()) + "/song.wav"
                   : server.url("/song.wav");
    // Setting TLS up (GIO's module, the system's certificates) takes longer than
    // the short bound under a sanitizer; the handshake then fails at once.
    auto player =
        makePlayer(realTime, test.tls ? std::max<std::chrono::milliseconds>(noData, 10s) : noData);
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
        FaultCase{"NoTlsWhereHttpsIs", {}, false, "Secure connection setup failed", false, true},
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

// Each hop of a redirect is checked against the rules before it is followed: an
// allowed one plays, a refused one fails the song with the hop in its reason, and
// what it leads to is never asked for.
struct RedirectCase {
    const char* name;
    // Each route's Location, by path; "{port}" is the server's port, "{other}" that
    // of a second server. The song is "/r1".
    std::vector<std::pair<std::string, std::string>> hops;
    std::set<std::string> hosts;  // the rules; "{port}" as above
    const char* reason;           // nullptr: it plays
    const char* hop;              // what the reason names; "{port}", "{other}" as above
};

void PrintTo(const RedirectCase& test, std::ostream* out) {
    *out << test.name;
}

class RedirectTest : public StreamingTest, public ::testing::WithParamInterface<RedirectCase> {
  protected:
    std::string expand(std::string text) const {
        for (const auto& [name, port] :
             {std::pair<std::string, std::uint16_t>{"{port}", server.port()},
              {"{other}", other.port()}})
            for (std::size_t at; (at = text.find(name)) != std::string::npos;)
                text.replace(at, name.size(), std::to_string(port));
        return text;
    }
    HttpServer other;
};

TEST_P(RedirectTest, ChecksEveryHopBeforeItIsFollowed) {
    const RedirectCase& test = GetParam();
    for (const auto& [path, location] : test.hops)
        server.route(path,
                     {.status = 302, .contentType = "text/plain", .location = expand(location)});
    other.route("/a.wav", {.body = toneA});
    std::set<std::string> hosts;
    for (const auto& host : test.hosts)
        hosts.insert(expand(host));
    auto player = makePlayer(false, kNoData, hosts);
    StateLog states(player->statePublisher());
    player->updateQueue({server.url("/r1")});
    player->play();
    ASSERT_TRUE(states.waitForEither(noSong, failure, kPatience)) << states.describe();

    if (!test.reason) {
        EXPECT_EQ(states.states(), (States{paused, paused, playing, songFinished, noSong}))
            << states.describe() << ": " << player->lastError();
        EXPECT_EQ(readWav(out).frames, 44100u * 3 / 10);
        return;
    }
    EXPECT_EQ(states.states(), (States{paused, failure})) << states.describe();
    const std::string error = player->lastError();
    EXPECT_EQ(error.rfind(server.url("/r1"), 0), 0u) << error;
    EXPECT_NE(error.find(expand(test.reason)), std::string::npos) << error;
    EXPECT_NE(error.find(expand(test.hop)), std::string::npos) << error;
    EXPECT_EQ(server.requests("/a.wav") + other.requests("/a.wav"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Redirects, RedirectTest,
    ::testing::Values(
        RedirectCase{"ToAPathOfTheSameServer", {{"/r1", "/a.wav"}}, {"127.0.0.1"}, nullptr, ""},
        RedirectCase{"TwoHops",
                     {{"/r1", "http://127.0.0.1:{port}/r2"}, {"/r2", "/a.wav"}},
                     {"127.0.0.1"},
                     nullptr,
                     ""},
        RedirectCase{"ToAnAllowedPort",
                     {{"/r1", "http://127.0.0.1:{other}/a.wav"}},
                     {"127.0.0.1:{port}", "127.0.0.1:{other}"},
                     nullptr,
                     ""},
        // localhost is this very machine, but not a host the rules name.
        RedirectCase{"ToAHostTheRulesDoNotName",
                     {{"/r1", "http://localhost:{port}/a.wav"}},
                     {"127.0.0.1"},
                     "was refused",
                     "http://localhost:{port}/a.wav"},
        RedirectCase{"ToAHostThatHasTheAllowedOneInIt",
                     {{"/r1", "http://127.0.0.1.example.org:{port}/a.wav"}},
                     {"127.0.0.1"},
                     "was refused",
                     "http://127.0.0.1.example.org:{port}/a.wav"},
        RedirectCase{"ToAPortTheRulesDoNotName",
                     {{"/r1", "http://127.0.0.1:{other}/a.wav"}},
                     {"127.0.0.1:{port}"},
                     "was refused",
                     "http://127.0.0.1:{other}/a.wav"},
        RedirectCase{"SecondHopRefused",
                     {{"/r1", "/r2"}, {"/r2", "http://localhost:{port}/a.wav"}},
                     {"127.0.0.1"},
                     "the redirect from http://127.0.0.1:{port}/r2",
                     "http://localhost:{port}/a.wav"},
        RedirectCase{"ToALocalFile",
                     {{"/r1", "file:///etc/passwd"}},
                     {"127.0.0.1"},
                     "only to http:// or https://",
                     "file:///etc/passwd"},
        RedirectCase{"InALoop",
                     {{"/r1", "/r1"}},
                     {"127.0.0.1"},
                     "more than 20 redirects",
                     "http://127.0.0.1:{port}/r1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
