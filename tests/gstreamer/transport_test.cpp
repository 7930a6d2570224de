// The GStreamer player's transport beyond play and pause: next and previous,
// seek with its position and length, volume, the songs' tags and the failure
// reason.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "GStreamerSupport.hpp"
#include "HttpServer.hpp"
#include "OrvoPlayback/GStreamer/GStreamer.hpp"
#include "OrvoPlayback/Testing/Recorder.hpp"

// Checks a player from outside, by the values its publishers deliver and by the samples it writes
// to a WAV file in a temporary directory. Songs are made on the spot, as tones or through
// command-line tools found on the PATH. A test usually attaches its recorders first, issues calls,
// waits for a state to have occurred a given number of times, and only then reads position, length
// or tags, since the player answers from another thread. A new queue brings one paused and its
// cued song a second, so a test that needs the song ready waits for two.
extern char** environ;

namespace {

using namespace GStreamerTest;
using namespace std::chrono_literals;
using OrvoPlayback::CoverArt;
using OrvoPlayback::PlayerState;
using OrvoPlayback::QueuePosition;
using OrvoPlayback::SongTags;
using OrvoPlayback::Testing::Recorder;
using GStreamerPlayer = OrvoPlayback::GStreamer::Player;
using OrvoPlayback::GStreamer::FileSongResolver;
using OrvoPlayback::GStreamer::Output;
using std::chrono::microseconds;
using enum PlayerState;
using Positions = std::vector<std::optional<QueuePosition>>;

// Runs a program with these arguments, no shell in between; throws unless it
// exits with 0.
void run(const std::vector<std::string>& arguments) {
    // The pointers borrow the strings of `arguments`, which outlive the call. The const_cast is
    // there because posix_spawnp takes char* const[], though it does not write to them. The list
    // must hold at least the program's name, as argv[0] is used below.
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    // The spawned program finds the end of its arguments by this null pointer, so it has to come
    // last.
    argv.push_back(nullptr);
    pid_t child = 0;
    // Returns an error number instead of setting errno, and looks the program up on the PATH.
    // Passing environ lets the child see the same environment as the test. A program that cannot
    // be started may also show up only as a child that exits with 127, which the check below
    // catches.
    if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot run " + arguments[0]);
    int status = 0;
    // The order matters: status is filled in only when waitpid succeeds, and WEXITSTATUS means
    // something only after WIFEXITED. A child killed by a signal therefore counts as failed too.
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(arguments[0] + " failed");
}

// A FLAC tone of `tenths` tenths of a second.
void writeFlac(const std::filesystem::path& file, int tenths) {
    // Each buffer holds 4410 samples, a tenth of a second at 44100 Hz, so the buffer count is the
    // length: 15 buffers are 66150 frames, or 1.5 s.
    run({"gst-launch-1.0", "-q", "audiotestsrc", "num-buffers=" + std::to_string(tenths),
         "samplesperbuffer=4410", "!", "audio/x-raw,rate=44100,channels=2", "!", "flacenc", "!",
         "filesink", "location=" + file.string()});
}

// An 8x8 PNG.
void writePng(const std::filesystem::path& file) {
    // A single buffer is one picture, after which the source ends the stream. Without that limit
    // the pipeline would go on and run() would wait for it forever.
    run({"gst-launch-1.0", "-q", "videotestsrc", "num-buffers=1", "!",
         "video/x-raw,width=8,height=8", "!", "pngenc", "!", "filesink",
         "location=" + file.string()});
}

std::vector<std::byte> bytesOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. The bytes are read as char and converted afterwards because char does not
    // convert to std::byte implicitly. A file that cannot be opened yields an empty vector.
    std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> bytes(chars.size());
    std::transform(chars.begin(), chars.end(), bytes.begin(),
                   [](char c) { return static_cast<std::byte>(c); });
    return bytes;
}

