/*
 * Reads demo commands line by line, drives a playback object and a simulation with them, and logs
 * what happens to a transcript. Interpreter::run feeds each line to runLine, which checks the
 * arguments, echoes the command and then calls playback, simulation or audio backend. Published
 * player states come back through onState, which logs them and, with failover on, opens the other
 * service's session. With a run loop those states are delivered only while the loop is run, so run
 * calls settle around each line and waiting commands use runLoopUntil. The last service and queue
 * are kept as shared state between runLine and onState.
 */
#include "Script.hpp"

#include <cctype>
#include <cstdlib>
#include <istream>
#include <ostream>
#include <vector>

namespace Demo {

using OrvoPlayback::PlayerState;
using OrvoPlayback::ServiceType;

namespace {

// The result holds views into `line`, not copies, so it must not outlive the text behind it. Blank
// or empty input gives an empty vector.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> result;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])))
            ++i;
        // Trailing blanks reach this point with nothing collected: for "play " the second pass
        // skips the blank, start equals the size, and no empty word is added.
        if (i > start)
            result.push_back(line.substr(start, i - start));
    }
    return result;
}

std::string quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

std::optional<ServiceType> parseService(std::string_view text) {
    // Matching against to_string keeps the accepted spelling equal to the printed one; it is
    // exact, including case.
    for (const auto service : {ServiceType::appleMusic, ServiceType::spotify})
        if (text == to_string(service))
            return service;
    return std::nullopt;
}

std::string malformedDuration(std::string_view text) {
    return "malformed duration " + quoted(text) + " (e.g. 30s, 1m30s, 500ms)";
}

// "0.5", "1", "0": a level from 0 to 1.
std::optional<double> parseLevel(std::string_view text) {
    const std::string copy(text);  // strtod wants the end of the text marked
    char* end = nullptr;
    const double level = std::strtod(copy.c_str(), &end);
    // Digits and a point only: no sign, exponent, "inf" or "nan".
    const bool plain = !copy.empty() && copy.find_first_not_of("0123456789.") == std::string::npos;
    // The character check alone would let "1.2.3" and "." through. strtod stops after "1.2" in the
    // first and converts nothing in the second, so `end` falls short of the terminator and both
    // are rejected. "1.5" parses whole but fails the range.
    if (!plain || end != copy.c_str() + copy.size() || !(level >= 0 && level <= 1))
        return std::nullopt;
    return level;
}

}  // namespace

// The extern declaration in the header gives this const object external linkage; a namespace-scope
// const would otherwise be local to this source file.
const std::string_view kCommandHelp =
    "  session appleMusic|spotify      open a session with that service's player\n"
    "  queue ID[:LENGTH] ...           hand the session a queue (songs last 3m unless given)\n"
    "  play | pause | finish           transport\n"
    "  advance DURATION                move the clock on: 30s, 1m30s, 500ms, 2h\n"
    "  fail [failure|invalidSubscription]\n"
    "                                  the session's player reports a failure\n"
    "  refuse category|activation|deactivation|nothing\n"
    "                                  the audio session refuses that call from now on\n"
    "  failover on|off                 with --realtime: on failure, the observer (on the\n"
    "                                  main thread) opens the other service's session\n"
    "                                  and plays the last queue there (default off)\n"
    "  next | previous                 the session's player moves within its queue\n"
    "  seek DURATION                   to that time in the song: 1m30s, 500ms\n"
    "  volume LEVEL                    from 0 to 1, e.g. 0.5\n"
    "  state                           the published state and the player's position\n"
    "  help                            this list\n"
    "  # ...                           a comment, printed as a heading\n";

// Adds up number-and-unit pairs from left to right: "1m30s" reads 1 and "m" for 60000 ms, then 30
// and "s" for 30000 ms, giving 90000 ms. Units may come in any order and may repeat. Zero, as in
// "0s", is a valid result, so a caller that needs a positive length must check for it.
std::optional<Millis> parseDuration(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    Millis total{0};
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        long long number = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
            // Nine digits are accepted and a tenth is refused; leading zeros count towards the
            // limit.
            if (i - start >= 9)
                return std::nullopt;  // keeps the sum far from overflow
            number = number * 10 + (text[i++] - '0');
        }
        // Each unit needs digits before it, which rejects "s", "-5s" and a stray blank.
        if (i == start)
            return std::nullopt;
        const std::string_view rest = text.substr(i);
        // "ms" has to be tried before "m": otherwise "500ms" would be taken as 500 minutes, and
        // the leftover "s" would then make the whole text malformed.
        if (rest.starts_with("ms")) {
            total += Millis(number);
            i += 2;
        } else if (rest.starts_with("s")) {
            total += std::chrono::seconds(number);
            i += 1;
        } else if (rest.starts_with("m")) {
            total += std::chrono::minutes(number);
            i += 1;
        } else if (rest.starts_with("h")) {
            total += std::chrono::hours(number);
            i += 1;
        } else {
            // A number without a known unit ends up here, as does a fraction: "1.5s" stops at the
            // point after 1.
            return std::nullopt;
        }
    }
    return total;
}

