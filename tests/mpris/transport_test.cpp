// The MPRIS bridge over a coordinator with a Transport: next and previous, seek
// and position, volume, metadata from the song's tags, Stop and Play after it,
// the coordinator's end and Quit, each driven by playerctl (or gdbus where
// playerctl has no command) on a private bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glib.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "MprisSupport.hpp"
#include "OrvoPlayback/Mpris/Bridge.hpp"
#include "OrvoPlayback/Testing/Coordinator.hpp"
#include "OrvoPlayback/Testing/FakePlayer.hpp"

namespace OrvoMprisTest {
namespace {

using OrvoPlayback::RunLoop;
using OrvoPlayback::SongTags;
using OrvoPlayback::Mpris::Bridge;
using OrvoPlayback::Mpris::Options;
using std::chrono::microseconds;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The same string is playerctl's -p argument, the last part of the bus name in kDest and a folder
// in the expected cover path, so kName and kDest have to change together.
constexpr const char* kName = "orvotransport";
constexpr const char* kDest = "org.mpris.MediaPlayer2.orvotransport";

// Members are built from top to bottom and destroyed in reverse, so the private bus is up before
// the loop and the playback exist and is taken down after both. A test's own listener and bridge
// are locals, so they go before any of these.
class MprisTransport : public ::testing::Test {
  protected:
    Options options() {
        Options result;
        result.name = kName;
        result.identity = "Orvo Transport";
        return result;
    }

