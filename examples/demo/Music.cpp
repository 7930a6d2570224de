/*
 * Plays a music directory or an M3U playlist through the GStreamer player and returns an exit
 * code: 0 after playing or quitting, 1 when a song failed, 2 when it could not start. The song
 * list and its access rules are worked out first, then put in process-wide settings that the
 * container-made resolver, output and log read under a mutex. The playback observer marks the end
 * of the queue in a shared outcome, and the audio session backend then marks it settled. Main
 * waits for that or for a quit from the bus before it takes everything down. A build without
 * GStreamer only prints a message and returns 2.
 */
#include "Music.hpp"

#include <iostream>

#ifdef ORVOPLAYBACK_DEMO_HAS_GSTREAMER

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <typeindex>
#include <vector>

#include "Mpris.hpp"
#include "OrvoPlayback/DependencyInjection.hpp"
#include "OrvoPlayback/GStreamer/GStreamer.hpp"
#include "OrvoPlayback/OrvoPlayback.hpp"
#include "Simulation.hpp"
#include "Transcript.hpp"

namespace Demo {

const bool kHasGStreamer = true;

namespace {

namespace fs = std::filesystem;
using OrvoPlayback::PlayerState;
using OrvoPlayback::ServiceType;
namespace GStreamer = OrvoPlayback::GStreamer;

// What the container's implementations below read: they are made with their
// default constructors, as the container makes everything.
struct Settings {
    // Guards every field below: playMusic writes them, and the container's objects may read them
    // on another thread.
    std::mutex mutex;
    GStreamer::FileSongResolver::Rules rules;
    // Empty means the default audio device, a path means a WAV file.
    std::optional<fs::path> output;
    bool realTime = false;  // with --mpris: a client has time to act mid-song
    std::shared_ptr<Transcript> transcript;
};

Settings& settings() {
    static Settings instance;
    return instance;
}

// Song ids are files in the music directory (or the playlist's), and for a
// playlist the URLs of the hosts it names: nothing else.
class DemoResolver final : public GStreamer::SongResolver {
  public:
    std::string uri(const std::string& songId) const override {
        // The rules are copied under the lock and used after it is released, so resolving a song
        // never holds up the other readers of the settings.
        GStreamer::FileSongResolver::Rules rules;
        {
            std::lock_guard lock(settings().mutex);
            rules = settings().rules;
        }
        return GStreamer::FileSongResolver(std::move(rules)).uri(songId);
    }
};

class DemoOutput final : public GStreamer::OutputProvider {
  public:
    GStreamer::Output output() const override {
        std::lock_guard lock(settings().mutex);
        return settings().output
                   ? GStreamer::Output::wavFile(*settings().output, settings().realTime)
                   : GStreamer::Output::audioDevice();
    }
};

class PrintingLog final : public GStreamer::PlayerLog {
  public:
    void songOpened(const std::string& songId, const std::string& uri) override {
        print("opens " + songId + "  (" + uri + ")");
    }
    void failed(const std::string& songId, const std::string& reason) override {
        // A failure that belongs to no song comes with an empty id, and then only the reason is
        // printed.
        print("fails: " + (songId.empty() ? reason : songId + ": " + reason));
    }

