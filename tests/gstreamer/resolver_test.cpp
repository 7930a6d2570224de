// The default resolver: which song ids it lets through and which it refuses, and
// that the player opens no local file but a regular one, whatever the resolver.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "GStreamerSupport.hpp"
#include "HttpServer.hpp"
#include "OrvoPlayback/GStreamer/GStreamer.hpp"

namespace {

using namespace GStreamerTest;
using OrvoPlayback::PlayerState;
using GStreamerPlayer = OrvoPlayback::GStreamer::Player;
using OrvoPlayback::GStreamer::FileSongResolver;
using OrvoPlayback::GStreamer::Output;
using OrvoPlayback::GStreamer::PermissiveSongResolver;
using enum PlayerState;

// A root "music" with a song, a FIFO, a directory and links into and out of it,
// beside a song outside it.
class ResolverTest : public ::testing::Test {
  protected:
    // Each link tells a different rule apart: out-link.wav sits inside the root but leads to a
    // song outside it, in-link.wav stays inside, and zero.wav leads to a device. A resolver that
    // judged only the path as written would pass all three.
    void SetUp() override {
        std::filesystem::create_directories(root / "albums");
        writeGarbage(root / "song.wav");
        writeGarbage(dir / "outside.wav");
        // Nobody ever writes to this FIFO, so a plain open for reading would block; a test that
        // opened it would hang rather than fail.
        ASSERT_EQ(::mkfifo((root / "fifo.wav").c_str(), 0600), 0);
        std::filesystem::create_symlink(dir / "outside.wav", root / "out-link.wav");
        std::filesystem::create_symlink(root / "song.wav", root / "in-link.wav");
        std::filesystem::create_symlink("/dev/zero", root / "zero.wav");
    }

