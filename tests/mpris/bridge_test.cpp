// The MPRIS bridge against a real D-Bus daemon, with real clients: playerctl for
// status, metadata and commands, gdbus and dbus-send for the interfaces and the
// error replies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <future>
#include <map>

#include "MprisSupport.hpp"
#include "OrvoPlayback/Mpris/Bridge.hpp"
#include "OrvoPlayback/Testing/Coordinator.hpp"
#include "OrvoPlayback/Testing/FakePlayer.hpp"

namespace OrvoMprisTest {
namespace {

using OrvoPlayback::RunLoop;
using OrvoPlayback::Mpris::Bridge;
using OrvoPlayback::Mpris::BridgeError;
using OrvoPlayback::Mpris::Command;
using OrvoPlayback::Mpris::Options;
using ::testing::HasSubstr;

// The short name is what playerctl takes with -p; kDest is the same name behind the MPRIS prefix,
// so the two must be changed together.
constexpr const char* kName = "orvotest";
constexpr const char* kDest = "org.mpris.MediaPlayer2.orvotest";

// A change in short: "PlaybackStatus='Paused'", or "Metadata=<title>" ("Metadata="
// for the empty map).
std::vector<std::string> shortChanges(const std::vector<std::string>& changes) {
    // Matches GVariant's text form, where Metadata={'xesam:title': <'1-intro'>} shortens to
    // Metadata=1-intro. The title is read up to the next single quote, so the titles used with
    // this helper must not contain one.
    const std::string key = "'xesam:title': <'";
    std::vector<std::string> result;
    for (const auto& change : changes) {
        // Other properties pass through unchanged. Each change yields exactly one result, so an
        // index into the full list is valid in the short one as well.
        if (change.rfind("Metadata=", 0) != 0) {
            result.push_back(change);
            continue;
        }
        const auto at = change.find(key);
        const auto from = at == std::string::npos ? at : at + key.size();
        result.push_back("Metadata=" + (at == std::string::npos
                                            ? std::string()
                                            : change.substr(from, change.find('\'', from) - from)));
    }
    return result;
}

// Arguments are in GVariant's text form. The call blocks its thread until the reply, so a command
// that needs the loop has to come through whileLooping or from another thread.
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
    return run(argv);
}

Output getProperty(const std::string& interface, const std::string& name) {
    return gdbusCall("org.freedesktop.DBus.Properties.Get", {interface, name});
}

// Gives each test its own daemon, loop and coordinator. Tests construct the bridge themselves,
// because many need other options, another executor or a set moment of destruction.
class MprisBridge : public ::testing::Test {
  protected:
    Options options() {
        Options result;
        result.name = kName;
        result.identity = "Orvo Test";
        result.desktopEntry = "orvo-test";
        // Appends without a lock, which relies on the bridge reporting commands on the loop's
        // thread. The callback holds this, so a bridge must not outlive the fixture; the tests
        // keep theirs as locals.
        result.onCommand = [this](Command command) { commands.emplace_back(to_string(command)); };
        return result;
    }

    // Runs `client` on a thread of its own while this thread, the application's,
    // drains the loop.
    Output whileLooping(std::function<Output()> client) {
        // This flag, not the future, ends the loop, because runUntil polls a condition.
        std::atomic<bool> finished{false};
        std::promise<Output> result;
        std::thread thread([&] {
            result.set_value(client());
            finished = true;
            // Wakes the loop so that it sees the flag at once; a client whose command was refused
            // may have posted nothing itself.
            loop.post([] {});
        });
        // The client's own limit is ten seconds, so fifteen lets it end by itself, and the join
        // below then returns promptly.
        loop.runUntil([&] { return finished.load(); }, kTimeout + 5s);
        thread.join();
        return result.get_future().get();
    }