  private:
    static void print(const std::string& what) {
        // The shared copy keeps the transcript alive while the line is written, even if playMusic
        // clears the setting meanwhile.
        std::shared_ptr<Transcript> transcript;
        {
            std::lock_guard lock(settings().mutex);
            transcript = settings().transcript;
        }
        if (!transcript)
            return;
        transcript->event("player", what);
    }
};

template <class Contract, class Implementation>
void registerInContainer() {
    // The container finds an implementation by the contract's type, so Contract has to be the
    // exact type the player asks for.
    DependencyInjection::global(
        std::type_index(typeid(Contract)),
        DependencyInjection::Implementation::of<Contract, Implementation>());
}

bool isAudioFile(const fs::directory_entry& entry) {
    // Entries are lower case with their dot, because the extension is lowered before the lookup:
    // "Song.FLAC" is found as ".flac".
    static const std::set<std::string> extensions{".aac",  ".aif", ".aiff", ".flac",
                                                  ".m4a",  ".mp3", ".oga",  ".ogg",
                                                  ".opus", ".wav", ".wave", ".wma"};
    // With an error code, an entry that cannot be examined counts as no audio file instead of
    // throwing out of the directory scan.
    std::error_code error;
    if (!entry.is_regular_file(error))
        return false;
    std::string extension = entry.path().extension().string();
    // std::tolower is undefined for negative values other than EOF, which a plain char outside
    // ASCII may be, hence the unsigned char.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extensions.contains(extension);
}

int fileError(const std::string& message) {
    std::cerr << "orvo-playback-demo: " << message << "\n";
    return 2;
}

bool isPlaylist(const fs::path& file) {
    std::string extension = file.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".m3u" || extension == ".m3u8";
}

// The host of an http(s):// URL, lower case, or "" for anything else. The
// resolver parses it again and refuses what does not match.
std::string httpHost(const std::string& entry) {
    std::string lower = entry;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::size_t start;
    if (lower.rfind("http://", 0) == 0)
        start = 7;
    else if (lower.rfind("https://", 0) == 0)
        start = 8;
    else
        return {};
    // The authority ends at the first slash, question mark or hash. With none of them, the count
    // passed to substr is larger than what is left, so the rest of the string is taken.
    std::string authority = lower.substr(start, lower.find_first_of("/?#", start) - start);
    // Drops the user part up to the last "@": "me@radio:8000" becomes "radio:8000".
    if (const auto at = authority.rfind('@'); at != std::string::npos)
        authority.erase(0, at + 1);
    // An IPv6 address has colons of its own, so it is taken from between its brackets before the
    // port is split off: "[::1]:80" gives "::1".
    if (!authority.empty() && authority.front() == '[')
        return authority.substr(1, authority.find(']') - 1);
    return authority.substr(0, authority.find(':'));
}

// An M3U playlist's entries, in order: lines that are neither empty nor comments.
std::vector<std::string> readPlaylist(const fs::path& file, std::string& error) {
    std::ifstream in(file);
    // `error` is set only here. An empty result without it means that the file was read and names
    // no songs, which the caller reports differently.
    if (!in) {
        error = "cannot read " + file.string();
        return {};
    }
    std::vector<std::string> entries;
    for (std::string line; std::getline(in, line);) {
        // getline splits at the newline only, so a file with Windows line ends leaves a carriage
        // return on each line, which would become part of the song id.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        // On a blank line this is npos, so that test has to come before line[first].
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#')
            continue;
        entries.push_back(line.substr(first));
    }
    return entries;
}

// How the queue ended, as the observer saw it.
struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    // Tells the noSong written when the session opens from the one that ends the queue.
    bool started = false;  // play() was called
    bool over = false;     // the observer saw the end
    bool failed = false;
    // Main waits for this and not for `over`, which is set while the final state is still being
    // delivered.
    bool settled = false;         // and the coordinator has switched the audio session off
    bool stoppedFromBus = false;  // a Stop over D-Bus ended the session; the demo stays
    bool quit = false;            // Quit over D-Bus
    // Null without --mpris. It is set before the bridge and the observer exist, and read without
    // the mutex.
    OrvoPlayback::RunLoop* loop = nullptr;  // with --mpris: main runs it while it waits
    void wake() {
        // Main waits either on the condition variable or inside the loop, which does not watch
        // that variable. The empty job gives the loop something to run. Callers release the mutex
        // first, since main's test takes it.
        changed.notify_all();
        if (loop)
            loop->post([] {});
    }
};

// The printing backend, which also tells main when the coordinator has switched
// the audio session off for the queue's end: the last thing that delivery does,
// so main's next lines come after it in the transcript.
class SettlingAudioSessionBackend final : public OrvoPlayback::platform::AudioSessionBackend {
  public:
    SettlingAudioSessionBackend(std::shared_ptr<PrintingAudioSessionBackend> printing,
                                std::shared_ptr<Outcome> outcome)
        : printing_(std::move(printing)), outcome_(std::move(outcome)) {}