    // Declared before root, which is built from it: members are initialised in the order of their
    // declaration.
    TemporaryDirectory dir;
    const std::filesystem::path root = dir / "music";
};

// One id, the rules it meets and the outcome. With allowHttp set, an empty hosts list admits any
// host, as HttpAnyHost shows, while a filled one admits only the hosts in it.
struct ResolverCase {
    const char* name;
    std::string id;  // "%" stands for the test's directory, "^" for the root
    bool allowHttp;
    std::vector<std::string> hosts;
    const char* expected;  // the URI's end, or "refused: " and the reason's text
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure,
// where it would otherwise dump the struct's bytes.
void PrintTo(const ResolverCase& test, std::ostream* out) {
    *out << test.name;
}

class ResolverCaseTest : public ResolverTest, public ::testing::WithParamInterface<ResolverCase> {};

std::string expand(std::string text, const std::string& dir, const std::string& root) {
    for (std::size_t at; (at = text.find('^')) != std::string::npos;)
        text.replace(at, 1, root);
    for (std::size_t at; (at = text.find('%')) != std::string::npos;)
        text.replace(at, 1, dir);
    return text;
}

// Builds a resolver from the case's rules and asks it for one URI. The expected text picks the
// branch: a refusal has to be a std::invalid_argument with the given reason, anything else has to
// come back as a URI with the given end.
TEST_P(ResolverCaseTest, LetsThroughOnlyWhatTheRulesAllow) {
    const ResolverCase& test = GetParam();
    FileSongResolver::Rules rules{.root = root, .allowHttp = test.allowHttp};
    rules.httpHosts.insert(test.hosts.begin(), test.hosts.end());
    // Added for every case, so that AllowedScheme passes with allowHttp off and OtherScheme shows
    // that listing one scheme admits no other.
    rules.schemes.insert("rtsp");
    const FileSongResolver resolver(rules);
    const std::string id = expand(test.id, dir.path().string(), root.string());
    const std::string expected = test.expected;
    // rfind with position 0 looks only at the start, so this is a prefix test. The prefix has nine
    // characters, which substr(9) cuts off below, leaving "empty song id" of "refused: empty song
    // id".
    if (expected.rfind("refused: ", 0) == 0) {
        try {
            const std::string uri = resolver.uri(id);
            ADD_FAILURE() << id << " gave " << uri;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(expected.substr(9)), std::string::npos)
                << e.what();
        }
    } else {
        std::string uri;
        ASSERT_NO_THROW(uri = resolver.uri(id)) << id;
        const std::string end = expand(expected, dir.path().string(), root.string());
        // Keeps the subtraction in the next check from wrapping below zero when the URI is shorter
        // than the expected end.
        ASSERT_GE(uri.size(), end.size()) << uri;
        // Only the end is compared, so the cases need not spell out what stands before a file's
        // path.
        EXPECT_EQ(uri.substr(uri.size() - end.size()), end) << uri;
    }
}

// The file cases expect the resolved path: "albums/../song.wav" and in-link.wav both end as the
// root's song.wav. Among the http cases, HttpAllowedHost shows that the scheme's case and the port
// do not affect the match and that the id comes back unchanged, and HttpHostBehindUserInfo that
// the host is what follows the "@".
INSTANTIATE_TEST_SUITE_P(
    Ids, ResolverCaseTest,
    ::testing::Values(
        ResolverCase{"RelativeInside", "song.wav", false, {}, "^/song.wav"},
        ResolverCase{"InASubdirectory", "albums/../song.wav", false, {}, "^/song.wav"},
        ResolverCase{"AbsoluteInside", "^/song.wav", false, {}, "^/song.wav"},
        ResolverCase{"FileUriInside", "file://^/song.wav", false, {}, "^/song.wav"},
        ResolverCase{"LinkInsideToInside", "in-link.wav", false, {}, "^/song.wav"},
        // Missing: the player reports it as not found, as before.
        ResolverCase{"MissingInside", "gone.wav", false, {}, "^/gone.wav"},
        ResolverCase{"DotDotEscape", "../outside.wav", false, {}, "refused: outside the music"},
        ResolverCase{"AbsoluteOutside", "%/outside.wav", false, {}, "refused: outside the music"},
        ResolverCase{
            "FileUriOutside", "file://%/outside.wav", false, {}, "refused: outside the music"},
        ResolverCase{"LinkOutOfTheRoot", "out-link.wav", false, {}, "refused: outside the music"},
        ResolverCase{"LinkToADevice", "zero.wav", false, {}, "refused: outside the music"},
        ResolverCase{"DeviceFile", "/dev/zero", false, {}, "refused: outside the music"},
        ResolverCase{"Fifo", "fifo.wav", false, {}, "refused: not a regular file"},
        ResolverCase{"Directory", "albums", false, {}, "refused: not a regular file"},
        ResolverCase{"Empty", "", false, {}, "refused: empty song id"},
        ResolverCase{
            "HttpNotAllowed", "http://127.0.0.1/a.wav", false, {}, "refused: allows no http songs"},
        ResolverCase{"HttpsNotAllowed",
                     "https://example.org/a.wav",
                     false,
                     {},
                     "refused: allows no https songs"},
        ResolverCase{
            "HttpAnyHost", "http://example.org/a.wav", true, {}, "http://example.org/a.wav"},
        ResolverCase{"HttpAllowedHost",
                     "HTTPS://127.0.0.1:8080/a.wav",
                     true,
                     {"127.0.0.1"},
                     "HTTPS://127.0.0.1:8080/a.wav"},
        ResolverCase{"HttpOtherHost",
                     "http://example.org/a.wav",
                     true,
                     {"127.0.0.1"},
                     "refused: the host example.org"},
        ResolverCase{"HttpHostBehindUserInfo",
                     "http://127.0.0.1@example.org/a.wav",
                     true,
                     {"127.0.0.1"},
                     "refused: the host example.org"},
        ResolverCase{"AllowedScheme", "rtsp://127.0.0.1/a", false, {}, "rtsp://127.0.0.1/a"},
        ResolverCase{
            "OtherScheme", "ftp://127.0.0.1/a.wav", false, {}, "refused: allows no ftp:// songs"}),
    [](const auto& info) { return std::string(info.param.name); });

// The song exists, so the first refusal comes from the missing root and not from a missing file;
// the second shows that a relative id finds no other directory to start from.
TEST_F(ResolverTest, WithoutARootRefusesEveryFile) {
    EXPECT_THROW((void)FileSongResolver().uri((root / "song.wav").string()), std::invalid_argument);
    EXPECT_THROW((void)FileSongResolver().uri("song.wav"), std::invalid_argument);
}

// A refusal is a failure of that song with the refusal as its reason, as a
// missing file is, and what it names is never reached: the server sees nothing.
TEST_F(ResolverTest, ARefusedSongIsAFailureThatReachesNothing) {
    HttpServer server;
    // Each id gets a player and a log of its own, so a failure seen here cannot be left over from
    // the id before.
    for (const std::string& id :
         {std::string("../outside.wav"), (dir / "outside.wav").string(), std::string("fifo.wav"),
          std::string("/dev/zero"), server.url("/a.wav")}) {
        GStreamerPlayer::Options options;
        options.output = Output::wavFile(dir / "out.wav");
        options.resolver = std::make_shared<FileSongResolver>(FileSongResolver::Rules{root});
        GStreamerPlayer player(std::move(options));
        StateLog log(player.statePublisher());
        // play() is not called: the refusal has to show as soon as the song is queued.
        player.updateQueue({id});
        ASSERT_TRUE(log.waitFor(failure)) << id << ": " << log.describe();
        // The text joins the player's own words to the start of the resolver's message, so this
        // fails if the song broke for another reason, such as a failed open.
        EXPECT_NE(player.lastError().find("the resolver refused it: refused"), std::string::npos)
            << player.lastError();
    }
    EXPECT_EQ(server.requests("/a.wav"), 0u);
}

// Whatever a resolver lets through, a FIFO (whose open would block) and a device
// (that never ends) are not opened; the player stays free for the next queue and
// for its destruction.
TEST_F(ResolverTest, ThePlayerOpensOnlyRegularFilesWhateverTheResolver) {
    // A length of 2 is two tenths of a second, the 44100 / 5 = 8820 frames counted at the end.
    writeTone(root / "tone.wav", 2);
    GStreamerPlayer::Options options;
    options.output = Output::wavFile(dir / "out.wav");
    // This resolver does not stop the FIFO or the device, so the refusals below come from the
    // player's own check.
    options.resolver = std::make_shared<PermissiveSongResolver>();
    GStreamerPlayer player(std::move(options));
    StateLog log(player.statePublisher());
    player.updateQueue({(root / "fifo.wav").string()});
    ASSERT_TRUE(log.waitFor(failure)) << log.describe();
    EXPECT_NE(player.lastError().find("not a regular file"), std::string::npos)
        << player.lastError();
    player.updateQueue({"/dev/zero"});
    // The log still holds the FIFO's failure, so waiting for a single one would return at once;
    // the second belongs to /dev/zero.
    ASSERT_TRUE(log.waitFor(failure, 2)) << log.describe();
    EXPECT_NE(player.lastError().find("not a regular file"), std::string::npos)
        << player.lastError();
    // The same player takes a good song after two failures. It could not reach noSong if its
    // thread were still stuck in an open or a read.
    player.updateQueue({(root / "tone.wav").string()});
    player.play();
    ASSERT_TRUE(log.waitFor(noSong)) << log.describe();
    // Exactly the tone's frames: neither refused song left any audio in the output.
    EXPECT_EQ(readWav(dir / "out.wav").frames, 44100u / 5);
}

}  // namespace
