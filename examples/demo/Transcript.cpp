/*
 * Builds the demo's output lines and writes them to one stream shared by several threads. Stamped
 * and plain lines alike end in write(), which drops them after close() and otherwise puts each out
 * whole under the mutex. The clock is atomic, so stamp() needs no lock.
 */
#include "Transcript.hpp"

#include <cstdio>
#include <ostream>

namespace Demo {

// Fractions are cut, not rounded: 65,590 ms gives "01:05.5". Minutes run past 59, so an hour is
// "60:00.0".
std::string formatTime(Millis time, bool milliseconds) {
    const auto ms = time.count();
    char text[32];
    if (milliseconds)
        std::snprintf(text, sizeof text, "%02lld:%02lld.%03lld", static_cast<long long>(ms / 60000),
                      static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms % 1000));
    else
        std::snprintf(text, sizeof text, "%02lld:%02lld.%lld", static_cast<long long>(ms / 60000),
                      static_cast<long long>(ms / 1000 % 60),
                      static_cast<long long>(ms / 100 % 10));
    return text;
}

std::string Transcript::stamp() const {
    // The acquire pairs with the release in followClock(), so start_ is visible once the flag is.
    if (realTime_.load(std::memory_order_acquire))
        return formatTime(
            std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start_), true);
    return formatTime(Millis(now_.load(std::memory_order_relaxed)));
}

Transcript::Transcript(std::ostream& out, bool tagMainThread)
    : out_(out), tagMainThread_(tagMainThread) {}

void Transcript::command(std::string_view text) {
    write("[" + stamp() + "] > " + std::string(text));
}

void Transcript::event(std::string_view who, std::string_view what) {
    std::string line = "[" + stamp() + "]     ";
    line += who;
    // Pads short names to 15 columns; longer ones are kept whole and shift the text.
    if (who.size() < 15)
        line.append(15 - who.size(), ' ');
    line += what;
    // The main thread here is the one that constructed the transcript.
    if (std::this_thread::get_id() != mainThread_)
        line += "   (" + otherThread_ + ")";
    else if (tagMainThread_)
        line += "   (main thread)";
    write(line);
}

void Transcript::note(std::string_view text) {
    write("          # " + std::string(text));
}

void Transcript::plain(std::string_view text) {
    write(std::string(text));
}

void Transcript::prompt() {
    const std::string text = "[" + stamp() + "] > ";
    std::lock_guard lock(mutex_);
    // Flushed by hand, since no line feed follows.
    out_ << text << std::flush;
}

void Transcript::flush() {
    std::lock_guard lock(mutex_);
    out_.flush();
}

void Transcript::write(const std::string& line) {
    if (closed_.load(std::memory_order_relaxed))
        return;
    std::lock_guard lock(mutex_);
    out_ << line << '\n';
}

}  // namespace Demo