Interpreter::Interpreter(std::shared_ptr<OrvoPlayback::PlaybackContract> playback,
                         std::shared_ptr<Simulation> simulation,
                         std::shared_ptr<PrintingAudioSessionBackend> audio,
                         OrvoPlayback::RunLoop* loop)
    : playback_(std::move(playback)),
      simulation_(std::move(simulation)),
      audio_(std::move(audio)),
      loop_(loop) {
    // The lambda keeps a bare `this`, so the interpreter must stay at one address while
    // subscribed. The members are already initialised here, so a state delivered during the
    // subscription finds them usable.
    const auto observe = [this](PlayerState state) { onState(state); };
    // Players publish on the clock's thread when it has one: the observer then
    // runs on the main thread, from the loop, whatever thread published.
    if (loop_)
        observer_ = playback_->playbackStatePublisher().receive(*loop_).sink(observe);
    else
        observer_ = playback_->playbackStatePublisher().sink(observe);
    settle();  // the current state
}

// The loop is emptied before cancelling so that states already waiting in it still reach the
// transcript.
void Interpreter::stopObserving() {
    settle();
    observer_.cancel();
}

void Interpreter::onState(PlayerState state) {
    auto& transcript = simulation_->transcript();
    transcript.event("observer", "playbackState = " + std::string(to_string(state)));
    // Only `failure` leads to failover; `invalidSubscription` is just logged. `service_` is empty
    // before the first session and after `finish`, when there is nothing to switch from.
    if (state != PlayerState::failure || !failover_ || !service_)
        return;
    // On the main thread, between the commands: opening a session here races
    // with nothing, and the failed player is released on this thread.
    const ServiceType failed = *service_;
    const ServiceType other =
        failed == ServiceType::appleMusic ? ServiceType::spotify : ServiceType::appleMusic;
    transcript.event("observer", "failover: " + std::string(to_string(failed)) +
                                     " failed, so registerSession(" +
                                     std::string(to_string(other)) + "), setQueue, play");
    // openSession also updates `service_`, so a later failure in the new session switches back:
    // spotify to appleMusic, then appleMusic to spotify. The session must be registered before it
    // is given the queue, and the queue before play.
    openSession(other);
    playback_->setQueue(queue_);
    playback_->play();
}

void Interpreter::openSession(ServiceType service) {
    // Recorded before the call, so that an observer running inside registerSession already sees
    // the new service.
    service_ = service;
    playback_->registerSession(service);
}

void Interpreter::settle() {
    if (loop_)
        loop_->poll();
}

// Needs a loop: `loop_` is dereferenced unchecked, and callers test it first. The one-second limit
// only bounds a single wait; there is no overall timeout, so a condition that never holds blocks
// here for good.
void Interpreter::runLoopUntil(const std::function<bool()>& done) {
    // The clock wakes the loop after each tick, so `done` is checked at least
    // that often.
    while (!loop_->runUntil(done, std::chrono::seconds(1))) {
    }
}

int Interpreter::run(std::istream& in, const std::string& name, std::ostream& errors, bool prompt) {
    int bad = 0;
    std::string line;
    // `number` counts blank and comment lines too, so the reported position matches the input.
    for (int number = 1;; ++number) {
        if (prompt)
            simulation_->transcript().prompt();
        if (!std::getline(in, line))
            break;
        settle();  // what happened while the line was read comes first
        const auto reason = runLine(line, /*echo=*/!prompt);
        // Delivers what the command itself published before its error is reported or the next
        // prompt appears.
        settle();
        if (reason) {
            ++bad;
            // The transcript and `errors` are separate outputs; flushing first keeps the message
            // after the events that preceded it.
            simulation_->transcript().flush();
            errors << name << ":" << number << ": " << *reason << std::endl;
        }
    }
    return bad;
}

