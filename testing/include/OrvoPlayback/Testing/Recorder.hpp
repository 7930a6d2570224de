// Subscribes to any publisher and keeps what it receives, thread-safely.
//
//   OrvoPlayback::Testing::Recorder<PlayerState> states(playback->playbackStatePublisher());
//   playback->registerSession(ServiceType::spotify);
//   EXPECT_EQ(states.values(), (std::vector{PlayerState::noSong, PlayerState::noSong}));
//
// For values that arrive from other threads, wait with a bound instead of polling:
//   ASSERT_TRUE(states.waitFor(3, std::chrono::seconds(5)));
// and for a stream received on a RunLoop that this thread drains, let the wait
// run the loop:
//   Recorder states(playback->playbackStatePublisher().receive(loop));
//   ASSERT_TRUE(states.waitFor(3, std::chrono::seconds(5), loop));
#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "OrvoPlayback/platform/Published.hpp"

namespace OrvoPlayback::Testing {

template <class Value>
class Recorder {
  public:
    template <class Publisher>
    explicit Recorder(const Publisher& publisher)
        : log_(std::make_shared<Log>()), token_(publisher.sink([log = log_](const Value& value) {
              std::lock_guard lock(log->mutex);
              log->values.push_back(value);
              log->arrived.notify_all();
          })) {}

    std::vector<Value> values() const {
        std::lock_guard lock(log_->mutex);
        return log_->values;
    }
    std::size_t count() const {
        std::lock_guard lock(log_->mutex);
        return log_->values.size();
    }
    std::optional<Value> last() const {
        std::lock_guard lock(log_->mutex);
        if (log_->values.empty())
            return std::nullopt;
        return log_->values.back();
    }
    // Returns what was received so far and starts a fresh list.
    std::vector<Value> take() {
        std::lock_guard lock(log_->mutex);
        return std::exchange(log_->values, {});
    }
    // Waits until `done(values)` holds, or `timeout` passes; returns whether it
    // held. The values must arrive on another thread (or an executor that does
    // not need this one).
    bool waitFor(const std::function<bool(const std::vector<Value>&)>& done,
                 std::chrono::steady_clock::duration timeout) const {
        std::unique_lock lock(log_->mutex);
        return log_->arrived.wait_for(lock, timeout, [&] { return done(log_->values); });
    }
    // Waits until at least `count` values have arrived.
    bool waitFor(std::size_t count, std::chrono::steady_clock::duration timeout) const {
        return waitFor([count](const std::vector<Value>& v) { return v.size() >= count; }, timeout);
    }
    // The same, running `loop` on this thread meanwhile: for a stream received
    // on a loop that this thread drains.
    bool waitFor(const std::function<bool(const std::vector<Value>&)>& done,
                 std::chrono::steady_clock::duration timeout, RunLoop& loop) const {
        return loop.runUntil(
            [&] {
                std::lock_guard lock(log_->mutex);
                return done(log_->values);
            },
            timeout);
    }
    bool waitFor(std::size_t count, std::chrono::steady_clock::duration timeout,
                 RunLoop& loop) const {
        return waitFor([count](const std::vector<Value>& v) { return v.size() >= count; }, timeout,
                       loop);
    }

    void cancel() { token_.cancel(); }
    bool isActive() const { return token_.isActive(); }

  private:
    struct Log {
        std::mutex mutex;
        std::condition_variable arrived;
        std::vector<Value> values;
    };
    std::shared_ptr<Log> log_;
    AnyCancellable token_;
};

template <class Publisher>
Recorder(const Publisher&) -> Recorder<typename Publisher::Output>;

}  // namespace OrvoPlayback::Testing
