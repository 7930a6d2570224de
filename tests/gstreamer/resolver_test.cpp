// The default resolver: which song ids it lets through and which it refuses, and
// that the player opens no local file but a regular one, whatever the resolver.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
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
    // The root is a subdirectory of the temporary directory, so "../outside.wav" leads to a file
    // that really exists: a refusal then comes from the rules and not from a missing file. The
    // same goes for the links, whose targets all exist.
    void SetUp() override {
        std::filesystem::create_directories(root / "albums");
        writeGarbage(root / "song.wav");
        writeGarbage(dir / "outside.wav");
        ASSERT_EQ(::mkfifo((root / "fifo.wav").c_str(), 0600), 0);
        std::filesystem::create_symlink(dir / "outside.wav", root / "out-link.wav");
        std::filesystem::create_symlink(root / "song.wav", root / "in-link.wav");
        std::filesystem::create_symlink("/dev/zero", root / "zero.wav");
    }

    // This must stay above root, which is initialised from it; members are initialised in the
    // order of their declaration.
    TemporaryDirectory dir;
    const std::filesystem::path root = dir / "music";
};

struct ResolverCase {
    const char* name;
    std::string id;  // "%" stands for the test's directory, "^" for the root
    bool allowHttp;
    std::vector<std::string> hosts;
    const char* expected;  // the URI's end, or "refused: " and the reason's text
};

// GoogleTest finds this overload by the argument's type and prints the case's name instead of the
// raw bytes of the struct.
void PrintTo(const ResolverCase& test, std::ostream* out) {
    *out << test.name;
}

// The fixture already derives from Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring a second Test base.
class ResolverCaseTest : public ResolverTest, public ::testing::WithParamInterface<ResolverCase> {};

std::string expand(std::string text, const std::string& dir, const std::string& root) {
    for (std::size_t at; (at = text.find('^')) != std::string::npos;)
        text.replace(at, 1, root);
    for (std::size_t at; (at = text.find('%')) != std::string::npos;)
        text.replace(at, 1, dir);
    return text;
}

TEST_P(ResolverCaseTest, LetsThroughOnlyWhatTheRulesAllow) {
    const ResolverCase& test = GetParam();
    FileSongResolver::Rules rules{.root = root, .allowHttp = test.allowHttp};
    rules.httpHosts.insert(test.hosts.begin(), test.hosts.end());
    // Every case allows rtsp, also those with allowHttp false, so AllowedScheme and OtherScheme
    // differ only in whether their scheme is in the set.
    rules.schemes.insert("rtsp");
    const FileSongResolver resolver(rules);
    const std::string id = expand(test.id, dir.path().string(), root.string());
    const std::string expected = test.expected;
    // The prefix "refused: " is 9 characters long and only selects this branch; substr(9) leaves
    // the words that the exception must contain.
    if (expected.rfind("refused: ", 0) == 0) {
        try {
            // Getting past this call is itself the failure. An exception of another type is not
            // caught here and fails the test through GoogleTest.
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
        // The size is checked first because the subtraction below is unsigned: a URI shorter than
        // the expected end would wrap round to a huge offset and substr would throw. Only the end
        // is compared, which leaves the scheme before a file's path open.
        ASSERT_GE(uri.size(), end.size()) << uri;
        EXPECT_EQ(uri.substr(uri.size() - end.size()), end) << uri;
    }
}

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
        // A host matches whole: an allowed name inside another host is not it.
        ResolverCase{"HttpAllowedHostAsAPrefix",
                     "http://127.0.0.1.example.org/a.wav",
                     true,
                     {"127.0.0.1"},
                     "refused: the host 127.0.0.1.example.org"},
        ResolverCase{"HttpAllowedHostAsASuffix",
                     "http://evil-127.0.0.1/a.wav",
                     true,
                     {"127.0.0.1"},
                     "refused: the host evil-127.0.0.1"},
        ResolverCase{"HttpHostAndItsPort",
                     "http://127.0.0.1:8080/a.wav",
                     true,
                     {"127.0.0.1:8080"},
                     "http://127.0.0.1:8080/a.wav"},
        ResolverCase{"HttpHostOnAnotherPort",
                     "http://127.0.0.1:8081/a.wav",
                     true,
                     {"127.0.0.1:8080"},
                     "refused: the host 127.0.0.1 (port 8081)"},
        ResolverCase{"HttpsOnItsSchemesPort",
                     "https://example.org/a.wav",
                     true,
                     {"example.org:443"},
                     "https://example.org/a.wav"},
        ResolverCase{"HttpIsNotOnPort443",
                     "http://example.org/a.wav",
                     true,
                     {"example.org:443"},
                     "refused: the host example.org (port 80)"},
        ResolverCase{"HttpIpv6HostAndPort",
                     "http://[::1]:8080/a.wav",
                     true,
                     {"[::1]:8080"},
                     "http://[::1]:8080/a.wav"},
        ResolverCase{"AllowedScheme", "rtsp://127.0.0.1/a", false, {}, "rtsp://127.0.0.1/a"},
        ResolverCase{
            "OtherScheme", "ftp://127.0.0.1/a.wav", false, {}, "refused: allows no ftp:// songs"}),
    [](const auto& info) { return std::string(info.param.name); });

