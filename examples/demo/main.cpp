// orvo-playback-demo: an application that coordinates two simulated music
// services through OrvoPlayback, and prints everything that happens.
//
//   orvo-playback-demo                    the built-in scenario
//   orvo-playback-demo --script FILE      commands from FILE (- for standard input)
//   orvo-playback-demo --realtime ...     the clock runs on its own thread, and the
//                                         observer on the main thread's run loop
//   orvo-playback-demo --music DIR        real audio files through GStreamer
//   orvo-playback-demo --music LIST.m3u   a playlist of files and http(s) URLs
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <locale>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "Music.hpp"
#include "OrvoPlayback/OrvoPlayback.hpp"
#include "Script.hpp"
#include "Simulation.hpp"
#include "Transcript.hpp"

namespace {

using namespace std::chrono_literals;
using OrvoPlayback::PlayerState;
using OrvoPlayback::PlayerType;
using OrvoPlayback::ServiceType;

constexpr std::string_view kScenario =
    R"(# Two services, each with a simulated player; an observer prints playbackState.
# Spotify first, with a queue of three songs.
session spotify
queue intro:45s anthem:3m10s outro:2m
play
# A repeated state is not passed on to observers.
play
advance 30s
pause
advance 10s
play
# "intro" ends 15 seconds later; the next song starts.
advance 20s
# Switching services releases the Spotify player without calling it.
session appleMusic
queue ballad:4m nocturne:3m
play
advance 1m
# The player fails: the audio session is deactivated.
fail
# It recovers, but only a new session activates the audio session again.
play
fail invalidSubscription
# Back to Spotify, with a short queue that runs out.
session spotify
queue encore:1m
play
advance 1m30s
finish
# Without a session, transport calls reach no player.
play
# The audio session refuses activation: the error is dropped and the session opens.
refuse activation
session appleMusic
refuse nothing
finish
state
)";

constexpr std::string_view kUsage =
    "usage: orvo-playback-demo [--realtime [--speed FACTOR]] [--script FILE|- [--interactive]]\n"
    "       orvo-playback-demo --music DIR|LIST.m3u [--output FILE.wav]\n"
    "       orvo-playback-demo --print-scenario | --help\n"
    "  no --script         run the built-in scenario\n"
    "  --script FILE       run the commands in FILE, one per line ('-': standard input)\n"
    "  --interactive       with --script -: prompt for each command and do not repeat\n"
    "                      it (the default when standard input is a terminal)\n"
    "  --realtime          advance the clock on a background thread; players then\n"
    "                      publish from that thread, and the observer runs on the\n"
    "                      main thread through a run loop, which the demo runs\n"
    "                      between commands and while 'advance' and 'fail' wait for\n"
    "                      the clock (at a prompt, what arrives while you type shows\n"
    "                      once you press Enter); every event line names its thread\n"
    "  --speed FACTOR      virtual seconds per real second, with --realtime (default 1)\n"
    "  --print-scenario    print the built-in scenario as a script and exit\n"
    "  --music DIR         play every audio file in DIR, sorted by name, as one queue\n"
    "                      through the coordinator and its GStreamer player\n"
    "  --music LIST.m3u    play the playlist's entries in order: files beside it, and\n"
    "                      http(s):// URLs, from the hosts it names only\n"
    "  --output FILE.wav   with --music: write the audio to FILE.wav instead of the\n"
    "                      sound card\n"
    "Exits with 1 if a line of the script was bad or a song failed, 2 on a usage or\n"
    "file error.\n";

struct Options {
    std::string script;  // empty: the built-in scenario
    bool realtime = false;
    std::optional<double> speed;
    bool interactive = false;
    bool printScenario = false;
    std::optional<std::string> music;   // a directory
    std::optional<std::string> output;  // a WAV file, with music
};

void printUsage(std::ostream& out) {
    out << kUsage << "\nScript commands:\n" << Demo::kCommandHelp;
}

int usageError(std::string_view message) {
    std::cerr << "orvo-playback-demo: " << message
              << "\nTry 'orvo-playback-demo --help' for the options and the script commands.\n";
    return 2;
}

int fileError(std::string_view message) {
    std::cerr << "orvo-playback-demo: " << message << "\n";
    return 2;
}

// Why a script cannot be read, in the system's words.
std::string unreadable(const std::string& path, int error) {
    return "cannot read " + path + ": " + std::strerror(error);
}

// The whole of `text` as a decimal number, independent of the locale. A stream
// rather than std::from_chars: libc++ 14 has no from_chars for double.
std::optional<double> parseNumber(std::string_view text) {
    std::istringstream in{std::string(text)};
    in.imbue(std::locale::classic());
    double value = 0;
    in >> std::noskipws >> value;
    if (in.fail() || in.peek() != std::char_traits<char>::eof())
        return std::nullopt;
    return value;
}