    // Declared first, so the bus address is exported before the other members exist and the daemon
    // is stopped after they are gone.
    PrivateBus bus;
    RunLoop loop;
    std::shared_ptr<DrivenPlayback> playback = std::make_shared<DrivenPlayback>();
    std::vector<std::string> commands;  // on the loop's thread only
};

// --- what it shows ---

TEST_F(MprisBridge, ShowsStatusAndSongThroughAQueueAFailureAndASessionSwitch) {
    // Connected before the bridge and before the first write, so the first step's changes are in
    // the list from index 0.
    ChangeListener listener(bus.address());
    Bridge bridge(playback, loop, options());
    EXPECT_EQ(bridge.busName(), kDest);
    EXPECT_EQ(playerctl(kName, {"status"}), "Stopped");

    const PlaybackItem a("1-intro"), b("2-anthem"), c("3-outro"), d("ballad");
    struct Step {
        const char* what;
        std::function<void()> write;
        // These in this order, where the bridge may leave out any but each
        // property's last, as it coalesces what comes faster than it shows.
        std::vector<std::string> changes;
        std::string status;
        std::optional<PlaybackItem> item;
    };
    // The steps build on each other: each starts from the state the one before it left. An empty
    // change list means that the writes must announce nothing, either because the values repeat or
    // because they map to the same status, as failure and noSong both map to Stopped.
    const std::vector<Step> steps = {
        {"queue cued",
         [&] { playback->publishItem(a), playback->publish(PlayerState::paused); },
         {"Metadata=1-intro", "PlaybackStatus='Paused'"},
         "Paused",
         a},
        {"play",
         [&] { playback->publish(PlayerState::playing); },
         {"PlaybackStatus='Playing'"},
         "Playing",
         a},
        {"repeats change nothing",
         [&] { playback->publish(PlayerState::playing), playback->publishItem(a); },
         {},
         "Playing",
         a},
        {"next song",
         [&] {
             // The status goes from Playing to Stopped and back within one step. The bridge may
             // show both changes or neither, so the metadata change is the one that has to appear.
             playback->publish(PlayerState::songFinished), playback->publishItem(b),
                 playback->publish(PlayerState::playing);
         },
         {"PlaybackStatus='Stopped'", "Metadata=2-anthem", "PlaybackStatus='Playing'"},
         "Playing",
         b},
        {"pause mid-song",
         [&] { playback->publish(PlayerState::paused); },
         {"PlaybackStatus='Paused'"},
         "Paused",
         b},
        {"resume, then the last song",
         [&] { playback->publish(PlayerState::playing), playback->publishItem(c); },
         {"PlaybackStatus='Playing'", "Metadata=3-outro"},
         "Playing",
         c},
        {"failure",
         [&] { playback->publish(PlayerState::failure), playback->publishItem({}); },
         {"PlaybackStatus='Stopped'", "Metadata="},
         "Stopped",
         std::nullopt},
        {"new session: noSong, still Stopped",
         [&] { playback->publish(PlayerState::noSong), playback->publishItem({}); },
         {},
         "Stopped",
         std::nullopt},
        {"the new session's queue",
         [&] { playback->publishItem(d), playback->publish(PlayerState::playing); },
         {"Metadata=ballad", "PlaybackStatus='Playing'"},
         "Playing",
         d},
    };
    // Splits the listener's growing list: entries from this index on belong to the current step.
    std::size_t seen = 0;  // the changes of the steps before
    // What each property shows so far, as its last change would say.
    std::map<std::string, std::string> before = {{"PlaybackStatus", "PlaybackStatus='Stopped'"},
                                                 {"Metadata", "Metadata="}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.write();
        // Each property's last change in this step. One that leaves it otherwise
        // than it was must come; one that returns it to what it was comes only if
        // the bridge showed the flicker away (it may coalesce it into nothing).
        auto propertyOf = [](const std::string& change) {
            return change.substr(0, change.find('='));
        };
        // A later change overwrites an earlier one of the same property: for the next song this
        // leaves Metadata=2-anthem and PlaybackStatus='Playing'.
        std::map<std::string, std::string> last;
        for (const auto& change : step.changes)
            last[propertyOf(change)] = change;
        // In the next-song step the status was Playing before and ends as Playing, so it is not
        // required, while the new title is.
        std::map<std::string, std::string> required;
        for (const auto& [property, change] : last)
            if (before[property] != change)
                required[property] = change;
        for (const auto& [property, change] : last)
            before[property] = change;
        // Tells whether this step has settled. It runs under the listener's lock, so it works on
        // the list it is given and does not call the listener.
        auto shown = [&](const std::vector<std::string>& all) {
            const auto mine =
                shortChanges({all.begin() + static_cast<std::ptrdiff_t>(seen), all.end()});
            std::map<std::string, std::string> latest;
            for (const auto& change : mine)
                latest[propertyOf(change)] = change;
            // If the newest status is the passing Stopped of a song change, the closing Playing is
            // still on its way. Returning now would push it into the next step's share.
            for (const auto& [property, change] : latest)
                if (last.count(property) && last[property] != change)
                    return false;  // more to come
            return std::all_of(required.begin(), required.end(), [&](const auto& entry) {
                return latest[entry.first] == entry.second;
            });
        };
        // With nothing required and nothing arrived, this returns immediately. A stray change from
        // such a step is then caught by a later step or by the final count.
        ASSERT_TRUE(listener.waitUntil(shown));
        const auto all = shortChanges(listener.changes());
        const std::vector<std::string> mine(all.begin() + static_cast<std::ptrdiff_t>(seen),
                                            all.end());
        seen = all.size();
        // Nothing beyond what this step may announce (a later step's changes
        // would show any extra one too, since they come in order).
        auto next = step.changes.begin();
        for (const auto& change : mine) {
            // Searches onward from the last match, so the arrivals must be a subsequence of the
            // expected list: Metadata then Playing passes with Stopped left out, but Playing then
            // Metadata fails.
            next = std::find(next, step.changes.end(), change);
            ASSERT_NE(next, step.changes.end()) << change << " out of order or extra";
            ++next;
        }
        // Asks over the bus as well, since the announced changes and the properties a client reads
        // could differ.
        EXPECT_EQ(playerctl(kName, {"status"}), step.status);
        // With no current item playerctl prints nothing to standard output, which the helper
        // returns as an empty string.
        EXPECT_EQ(playerctl(kName, {"metadata", "xesam:title"}),
                  step.item ? step.item->songId() : "");
        EXPECT_EQ(playerctl(kName, {"metadata", "mpris:trackid"}),
                  step.item ? "'" + trackIdOf(*step.item) + "'" : "");
    }
    // Covers the last step, which has no later step to expose an extra change.
    EXPECT_EQ(listener.changes().size(), seen);
}

// The title falls back to the song id; a provider gives the rest. Song ids are
// any bytes: what is not UTF-8 is shown replaced, never sent as it is.
TEST_F(MprisBridge, MetadataComesFromTheProviderOrTheSongId) {
    // Takes three paths by song id: full metadata for one, an exception for another, and an empty
    // result for the rest.
    struct Provider final : OrvoPlayback::Mpris::MetadataProvider {
        OrvoPlayback::Mpris::Metadata metadata(const PlaybackItem& item) const override {
            // An exception from the provider must not escape the bridge; the case below expects
            // the song id as the title, just as for an empty result.
            if (item.songId() == "throws")
                throw std::runtime_error("no metadata");
            if (item.songId() != "nocturne")
                return {};
            return {"Nocturne in E-flat",
                    {"Chopin", "Pires"},
                    "Nocturnes",
                    "file:///art.png",
                    "file:///music/nocturne.flac",
                    std::chrono::microseconds(270'000'000),
                    2};
        }
    };
    auto opts = options();
    opts.metadata = std::make_shared<Provider>();
    Bridge bridge(playback, loop, opts);
    struct Case {
        std::string songId;
        std::vector<std::pair<std::string, std::string>> shown;  // playerctl metadata KEY
    };
    // The length is in microseconds, so 270 seconds read as 270000000. In the last case two bytes
    // that cannot occur in UTF-8 each become the replacement character, EF BF BD, and the text
    // around them stays.
    const std::vector<Case> cases = {
        {"nocturne",
         {{"xesam:title", "Nocturne in E-flat"},
          {"xesam:artist", "Chopin, Pires"},
          {"xesam:album", "Nocturnes"},
          {"mpris:artUrl", "file:///art.png"},
          {"xesam:url", "file:///music/nocturne.flac"},
          {"mpris:length", "270000000"},
          {"xesam:trackNumber", "2"}}},
        {"plain", {{"xesam:title", "plain"}, {"xesam:album", ""}}},
        {"throws", {{"xesam:title", "throws"}}},
        {std::string("bad\xff\xfe utf-8"), {{"xesam:title", "bad\xef\xbf\xbd\xef\xbf\xbd utf-8"}}},
    };
    ChangeListener listener(bus.address());
    std::size_t count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.songId);
        const PlaybackItem item(c.songId);
        playback->publishItem(item);
        // The state stays noSong throughout, so one published item means one change, and the
        // running total tells when this case's metadata has arrived.
        ASSERT_TRUE(listener.waitFor(++count));
        EXPECT_EQ(playerctl(kName, {"metadata", "mpris:trackid"}), "'" + trackIdOf(item) + "'");
        for (const auto& [key, value] : c.shown)
            EXPECT_EQ(playerctl(kName, {"metadata", key}), value) << key;
    }
}

