// A value that the coordinator republishes from the session's player (its tags,
// its failure reason): decided on whatever thread the player reports from,
// written without a lock held, in the order decided. Internal.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "OrvoPlayback/platform/Published.hpp"

namespace OrvoPlayback::detail {

// The republished value that this thread delivered last (see Shared::delivered_).
[[gnu::tls_model("initial-exec")]] inline thread_local const void* republishedDelivery = nullptr;

template <class Value>
class Republished {
    class Shared;

  public:
    // What a subscription to the player's value holds. A subscription's function
    // is never freed while it runs, so a value on its way keeps the state alive
    // without a count touched per value, also when the coordinator goes meanwhile.
    using Follower = std::shared_ptr<Shared>;

    // Both in Transport.cpp, for the two values there: the state's set-up stays out
    // of the coordinator's other code, whose inlining it would change.
    explicit Republished(Value cleared);
    // A value still on its way from a call begun earlier is ignored.
    ~Republished();
    Republished(const Republished&) = delete;
    Republished& operator=(const Republished&) = delete;

    // The last value decided: at once, also while its observers are being told,
    // or while it waits to be written.
    Value value() const { return shared_->value(); }
    typename Published<Value>::Publisher publisher() const {
        return shared_->published.projectedValue();
    }
    // The number that a subscription hands back with the player's values.
    std::uint64_t session() const { return shared_->session(); }
    Follower follower() const { return shared_; }

    // Runs no application code. Values of earlier sessions are ignored from here
    // on, and those not yet taken to be written are dropped; with `clear`, the
    // value becomes the cleared one, for deliver() (or the thread writing) to write.
    void endSession(bool clear) { shared_->endSession(clear); }

    // Writes what was decided and not yet taken (runs the observers), unless
    // another thread is writing: that thread writes it.
    // Throws: the first exception an observer threw meanwhile.
    void deliver() { shared_->deliver(); }

  private:
    class Shared {
      public:
        explicit Shared(Value clearedValue)
            : published(clearedValue),
              cleared_(clearedValue),
              decided_(std::move(clearedValue)),
              delivered_(published.projectedValue().sink(
                  [this](const Value&) { republishedDelivery = this; })) {}

        // A value of the player subscribed in `session`, decided at once and
        // written (observers run) unless another thread is writing, which then
        // writes it after its own, or unless `holdBack`, which leaves it to
        // deliver(). A cleared value after a cleared one is nothing new: it is
        // what a fresh player says first, and writing it would cost every session
        // a write.
        // Throws: the first exception an observer threw on what this call wrote.
        void offer(std::uint64_t session, const Value& value, bool holdBack) {
            const bool cleared = value == cleared_;
            // Nobody writes, holds the fields or has values waiting: one
            // compare-and-swap gives this thread the fields, and it writes.
            unsigned idle = 0;
            if (holdBack ||
                !state_.compare_exchange_strong(idle, kDeciding, std::memory_order_acquire,
                                                std::memory_order_relaxed)) [[unlikely]] {
                offerGuarded(session, value, holdBack);
                return;
            }
            if (session != session_ || (cleared && lastTakenCleared_)) {
                state_.store(0, std::memory_order_release);
                return;  // a replaced or released player's, or nothing new
            }
            // Read from the player's value while it is written: it lives until
            // this call returns, and the write ends only when no reader holds it.
            inFlight_ = &value;
            decidedKept_ = false;
            lastTakenCleared_ = cleared;
            state_.store(kWriting, std::memory_order_release);
            std::exception_ptr failed;
            republishedDelivery = nullptr;
            try {
                published.set(Value(value));  // the one copy
            } catch (...) {
                failed = std::current_exception();
            }
            // Delivered on this thread, the value is stored now; handed over to a
            // thread that holds the delivery (a subscription), it is not yet, and
            // is kept until it is. A swap that fails (a reader, values queued)
            // leaves the rest to the guarded path too.
            auto writing = kWriting;
            if (republishedDelivery != this ||
                // acquire: a reader that let go just now read the player's value
                !state_.compare_exchange_strong(writing, 0, std::memory_order_acq_rel,
                                                std::memory_order_relaxed)) [[unlikely]] {
                endGuarded(value, failed);
            }
            if (failed)
                std::rethrow_exception(failed);
        }

        [[gnu::noinline]] Value value() const {
            Guard guard(*this);
            if (taken_ < pending_.size())
                return pending_.back();
            if ((state_.load(std::memory_order_relaxed) & kWriting) && inFlight_)
                return *inFlight_;  // the write cannot end while this guard is held
            if (decidedKept_)
                return decided_;
            guard.unlock();
            return published.value();  // the last value decided, delivered and stored
        }
        [[gnu::noinline]] std::uint64_t session() const {
            const Guard guard(*this);
            return session_;
        }

        [[gnu::noinline]] void endSession(bool clear) {
            const Guard guard(*this);
            ++session_;
            pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(taken_), pending_.end());
            if (clear) {
                keep(cleared_);
                if (!lastIsCleared())
                    pending_.push_back(cleared_);
            }
            if (taken_ < pending_.size())
                state_.fetch_or(kQueued, std::memory_order_relaxed);
            else
                state_.fetch_and(~kQueued, std::memory_order_relaxed);
        }