// openFile() opens what uri() checked, or nothing: a swap made between the two
// fails the song, and no file outside the root is opened.
struct SwapCase {
    const char* name;
    const char* id;                                   // under the root
    // A plain function pointer, so the lambdas in the table can't capture anything; they reach
    // what lies outside the root through root.parent_path().
    void (*swap)(const std::filesystem::path& root);  // what happens between the two
    const char* reason;                               // "" for none: it opens
};

void PrintTo(const SwapCase& test, std::ostream* out) {
    *out << test.name;
}

class OpenFileTest : public ResolverTest, public ::testing::WithParamInterface<SwapCase> {
  protected:
    // The base runs first because it creates albums. The song inside is a real tone and its
    // namesake outside is garbage, so reading the wrong one shows in the bytes.
    void SetUp() override {
        ResolverTest::SetUp();
        writeTone(root / "albums" / "one.wav", 1);
        std::filesystem::create_directories(dir / "elsewhere");
        writeGarbage(dir / "elsewhere" / "one.wav");
    }
};

// What went wrong with the check, the swap and the open of `test`; "" if nothing.
std::string openAfterSwap(const SwapCase& test, const std::filesystem::path& root) {
    // Returns a text instead of using assertions, because the death test runs it in a child
    // process, where only an exit code and stderr get back to the parent.
    const FileSongResolver resolver(FileSongResolver::Rules{root});
    // The check has to pass before the swap, in every case; it stands outside the try, so a
    // refusal here is not mistaken for the one expected from openFile().
    const std::string uri = resolver.uri(test.id);
    test.swap(root);
    const std::string reason = test.reason;
    int fd = -1;
    try {
        fd = resolver.openFile(test.id, uri);
    } catch (const std::exception& e) {
        // A refusal is right only if the case expects one and the message holds its reason. A case
        // without a reason, or a refusal on other grounds, is reported with the message found.
        if (reason.empty() || std::string(e.what()).find(reason) == std::string::npos)
            return std::string("refused: ") + e.what();
        return {};
    }
    std::string bytes(64, '\0');
    const auto got = ::read(fd, bytes.data(), bytes.size());
    // The flags are read while the descriptor is open, and the results are judged only after the
    // close, so none of the returns below leaks it.
    const bool blocking = (::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0;
    ::close(fd);
    // Reached only when openFile() returned a descriptor, which is wrong for each case that has a
    // reason, whatever the bytes were.
    if (!reason.empty())
        return test.id + std::string(" was opened");
    // The very file: its bytes, and a descriptor that blocks as files do.
    if (got != 64 || bytes != readFile(root / test.id).substr(0, 64))
        return "other bytes than the file's";
    return blocking ? "" : "a descriptor that does not block";
}

TEST_P(OpenFileTest, OpensWhatWasCheckedOrNothing) {
    // Comparing with "" puts the text of what went wrong into the failure message.
    EXPECT_EQ(openAfterSwap(GetParam(), root), "");
}

// On a kernel without openat2 (before 5.6), one O_NOFOLLOW step at a time: the
// same answers. A seccomp filter in a child process takes openat2 away.
class OpenFileDeathTest : public OpenFileTest {};

TEST_P(OpenFileDeathTest, OpensWhatWasCheckedOrNothingWithoutOpenat2) {
#if defined(__x86_64__)
    // In this style the child starts the test program anew and runs this test from its beginning,
    // SetUp included, instead of going on in a bare fork, which would copy only the calling thread
    // and could inherit locks held by others.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto withoutOpenat2 = [&] {
        // The two jump numbers are how many instructions to skip when the comparison holds and
        // when it doesn't. On x86-64 the first jump skips the early ALLOW and the system call's
        // number is loaded; another architecture's call is allowed at once. For openat2 the second
        // jump skips nothing and the call fails with ENOSYS, as on a kernel that lacks it; any
        // other number skips that line and is allowed.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        // Without no_new_privs an unprivileged process may not install a filter. The filter can't
        // be taken off again, which is why it goes into a child and not into the test process.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            std::fprintf(stderr, "no seccomp filter\n");
            std::_Exit(2);
        }
        // Proves that the fallback is what gets tested. If the filter had no effect, a kernel with
        // openat2 would reject the size 0 with EINVAL, not ENOSYS. Exit code 2 marks a failed
        // setup, as against 1 for a wrong answer from the resolver.
        if (::syscall(SYS_openat2, AT_FDCWD, ".", nullptr, 0) != -1 || errno != ENOSYS) {
            std::fprintf(stderr, "openat2 is still there\n");
            std::_Exit(2);
        }
        // The fixture's root is the child's own, made by its own SetUp, so the swap leaves the
        // parent's files alone.
        const std::string wrong = openAfterSwap(GetParam(), root);
        std::fprintf(stderr, "%s\n", wrong.c_str());
        std::_Exit(wrong.empty() ? 0 : 1);
    };
    // The empty pattern accepts any text on stderr, so the exit code alone decides; what the child
    // printed appears in the message if it fails.
    EXPECT_EXIT(withoutOpenat2(), ::testing::ExitedWithCode(0), "");