    // playerctl, while this thread (the application's) drains the loop.
    Output ctl(std::vector<std::string> args) {
        // The prefix goes in front of the command: ctl({"position", "5"}) runs playerctl -p
        // orvotransport position 5.
        args.insert(args.begin(), {"playerctl", "-p", kName});
        // The client waits for an answer that may need work done on this thread's loop. Calling
        // run() directly here would block the very thread that has to drain it.
        return whileLooping(loop, [&] { return run(args); });
    }
    // Returns the output of a playerctl query without its final newline. Status and error text are
    // dropped, so a key that has no value and a command that failed both read as an empty string.
    std::string shown(std::vector<std::string> args) {
        std::string out = ctl(std::move(args)).out;
        if (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    // `method` is the full interface and member name. Arguments are written as gdbus reads them on
    // its command line, such as "5000000" for an offset in microseconds.
    Output gdbusCall(const std::string& method, std::vector<std::string> args = {}) {
        std::vector<std::string> argv = {"gdbus",
                                         "call",
                                         "--session",
                                         "--dest",
                                         kDest,
                                         "--object-path",
                                         "/org/mpris/MediaPlayer2",
                                         "--method",
                                         method};
        argv.insert(argv.end(), args.begin(), args.end());
        return whileLooping(loop, [&] { return run(argv); });
    }
    // A boolean property of the player, as gdbus reads it.
    bool getBool(const std::string& name) {
        const Output out = gdbusCall("org.freedesktop.DBus.Properties.Get",
                                     {"org.mpris.MediaPlayer2.Player", name});
        EXPECT_TRUE(out.ok()) << out.err;
        // gdbus prints the reply as a tuple holding a variant. Everything other than a true value
        // gives false, a failed call included, which is why the status is checked separately
        // above.
        return out.out == "(<true>,)\n";
    }
    // Waits (draining the loop) until the listener has seen `change`.
    bool sawChange(ChangeListener& listener, const std::string& change) {
        // The empty task gives the loop something to run whenever a change arrives, so that
        // runUntil looks at the predicate again. The hook refers to this fixture's loop, which
        // outlives a listener local to the test.
        listener.onArrival([this] { loop.post([] {}); });
        auto seen = [&] {
            // The whole history is searched, so a change heard before this call counts and the
            // wait ends at once. To show that something happened again, a test has to read the
            // live property as well.
            const auto all = listener.changes();
            return std::find(all.begin(), all.end(), change) != all.end();
        };
        return loop.runUntil(seen, kTimeout);
    }
    // Like sawChange, but a match anywhere in the text of a change is enough. This serves
    // metadata, where one change carries many fields; earlier changes count here too.
    bool sawChangeContaining(ChangeListener& listener, const std::string& part) {
        listener.onArrival([this] { loop.post([] {}); });
        auto seen = [&] {
            for (const auto& change : listener.changes())
                if (change.find(part) != std::string::npos)
                    return true;
            return false;
        };
        return loop.runUntil(seen, kTimeout);
    }

    PrivateBus bus;
    RunLoop loop;
    std::shared_ptr<TransportPlayback> playback = std::make_shared<TransportPlayback>();
    // No tags or provider are set for these by default, so the title shown is the song id. None of
    // the ids is part of another, which keeps substring searches for them unambiguous.
    const std::vector<PlaybackItem> queue = {PlaybackItem("a-first"), PlaybackItem("b-second"),
                                             PlaybackItem("c-third")};
};

// --- next and previous ---

TEST_F(MprisTransport, NextAndPreviousMoveWithinTheQueueAsFarAsItAllows) {
    // The listener is on the bus before the bridge is built, so it can hear the bridge's signals
    // from the first one on.
    ChangeListener listener(bus.address());
    Bridge bridge(playback, loop, options());
    playback->setQueue(queue);
    // Waiting here makes sure the property is out before playerctl is asked to move, as it would
    // refuse the move while the property still said false.
    ASSERT_TRUE(sawChange(listener, "CanGoNext=true"));
    EXPECT_EQ(shown({"metadata", "xesam:title"}), "a-first");
    // playerctl refuses a move the can… properties rule out; the bridge, called
    // all the same, does nothing.
    auto playerctl = [this](const std::string& command) {
        // The command is captured by copy because the returned function is called later, in the
        // loop over the steps, when the parameter is gone.
        return [this, command] { return ctl({command}); };
    };
    auto direct = [this](const std::string& method) {
        return [this, method] { return gdbusCall("org.mpris.MediaPlayer2.Player." + method); };
    };
    struct Step {
        std::string what;
        std::function<Output()> client;
        bool reachesTheTransport;  // false: the can… query said no
        std::size_t index;
    };
    // The steps depend on each other's position: from index 0 Previous stays at 0, two moves lead
    // to 1 and 2, Next stays at 2, and two moves back lead to 1 and 0.
    const std::vector<Step> steps = {
        {"Previous on the first", direct("Previous"), false, 0},
        {"next", playerctl("next"), true, 1},
        {"next", playerctl("next"), true, 2},
        {"Next on the last", direct("Next"), false, 2},
        {"previous", playerctl("previous"), true, 1},
        {"previous", playerctl("previous"), true, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what + " to " + std::to_string(step.index));
        const auto before = playback->calls().size();
        const Output out = step.client();
        EXPECT_TRUE(out.ok()) << out.err;
        // The difference in the log's length shows that a permitted move makes exactly one call to
        // the transport and a ruled out one makes none.
        EXPECT_EQ(playback->calls().size() - before, step.reachesTheTransport ? 1u : 0u);
        EXPECT_EQ(playback->index(), step.index);
        // This waits only on the first visit to a track; on the way back the earlier change
        // already matches. The title read next comes from the live property and covers those
        // steps.
        ASSERT_TRUE(sawChangeContaining(listener, queue[step.index].songId()));
        EXPECT_EQ(shown({"metadata", "xesam:title"}), queue[step.index].songId());
        // The can… properties follow the position in the queue.
        EXPECT_EQ(getBool("CanGoNext"), step.index + 1 < queue.size());
        // With three items, index 0 allows only next, index 1 allows both and index 2 allows only
        // previous.
        EXPECT_EQ(getBool("CanGoPrevious"), step.index > 0);
    }
}

// --- seek and position ---

TEST_F(MprisTransport, SeekAndSetPositionKeepMprisRulesAndSignalSeeked) {
    ChangeListener listener(bus.address());
    Bridge bridge(playback, loop, options());
    // Ten seconds, in microseconds. The limits in the cases below are measured against this
    // length.
    playback->setLength(microseconds(10'000'000));
    playback->setQueue(queue);
    ASSERT_TRUE(sawChange(listener, "CanSeek=true"));
    EXPECT_EQ(shown({"position"}), "0.000000");
    const std::string track = trackIdOf(queue[0]);
    struct Case {
        std::string what;
        std::function<Output()> client;
        std::optional<std::string> seek;  // the transport's call; absent: none
        std::size_t index;                // where the queue is afterwards
        std::string position;             // playerctl position
    };
    // dbus-send is used because each argument carries its type, so the track is sent as an object
    // path and the position as an int64, and a value of -1 is not read as an option.
    auto setPosition = [&](const std::string& id, long long at) {
        return [this, id, at] {
            const std::vector<std::string> argv = {"dbus-send",
                                                   "--session",
                                                   "--print-reply",
                                                   std::string("--dest=") + kDest,
                                                   "/org/mpris/MediaPlayer2",
                                                   "org.mpris.MediaPlayer2.Player.SetPosition",
                                                   "objpath:" + id,
                                                   "int64:" + std::to_string(at)};
            return whileLooping(loop, [&] { return run(argv); });
        };
    };
    // Each case starts where the one before it ended: 5 s, then 5 + 2 = 7 s, then 7 - 20 = -13 s,
    // which becomes 0. The three refused positions leave it at 0, and 10'000'000 is accepted
    // because the end itself is within range. One second more would be 11 s of 10, so the queue
    // moves to index 1 at position 0.
    const std::vector<Case> cases = {
        {"position 5",
         [&] {
             return ctl({"position", "5"});
         },
         "seek 5000000", 0, "5.000000"},
        {"position 2+",
         [&] {
             return ctl({"position", "2+"});
         },
         "seek 7000000", 0, "7.000000"},
        {"before the start: to 0",
         [&] {
             return ctl({"position", "20-"});
         },
         "seek 0", 0, "0.000000"},
        {"SetPosition, another track", setPosition(trackIdOf(queue[1]), 3'000'000), std::nullopt, 0,
         "0.000000"},
        {"SetPosition, negative", setPosition(track, -1), std::nullopt, 0, "0.000000"},
        {"SetPosition, past the end", setPosition(track, 10'000'001), std::nullopt, 0, "0.000000"},
        {"SetPosition, at the end", setPosition(track, 10'000'000), "seek 10000000", 0,
         "10.000000"},
        {"past the end acts as next",
         [&] {
             return ctl({"position", "1+"});
         },
         std::nullopt, 1, "0.000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = playback->calls();
        const Output out = c.client();
        EXPECT_TRUE(out.ok()) << out.err;
        const auto calls = playback->calls();
        // Only the calls added by this case: the log is copied before the client runs and the new
        // tail is cut from the later copy.
        const std::vector<std::string> made(calls.begin() + static_cast<long>(before.size()),
                                            calls.end());
        if (c.seek) {
            EXPECT_EQ(made, std::vector<std::string>{*c.seek});
            // Dropping the five characters of "seek " leaves the position, so "seek 7000000" is
            // expected on the bus as "Seeked=7000000".
            const std::string landed = "Seeked=" + c.seek->substr(5);
            EXPECT_TRUE(sawChange(listener, landed)) << landed;
        } else {
            // Only a seek is ruled out, not every call, since the case that goes past the end
            // moves to the next track instead.
            EXPECT_THAT(made, Not(Contains(HasSubstr("seek"))));
        }
        EXPECT_EQ(playback->index(), c.index);
        EXPECT_EQ(shown({"position"}), c.position);
    }
    // Four cases seek: 5, 2+, 20- and the one at the end. The refused positions and the move to
    // the next track must not add a Seeked signal.
    const auto changes = listener.changes();
    EXPECT_EQ(
        std::count_if(changes.begin(), changes.end(),
                      [](const std::string& change) { return change.rfind("Seeked=", 0) == 0; }),
        4);
}

// --- volume ---

TEST_F(MprisTransport, VolumeIsReadAndWrittenWithinZeroAndOne) {
    ChangeListener listener(bus.address());
    Bridge bridge(playback, loop, options());
    playback->setQueue(queue);
    EXPECT_EQ(shown({"volume"}), "1.000000");
    struct Case {
        std::string set;
        std::string call;
        std::string shown;
    };
    // 0.5 and 0 pass unchanged, while 1.5 reaches the transport as 1. The value is then read back
    // through playerctl, which prints six decimals.
    for (const Case& c : std::vector<Case>{{"0.5", "volume 0.5", "0.500000"},
                                           {"1.5", "volume 1", "1.000000"},
                                           {"0", "volume 0", "0.000000"}}) {
        SCOPED_TRACE(c.set);
        const Output out = ctl({"volume", c.set});
        EXPECT_TRUE(out.ok()) << out.err;
        EXPECT_EQ(playback->calls().back(), c.call);
        EXPECT_EQ(shown({"volume"}), c.shown);
    }
    // The volume has moved on to 0 by now, but the listener keeps its history, so the first change
    // can still be found.
    EXPECT_TRUE(sawChange(listener, "Volume=0.5"));
}

// Without the capabilities the bridge offers none of them and calls nothing.
TEST_F(MprisTransport, APlayerWithoutTheCapabilitiesOffersNone) {
    // The fixture's playback has to be replaced before the bridge is built, since the bridge is
    // given the object that the pointer holds at that moment.
    playback = std::make_shared<TransportPlayback>(
        TransportPlayback::Capabilities{.navigates = false, .seeks = false, .volume = false});
    Bridge bridge(playback, loop, options());
    playback->setQueue(queue);
    for (const std::string property : {"CanGoNext", "CanGoPrevious", "CanSeek"})
        EXPECT_FALSE(getBool(property)) << property;
    // playerctl refuses these by the can… properties; the bridge, asked all the
    // same, does nothing.
    EXPECT_TRUE(gdbusCall("org.mpris.MediaPlayer2.Player.Next").ok());
    EXPECT_TRUE(gdbusCall("org.mpris.MediaPlayer2.Player.Seek", {"5000000"}).ok());
    const Output volume = ctl({"volume", "0.5"});
    EXPECT_NE(volume.status, 0);
    // Comparing the whole log shows that Next, Seek and the volume left no trace: the one entry is
    // the test's own setQueue with its three items.
    EXPECT_EQ(playback->calls(), (std::vector<std::string>{"setQueue 3"}));
    EXPECT_EQ(shown({"volume"}), "1.000000");
}

// --- metadata ---

std::string sha256(const std::string& bytes) {
    // The length is passed explicitly because the input is image bytes, not text. The result is a
    // hexadecimal string owned by the caller, so it is copied before being freed.
    gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, bytes.data(),
                                                  static_cast<gssize>(bytes.size()));
    std::string result = digest;
    g_free(digest);
    return result;
}

// A cache directory of the test's own, as $XDG_CACHE_HOME.
class CacheHome {
  public:
    CacheHome() {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/orvo-mpris-cache-XXXXXX";
        path_ = mkdtemp(pattern);
        setenv("XDG_CACHE_HOME", path_.c_str(), 1);
    }
    ~CacheHome() {
        unsetenv("XDG_CACHE_HOME");
        std::filesystem::remove_all(path_);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Each field from the tags first, then the provider, the title at last the song
// id; the cover from the tags as a file in the cache, named by the library.
TEST_F(MprisTransport, MetadataComesFromTheTagsThenTheProviderThenTheSongId) {
    CacheHome cache;
    struct Provider final : OrvoPlayback::Mpris::MetadataProvider {
        // Gives the same values for every item except "bare", for which it knows nothing. The
        // values differ from those in the tags, so each field shown reveals its source.
        OrvoPlayback::Mpris::Metadata metadata(const PlaybackItem& item) const override {
            if (item.songId() == "bare")
                return {};
            return {"Provided title",
                    {"Provided artist"},
                    "Provided album",
                    "file:///provided.png",
                    "",
                    microseconds(100'000'000),
                    9};
        }
    };
    auto opts = options();
    opts.metadata = std::make_shared<Provider>();
    ChangeListener listener(bus.address());
    Bridge bridge(playback, loop, opts);

    const std::string image = std::string("\x89PNG\r\n\x1a\n", 8) + "a cover, ../../etc/passwd";
    auto cover = std::make_shared<OrvoPlayback::CoverArt>();
    cover->mimeType = "image/png";
    // A char does not convert to std::byte implicitly, so the bytes are cast one at a time.
    for (char c : image)
        cover->data.push_back(static_cast<std::byte>(c));
    SongTags full;
    full.title = "Morning";
    full.artists = {"Orvo Band", "Guest"};
    full.album = "Dawn";
    full.trackNumber = 3;
    full.length = microseconds(240'000'000);
    full.cover = cover;
    SongTags titleOnly;
    titleOnly.title = "Evening";
    // The digest is computed here from the image, independently of the bridge. The test thereby
    // fixes the full layout: cache home, library folder, player name, then digest and an extension
    // that fits the MIME type.
    const std::string coverPath =
        cache.path() + "/orvoplayback-mpris/" + kName + "/cover-" + sha256(image) + ".png";

    struct Case {
        std::string what;
        std::string songId;
        std::optional<SongTags> tags;
        std::optional<microseconds> playerLength;
        std::vector<std::pair<std::string, std::string>> shown;  // playerctl metadata KEY
    };
    // The lengths show the order of sources: the tags' 240 s when they have one, the player's 180
    // s ahead of the provider's 100 s, and the provider's when nothing else gives a length.
    const std::vector<Case> cases = {
        {"all from the tags",
         "tagged",
         full,
         std::nullopt,
         {{"xesam:title", "Morning"},
          {"xesam:artist", "Orvo Band, Guest"},
          {"xesam:album", "Dawn"},
          {"xesam:trackNumber", "3"},
          {"mpris:length", "240000000"},
          {"mpris:artUrl", "file://" + coverPath}}},
        {"the title from the tags, the rest from the provider, the length from the player",
         "tagged",
         titleOnly,
         microseconds(180'000'000),
         {{"xesam:title", "Evening"},
          {"xesam:artist", "Provided artist"},
          {"xesam:album", "Provided album"},
          {"xesam:trackNumber", "9"},
          {"mpris:length", "180000000"},
          {"mpris:artUrl", "file:///provided.png"}}},
        {"no tags: the provider",
         "tagged",
         std::nullopt,
         std::nullopt,
         {{"xesam:title", "Provided title"}, {"mpris:length", "100000000"}}},
        {"nothing known: the song id",
         "bare",
         std::nullopt,
         std::nullopt,
         {{"xesam:title", "bare"}, {"xesam:album", ""}, {"mpris:artUrl", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Length and tags are put in place before the queue, so they are already there when the
        // new item becomes current.
        playback->setLength(c.playerLength);
        playback->publishTags(c.tags);
        const PlaybackItem item(c.songId);
        playback->setQueue({item});
        // The title has to be the first pair of each case, because it is what the loop waits for
        // before reading the other fields.
        const std::string title = c.shown.front().second;
        ASSERT_TRUE(sawChangeContaining(listener, "'xesam:title': <'" + title + "'>"));
        // The player's length arrives with the flags, read on the executor.
        if (c.playerLength) {
            // The literal is the 180 s of the one case that gives a player length; another such
            // case would need its own value here.
            ASSERT_TRUE(sawChangeContaining(listener, "<int64 180000000>"));
        }
        for (const auto& [key, value] : c.shown)
            EXPECT_EQ(shown({"metadata", key}), value) << key;
        if (c.tags && c.tags->cover) {
            // The file holds the image, in the bridge's folder, under a name of
            // the library's making.
            std::ifstream file(coverPath, std::ios::binary);
            ASSERT_TRUE(file) << coverPath;
            // The file is opened in binary mode and compared byte for byte, so a shortened or
            // altered image fails.
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), image);
        }
    }
    // A new cover, or none, takes the old cover's file away.
    EXPECT_FALSE(std::filesystem::exists(coverPath));
}

// --- stop, and play after it ---

class MprisStop : public MprisTransport, public ::testing::WithParamInterface<bool> {};

// MPRIS: Play after Stop starts the stopped track again from its beginning. The
// bridge hands the item Stop ended to the application's hook, which opens the
// session again; without a hook Play is play(), which finds no session.
TEST_P(MprisStop, StopShowsStoppedAndPlayAfterItStartsTheTrackAgain) {
    const bool withHook = GetParam();
    auto opts = options();
    std::vector<std::string> replayed;
    if (withHook)
        opts.onPlayAfterStop = [&](const PlaybackItem& stopped) {
            // Stop fell on the second track, so the hook gets "b-second" and queues the second and
            // third items. The session is registered before play(), which needs one to play
            // anything.
            replayed.push_back(stopped.songId());
            playback->registerSession(OrvoPlayback::ServiceType::spotify);
            std::vector<PlaybackItem> rest(queue.begin() + 1, queue.end());
            playback->setQueue(rest);
            playback->play();
        };
    ChangeListener listener(bus.address());
    Bridge bridge(playback, loop, opts);
    playback->setQueue(queue);
    EXPECT_TRUE(ctl({"play"}).ok());
    EXPECT_TRUE(ctl({"next"}).ok());
    EXPECT_EQ(shown({"status"}), "Playing");
    // Four seconds into the track, a resume would read at least 4.0 later on, while a restart
    // stays below the limit of 1.0.
    playback->setPositionNow(microseconds(4'000'000));

    EXPECT_TRUE(ctl({"stop"}).ok());
    EXPECT_EQ(shown({"status"}), "Stopped");
    EXPECT_EQ(shown({"metadata", "xesam:title"}), "");
    ASSERT_TRUE(sawChange(listener, "PlaybackStatus='Stopped'"));
    // The coordinator is told to finish, which ends the session, rather than to pause; this is why
    // the title above is empty and Play needs a new session.
    EXPECT_EQ(playback->calls().back(), "finish");

    EXPECT_TRUE(ctl({"play"}).ok());
    if (withHook) {
        EXPECT_EQ(replayed, std::vector<std::string>{"b-second"});
        EXPECT_EQ(shown({"status"}), "Playing");
        EXPECT_EQ(shown({"metadata", "xesam:title"}), "b-second");
        // From its beginning (playerctl adds the time since it read it).
        EXPECT_LT(std::stod(shown({"position"})), 1.0);
    } else {
        EXPECT_EQ(playback->calls().back(), "play");
        EXPECT_EQ(shown({"status"}), "Stopped");
    }
    // A second Play is a plain play(), as is any once a session has opened.
    EXPECT_TRUE(ctl({"play"}).ok());
    // The last call was already "play" after the first command in both variants, so this line
    // alone does not tell them apart. The size check after it shows that the hook did not run a
    // second time.
    EXPECT_EQ(playback->calls().back(), "play");
    EXPECT_LE(replayed.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Hook, MprisStop, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "withHook" : "withoutHook"; });

// --- the coordinator's end ---

TEST_F(MprisTransport, StoppedOnceTheCoordinatorIsGone) {
    ChangeListener listener(bus.address());
    Bridge bridge(playback, loop, options());
    playback->setQueue(queue);
    playback->play();
    // Seeing Playing first makes the later Stopped a real change of state and not the state the
    // bridge started in.
    ASSERT_TRUE(sawChange(listener, "PlaybackStatus='Playing'"));
    // This drops the fixture's reference, and the object is expected to end here. A bridge that
    // kept a strong reference of its own would keep it alive, and Stopped would not follow.
    playback.reset();
    EXPECT_TRUE(sawChange(listener, "PlaybackStatus='Stopped'"));
    EXPECT_EQ(shown({"status"}), "Stopped");
    EXPECT_EQ(shown({"metadata", "xesam:title"}), "");
    EXPECT_FALSE(getBool("CanGoNext"));
}

// The library's coordinator too, with a player that plays.
TEST_F(MprisTransport, StoppedOnceTheLibrarysCoordinatorIsGone) {
    using Fake = OrvoPlayback::Testing::FakePlayerOf<struct MprisGoneTag>;
    // Declared before the coordinator, so the family stays in place for as long as the coordinator
    // can use its players.
    OrvoPlayback::Testing::ScopedFakePlayerFamily family{Fake::family()};
    auto coordinator = OrvoPlayback::Testing::makeCoordinator();
    coordinator->registerPlayer(OrvoPlayback::ServiceType::spotify,
                                OrvoPlayback::PlayerType::of<Fake>());
    coordinator->registerSession(OrvoPlayback::ServiceType::spotify);
    // Here the session and the queue exist before the bridge is built, so the bridge has to pick
    // up a coordinator already in use.
    coordinator->setQueue(queue);
    ChangeListener listener(bus.address());
    Bridge bridge(coordinator, loop, options());
    // Playing is reported by the player itself, so the status travels from the player through the
    // coordinator to the bridge without a play() call.
    Fake::family().last()->publish(PlayerState::playing);
    ASSERT_TRUE(sawChange(listener, "PlaybackStatus='Playing'"));
    coordinator.reset();
    EXPECT_TRUE(sawChange(listener, "PlaybackStatus='Stopped'"));
    EXPECT_EQ(shown({"status"}), "Stopped");
}

// --- quit ---

TEST_F(MprisTransport, QuitRunsTheApplicationsHook) {
    auto opts = options();
    // Thread ids are stored instead of a flag, so that one comparison checks both that the hook
    // ran exactly once and that it ran on the thread draining the loop.
    std::vector<std::thread::id> quits;
    opts.onQuit = [&] { quits.push_back(std::this_thread::get_id()); };
    Bridge bridge(playback, loop, opts);
    const Output canQuit =
        gdbusCall("org.freedesktop.DBus.Properties.Get", {"org.mpris.MediaPlayer2", "CanQuit"});
    EXPECT_EQ(canQuit.out, "(<true>,)\n");
    const Output out = gdbusCall("org.mpris.MediaPlayer2.Quit");
    EXPECT_TRUE(out.ok()) << out.err;
    // The reply to Quit may come before the hook has run, so the loop is drained further. The
    // result is not needed: after a timeout the list is empty and the comparison fails.
    loop.runUntil([&] { return !quits.empty(); }, kTimeout);
    EXPECT_EQ(quits, std::vector<std::thread::id>{std::this_thread::get_id()});
}

}  // namespace
}  // namespace OrvoMprisTest
