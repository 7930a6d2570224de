// A value that the coordinator republishes from the session's player (its tags,
// its failure reason): decided under a lock on whatever thread the player reports
// from, written without it, in the order decided. Internal.
#pragma once

#include <atomic>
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

    // The last value decided: at once, also while its observers are being told,
    // or while it waits to be written.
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

    // Runs no application code. Values of earlier sessions are ignored from here
    // on, and those not yet taken to be written are dropped; with `clear`, the
    // value becomes the cleared one, for deliver() (or the thread writing) to write.
    void endSession(bool clear) {
        std::lock_guard lock(mutex_);
        ++session_;
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(taken_), pending_.end());
        if (clear) {
            decided_ = cleared_;
            if (!lastIsCleared())
                pending_.push_back(cleared_);
        }
        if (taken_ < pending_.size())
            state_.fetch_or(kQueued, std::memory_order_relaxed);
        else
            state_.fetch_and(~kQueued, std::memory_order_relaxed);
    }

    // A value of the player subscribed in `session`, decided at once and written
    // (observers run) unless another thread is writing, which then writes it
    // after its own, or unless `holdBack`, which leaves it to deliver(). A
    // cleared value after a cleared one is nothing new: it is what a fresh player
    // says first, and writing it would cost every session a write.
    // Throws: the first exception an observer threw on what this call wrote.
    void offer(std::uint64_t session, const Value& value, bool holdBack) {
        std::unique_lock lock(mutex_);
        if (session != session_)
            return;  // a replaced or released player's
        const bool cleared = value == cleared_;
        if (cleared && lastIsCleared())
            return;
        // Nobody writes and nothing waits (a write ending right now counts as
        // one still running): this thread writes, with one lock of its own.
        if (holdBack || state_.load(std::memory_order_relaxed) != 0) [[unlikely]] {
            queue(lock, value, holdBack);
            return;
        }
        decided_ = value;  // assigned: reuses the strings' room
        lastTakenCleared_ = cleared;
        state_.store(kWriting, std::memory_order_relaxed);
        lock.unlock();
        std::exception_ptr failed;
        try {
            published_.set(Value(value));  // the one copy, outside the lock
        } catch (...) {
            failed = std::current_exception();
        }
        // Anything queued meanwhile set kQueued, and this thread writes it.
        auto writing = kWriting;
        if (!state_.compare_exchange_strong(writing, 0, std::memory_order_release,
                                            std::memory_order_relaxed)) [[unlikely]] {
            lock.lock();
            write(lock, failed);
        }
        if (failed)
            std::rethrow_exception(failed);
    }

    // Writes what was decided and not yet taken (runs the observers), unless
    // another thread is writing: that thread writes it.
    // Throws: the first exception an observer threw meanwhile.
    void deliver() {
        std::unique_lock lock(mutex_);
        if (taken_ == pending_.size() || (state_.load(std::memory_order_relaxed) & kWriting))
            return;
        state_.store(kWriting | kQueued, std::memory_order_relaxed);
        std::exception_ptr failed;
        write(lock, failed);
        if (failed)
            std::rethrow_exception(failed);
    }

  private:
    // The writing thread's mark, set under the mutex; a write that finds nothing
    // queued takes it off with a compare-and-swap, without the mutex.
    static constexpr unsigned kWriting = 1;
    // Values wait in pending_ (set under the mutex): the writing thread's
    // compare-and-swap fails, so it writes them.
    static constexpr unsigned kQueued = 2;

    // Mutex held. Whether the observers end on the cleared value once everything
    // is written.
    bool lastIsCleared() const {
        return taken_ < pending_.size() ? pending_.back() == cleared_ : lastTakenCleared_;
    }

    // Mutex held: `value` waits its turn, behind what is being written.
    [[gnu::noinline]] void queue(std::unique_lock<std::mutex>& lock, const Value& value,
                                 bool holdBack) {
        pending_.push_back(value);
        decided_ = value;
        const auto before = state_.fetch_or(kQueued, std::memory_order_acquire);
        if ((before & kWriting) || holdBack)
            return;
        // The last writer has finished: this thread writes.
        state_.store(kWriting | kQueued, std::memory_order_relaxed);
        std::exception_ptr failed;
        write(lock, failed);
        if (failed)
            std::rethrow_exception(failed);
    }

    // Mutex held, and this thread writing: writes the values that wait, one at a
    // time without the lock, until none is left. Unlocks.
    void write(std::unique_lock<std::mutex>& lock, std::exception_ptr& failed) {
        while (taken_ < pending_.size()) {
            Value value = std::move(pending_[taken_++]);
            lastTakenCleared_ = value == cleared_;
            lock.unlock();
            try {
                published_.set(std::move(value));
            } catch (...) {
                if (!failed)
                    failed = std::current_exception();
            }
            lock.lock();
        }
        pending_.clear();  // keeps its capacity
        taken_ = 0;
        state_.store(0, std::memory_order_release);
        lock.unlock();
    }

    Published<Value> published_;
    const Value cleared_;

    mutable std::mutex mutex_;  // guards everything below but state_
    std::uint64_t session_ = 0;
    Value decided_;
    // Decided, oldest first; the first `taken_` are on their way.
    std::vector<Value> pending_;
    std::size_t taken_ = 0;
    bool lastTakenCleared_ = true;  // the last value taken to be written
    std::atomic<unsigned> state_{0};
};

}  // namespace OrvoPlayback::detail