#else
    GTEST_SKIP() << "the filter is written for x86-64";
#endif
}

// One table for three suites: openFile() with openat2, openFile() without it, and the whole
// player. A reason must therefore be a piece of text that all three report.
const std::vector<SwapCase> kSwaps{
    SwapCase{"Nothing", "albums/one.wav", [](const auto&) {}, ""},
    SwapCase{"FileReplacedByALinkOut", "albums/one.wav",
             [](const std::filesystem::path& root) {
                 // The old file has to go first, since create_symlink fails if the name is taken.
                 // The link leads to a regular file, so looking only at the kind of the target
                 // would not notice the swap.
                 std::filesystem::remove(root / "albums" / "one.wav");
                 std::filesystem::create_symlink(root.parent_path() / "elsewhere" / "one.wav",
                                                 root / "albums" / "one.wav");
             },
             "holds a symbolic link now"},
    SwapCase{"DirectoryReplacedByALinkOut", "albums/one.wav",
             [](const std::filesystem::path& root) {
                 // Here the last step of the path is still a regular file, elsewhere/one.wav; the
                 // link is in the middle. A check of the last component alone would let it pass.
                 std::filesystem::rename(root / "albums", root / "albums.old");
                 std::filesystem::create_symlink(root.parent_path() / "elsewhere", root / "albums");
             },
             "symbolic link"},
    SwapCase{"FileReplacedByAFifo", "albums/one.wav",
             [](const std::filesystem::path& root) {
                 // The name stays but now belongs to a FIFO with no writer, on which an ordinary
                 // open for reading would wait forever.
                 std::filesystem::remove(root / "albums" / "one.wav");
                 ::mkfifo((root / "albums" / "one.wav").c_str(), 0600);
             },
             "not a regular file"},
    SwapCase{"FileRemoved", "albums/one.wav",
             [](const std::filesystem::path& root) {
                 std::filesystem::remove(root / "albums" / "one.wav");
             },
             "not found"}};

INSTANTIATE_TEST_SUITE_P(Swaps, OpenFileTest, ::testing::ValuesIn(kSwaps),
                         [](const auto& info) { return std::string(info.param.name); });
// GoogleTest runs suites whose names end in DeathTest before the others, while the process has
// started as few threads as possible.
INSTANTIATE_TEST_SUITE_P(Swaps, OpenFileDeathTest, ::testing::ValuesIn(kSwaps),
                         [](const auto& info) { return std::string(info.param.name); });

// The same swaps between the queue's check and the song's turn: the player fails
// the song, with the reason, and opens nothing else.
class PlayerSwapTest : public OpenFileTest {};