TEST_F(MprisBridge, FollowsTheRealCoordinator) {
    using Spotify = OrvoPlayback::Testing::FakePlayerOf<struct MprisSpotify>;
    using Apple = OrvoPlayback::Testing::FakePlayerOf<struct MprisApple>;
    // The scopes come before the coordinator, so they outlive it and the players it creates.
    OrvoPlayback::Testing::ScopedFakePlayerFamily spotifyFamily{Spotify::family()};
    OrvoPlayback::Testing::ScopedFakePlayerFamily appleFamily{Apple::family()};
    auto coordinator = OrvoPlayback::Testing::makeCoordinator();
    coordinator->registerPlayer(OrvoPlayback::ServiceType::spotify,
                                OrvoPlayback::PlayerType::of<Spotify>());
    coordinator->registerPlayer(OrvoPlayback::ServiceType::appleMusic,
                                OrvoPlayback::PlayerType::of<Apple>());
    // Listening starts before the bridge and the first session, so the status count below begins
    // at zero.
    ChangeListener listener(bus.address());
    Bridge bridge(coordinator, loop, options());

    // Whatever the coordinator says its current item is, the bridge shows.
    auto expectShown = [&](const std::string& status) {
        EXPECT_EQ(playerctl(kName, {"status"}), status);
        const auto item = coordinator->currentItem();
        EXPECT_EQ(playerctl(kName, {"metadata", "mpris:trackid"}),
                  item ? "'" + trackIdOf(*item) + "'" : "");
    };
    std::size_t statusChanges = 0;
    // Waits for the next status change, counting from the start of the test. The first wait is a
    // cheap lower bound, since the list also holds metadata entries; the loop then counts the
    // status entries alone.
    auto waitForStatus = [&](const std::string& status) {
        ++statusChanges;
        ASSERT_TRUE(listener.waitFor(statusChanges)) << status;
        // Metadata changes interleave when the coordinator sets the item.
        std::size_t seen = 0;
        std::string last;
        for (;;) {
            seen = 0;
            for (const auto& change : listener.changes())
                if (change.rfind("PlaybackStatus=", 0) == 0)
                    ++seen, last = change;
            // Ends when enough status changes are there, or when no further change of any kind
            // arrives within the time limit. The comparison after the loop then reports what came
            // last.
            if (seen >= statusChanges || !listener.waitFor(listener.changes().size() + 1))
                break;
        }
        EXPECT_EQ(last, "PlaybackStatus='" + status + "'");
        expectShown(status);
    };

    coordinator->registerSession(OrvoPlayback::ServiceType::spotify);
    coordinator->setQueue({PlaybackItem("a"), PlaybackItem("b"), PlaybackItem("c")});
    waitForStatus("Paused");
    // The most recently created fake player is the one behind the session just registered.
    // Publishing on it sends states through the coordinator and so to the bridge.
    auto player = Spotify::family().last();
    player->publish(PlayerState::playing);
    waitForStatus("Playing");
    player->publish(PlayerState::paused);
    waitForStatus("Paused");
    player->publish(PlayerState::playing);
    waitForStatus("Playing");
    player->publish(PlayerState::failure);
    waitForStatus("Stopped");
    // The failed session already shows as Stopped, so the noSong of the new one adds no status
    // change, and the next one to wait for is Paused.
    coordinator->registerSession(OrvoPlayback::ServiceType::appleMusic);  // noSong, paused
    waitForStatus("Paused");
}

