// The demo's commands, one per line:
//   session appleMusic|spotify     open a session with that service's player
//   queue ID[:LENGTH] ...          hand the session a queue (songs last 3m unless given)
//   play | pause | finish          transport
//   advance DURATION               move the clock on, e.g. 30s, 1m30s, 500ms
//   fail [failure|invalidSubscription]   the session's player reports a failure
//   refuse category|activation|deactivation|nothing   the audio session refuses calls
//   failover on|off                with --realtime: on failure, the observer opens
//                                  the other service's session and plays the queue
//   next | previous                the session's player moves within its queue
//   seek DURATION                  to that time in the song
//   volume LEVEL                   from 0 to 1
//   state                          show the published state and the player's position
//   help
// A '#' starts a comment.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoPlayback/OrvoPlayback.hpp"
#include "Simulation.hpp"

namespace Demo {

// The commands, one per line each, as --help and the help command show them.
extern const std::string_view kCommandHelp;

// "30s", "1m30s", "500ms", "2h": one or more whole numbers, each with a unit.
std::optional<Millis> parseDuration(std::string_view text);

// The application: runs the commands and observes playbackState. Without a loop
// the observer runs inside each write, on the thread that makes it. With one
// (the clock on its own thread) the observer is brought to the main thread
// through the loop, which the interpreter runs between commands and while a
// command waits for the clock.
class Interpreter {
  public:
    Interpreter(std::shared_ptr<OrvoPlayback::PlaybackContract> playback,
                std::shared_ptr<Simulation> simulation,
                std::shared_ptr<PrintingAudioSessionBackend> audio, OrvoPlayback::RunLoop* loop);
    Interpreter(const Interpreter&) = delete;
    Interpreter& operator=(const Interpreter&) = delete;

    // Runs every line of `in`. A bad line is reported on `errors` as
    // "NAME:LINE: reason" and skipped. With `prompt`, a time-stamped prompt comes
    // before each line and the command is not repeated (the terminal shows it).
    // Returns the number of bad lines.
    int run(std::istream& in, const std::string& name, std::ostream& errors, bool prompt);

    int commandsRun() const noexcept { return commands_; }

    // Runs what the loop holds, then ends the observer.
    void stopObserving();

  private:
    // Runs one line; returns the reason it is bad, if it is.
    std::optional<std::string> runLine(std::string_view line, bool echo);
    void onState(OrvoPlayback::PlayerState state);
    void openSession(OrvoPlayback::ServiceType service);
    // Runs the jobs the loop holds now, if there is a loop.
    void settle();
    // Runs the loop until `done` holds, as long as the clock takes.
    void runLoopUntil(const std::function<bool()>& done);

    std::shared_ptr<OrvoPlayback::PlaybackContract> playback_;
    std::shared_ptr<Simulation> simulation_;
    std::shared_ptr<PrintingAudioSessionBackend> audio_;
    OrvoPlayback::RunLoop* const loop_;
    int commands_ = 0;
    // What the observer falls back with; all of it is used on the main thread only.
    bool failover_ = false;
    std::optional<OrvoPlayback::ServiceType> service_;
    std::vector<OrvoPlayback::PlaybackItem> queue_;
    OrvoPlayback::AnyCancellable observer_;  // last: ends before the rest goes
};

}  // namespace Demo
