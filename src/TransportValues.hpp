// A value that the coordinator republishes from the session's player (its tags,
// its failure reason): decided under a lock on whatever thread the player reports
// from, written without it, in the order decided. Internal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "OrvoPlayback/platform/Published.hpp"

namespace OrvoPlayback::detail {

template <class Value>
class Republished {
  public:
    explicit Republished(Value cleared)
        : published_(cleared), cleared_(cleared), decided_(cleared) {}
    Republished(const Republished&) = delete;
    Republished& operator=(const Republished&) = delete;

    // The last value decided: at once, also while its observers are being told.
    Value value() const {
        std::lock_guard lock(mutex_);
        return decided_;
    }
    typename Published<Value>::Publisher publisher() const { return published_.projectedValue(); }

    // The number that a subscription hands back with the player's values.
    std::uint64_t session() const {
        std::lock_guard lock(mutex_);
        return session_;
    }

    // None of the four below runs application code.
    //
    // Values of earlier sessions are ignored from here on, and those not yet
    // written are dropped; with `clear`, the value becomes the cleared one.
    void endSession(bool clear) {
        std::lock_guard lock(mutex_);
        ++session_;
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(written_), pending_.end());
        if (!clear)
            return;
        decided_ = cleared_;
        if (!lastIsCleared())
            pending_.push_back(cleared_);
    }

    // A value of the player subscribed in `session`; true if there is something
    // to write. A cleared value after a cleared one is nothing new: it is what a
    // fresh player says first, and writing it would cost every session a write.
    bool follow(std::uint64_t session, const Value& value) {
        std::lock_guard lock(mutex_);
        if (session != session_)
            return false;  // a replaced or released player's
        decided_ = value;  // assigned: reuses the strings' room
        if (value == cleared_ && lastIsCleared())
            return false;
        pending_.push_back(value);
        return true;
    }

    // Writes what was decided and not yet written; may run application code (the
    // observers). When another thread is writing, that thread writes it.
    // Throws: the first exception an observer threw meanwhile.
    void deliver() {
        std::unique_lock lock(mutex_);
        if (writing_ || written_ == pending_.size())
            return;
        writing_ = true;
        std::exception_ptr failed;
        while (written_ < pending_.size()) {
            Value value = std::move(pending_[written_++]);
            writtenCleared_ = value == cleared_;
            lock.unlock();
            try {
                published_.set(std::move(value));
            } catch (...) {
                if (!failed)
                    failed = std::current_exception();
            }
            lock.lock();
        }
        pending_.clear();  // keeps its capacity: no allocation in steady state
        written_ = 0;
        writing_ = false;
        lock.unlock();
        if (failed)
            std::rethrow_exception(failed);
    }

  private:
    // Whether the observers end on the cleared value once everything is written.
    bool lastIsCleared() const {
        return written_ < pending_.size() ? pending_.back() == cleared_ : writtenCleared_;
    }

    Published<Value> published_;
    const Value cleared_;

    mutable std::mutex mutex_;  // guards everything below
    std::uint64_t session_ = 0;
    Value decided_;
    // Decided, not yet written, oldest first; the first `written_` are on their way.
    std::vector<Value> pending_;
    std::size_t written_ = 0;
    bool writing_ = false;
    bool writtenCleared_ = true;  // the last value taken to be written
};

}  // namespace OrvoPlayback::detail