// --- what it does ---

struct LoopPoster {
    // Borrowed: the loop has to outlive the poster and whatever holds a copy of it.
    RunLoop* loop;
    void post(std::function<void()> job) const { loop->post(std::move(job)); }
};

TEST_F(MprisBridge, CommandsReachTheCoordinatorOnTheApplicationsThread) {
    // The three forms of executor a bridge accepts here: the library's own loop, a plain callable,
    // and an object with a post method. All three end up on the same loop, so the expectations do
    // not depend on the form.
    enum class Executor { runLoop, callable, postObject };
    struct Case {
        Executor executor;
        PlayerState before;
        std::string client;  // playerctl's command
        std::string call;    // what the coordinator gets
        std::string command;
    };
    // PlayPause depends on the state: it pauses while playing and plays after a failure. Stop
    // arrives as finish, because the coordinator has no stop of its own.
    const std::vector<Case> cases = {
        {Executor::runLoop, PlayerState::paused, "play", "play", "Play"},
        {Executor::callable, PlayerState::playing, "pause", "pause", "Pause"},
        {Executor::postObject, PlayerState::playing, "play-pause", "pause", "PlayPause"},
        {Executor::runLoop, PlayerState::failure, "play-pause", "play", "PlayPause"},
        {Executor::callable, PlayerState::playing, "stop", "finish", "Stop"},
    };
    const auto app = std::this_thread::get_id();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.client);
        // A fresh coordinator per case starts with an empty call list. Its state is written before
        // the bridge exists, so the bridge starts from it.
        playback = std::make_shared<DrivenPlayback>();
        playback->publish(c.before);
        commands.clear();
        // The optional lets one variable be built through different constructors. It is destroyed
        // at the end of each round, which frees the bus name for the next case.
        std::optional<Bridge> bridge;
        if (c.executor == Executor::runLoop)
            bridge.emplace(playback, loop, options());
        else if (c.executor == Executor::callable)
            bridge.emplace(
                playback, [this](std::function<void()> job) { loop.post(std::move(job)); },
                options());
        else
            bridge.emplace(playback, LoopPoster{&loop}, options());
        // The command has to run on this thread, so the client goes on another one. Calling run()
        // here directly would leave nobody to drain the loop until the client gave up.
        const Output out = whileLooping([&] { return run({"playerctl", "-p", kName, c.client}); });
        EXPECT_TRUE(out.ok()) << out.err;
        // The reply followed the call: it has happened once the client returns.
        const auto calls = playback->calls();
        // Stops the test when the count is wrong, because the next lines index the first call.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].name, c.call);
        // Fails if the bridge called the coordinator straight from the thread that received the
        // D-Bus message.
        EXPECT_EQ(calls[0].thread, app);
        EXPECT_EQ(commands, std::vector<std::string>{c.command});
    }
}

