// The demo's output: one line per command and per event, stamped with the
// virtual clock, and marked when it comes from another thread than main's (and,
// where several threads print, when it comes from main's).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace Demo {

using Millis = std::chrono::milliseconds;

// "01:05.5" for 65.5 seconds; with `milliseconds`, "01:05.500".
std::string formatTime(Millis time, bool milliseconds = false);

class Transcript {
  public:
    // With `tagMainThread`, events on the main thread end in "(main thread)";
    // those of any other thread always end in "(clock thread)".
    explicit Transcript(std::ostream& out, bool tagMainThread = false);

    // A command as it is run: "[00:00.0] > play".
    void command(std::string_view text);
    // Something that happened: "[00:00.0]     spotify#1      <- play()".
    void event(std::string_view who, std::string_view what);
    // A comment of the script, as a heading.
    void note(std::string_view text);
    // A line without a time stamp.
    void plain(std::string_view text);

    void setTime(Millis now) noexcept { now_.store(now.count(), std::memory_order_relaxed); }
    // From now on each line is stamped with the real time elapsed since `start`,
    // to the millisecond, when it is written (for output of real players).
    void followClock(std::chrono::steady_clock::time_point start) noexcept {
        start_ = start;
        realTime_.store(true, std::memory_order_release);
    }
    // How events from other threads than main's are marked ("clock thread"); set
    // before those threads start.
    void setOtherThreadName(std::string name) { otherThread_ = std::move(name); }
    // Once the demo is over, players released at exit print nothing.
    void close() noexcept { closed_.store(true, std::memory_order_relaxed); }
    // "[00:00.0] > " without a line feed, for interactive use: with the typed
    // command it reads as command() would print it.
    void prompt();
    void flush();

  private:
    void write(const std::string& line);
    std::string stamp() const;

    std::ostream& out_;
    std::mutex mutex_;
    const std::thread::id mainThread_ = std::this_thread::get_id();
    const bool tagMainThread_;
    std::string otherThread_ = "clock thread";
    std::atomic<std::int64_t> now_{0};
    std::chrono::steady_clock::time_point start_;  // set before realTime_
    std::atomic<bool> realTime_{false};
    std::atomic<bool> closed_{false};
};

}  // namespace Demo