        [[gnu::noinline]] void deliver() {
            Guard guard(*this);
            if (taken_ == pending_.size() || (state_.load(std::memory_order_relaxed) & kWriting))
                return;
            writeAsWriter(guard);
        }

        Published<Value> published;

      private:
        // A fast decision has the fields: set by a compare-and-swap from idle,
        // taken off with the store that marks the write.
        static constexpr unsigned kDeciding = 1;
        // A holder of the mutex has the fields: no decision starts, and a write
        // that ends meanwhile fails its compare-and-swap and takes the mutex.
        static constexpr unsigned kHeld = 2;
        // A thread is writing; it writes whatever is queued before it stops.
        static constexpr unsigned kWriting = 4;
        // Values wait in pending_.
        static constexpr unsigned kQueued = 8;

        // The mutex, then the fields from a decision that may be under way (a few
        // stores: it runs no application code and never waits).
        class Guard {
          public:
            explicit Guard(const Shared& shared) : shared_(shared), lock_(shared.mutex_) {
                shared_.hold();
            }
            ~Guard() {
                if (lock_.owns_lock())
                    shared_.letGo();
            }
            Guard(const Guard&) = delete;
            Guard& operator=(const Guard&) = delete;
            void unlock() {
                shared_.letGo();
                lock_.unlock();
            }
            void lock() {
                lock_.lock();
                shared_.hold();
            }

          private:
            const Shared& shared_;
            std::unique_lock<std::mutex> lock_;
        };

        void hold() const {
            auto state = state_.load(std::memory_order_relaxed);
            for (unsigned spins = 0;; ++spins) {
                if (!(state & kDeciding)) {
                    if (state_.compare_exchange_weak(state, state | kHeld,
                                                     std::memory_order_acquire,
                                                     std::memory_order_relaxed))
                        return;
                    continue;
                }
                if (spins >= 64)
                    std::this_thread::yield();  // the decision's thread was preempted
                state = state_.load(std::memory_order_relaxed);
            }
        }
        void letGo() const { state_.fetch_and(~kHeld, std::memory_order_release); }

        // Guarded. Whether the observers end on the cleared value once everything
        // is written.
        bool lastIsCleared() const {
            return taken_ < pending_.size() ? pending_.back() == cleared_ : lastTakenCleared_;
        }

        [[gnu::noinline]] void offerGuarded(std::uint64_t session, const Value& value,
                                            bool holdBack) {
            Guard guard(*this);
            if (session != session_)
                return;
            if (value == cleared_ && lastIsCleared())
                return;
            pending_.push_back(value);
            keep(value);
            const auto state = state_.fetch_or(kQueued, std::memory_order_relaxed);
            if ((state & kWriting) || holdBack)
                return;  // the writing thread writes it, or deliver()
            writeAsWriter(guard);
        }

        // Guarded. The value decided last, when neither the player's value in
        // flight nor the stored one is it.
        void keep(const Value& value) {
            decided_ = value;
            decidedKept_ = true;
        }

        // The fast write's end, when it cannot end with its compare-and-swap.
        [[gnu::noinline]] void endGuarded(const Value& value, std::exception_ptr& failed) {
            Guard guard(*this);
            inFlight_ = nullptr;
            if (republishedDelivery != this && taken_ == pending_.size())
                keep(value);  // handed over, and still the last decided
            write(guard, failed);
        }

        // Guarded, with nobody writing: this thread becomes the writer and writes
        // what waits. Throws: the first exception an observer threw meanwhile.
        void writeAsWriter(Guard& guard) {
            state_.fetch_or(kWriting, std::memory_order_relaxed);
            inFlight_ = nullptr;  // a fast write's, gone
            std::exception_ptr failed;
            write(guard, failed);
            if (failed)
                std::rethrow_exception(failed);
        }

        // Guarded, and this thread writing: writes the values that wait, one at a
        // time with the guard let go, until none is left.
        void write(Guard& guard, std::exception_ptr& failed) {
            while (taken_ < pending_.size()) {
                Value value = std::move(pending_[taken_++]);
                lastTakenCleared_ = value == cleared_;
                guard.unlock();
                try {
                    published.set(std::move(value));
                } catch (...) {
                    if (!failed)
                        failed = std::current_exception();
                }
                guard.lock();
            }
            pending_.clear();  // keeps its capacity
            taken_ = 0;
            state_.fetch_and(~(kWriting | kQueued), std::memory_order_relaxed);
        }

        const Value cleared_;
        mutable std::mutex mutex_;
        mutable std::atomic<unsigned> state_{0};
        // Guarded, or owned by the decision under way.
        std::uint64_t session_ = 0;
        Value decided_;
        bool decidedKept_ = true;  // decided_ is the value decided last
        // The player's value, while a fast write of it runs (with kWriting set by
        // the decision); null for a write of values that waited.
        const Value* inFlight_ = nullptr;
        bool lastTakenCleared_ = true;  // the last value taken to be written
        // Guarded. Decided, oldest first; the first `taken_` are on their way.
        std::vector<Value> pending_;
        std::size_t taken_ = 0;
        // The first subscriber: marks the thread that delivers a value.
        AnyCancellable delivered_;
    };

    std::shared_ptr<Shared> shared_;
};

}  // namespace OrvoPlayback::detail
