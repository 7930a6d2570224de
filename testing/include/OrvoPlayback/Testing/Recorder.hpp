// Subscribes to any publisher and keeps what it receives, thread-safely.
//
//   OrvoPlayback::Testing::Recorder<PlayerState> states(playback->playbackStatePublisher());
//   playback->registerSession(ServiceType::spotify);
//   EXPECT_EQ(states.values(), (std::vector{PlayerState::noSong, PlayerState::noSong}));
#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <cstddef>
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
    void cancel() { token_.cancel(); }
    bool isActive() const { return token_.isActive(); }

  private:
    struct Log {
        std::mutex mutex;
        std::vector<Value> values;
    };
    std::shared_ptr<Log> log_;
    AnyCancellable token_;
};

template <class Publisher>
Recorder(const Publisher&) -> Recorder<typename Publisher::Output>;

}  // namespace OrvoPlayback::Testing