// The largest sample of a 16-bit WAV file's data, in absolute value.
int peakOf(const std::filesystem::path& file) {
    const auto bytes = bytesOf(file);
    // The checked at() turns a truncated header into an exception instead of a read past the end.
    // Widening to 32 unsigned bits keeps the shift by 24 in u32 from overflowing a signed int.
    auto at = [&](std::size_t i) { return std::to_integer<std::uint32_t>(bytes.at(i)); };
    auto u32 = [&](std::size_t i) {
        return at(i) | at(i + 1) << 8 | at(i + 2) << 16 | at(i + 3) << 24;
    };
    // Walks the chunks instead of assuming that the data sits at a fixed offset, since other
    // chunks may come before it.
    std::size_t chunk = 12;  // after "RIFF", its size and "WAVE"
    while (chunk + 8 <= bytes.size()) {
        const bool isData = at(chunk) == 'd' && at(chunk + 1) == 'a' && at(chunk + 2) == 't' &&
                            at(chunk + 3) == 'a';
        const std::size_t size = u32(chunk + 4);
        if (isData) {
            int peak = 0;
            // Stops at the end of the chunk or of the file, whichever comes first, so a size field
            // larger than the file does no harm. Testing i + 1 leaves out a lone trailing byte,
            // which is no whole sample.
            for (std::size_t i = chunk + 8; i + 1 < std::min(bytes.size(), chunk + 8 + size);
                 i += 2) {
                // The cast restores the sign: the bytes 00 80 make 0x8000, which is -32768. Its
                // absolute value, 32768, does not fit 16 bits, hence the int.
                const auto sample = static_cast<std::int16_t>(at(i) | at(i + 1) << 8);
                peak = std::max(peak, std::abs(static_cast<int>(sample)));
            }
            return peak;
        }
        // RIFF pads a chunk of odd size with one byte that the size does not count: a size of 5
        // moves on by 8 + 5 + 1 = 14.
        chunk += 8 + size + (size & 1);
    }
    throw std::runtime_error("no data chunk in " + file.string());
}

// Players made here write to the same `out`, so a test makes one. It is a local of the test body
// and thus gone before TearDown, which then checks that the stopped threads have ended while the
// directory still exists.
class TransportTest : public ::testing::Test {
  protected:
    std::unique_ptr<GStreamerPlayer> makePlayer(bool realTime = false) {
        GStreamerPlayer::Options options;
        options.output = Output::wavFile(out, realTime);
        // Sets only the root and leaves the other rules at their defaults; the test that plays
        // over HTTP builds its own options.
        options.resolver = std::make_shared<FileSongResolver>(FileSongResolver::Rules{dir.path()});
        return std::make_unique<GStreamerPlayer>(std::move(options));
    }

    void TearDown() override { EXPECT_TRUE(GStreamerPlayer::waitForStoppedThreads(kPatience)); }

    template <class Value, class Done>
    static bool waitUntil(const Recorder<Value>& recorder, Done done) {
        return recorder.waitFor([&](const std::vector<Value>& values) { return done(values); },
                                kPatience);
    }
    static bool waitForCount(const Recorder<PlayerState>& states, PlayerState state,
                             std::size_t times) {
        // Counts over the whole history, so a later wait must ask for one more than has been seen
        // already. At least, not exactly, because further states may arrive before the check runs.
        return waitUntil(states, [&](const std::vector<PlayerState>& values) {
            return static_cast<std::size_t>(std::count(values.begin(), values.end(), state)) >=
                   times;
        });
    }
    static bool waitForPosition(const Recorder<std::optional<QueuePosition>>& positions,
                                std::size_t count) {
        return waitUntil(positions,
                         [&](const Positions& values) { return values.size() >= count; });
    }

    TemporaryDirectory dir;
    // Must stay below `dir`: members are initialized in the order of their declaration, and this
    // one is computed from it.
    const std::filesystem::path out = dir / "out.wav";
};

// --- Next and previous -------------------------------------------------------

