// A one-shot signal that a thread can wait for: the threaded tests order their
// steps with these instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace OrvoTest {

class Gate {
  public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return open_; });
    }
    // Only as a guard against a deadlock: false if the gate stayed shut that long.
    bool waitFor(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

}  // namespace OrvoTest