// Commands validate their arguments before calling ran(), so a bad line is neither echoed nor
// counted and changes nothing. An empty result means the line was accepted, even if the player
// then could not do what was asked.
std::optional<std::string> Interpreter::runLine(std::string_view line, bool echo) {
    // A comment runs from a '#' at the start of a word to the end of the line.
    std::string_view comment;
    for (std::size_t i = 0; i < line.size(); ++i) {
        // A '#' inside a word is kept: "queue a#1" queues the id "a#1", while "queue a # one"
        // queues "a" and drops the rest.
        if (line[i] == '#' && (i == 0 || std::isspace(static_cast<unsigned char>(line[i - 1])))) {
            comment = line.substr(i + 1);
            line = line.substr(0, i);
            break;
        }
    }
    const auto args = words(line);
    auto& transcript = simulation_->transcript();
    if (args.empty()) {
        const auto text = words(comment);
        if (!text.empty()) {
            // `text` is not empty, so the comment holds a visible character and both searches
            // succeed. '\r' is trimmed at the end for lines with CRLF endings.
            const auto start = comment.find_first_not_of(" \t");
            const auto end = comment.find_last_not_of(" \t\r");
            transcript.note(comment.substr(start, end - start + 1));
        }
        return std::nullopt;
    }

    const std::string_view command = args[0];
    const auto expectArguments = [&](std::size_t count) -> std::optional<std::string> {
        // args[0] is the command itself, hence the minus one.
        if (args.size() - 1 == count)
            return std::nullopt;
        if (count == 0)
            return quoted(command) + " takes no argument";
        return quoted(command) + " takes " + std::to_string(count) + " argument" +
               (count == 1 ? "" : "s");
    };
    // At a prompt the terminal already shows the line, after the time stamp.
    const auto ran = [&] {
        ++commands_;
        if (!echo)
            return;
        std::string text;
        // Rebuilt from the words, so the transcript shows single blanks and no trailing comment.
        for (const auto word : args)
            text += (text.empty() ? "" : " ") + std::string(word);
        transcript.command(text);
    };

    if (command == "session") {
        if (auto bad = expectArguments(1))
            return bad;
        const auto service = parseService(args[1]);
        if (!service)
            return "unknown service " + quoted(args[1]) + " (appleMusic or spotify)";
        ran();
        openSession(*service);
    } else if (command == "queue") {
        // The whole list is parsed before anything is applied, so one bad entry leaves the
        // previous queue and song lengths as they were. With no entries at all, an empty queue is
        // handed over.
        std::vector<std::pair<std::string, std::optional<Millis>>> songs;
        for (std::size_t i = 1; i < args.size(); ++i) {
            // Splits at the first colon: "a:1m30s" is id "a" with 90 s. Without a colon, substr
            // takes the whole word and no length is set; "a:" has an empty length and is
            // malformed.
            const auto colon = args[i].find(':');
            const auto id = args[i].substr(0, colon);
            if (id.empty())
                return "empty song id in " + quoted(args[i]);
            std::optional<Millis> length;
            if (colon != std::string_view::npos) {
                const auto text = args[i].substr(colon + 1);
                length = parseDuration(text);
                if (!length || *length <= Millis(0))
                    return malformedDuration(text);
            }
            songs.emplace_back(std::string(id), length);
        }
        ran();
        // `queue_` stays filled after the call because onState hands the same list to the other
        // service on failover.
        queue_.clear();
        for (const auto& [id, length] : songs) {
            if (length)
                simulation_->setSongLength(id, *length);
            queue_.emplace_back(id);
        }
        playback_->setQueue(queue_);
    } else if (command == "play" || command == "pause" || command == "finish") {
        if (auto bad = expectArguments(0))
            return bad;
        ran();
        if (command == "play") {
            playback_->play();
        } else if (command == "pause") {
            playback_->pause();
        } else {
            playback_->finish();
            service_.reset();  // no session left to fall back from
        }
    } else if (command == "advance") {
        if (auto bad = expectArguments(1))
            return bad;
        const auto step = parseDuration(args[1]);
        if (!step)
            return malformedDuration(args[1]);
        ran();
        if (loop_) {
            // With a loop the clock moves by itself, so the command waits for an absolute time: at
            // 10 s, "advance 30s" returns once now() is 40 s or later.
            const Millis target = simulation_->now() + *step;
            runLoopUntil([&] { return simulation_->now() >= target; });
        } else {
            simulation_->advance(*step);
        }
    } else if (command == "fail") {
        if (args.size() > 2)
            return quoted(command) + " takes at most 1 argument";
        PlayerState state = PlayerState::failure;
        if (args.size() == 2) {
            if (args[1] == "invalidSubscription")
                state = PlayerState::invalidSubscription;
            else if (args[1] != "failure")
                return "unknown failure " + quoted(args[1]) + " (failure or invalidSubscription)";
        }
        ran();
        if (!loop_) {
            // Having no player to fail is logged as an event, not returned as a bad line.
            if (!simulation_->failCurrentPlayer(state))
                transcript.event("demo", "no player to fail");
        } else if (simulation_->requestFailure(state)) {
            // The player fails on the clock's thread, at its next tick.
            runLoopUntil([&] { return !simulation_->failurePending(); });
        } else {
            transcript.event("demo", "no player to fail");
        }
    } else if (command == "refuse") {
        if (auto bad = expectArguments(1))
            return bad;
        using Refusal = PrintingAudioSessionBackend::Refusal;
        // Left without a value here because each branch below either assigns it or returns.
        Refusal refusal;
        if (args[1] == "category")
            refusal = Refusal::category;
        else if (args[1] == "activation")
            refusal = Refusal::activation;
        else if (args[1] == "deactivation")
            refusal = Refusal::deactivation;
        else if (args[1] == "nothing")
            refusal = Refusal::nothing;
        else
            return "unknown audio-session call " + quoted(args[1]) +
                   " (category, activation, deactivation or nothing)";
        ran();
        audio_->refuse(refusal);
    } else if (command == "failover") {
        if (auto bad = expectArguments(1))
            return bad;
        if (args[1] != "on" && args[1] != "off")
            return quoted(command) + " takes on or off, not " + quoted(args[1]);
        // Without the clock's thread the observer runs inside the player's
        // publication, which holds the simulation's lock: a session opened there
        // would wait for that lock for ever.
        if (!loop_)
            return quoted(command) +
                   " needs --realtime, where the observer runs on the main "
                   "thread's loop";
        ran();
        // Read when onState handles a failure, so turning it on does not act on one already
        // delivered.
        failover_ = args[1] == "on";
    } else if (command == "next" || command == "previous") {
        if (auto bad = expectArguments(0))
            return bad;
        ran();
        // Through the coordinator's Transport, to the session's player; a player
        // that cannot move says so through the can… query.
        const auto transport = OrvoPlayback::transportOf(playback_);
        const bool next = command == "next";
        // The null test comes first, so the queries run only on a transport that exists.
        if (!transport || !(next ? transport->canGoNext() : transport->canGoPrevious()))
            transcript.event("demo", std::string(command) + ": the session's player cannot");
        else if (next)
            transport->next();
        else
            transport->previous();
    } else if (command == "seek") {
        if (auto bad = expectArguments(1))
            return bad;
        // "0s" is accepted and asks for the start of the song; no upper limit is checked here.
        const auto to = parseDuration(args[1]);
        if (!to)
            return malformedDuration(args[1]);
        ran();
        const auto transport = OrvoPlayback::transportOf(playback_);
        if (!transport || !transport->canSeek())
            transcript.event("demo", "seek: the session's player cannot");
        else
            transport->seek(*to);
    } else if (command == "volume") {
        if (auto bad = expectArguments(1))
            return bad;
        const auto level = parseLevel(args[1]);
        if (!level)
            return "malformed volume " + quoted(args[1]) + " (from 0 to 1, e.g. 0.5)";
        ran();
        const auto transport = OrvoPlayback::transportOf(playback_);
        if (!transport || !transport->canControlVolume())
            transcript.event("demo", "volume: the session's player has none");
        else
            transport->setVolume(*level);
    } else if (command == "state") {
        if (auto bad = expectArguments(0))
            return bad;
        ran();
        // Reads the state directly from the playback object, not from what the observer last
        // received.
        transcript.event("demo", "playbackState " +
                                     std::string(to_string(playback_->playbackState())) + "; " +
                                     simulation_->describeCurrentPlayer());
    } else if (command == "help") {
        // Does not call ran(), so `help` is neither echoed nor included in commandsRun().
        transcript.plain("commands:\n" + std::string(kCommandHelp));
    } else {
        return "unknown command " + quoted(command) + " (try \"help\")";
    }
    return std::nullopt;
}

}  // namespace Demo