TEST_F(TransportTest, NextAndPreviousMoveTheReportedPositionWithinTheQueue) {
    const std::string a = dir / "a.wav", b = dir / "b.wav", c = dir / "c.wav";
    // The first two songs last a second at real-time pace, which leaves room to call next() while
    // one of them still plays. The last one plays to its end, so it is short.
    writeTone(a, 10);
    writeTone(b, 10);
    writeTone(c, 3);
    auto player = makePlayer(/*realTime=*/true);
    Recorder<std::optional<QueuePosition>> positions(player->positionPublisher());
    Recorder<PlayerState> states(player->statePublisher());
    EXPECT_FALSE(player->canGoNext());
    EXPECT_FALSE(player->canGoPrevious());

    player->updateQueue({a, b, c});
    // Each move reports the song before the state it brings (paused, cued).
    ASSERT_TRUE(waitForCount(states, paused, 2));
    EXPECT_TRUE(player->canGoNext());
    EXPECT_FALSE(player->canGoPrevious());
    player->next();
    ASSERT_TRUE(waitForCount(states, paused, 3));
    EXPECT_TRUE(player->canGoNext());
    EXPECT_TRUE(player->canGoPrevious());
    player->next();
    ASSERT_TRUE(waitForCount(states, paused, 4));
    EXPECT_FALSE(player->canGoNext());
    EXPECT_TRUE(player->canGoPrevious());
    player->next();  // on the last song: nothing
    // The next() before it brings no paused, so the fifth comes from this call: two from the queue
    // and its cued song, two from the moves forward, one from this move back.
    player->previous();
    ASSERT_TRUE(waitForCount(states, paused, 5));
    EXPECT_EQ(positions.values(), (Positions{std::nullopt, QueuePosition{1, 0}, QueuePosition{1, 1},
                                             QueuePosition{1, 2}, QueuePosition{1, 1}}));

    // While playing, the next song plays at once, and the queue plays out from there.
    player->play();
    ASSERT_TRUE(waitForCount(states, playing, 1));
    player->next();
    ASSERT_TRUE(waitForCount(states, noSong, 1));
    EXPECT_EQ(positions.values(), (Positions{std::nullopt, QueuePosition{1, 0}, QueuePosition{1, 1},
                                             QueuePosition{1, 2}, QueuePosition{1, 1},
                                             QueuePosition{1, 2}, std::nullopt}));
    // Only the last song ended by itself.
    const auto seen = states.values();
    // Leaving the second song through next() gives no songFinished; if it did, the count would be
    // 2.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), songFinished), 1);
    EXPECT_FALSE(player->canGoNext());
    EXPECT_FALSE(player->canGoPrevious());
}

TEST_F(TransportTest, PreviousOnTheFirstSongAndNextWithoutAQueueDoNothing) {
    const std::string a = dir / "a.wav";
    writeTone(a, 3);
    auto player = makePlayer();
    Recorder<std::optional<QueuePosition>> positions(player->positionPublisher());
    player->next();
    player->previous();
    player->updateQueue({a});
    player->previous();
    player->next();
    player->finish();  // runs after the calls before it
    // Read without a wait, so this relies on finish() having delivered its nullopt by the time it
    // returns. A move that was not ignored would show as an extra entry.
    EXPECT_EQ(positions.values(), (Positions{std::nullopt, QueuePosition{1, 0}, std::nullopt}));
}

// --- Seek, position, length --------------------------------------------------