TEST_P(PlayerSwapTest, ASwapBetweenCheckAndPlayFailsTheSong) {
    const SwapCase& test = GetParam();
    // The first song lasts 2 tenths and the swapped one 1 tenth, so the length of the output tells
    // whether the second was played.
    writeTone(root / "first.wav", 2);
    GStreamerPlayer::Options options;
    // The output lies beside the root and not in it, out of the way of the swaps.
    options.output = Output::wavFile(dir / "out.wav");
    options.resolver = std::make_shared<FileSongResolver>(FileSongResolver::Rules{root});
    GStreamerPlayer player(std::move(options));
    StateLog log(player.statePublisher());
    player.updateQueue({"first.wav", test.id});  // both checked; the first opened
    // The second paused comes after updateQueue(), so the swap below can't slip in before the
    // check; without this wait the test might only show a refusal by uri().
    ASSERT_TRUE(log.waitFor(paused, 2)) << log.describe();
    test.swap(root);
    player.play();
    // Waiting for either end makes a wrong outcome show at once in the comparisons below instead
    // of as a timeout.
    ASSERT_TRUE(log.waitForEither(noSong, failure, kPatience)) << log.describe();

    const std::string reason = test.reason;
    const auto frames = readWav(dir / "out.wav").frames;
    if (reason.empty()) {
        // With nothing swapped both songs play: 2 + 1 tenths of a second, 13230 frames.
        EXPECT_EQ(log.states().back(), noSong) << log.describe();
        EXPECT_EQ(frames, 44100u * 3 / 10);
        return;
    }
    // The exact list shows that the first song finished properly and that the second failed
    // without a playing state of its own in between.
    EXPECT_EQ(log.states(),
              (std::vector<PlayerState>{paused, paused, playing, songFinished, failure}))
        << log.describe();
    EXPECT_NE(player.lastError().find(reason), std::string::npos) << player.lastError();
    // 44100 / 5 is 8820 frames, the 2 tenths of first.wav; a single frame from the swapped file
    // would make it more.
    EXPECT_EQ(frames, 44100u / 5);  // the first song only
}

INSTANTIATE_TEST_SUITE_P(Swaps, PlayerSwapTest, ::testing::ValuesIn(kSwaps),
                         [](const auto& info) { return std::string(info.param.name); });

// Each hop of a redirect is checked as a song id would be.
TEST_F(ResolverTest, ChecksARedirectAsASongIdWithItsHostAndPort) {
    const FileSongResolver resolver(FileSongResolver::Rules{
        .root = root, .allowHttp = true, .httpHosts = {"127.0.0.1", "example.org:8080"}});
    const std::string song = "http://127.0.0.1/a.wav";
    EXPECT_NO_THROW(resolver.checkRedirect(song, "http://127.0.0.1:9/b.wav"));
    EXPECT_NO_THROW(resolver.checkRedirect(song, "https://example.org:8080/b.wav"));
    // Each target breaks the rules in its own way: a listed host on the port its scheme implies
    // (80), a listed name as the start of another host, a listed host on another port, a hop from
    // http to a local file, and a scheme that is not allowed.
    for (const char* target :
         {"http://example.org/b.wav", "http://127.0.0.1.example.org/b.wav",
          "http://example.org:8081/b.wav", "file:///etc/passwd", "ftp://127.0.0.1/b.wav"}) {
        try {
            resolver.checkRedirect(song, target);
            ADD_FAILURE() << target << " was allowed";
        } catch (const std::invalid_argument& e) {
            // The message has to name the target of the hop and not just the song, which itself is
            // allowed.
            EXPECT_NE(std::string(e.what()).find(target), std::string::npos) << e.what();
        }
    }
}

// A resolver of its own refuses a hop that uri() would not give back as it is.
TEST_F(ResolverTest, TheDefaultRedirectCheckAsksTheResolversUri) {
    // Overrides uri() alone, so checkRedirect() is the inherited one, and what it decides here can
    // only come from the answers of uri().
    class Catalogue final : public OrvoPlayback::GStreamer::SongResolver {
      public:
        std::string uri(const std::string& songId) const override {
            if (songId.rfind("http://cdn.example.org/", 0) == 0)
                return songId;
            if (songId.find("://") != std::string::npos)
                throw std::invalid_argument("not from the catalogue's server");
            return "http://cdn.example.org/" + songId;
        }
    } catalogue;
    EXPECT_NO_THROW(catalogue.checkRedirect("42", "http://cdn.example.org/43"));
    EXPECT_THROW(catalogue.checkRedirect("42", "http://elsewhere.example.org/43"),
                 std::invalid_argument);
    // A file URI contains "://" without the server's prefix, so uri() throws for it as it does for
    // another host.
    EXPECT_THROW(catalogue.checkRedirect("42", "file:///etc/passwd"), std::invalid_argument);
    EXPECT_NO_THROW(PermissiveSongResolver().checkRedirect("42", "https://anywhere.example/43"));
}

TEST_F(ResolverTest, WithoutARootRefusesEveryFile) {
    // The file exists and its path is absolute, so the refusal is due to the absent root; the
    // relative name has no directory to start from either.
    EXPECT_THROW((void)FileSongResolver().uri((root / "song.wav").string()), std::invalid_argument);
    EXPECT_THROW((void)FileSongResolver().uri("song.wav"), std::invalid_argument);
}