    bool setCategory(OrvoPlayback::platform::AudioSessionCategory category,
                     OrvoPlayback::platform::AudioSessionMode mode,
                     OrvoPlayback::platform::AudioSessionOptions options,
                     OrvoPlayback::platform::AudioSessionError& error) override {
        return printing_->setCategory(category, mode, options, error);
    }
    bool setActive(bool active, OrvoPlayback::platform::AudioSessionOptions options,
                   OrvoPlayback::platform::AudioSessionError& error) override {
        // The inner backend goes first, so its line is in the transcript before main is woken.
        const bool ok = printing_->setActive(active, options, error);
        if (!active) {
            {
                std::lock_guard lock(outcome_->mutex);
                // A deactivation settles the outcome only if the observer has already seen the
                // end. After a Stop from the bus `over` is still false, so main goes on waiting.
                outcome_->settled = outcome_->over;
            }
            outcome_->wake();
        }
        return ok;
    }

  private:
    const std::shared_ptr<PrintingAudioSessionBackend> printing_;
    const std::shared_ptr<Outcome> outcome_;
};

}  // namespace

int playMusic(const std::string& directoryName, const std::optional<std::string>& output,
              const std::optional<std::string>& mpris) {
    const fs::path directory(directoryName);
    std::error_code error;
    GStreamer::FileSongResolver::Rules rules;
    std::vector<std::string> songs;
    // A playlist keeps the order of its lines, while a directory's songs are sorted by name. Every
    // error return in these branches comes before any process-wide state is changed.
    if (isPlaylist(directory)) {
        std::string problem;
        songs = readPlaylist(directory, problem);
        if (!problem.empty())
            return fileError(problem);
        if (songs.empty())
            return fileError("no songs in " + directoryName);
        // Files beside the list, and HTTP from the hosts it names.
        rules.root = directory.has_parent_path() ? directory.parent_path() : fs::path(".");
        // HTTP stays off unless an entry names a host, and then only the hosts in the list are
        // added to the rules.
        for (const auto& song : songs)
            if (const std::string host = httpHost(song); !host.empty()) {
                rules.allowHttp = true;
                rules.httpHosts.insert(host);
            }
        if (output) {
            // weakly_canonical resolves links and ".." and accepts a file that does not exist yet,
            // so two spellings of one path compare equal.
            const auto target = fs::weakly_canonical(*output, error);
            for (const auto& song : songs)
                if (httpHost(song).empty() && !error &&
                    fs::weakly_canonical(rules.root / song, error) == target)
                    return fileError("--output " + *output + " would overwrite the song " + song);
        }
    } else if (!fs::exists(directory, error)) {
        return fileError("cannot read " + directoryName + ": no such directory");
    } else if (!fs::is_directory(directory, error)) {
        return fileError("cannot read " + directoryName + ": not a directory");
    } else {
        rules.root = directory;
        // increment(error) reports a failure through the code where ++ would throw. A failure also
        // ends the loop, so the check after it keeps a partial listing from passing for the whole
        // directory.
        for (fs::directory_iterator it(directory, error), end; !error && it != end;
             it.increment(error))
            if (isAudioFile(*it))
                songs.push_back(it->path().filename().string());
        if (error)
            return fileError("cannot read " + directoryName + ": " + error.message());
        if (songs.empty())
            return fileError("no audio files in " + directoryName +
                             " (looked for .wav, .flac, .ogg, .oga, .opus, .mp3, .m4a, .aac, "
                             ".aif, .aiff, .wma)");
        // A directory is listed in no specified order, so sorting makes each run play the same
        // queue. The order is by character: "10.ogg" comes before "2.ogg".
        std::sort(songs.begin(), songs.end());
        if (output) {
            // A WAV file written into the music directory by an earlier run is one of its songs
            // now, so the same --output is refused the next time.
            const auto target = fs::weakly_canonical(*output, error);
            for (const auto& song : songs)
                if (!error && fs::weakly_canonical(directory / song, error) == target)
                    return fileError("--output " + *output + " would overwrite the song " + song);
        }
    }

    auto transcript = std::make_shared<Transcript>(std::cout);
    transcript->setOtherThreadName("player thread");
    // Real players take real time: each line carries the time it was written.
    transcript->followClock(std::chrono::steady_clock::now());
    {
        // Filled in before a session opens, because the resolver, output and log read these
        // settings as soon as the player uses them.
        std::lock_guard lock(settings().mutex);
        settings().rules = rules;
        settings().output = output ? std::optional<fs::path>(*output) : std::nullopt;
        settings().realTime = mpris.has_value();
        settings().transcript = transcript;
    }
    auto outcome = std::make_shared<Outcome>();
    // The earlier backend is kept so that both ways out from here on can put it back.
    auto previousBackend = OrvoPlayback::platform::AudioSession::setBackend(
        std::make_shared<SettlingAudioSessionBackend>(
            std::make_shared<PrintingAudioSessionBackend>(transcript), outcome));
    transcript->plain("OrvoPlayback demo: " + std::to_string(songs.size()) +
                      (songs.size() == 1 ? " song from " : " songs from ") + directoryName + ", " +
                      (output ? "into " + *output : "to the default audio device"));

    // The application's side: what the GStreamer player needs goes into the
    // container, before the first session makes such a player.
    registerInContainer<GStreamer::SongResolver, DemoResolver>();
    registerInContainer<GStreamer::OutputProvider, DemoOutput>();
    registerInContainer<GStreamer::PlayerLog, PrintingLog>();
    // The modules register the PlaybackContract implementation, so this has to come before
    // resolve().
    DependencyInjection::loadModules();
    auto playback = DependencyInjection::resolve<OrvoPlayback::PlaybackContract>();
    // registerSession below has to name the same service: a session for a service with no
    // registered player opens without one.
    playback->registerPlayer(ServiceType::spotify,
                             OrvoPlayback::PlayerType::of<GStreamer::Player>());
    transcript->event("application", "registerPlayer(spotify, GStreamer::Player)");

    // Declared before the bridge that borrows it, so that it is destroyed after it.
    OrvoPlayback::RunLoop loop;
    std::shared_ptr<void> bridge;
    if (mpris) {
        outcome->loop = &loop;
        MprisHooks hooks;
        // Play after Stop: the queue again, from the song Stop ended.
        hooks.playAfterStop = [playback, transcript, outcome,
                               songs](const OrvoPlayback::PlaybackItem& stopped) {
            // With songs a, b and c and a Stop during b, the new queue is b, c. An id that is not
            // in the list starts again from a.
            auto from = std::find(songs.begin(), songs.end(), stopped.songId());
            if (from == songs.end())
                from = songs.begin();
            std::vector<OrvoPlayback::PlaybackItem> again;
            std::string list;
            for (auto song = from; song != songs.end(); ++song) {
                again.emplace_back(*song);
                list += " " + *song;
            }
            transcript->command("session spotify");
            // Opening a session writes noSong while `started` is already true. stoppedFromBus must
            // still be set at that moment, or the observer would take this noSong for the end of
            // the queue; it is cleared only afterwards, so that the new queue's real end counts.
            playback->registerSession(ServiceType::spotify);
            {
                std::lock_guard lock(outcome->mutex);
                outcome->stoppedFromBus = false;
            }
            transcript->command("queue" + list);
            playback->setQueue(again);
            transcript->command("play");
            playback->play();
        };
        hooks.quit = [outcome] {
            {
                std::lock_guard lock(outcome->mutex);
                outcome->quit = true;
            }
            outcome->wake();
        };
        bridge = exportOverMpris(
            playback, loop, *mpris, transcript,
            [outcome](std::string_view call) {
                // The bridge's callback comes before the command runs, so the flag is already set
                // when finish() makes the state noSong.
                std::lock_guard lock(outcome->mutex);
                if (call == "finish")
                    outcome->stoppedFromBus = true;
            },
            std::move(hooks));
        // No session is open yet, so there is nothing to finish on this way out.
        if (!bridge) {
            transcript->close();
            OrvoPlayback::platform::AudioSession::setBackend(std::move(previousBackend));
            return 2;
        }
    }

    auto observer = playback->playbackStatePublisher().sink([transcript,
                                                             outcome](PlayerState state) {
        transcript->event("observer", "playbackState = " + std::string(to_string(state)));
        {
            std::lock_guard lock(outcome->mutex);
            // The session's own noSong comes before play(); the queue's end after.
            // A Stop from the bus is no end: the demo stays on the bus.
            if (state == PlayerState::failure ||
                (outcome->started && state == PlayerState::noSong && !outcome->stoppedFromBus)) {
                // A failure ends the run whether or not play() was called; noSong ends it only
                // after play() and without a Stop from the bus.
                outcome->over = true;
                outcome->failed = state == PlayerState::failure;
            }
        }
        outcome->wake();
    });

    std::vector<OrvoPlayback::PlaybackItem> queue;
    std::string list;
    for (const auto& song : songs) {
        queue.emplace_back(song);
        list += " " + song;
    }
    transcript->command("session spotify");
    playback->registerSession(ServiceType::spotify);
    transcript->command("queue" + list);
    playback->setQueue(queue);
    transcript->command("play");
    {
        // Set before play() and not after it, since states may arrive from the player's thread
        // while play() is still running.
        std::lock_guard lock(outcome->mutex);
        outcome->started = true;
    }
    playback->play();

    bool failed;
    bool quit = false;
    bool stopped = false;
    auto over = [&] {
        std::lock_guard lock(outcome->mutex);
        return outcome->settled || outcome->quit;
    };
    // runUntil returns false when its second is up, and the empty body starts it again, so this
    // wait has no time limit.
    if (mpris) {
        // Main is the application's thread: it runs the commands from the bus,
        // and stays after a Stop from it until the queue has played or Quit.
        while (!loop.runUntil(over, std::chrono::seconds(1))) {
        }
    }
    {
        std::unique_lock lock(outcome->mutex);
        // Without --mpris this is where main waits. With it the condition already holds, and the
        // wait returns at once.
        outcome->changed.wait(lock, [&] { return outcome->settled || outcome->quit; });
        // Copied before finish() is called: a noSong coming from that call would run the observer
        // again and set `failed` back to false.
        failed = outcome->failed;
        quit = outcome->quit;
        // True when Quit follows a Stop from the bus. That Stop has ended the session, so finish()
        // is left out below.
        stopped = outcome->stoppedFromBus;
    }
    // Ending the session releases the player here, on main, which stops its thread.
    if (!stopped) {
        transcript->command("finish");
        playback->finish();
    }
    bridge.reset();
    // Waits for an observer call still running, so that no state line follows the closing one.
    observer.cancelAndWait();
    transcript->plain(failed ? "done: a song failed"
                      : quit ? "done: quit from D-Bus"
                             : "done: the queue has played");
    transcript->flush();
    transcript->close();
    {
        // The settings live until the process ends and would keep the transcript with them. Once
        // it is cleared, the player's log drops its lines.
        std::lock_guard lock(settings().mutex);
        settings().transcript.reset();
    }
    OrvoPlayback::platform::AudioSession::setBackend(std::move(previousBackend));
    // A quit from the bus returns 0, as a queue played to its end does.
    return failed ? 1 : 0;
}

}  // namespace Demo

#else

namespace Demo {

const bool kHasGStreamer = false;

// Returns 2, as the full build does when it cannot start.
int playMusic(const std::string&, const std::optional<std::string>&,
              const std::optional<std::string>&) {
    std::cerr << "orvo-playback-demo: --music needs the GStreamer component, which this build "
                 "does not have (configure with -DORVOPLAYBACK_WITH_GSTREAMER=ON and GStreamer's "
                 "development files installed)\n";
    return 2;
}

}  // namespace Demo

#endif