TEST_F(TransportTest, APausedSeekLandsWithinTheToleranceAndPlaysOnFromThere) {
    const std::string song = dir / "song.wav";
    writeTone(song, 30);
    auto player = makePlayer(/*realTime=*/true);
    Recorder<PlayerState> states(player->statePublisher());
    EXPECT_FALSE(player->canSeek());
    EXPECT_EQ(player->position(), std::nullopt);
    EXPECT_EQ(player->length(), std::nullopt);

    player->updateQueue({song});
    ASSERT_TRUE(waitForCount(states, paused, 2));
    const auto tolerance = microseconds(GStreamerPlayer::seekTolerance);
    // Known by the time the cued song says paused.
    ASSERT_TRUE(player->canSeek());
    ASSERT_TRUE(player->length());
    EXPECT_NEAR(player->length()->count(), microseconds(3s).count(), tolerance.count());
    ASSERT_TRUE(player->position());
    EXPECT_LE(player->position()->count(), tolerance.count());

    player->seek(2s);
    // At once: the target, until the pipeline has settled there.
    ASSERT_TRUE(player->position());
    EXPECT_NEAR(player->position()->count(), microseconds(2s).count(), tolerance.count());
    // Taken before play(), while the end is taken after position() is read, so the elapsed time
    // covers all the playing that the position can reflect. With 40 ms elapsed, the upper limit is
    // 2.04 s plus the tolerance.
    const auto before = std::chrono::steady_clock::now();
    player->play();
    ASSERT_TRUE(waitForCount(states, playing, 1));
    const auto position = player->position();
    const auto elapsed =
        std::chrono::duration_cast<microseconds>(std::chrono::steady_clock::now() - before);
    ASSERT_TRUE(position);
    // Played in real time from 2 s: no further than the time that passed.
    EXPECT_GE(position->count(), (microseconds(2s) - tolerance).count());
    EXPECT_LE(position->count(), (microseconds(2s) + elapsed + tolerance).count());
    ASSERT_TRUE(waitForCount(states, noSong, 1));

    // What was written is the last second, within the tolerance.
    const auto frames = static_cast<double>(readWav(out).frames);
    // From 2 s to the end of a 3 s song is one second, 44100 frames. The tolerance is converted
    // from microseconds to frames: 50 ms, for example, would allow 2205 either way.
    EXPECT_NEAR(frames, 44100.0, 44100.0 * tolerance.count() / 1e6);
    EXPECT_EQ(player->position(), std::nullopt);
    EXPECT_EQ(player->length(), std::nullopt);
    EXPECT_FALSE(player->canSeek());
}

TEST_F(TransportTest, ASeekWhilePlayingReadsItsTargetAtOnce) {
    const std::string song = dir / "song.wav";
    writeTone(song, 30);
    auto player = makePlayer(/*realTime=*/true);
    Recorder<PlayerState> states(player->statePublisher());
    player->updateQueue({song});
    player->play();
    ASSERT_TRUE(waitForCount(states, playing, 1));
    player->seek(2500ms);
    ASSERT_TRUE(player->position());
    EXPECT_NEAR(player->position()->count(), microseconds(2500ms).count(),
                microseconds(GStreamerPlayer::seekTolerance).count());
    ASSERT_TRUE(waitForCount(states, noSong, 1));
    // Less than the whole song was written: it skipped ahead.
    EXPECT_LT(readWav(out).frames, 44100u * 3 * 9 / 10);
}

// Past either end: clamped to the song.
TEST_F(TransportTest, ASeekIsClampedToTheSong) {
    const std::string song = dir / "song.wav";
    writeTone(song, 20);
    auto player = makePlayer();
    Recorder<PlayerState> states(player->statePublisher());
    player->updateQueue({song});
    ASSERT_TRUE(waitForCount(states, paused, 2));
    // Without this, a missing length and a missing position would compare equal below and the
    // clamp would go unchecked.
    ASSERT_TRUE(player->length());
    player->seek(10s);
    EXPECT_EQ(player->position(), player->length());
    player->seek(-1s);
    EXPECT_EQ(player->position(), microseconds(0));
}

TEST_F(TransportTest, AStreamOfUnknownLengthCannotSeek) {
    const std::string song = dir / "song.wav";
    writeTone(song, 10);
    // Declared before the player so that it is destroyed after it and stays up for as long as the
    // player may read from it.
    HttpServer server;
    server.route("/song.wav", {.body = readFile(song), .withLength = false});
    GStreamerPlayer::Options options;
    options.output = Output::wavFile(out);
    options.resolver = std::make_shared<FileSongResolver>(
        FileSongResolver::Rules{.root = dir.path(), .allowHttp = true, .httpHosts = {"127.0.0.1"}});
    GStreamerPlayer player(std::move(options));
    Recorder<PlayerState> states(player.statePublisher());
    player.updateQueue({server.url("/song.wav")});
    ASSERT_TRUE(waitForCount(states, paused, 2));
    EXPECT_FALSE(player.canSeek());
    player.seek(500ms);  // nothing
    player.play();
    ASSERT_TRUE(waitForCount(states, noSong, 1));
    // The whole second was written. Had the seek to 500 ms taken effect, about half of these
    // frames would be missing.
    EXPECT_EQ(readWav(out).frames, 44100u);
}