TEST_F(MprisBridge, ExportsBothInterfacesWithTheApplicationsNames) {
    Bridge bridge(playback, loop, options());
    const Output introspection = run({"gdbus", "introspect", "--session", "--dest", kDest,
                                      "--object-path", "/org/mpris/MediaPlayer2"});
    ASSERT_TRUE(introspection.ok()) << introspection.err;
    EXPECT_THAT(introspection.out, HasSubstr("interface org.mpris.MediaPlayer2 {"));
    EXPECT_THAT(introspection.out, HasSubstr("interface org.mpris.MediaPlayer2.Player {"));
    EXPECT_THAT(introspection.out, HasSubstr("interface org.freedesktop.DBus.Properties {"));
    // The values are in the form gdbus prints: a one-element tuple around a variant, and a type
    // prefix on the empty map, whose type could not be told otherwise. DrivenPlayback implements
    // no Transport, hence the three false capabilities at the end.
    const std::vector<std::tuple<std::string, std::string, std::string>> properties = {
        {"org.mpris.MediaPlayer2", "Identity", "(<'Orvo Test'>,)"},
        {"org.mpris.MediaPlayer2", "DesktopEntry", "(<'orvo-test'>,)"},
        {"org.mpris.MediaPlayer2", "CanQuit", "(<false>,)"},
        {"org.mpris.MediaPlayer2", "HasTrackList", "(<false>,)"},
        {"org.mpris.MediaPlayer2.Player", "PlaybackStatus", "(<'Stopped'>,)"},
        {"org.mpris.MediaPlayer2.Player", "Metadata", "(<@a{sv} {}>,)"},
        {"org.mpris.MediaPlayer2.Player", "CanPlay", "(<true>,)"},
        {"org.mpris.MediaPlayer2.Player", "CanPause", "(<true>,)"},
        {"org.mpris.MediaPlayer2.Player", "CanControl", "(<true>,)"},
        {"org.mpris.MediaPlayer2.Player", "CanGoNext", "(<false>,)"},
        {"org.mpris.MediaPlayer2.Player", "CanGoPrevious", "(<false>,)"},
        {"org.mpris.MediaPlayer2.Player", "CanSeek", "(<false>,)"},
    };
    for (const auto& [interface, name, value] : properties) {
        // Read while nobody drains the loop, so the bridge has to answer property reads without
        // the application's thread.
        const Output out = getProperty(interface, name);
        EXPECT_TRUE(out.ok()) << name << ": " << out.err;
        EXPECT_EQ(out.out, value + "\n") << name;
    }
}

