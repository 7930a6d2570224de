// The demo's commands, one per line:
//   session appleMusic|spotify     open a session with that service's player
//   queue ID[:LENGTH] ...          hand the session a queue (songs last 3m unless given)
//   play | pause | finish          transport
//   advance DURATION               move the clock on, e.g. 30s, 1m30s, 500ms
//   fail [failure|invalidSubscription]   the session's player reports a failure
//   refuse category|activation|deactivation|nothing   the audio session refuses calls
//   state                          show the published state and the player's position
//   help
// A '#' starts a comment.
#pragma once

#include <chrono>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "OrvoPlayback/OrvoPlayback.hpp"
#include "Simulation.hpp"

namespace Demo {

// The commands, one per line each, as --help and the help command show them.
extern const std::string_view kCommandHelp;

// "30s", "1m30s", "500ms", "2h": one or more whole numbers, each with a unit.
std::optional<Millis> parseDuration(std::string_view text);

class Interpreter {
  public:
    Interpreter(std::shared_ptr<OrvoPlayback::PlaybackContract> playback,
                std::shared_ptr<Simulation> simulation,
                std::shared_ptr<PrintingAudioSessionBackend> audio, bool realtime);

    // Runs every line of `in`. A bad line is reported on `errors` as
    // "NAME:LINE: reason" and skipped. With `prompt`, a time-stamped prompt comes
    // before each line and the command is not repeated (the terminal shows it).
    // Returns the number of bad lines.
    int run(std::istream& in, const std::string& name, std::ostream& errors, bool prompt);

    int commandsRun() const noexcept { return commands_; }

  private:
    // Runs one line; returns the reason it is bad, if it is.
    std::optional<std::string> runLine(std::string_view line, bool echo);

    std::shared_ptr<OrvoPlayback::PlaybackContract> playback_;
    std::shared_ptr<Simulation> simulation_;
    std::shared_ptr<PrintingAudioSessionBackend> audio_;
    bool realtime_;
    int commands_ = 0;
};

}  // namespace Demo