// --- Volume ------------------------------------------------------------------

TEST_F(TransportTest, VolumeIsClampedAndScalesTheAudio) {
    const std::string song = dir / "song.wav";
    writeTone(song, 3);
    auto player = makePlayer();
    EXPECT_EQ(player->volume(), 1.0);
    player->setVolume(2.0);
    EXPECT_EQ(player->volume(), 1.0);
    player->setVolume(-0.5);
    EXPECT_EQ(player->volume(), 0.0);
    // NaN compares false with both bounds, so an ordinary clamp lets it through. The volume is
    // already 0.0 here, so this shows that NaN is not stored, not whether it is ignored or turned
    // into zero.
    player->setVolume(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(player->volume(), 0.0);
    player->setVolume(0.5);
    EXPECT_EQ(player->volume(), 0.5);

    Recorder<PlayerState> states(player->statePublisher());
    player->updateQueue({song});
    player->play();
    ASSERT_TRUE(waitForCount(states, noSong, 1));
    // The volume was set before there was a queue and still applies to the song. It is a linear
    // factor: a peak of 16000 becomes about 8000, and the margin covers rounding.
    EXPECT_NEAR(static_cast<double>(peakOf(out)) / peakOf(song), 0.5, 0.01);
}

// --- Tags ----------------------------------------------------------------------

TEST_F(TransportTest, TagsComeFromTheStreamWithTheCoverAndTheLength) {
    const auto song = dir / "morning.flac";
    const auto cover = dir / "cover.png";
    writeFlac(song, 15);
    writePng(cover);
    // ARTIST is given twice to check that both names arrive, in this order, instead of one
    // replacing the other.
    run({"metaflac", "--set-tag=TITLE=Morning", "--set-tag=ARTIST=Orvo Band",
         "--set-tag=ARTIST=Guest", "--set-tag=ALBUM=Daybreak", "--set-tag=TRACKNUMBER=3",
         "--import-picture-from=3||||" + cover.string(), song.string()});
    auto player = makePlayer();
    Recorder<std::optional<SongTags>> tags(player->tagsPublisher());
    Recorder<PlayerState> states(player->statePublisher());
    player->updateQueue({song.string()});
    ASSERT_TRUE(waitForCount(states, paused, 2));
    const auto cued = player->tagsPublisher();
    Recorder<std::optional<SongTags>> current(cued);  // the value at once
    // Two layers of optional: the outer is empty if nothing was delivered, the inner if there is
    // no song. Both must hold a value before the double dereference below.
    ASSERT_TRUE(current.last() && *current.last());
    const SongTags known = **current.last();

    EXPECT_EQ(known.title, "Morning");
    EXPECT_EQ(known.artists, (std::vector<std::string>{"Orvo Band", "Guest"}));
    EXPECT_EQ(known.album, "Daybreak");
    EXPECT_EQ(known.trackNumber, std::optional(3u));
    ASSERT_TRUE(known.length);
    EXPECT_NEAR(known.length->count(), microseconds(1500ms).count(),
                microseconds(GStreamerPlayer::seekTolerance).count());
    ASSERT_TRUE(known.cover);
    EXPECT_EQ(known.cover->mimeType, "image/png");
    EXPECT_EQ(known.cover->data, bytesOf(cover));

    // Absent at first, empty for the opened song, filled in, and absent again
    // when the queue has run out.
    player->play();
    ASSERT_TRUE(waitForCount(states, noSong, 1));
    const auto all = tags.values();
    // The absent value, the empty tags, at least one filled-in value and the absent one again. How
    // many steps the filling takes is left open, so only the two first values and the last are
    // compared.
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(all.front(), std::nullopt);
    EXPECT_EQ(all[1], std::optional(SongTags{}));
    EXPECT_EQ(all.back(), std::nullopt);
}

TEST_F(TransportTest, ASongWithoutTagsHasItsLengthAlone) {
    const std::string song = dir / "plain.wav";
    writeTone(song, 5);
    auto player = makePlayer();
    Recorder<PlayerState> states(player->statePublisher());
    player->updateQueue({song});
    ASSERT_TRUE(waitForCount(states, paused, 2));
    Recorder<std::optional<SongTags>> current(player->tagsPublisher());
    ASSERT_TRUE(current.last() && *current.last());
    const SongTags known = **current.last();
    // Missing tags show as an empty string, an empty list and a null cover pointer, so the tags
    // object itself is present even for a song without any.
    EXPECT_EQ(known.title, "");
    EXPECT_TRUE(known.artists.empty());
    EXPECT_EQ(known.cover, nullptr);
    ASSERT_TRUE(known.length);
    EXPECT_NEAR(known.length->count(), microseconds(500ms).count(),
                microseconds(GStreamerPlayer::seekTolerance).count());
}

// An observer of the tags that ends the session when the length arrives, inside
// the pipeline's preroll: nothing of that song comes after its noSong.
TEST_F(TransportTest, FinishFromATagsObserverEndsTheSongThere) {
    const std::string song = dir / "song.wav";
    writeTone(song, 5);
    auto player = makePlayer();
    Recorder<PlayerState> states(player->statePublisher());
    // Tags may be delivered more than once with a length; the exchange lets only the first such
    // delivery call finish(). It is atomic because the observer may run on another thread than the
    // test.
    std::atomic<bool> finished{false};
    auto token =
        player->tagsPublisher().sink([&, raw = player.get()](const std::optional<SongTags>& tags) {
            if (tags && tags->length && !finished.exchange(true))
                raw->finish();
        });
    player->updateQueue({song});
    ASSERT_TRUE(waitForCount(states, noSong, 1));
    player->updateQueue({});  // after the calls before it: a second noSong
    ASSERT_TRUE(waitForCount(states, noSong, 2));
    token.cancelAndWait();
    // There is no second paused, since the song was ended before its preroll completed. A late
    // state of that song would stand between the two noSong.
    EXPECT_EQ(states.values(), (std::vector<PlayerState>{paused, noSong, noSong}));
}

// --- Failure reason ----------------------------------------------------------

TEST_F(TransportTest, TheFailureReasonIsWrittenBeforeTheFailure) {
    writeGarbage(dir / "corrupt.wav");
    auto player = makePlayer();
    Recorder<std::string> reasons(player->failureReasonPublisher());
    std::mutex mutex;
    std::condition_variable failed;
    std::optional<std::string> reasonAtFailure;
    auto token = player->statePublisher().sink([&](PlayerState state) {
        if (state != failure)
            return;
        std::lock_guard lock(mutex);
        // Captured inside the delivery of the failure, because reading the reason afterwards could
        // not show which of the two came first. A reason not yet written becomes "", which fails
        // the prefix check below.
        reasonAtFailure = reasons.last().value_or("");
        failed.notify_all();
    });
    player->updateQueue({(dir / "corrupt.wav").string()});
    std::unique_lock lock(mutex);
    // The predicate is tested before waiting, so a failure that arrived before the lock was taken
    // is not missed.
    ASSERT_TRUE(failed.wait_for(lock, kPatience, [&] { return reasonAtFailure.has_value(); }));
    // The lock is released first because cancelAndWait() waits for a running observer, and that
    // observer may itself be waiting for this mutex; holding it here could deadlock.
    lock.unlock();
    token.cancelAndWait();
    lock.lock();
    // rfind with position 0 matches only at the start, so the reason must begin with the song's
    // path.
    EXPECT_EQ(reasonAtFailure->rfind((dir / "corrupt.wav").string(), 0), 0u) << *reasonAtFailure;
    EXPECT_EQ(*reasonAtFailure, player->lastError());
    EXPECT_EQ(reasons.values().front(), "");
}

}  // namespace