TEST_F(MprisBridge, BadInputGetsAnErrorReply) {
    Bridge bridge(playback, loop, options());
    struct Case {
        std::string what;
        std::vector<std::string> argv;
        std::string error;
    };
    const std::string player = "org.mpris.MediaPlayer2.Player";
    // Uses dbus-send because its typed arguments, such as int64:0 or string:ten, can carry a wrong
    // type on purpose; gdbus would convert its arguments by the method's signature.
    auto dbusSend = [](std::string method, std::vector<std::string> args) {
        std::vector<std::string> argv = {"dbus-send",
                                         "--session",
                                         "--print-reply",
                                         std::string("--dest=") + kDest,
                                         "/org/mpris/MediaPlayer2",
                                         std::move(method)};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    };
    // Separates malformed requests from well-formed ones the coordinator cannot serve: Seek with a
    // string is InvalidArgs, while Seek with an int64 is NotSupported. Volume makes the same
    // distinction between a string and a double.
    const std::vector<Case> cases = {
        {"unknown method", dbusSend(player + ".Jump", {}),
         "org.freedesktop.DBus.Error.UnknownMethod"},
        {"unknown interface", dbusSend("org.example.Nothing.Play", {}),
         "org.freedesktop.DBus.Error.UnknownMethod"},
        {"wrong argument type", dbusSend(player + ".Seek", {"string:ten"}),
         "org.freedesktop.DBus.Error.InvalidArgs"},
        {"argument where none is taken", dbusSend(player + ".Play", {"int32:1"}),
         "org.freedesktop.DBus.Error.InvalidArgs"},
        {"Seek", dbusSend(player + ".Seek", {"int64:1000000"}),
         "org.freedesktop.DBus.Error.NotSupported"},
        {"SetPosition",
         dbusSend(player + ".SetPosition", {"objpath:/org/orvoplayback/track/x", "int64:0"}),
         "org.freedesktop.DBus.Error.NotSupported"},
        {"OpenUri", dbusSend(player + ".OpenUri", {"string:file:///etc/passwd"}),
         "org.freedesktop.DBus.Error.NotSupported"},
        {"unknown property",
         dbusSend("org.freedesktop.DBus.Properties.Get", {"string:" + player, "string:Loudness"}),
         "org.freedesktop.DBus.Error.InvalidArgs"},
        {"writing a read-only property",
         dbusSend("org.freedesktop.DBus.Properties.Set",
                  {"string:" + player, "string:Rate", "variant:double:0.5"}),
         "org.freedesktop.DBus.Error.InvalidArgs: Property “Rate” is not writable"},
        {"a volume without a transport",
         dbusSend("org.freedesktop.DBus.Properties.Set",
                  {"string:" + player, "string:Volume", "variant:double:0.5"}),
         "org.freedesktop.DBus.Error.NotSupported"},
        {"a volume of the wrong type",
         dbusSend("org.freedesktop.DBus.Properties.Set",
                  {"string:" + player, "string:Volume", "variant:string:loud"}),
         "org.freedesktop.DBus.Error.InvalidArgs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Output out = run(c.argv);
        // The exit status proves that an error came back, and the text below shows which one. A
        // client that merely ran into its timeout would pass this line but fail the next.
        EXPECT_NE(out.status, 0);
        EXPECT_THAT(out.err, HasSubstr(c.error));
    }
    // The refusals must happen before the coordinator is involved, so none of the requests may
    // have left a call behind.
    EXPECT_TRUE(playback->calls().empty());
    EXPECT_EQ(playerctl(kName, {"status"}), "Stopped");  // still answering
}

// --- names and the bus ---

TEST_F(MprisBridge, ATakenNameIsAnErrorOrGetsAnInstanceSuffix) {
    // Holds the name for the whole test, so the later bridges find it taken.
    Bridge first(playback, loop, options());
    // Written out instead of EXPECT_THROW because the message is checked too: it has to say which
    // name is taken.
    try {
        Bridge second(playback, loop, options());
        ADD_FAILURE() << "a second bridge took the same name";
    } catch (const BridgeError& error) {
        EXPECT_THAT(error.what(), HasSubstr(std::string(kDest) + " is taken"));
    }
    auto suffixed = options();
    suffixed.instanceSuffixIfTaken = true;
    Bridge second(playback, loop, suffixed);
    // The suffix carries this process's id, so a pid of 4711 gives
    // org.mpris.MediaPlayer2.orvotest.instance4711.
    EXPECT_EQ(second.busName(), std::string(kDest) + ".instance" + std::to_string(getpid()));
    const std::string players = run({"playerctl", "-l"}).out;
    // The line feed matters: without it the suffixed name, which begins with the same text, would
    // satisfy this check even if the first bridge had gone.
    EXPECT_THAT(players, HasSubstr(std::string(kName) + "\n"));
    EXPECT_THAT(players, HasSubstr(std::string(kName) + ".instance" + std::to_string(getpid())));
}

TEST_F(MprisBridge, RefusesAnInvalidNameAndAMissingBus) {
    // Breaks one rule per name: empty, a leading digit, a space, a dot that would add another name
    // element, and a letter outside ASCII.
    for (const std::string name : {"", "9lives", "has space", "dots.inside", "caf\xc3\xa9"}) {
        auto opts = options();
        opts.name = name;
        EXPECT_THROW(Bridge(playback, loop, opts), BridgeError) << name;
    }
    // A missing coordinator is refused with the same exception type, so a caller needs one handler
    // for a failed start.
    EXPECT_THROW(Bridge(nullptr, loop, options()), BridgeError);
    // Left to the end, because later connections in this process would look for this address as
    // well. The next fixture's PrivateBus sets the variable again.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvo-bus", 1);
    try {
        Bridge bridge(playback, loop, options());
        ADD_FAILURE() << "a bridge started without a bus";
    } catch (const BridgeError& error) {
        EXPECT_THAT(error.what(), HasSubstr("cannot connect to the session bus"));
    }
}

TEST_F(MprisBridge, ABusThatGoesAwayIsReportedAndPlaybackGoesOn) {
    auto opts = options();
    // Declared before the bridge whose callback refers to it, so it is still there while the
    // bridge shuts down. It needs no lock, as the reports are expected on this thread.
    std::vector<std::pair<std::string, std::thread::id>> reports;
    opts.onDisconnected = [&](const std::string& reason) {
        reports.emplace_back(reason, std::this_thread::get_id());
    };
    Bridge bridge(playback, loop, opts);
    ASSERT_TRUE(bridge.connected());
    // Ends the daemon while the bridge is connected; the fixture's destructor then finds nothing
    // left to stop.
    bus.stop();
    // The report travels through the loop, so it arrives only while this thread drains it.
    ASSERT_TRUE(loop.runUntil([&] { return !reports.empty(); }, kTimeout));
    EXPECT_THAT(reports[0].first, HasSubstr("the session bus went away"));
    EXPECT_EQ(reports[0].second, std::this_thread::get_id());
    EXPECT_FALSE(bridge.connected());
    // States and items still flow through the coordinator, into nothing.
    playback->publishItem(PlaybackItem("after"));
    playback->publish(PlayerState::playing);
    playback->pause();
    EXPECT_EQ(playback->playbackState(), PlayerState::paused);
    EXPECT_EQ(reports.size(), 1u);
}

// --- lifetimes ---

// An executor that holds the jobs until the test lets them run.
struct HeldJobs {
    // Guards jobs, which the bridge fills from another thread than the test's while a client's
    // call comes in.
    std::mutex mutex;
    std::condition_variable posted;
    std::vector<std::function<void()>> jobs;
};

TEST_F(MprisBridge, ACallInFlightWhenTheBridgeGoesGetsAnErrorReply) {
    // Shared ownership, because the executor keeps its own reference for as long as the bridge, or
    // a copy of the executor, exists.
    auto held = std::make_shared<HeldJobs>();
    auto bridge = std::make_unique<Bridge>(
        playback,
        [held](std::function<void()> job) {
            std::lock_guard lock(held->mutex);
            held->jobs.push_back(std::move(job));
            held->posted.notify_all();
        },
        options());
    // The call blocks until it is answered, and the answer depends on what this thread does next,
    // so it runs on a thread of its own.
    auto client = std::async(std::launch::async,
                             [] { return gdbusCall("org.mpris.MediaPlayer2.Player.Play"); });
    {
        std::unique_lock lock(held->mutex);
        // A held job shows that the call has reached the bridge and is unanswered. Destroying the
        // bridge before this point would test a missing name instead.
        ASSERT_TRUE(held->posted.wait_for(lock, kTimeout, [&] { return !held->jobs.empty(); }));
    }
    // The destructor has to answer the pending call, since its job has not run. Otherwise the
    // client would wait until its own timeout, and the text check below would fail.
    bridge.reset();
    const Output out = client.get();
    EXPECT_NE(out.status, 0);
    EXPECT_THAT(out.err, HasSubstr("the player closed its MPRIS bridge"));
    // The job runs late, and reaches nothing.
    for (auto& job : held->jobs)
        job();
    // The late jobs ran with the bridge gone but the coordinator still alive, so an empty list
    // shows that they did not fall through to it.
    EXPECT_TRUE(playback->calls().empty());
}

TEST_F(MprisBridge, ACallWhoseJobTheExecutorDropsGetsAnErrorReply) {
    Bridge bridge(
        playback, [](std::function<void()>) {}, options());
    // The executor destroys the job without calling it, so no loop is needed here. The client must
    // still get a reply instead of waiting for its timeout.
    const Output out = gdbusCall("org.mpris.MediaPlayer2.Player.Pause");
    EXPECT_NE(out.status, 0);
    EXPECT_THAT(out.err, HasSubstr("dropped the command unrun"));
}

// A player publishes on its own thread all along, while the test destroys the
// bridge and the coordinator in either order. Bounded: the writer stops after a
// fixed count of writes once both are gone.
// A player publishing from its own thread meanwhile: for the sanitizer builds.
class MprisLifetimeThreads : public MprisBridge, public ::testing::WithParamInterface<bool> {};

TEST_P(MprisLifetimeThreads, BridgeAndCoordinatorGoInEitherOrderWhileStatesFlow) {
    const bool bridgeFirst = GetParam();
    using Fake = OrvoPlayback::Testing::FakePlayerOf<struct MprisLifetimeTag>;
    OrvoPlayback::Testing::ScopedFakePlayerFamily family{Fake::family()};
    auto coordinator = OrvoPlayback::Testing::makeCoordinator();
    coordinator->registerPlayer(OrvoPlayback::ServiceType::spotify,
                                OrvoPlayback::PlayerType::of<Fake>());
    coordinator->registerSession(OrvoPlayback::ServiceType::spotify);
    // The test's own reference keeps the player alive after the coordinator is gone, so the writer
    // can go on publishing. The cast relies on the family having made players of type Fake.
    std::shared_ptr<Fake> player = std::static_pointer_cast<Fake>(Fake::family().last());
    ChangeListener listener(bus.address());
    auto bridge = std::make_unique<Bridge>(coordinator, loop, options());

    std::atomic<int> writes{0};
    std::atomic<bool> bothGone{false};
    std::thread writer([&] {
        constexpr int kAfterBothGone = 200;
        int after = 0;
        for (int i = 0; after < kAfterBothGone; ++i) {
            // Alternates between two states, so consecutive writes differ and give the bridge
            // something to announce instead of being repeats.
            player->publish(i % 2 ? PlayerState::playing : PlayerState::paused);
            writes.fetch_add(1);
            // Counting starts once both objects are gone, which guarantees 200 writes into the
            // emptied player before the writer ends.
            if (bothGone.load())
                ++after;
        }
    });
    // Some states have reached the desktop before anything goes. (Not ASSERT: the
    // writer must be joined below whatever happens.)
    EXPECT_TRUE(listener.waitFor(3));
    if (bridgeFirst) {
        bridge.reset();
        coordinator.reset();
    } else {
        coordinator.reset();
        // Runs what the bridge has queued while the coordinator is gone and the bridge still
        // exists, a state that the other order does not reach.
        loop.poll();
        bridge.reset();
    }
    // Lets the writer finish; the join below would wait forever if this were not set on both
    // paths.
    bothGone = true;
    writer.join();
    loop.poll();  // commands queued for a gone coordinator: none here, and harmless
    // The writer makes exactly 200 writes after seeing the flag, so a larger total means that it
    // was also writing before both were gone.
    EXPECT_GT(writes.load(), 200);
}

// Runs the test for false and true and names the runs by order, so a failure report says which
// object went first.
INSTANTIATE_TEST_SUITE_P(Order, MprisLifetimeThreads, ::testing::Bool(), [](const auto& info) {
    return info.param ? "bridgeFirst" : "coordinatorFirst";
});

// A command that arrives while the coordinator is gone gets an error reply, and
// the bridge stays up.
TEST_F(MprisBridge, ACommandAfterTheCoordinatorIsGoneGetsAnErrorReply) {
    Bridge bridge(playback, loop, options());
    // Drops the test's reference to the coordinator. The expected reply shows that the bridge does
    // not keep it alive by itself.
    playback.reset();
    // The loop is drained meanwhile, so a command handed to it can discover that the coordinator
    // has gone and be answered.
    const Output out = whileLooping([] { return gdbusCall("org.mpris.MediaPlayer2.Player.Play"); });
    EXPECT_NE(out.status, 0);
    EXPECT_THAT(out.err, HasSubstr("playback has ended"));
    // Property reads still get an answer after the failed command.
    EXPECT_EQ(playerctl(kName, {"status"}), "Stopped");
}

}  // namespace
}  // namespace OrvoMprisTest