// The real-time clock's thread, stopped and joined when it goes. A thread and a
// flag rather than std::jthread, which libc++ 14 does not have.
class ClockThread {
  public:
    template <class Tick>
    explicit ClockThread(Tick tick)
        : thread_([this, tick] {
              while (!stop_.load(std::memory_order_relaxed))
                  tick();
          }) {}
    ~ClockThread() {
        stop_.store(true, std::memory_order_relaxed);
        thread_.join();
    }
    ClockThread(const ClockThread&) = delete;
    ClockThread& operator=(const ClockThread&) = delete;

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;  // last: starts once the flag exists
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    bool scriptGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            printUsage(std::cout);
            return 0;
        } else if (arg == "--print-scenario") {
            options.printScenario = true;
        } else if (arg == "--realtime") {
            options.realtime = true;
        } else if (arg == "--interactive") {
            options.interactive = true;
        } else if (arg == "--music" || arg == "--output") {
            if (i + 1 == argc || std::string_view(argv[i + 1]).empty())
                return usageError(std::string(arg) + " needs " +
                                  (arg == "--music" ? "a directory" : "a file name"));
            auto& value = arg == "--music" ? options.music : options.output;
            if (value)
                return usageError(std::string(arg) + " is given twice");
            value = argv[++i];
        } else if (arg == "--script" || arg == "--speed") {
            if (i + 1 == argc)
                return usageError(std::string(arg) + " needs a value");
            const std::string_view value = argv[++i];
            if (arg == "--script") {
                if (scriptGiven)
                    return usageError("--script is given twice");
                if (value.empty())
                    return usageError("--script needs a file name, or - for standard input");
                scriptGiven = true;
                options.script = value;
            } else {
                if (options.speed)
                    return usageError("--speed is given twice");
                const auto speed = parseNumber(value);
                if (!speed || !(*speed > 0 && *speed <= 10000))
                    return usageError("--speed needs a factor between 0 and 10000");
                options.speed = *speed;
            }
        } else {
            return usageError("unknown option " + std::string(arg));
        }
    }
    // An option that would change nothing in the chosen mode is a mistake to report,
    // not to ignore.
    if (options.printScenario && (scriptGiven || options.realtime || options.speed ||
                                  options.interactive || options.music || options.output))
        return usageError("--print-scenario takes no other option");
    if (options.output && !options.music)
        return usageError("--output only applies with --music");
    if (options.music) {
        if (scriptGiven || options.realtime || options.speed || options.interactive)
            return usageError("--music takes no option but --output");
        return Demo::playMusic(*options.music, options.output);
    }
    if (options.printScenario) {
        std::cout << kScenario;
        return 0;
    }
    if (options.speed && !options.realtime)
        return usageError("--speed only applies with --realtime (the virtual clock jumps)");
    if (options.interactive && options.script != "-")
        return usageError("--interactive only applies with --script -");

    std::ifstream file;
    std::istringstream scenario{std::string(kScenario)};
    std::istream* input = &scenario;
    std::string inputName = "built-in scenario";
    bool prompt = false;
    if (options.script == "-") {
        input = &std::cin;
        inputName = "<stdin>";
        prompt = options.interactive || isatty(STDIN_FILENO);
    } else if (!options.script.empty()) {
        std::error_code error;
        if (std::filesystem::is_directory(options.script, error))
            return fileError(unreadable(options.script, EISDIR));
        errno = 0;
        file.open(options.script);
        if (!file)
            return fileError(unreadable(options.script, errno != 0 ? errno : EIO));
        input = &file;
        inputName = options.script;
    }

    auto transcript = std::make_shared<Demo::Transcript>(std::cout, options.realtime);
    auto simulation = std::make_shared<Demo::Simulation>(transcript);
    Demo::Simulation::install(simulation);
    auto audio = std::make_shared<Demo::PrintingAudioSessionBackend>(transcript);
    auto previousBackend = OrvoPlayback::platform::AudioSession::setBackend(audio);

    transcript->plain("OrvoPlayback demo: " + inputName + ", " +
                      (options.realtime ? "clock on its own thread" : "virtual clock"));
    if (input == &std::cin)
        transcript->plain("Type one command per line; 'help' lists them; end with Ctrl-D.");

    // The application's side: run the container's modules, then ask for the
    // playback service by its contract.
    DependencyInjection::loadModules();
    auto playback = DependencyInjection::resolve<OrvoPlayback::PlaybackContract>();
    playback->registerPlayer(ServiceType::appleMusic, PlayerType::of<Demo::AppleMusicPlayer>());
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<Demo::SpotifyPlayer>());
    transcript->event("application", "registerPlayer(appleMusic, AppleMusicPlayer)");
    transcript->event("application", "registerPlayer(spotify, SpotifyPlayer)");

    // With the clock on its own thread, the main thread drains this loop, and the
    // observer runs there.
    OrvoPlayback::RunLoop loop;
    Demo::Interpreter interpreter(playback, simulation, audio, options.realtime ? &loop : nullptr);

    std::optional<ClockThread> clock;
    if (options.realtime) {
        const auto tick = 20ms;
        const auto step =
            Demo::Millis(static_cast<long long>(tick.count() * options.speed.value_or(1.0) + 0.5));
        clock.emplace([simulation, tick, step, &loop] {
            std::this_thread::sleep_for(tick);
            simulation->advance(step);
            // Wakes the main thread when it waits for the clock ('advance',
            // 'fail'); one wake-up queued is enough.
            if (loop.pending() == 0)
                loop.post([] {});
        });
    }

    const int errors = interpreter.run(*input, inputName, std::cerr, prompt);
    // A read error ends the script like its end would; say so instead of "done".
    const int readError = input->bad() ? (errno != 0 ? errno : EIO) : 0;
    clock.reset();
    // What the clock's last ticks published, then no more observing.
    interpreter.stopObserving();
    transcript->plain("done: " + std::to_string(interpreter.commandsRun()) + " commands, " +
                      std::to_string(errors) + (errors == 1 ? " bad line" : " bad lines"));
    transcript->flush();

    // The coordinator stays in the container until the process ends; from here on
    // nothing it still holds prints or touches the demo's audio session.
    transcript->close();
    OrvoPlayback::platform::AudioSession::setBackend(std::move(previousBackend));
    Demo::Simulation::install(nullptr);
    if (readError != 0)
        return fileError(unreadable(inputName, readError));
    return errors == 0 ? 0 : 1;
}