// A refusal is a failure of that song with the refusal as its reason, as a
// missing file is, and what it names is never reached: the server sees nothing.
TEST_F(ResolverTest, ARefusedSongIsAFailureThatReachesNothing) {
    // Declared outside the loop, so that it outlives each player and its count covers all of them.
    // Its URL is a working address, refused because these rules don't allow http.
    HttpServer server;
    for (const std::string& id :
         {std::string("../outside.wav"), (dir / "outside.wav").string(), std::string("fifo.wav"),
          std::string("/dev/zero"), server.url("/a.wav")}) {
        // Each id gets a player and a log of its own, so a failure or an error text left by the id
        // before can't satisfy the checks.
        GStreamerPlayer::Options options;
        options.output = Output::wavFile(dir / "out.wav");
        options.resolver = std::make_shared<FileSongResolver>(FileSongResolver::Rules{root});
        GStreamerPlayer player(std::move(options));
        StateLog log(player.statePublisher());
        player.updateQueue({id});
        // There is no play() before this: queueing the song is enough to have it checked and to
        // fail.
        ASSERT_TRUE(log.waitFor(failure)) << id << ": " << log.describe();
        EXPECT_NE(player.lastError().find("the resolver refused it: refused"), std::string::npos)
            << player.lastError();
    }
    EXPECT_EQ(server.requests("/a.wav"), 0u);
}

// Whatever a resolver lets through, a FIFO (whose open would block) and a device
// (that never ends) are not opened; the player stays free for the next queue and
// for its destruction.
// A resolver's own openFile that hands over a FIFO: the player does not read it.
TEST_F(ResolverTest, ThePlayerReadsOnlyARegularFileWhateverTheResolverOpens) {
    // Its uri() gives a proper answer for the song asked for, while its openFile() ignores both
    // arguments, so the name and the descriptor disagree.
    class OpensTheFifo final : public OrvoPlayback::GStreamer::SongResolver {
      public:
        explicit OpensTheFifo(std::filesystem::path fifo) : fifo_(std::move(fifo)) {}
        std::string uri(const std::string& songId) const override {
            return PermissiveSongResolver().uri(songId);
        }
        int openFile(const std::string&, const std::string&) const override {
            // O_NONBLOCK lets the open return at once although the FIFO has no writer; without it
            // the call would hang here, before the player had a descriptor to look at.
            return ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        }

      private:
        std::filesystem::path fifo_;
    };
    // A playable song under the requested name, so the failure can only come from looking at the
    // descriptor itself.
    writeTone(root / "tone.wav", 2);
    GStreamerPlayer::Options options;
    options.output = Output::wavFile(dir / "out.wav");
    options.resolver = std::make_shared<OpensTheFifo>(root / "fifo.wav");
    GStreamerPlayer player(std::move(options));
    StateLog log(player.statePublisher());
    player.updateQueue({(root / "tone.wav").string()});
    ASSERT_TRUE(log.waitFor(failure)) << log.describe();
    EXPECT_NE(player.lastError().find("not a regular file"), std::string::npos)
        << player.lastError();
}

TEST_F(ResolverTest, ThePlayerOpensOnlyRegularFilesWhateverTheResolver) {
    // One player goes through all three queues, since the point is also that a refused file leaves
    // it usable.
    writeTone(root / "tone.wav", 2);
    GStreamerPlayer::Options options;
    options.output = Output::wavFile(dir / "out.wav");
    options.resolver = std::make_shared<PermissiveSongResolver>();
    GStreamerPlayer player(std::move(options));
    StateLog log(player.statePublisher());
    player.updateQueue({(root / "fifo.wav").string()});
    ASSERT_TRUE(log.waitFor(failure)) << log.describe();
    EXPECT_NE(player.lastError().find("not a regular file"), std::string::npos)
        << player.lastError();
    player.updateQueue({"/dev/zero"});
    // The log still holds the FIFO's failure, so the count of 2 is needed to wait for the device's
    // own.
    ASSERT_TRUE(log.waitFor(failure, 2)) << log.describe();
    EXPECT_NE(player.lastError().find("not a regular file"), std::string::npos)
        << player.lastError();
    player.updateQueue({(root / "tone.wav").string()});
    player.play();
    ASSERT_TRUE(log.waitFor(noSong)) << log.describe();
    // Again 8820 frames, the 2 tenths of tone.wav: neither the FIFO nor the device has added
    // anything to the output.
    EXPECT_EQ(readWav(dir / "out.wav").frames, 44100u / 5);
}

}  // namespace
