// How long the coordinator lives, apart from the application's references to it.
// Internal.
#pragma once

#include <atomic>
#include <cstdint>

#include "SingleThreaded.hpp"

namespace OrvoPlayback::detail {

// The application's references own the coordinator, and their last one asks for
// its end (orphan()). Code that runs on the coordinator meanwhile, and may drop
// that reference (a call of the application's, a handler of a player's values),
// counts itself inside for its length, and the last one out makes the end.
//
// It is what a reference of each call's own would do, with one difference that
// pays: the count moves with a read-modify-write only when the process has more
// than one thread (libstdc++'s counts do too, but not the making of a reference
// from a weak one, which a call would need).
class Lifeline {
  public:
    // A call of the application's, made on a reference it holds (or from inside
    // another call): it enters also an orphaned coordinator. False while the
    // coordinator's destructor runs; the call is counted then too.
    bool enterCall() noexcept {
        std::uint64_t before;
        if (processIsSingleThreaded()) {
            before = word_.load(std::memory_order_relaxed);
            word_.store(before + 1, std::memory_order_relaxed);
        } else {
            before = word_.fetch_add(1, std::memory_order_acquire);
        }
        return (before & kEnded) == 0;
    }

    // A handler, on nothing but its subscription: it enters as a weak reference
    // would lock, unless the coordinator has ended or nothing keeps it any more
    // (orphaned, with nobody inside). False: it did not enter.
    bool enterHandler() noexcept {
        auto word = word_.load(std::memory_order_relaxed);
        if (processIsSingleThreaded()) {
            if (!open(word))
                return false;
            word_.store(word + 1, std::memory_order_relaxed);
            return true;
        }
        do {
            if (!open(word))
                return false;
        } while (!word_.compare_exchange_weak(word, word + 1, std::memory_order_acquire,
                                              std::memory_order_relaxed));
        return true;
    }

    // After an enter (that entered, or a call's). True: the caller was the last
    // one out of an orphaned coordinator, and destroys it now.
    bool leave() noexcept {
        std::uint64_t after;
        if (processIsSingleThreaded()) {
            after = word_.load(std::memory_order_relaxed) - 1;
            word_.store(after, std::memory_order_relaxed);
        } else {
            after = word_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        }
        return after == kOrphaned && end();
    }

    // The application's last reference is gone. True: nobody is inside, and the
    // caller destroys the coordinator now.
    bool orphan() noexcept {
        std::uint64_t before;
        if (processIsSingleThreaded()) {
            before = word_.load(std::memory_order_relaxed);
            word_.store(before | kOrphaned, std::memory_order_relaxed);
        } else {
            before = word_.fetch_or(kOrphaned, std::memory_order_acq_rel);
        }
        return before == 0 && end();
    }

    // For one inside: whether anything else keeps the coordinator (the
    // application's references, or another one inside), as a reference's
    // use_count() > 1 would tell.
    bool keptByOthers() const noexcept {
        return word_.load(std::memory_order_acquire) != (kOrphaned | 1);
    }

  private:
    static constexpr std::uint64_t kOrphaned = std::uint64_t{1} << 62;
    static constexpr std::uint64_t kEnded = std::uint64_t{1} << 63;

    static bool open(std::uint64_t word) noexcept {
        return (word & kEnded) == 0 && word != kOrphaned;
    }
    // Orphaned with nobody inside, which no handler enters and no call is made
    // on: marked ended, for the calls that the destructor makes.
    bool end() noexcept {
        word_.store(kEnded, std::memory_order_relaxed);
        return true;
    }

    // The ones inside, and the two flags.
    std::atomic<std::uint64_t> word_{0};
};

}  // namespace OrvoPlayback::detail
