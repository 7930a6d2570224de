// The delivery claim: who delivers a published value's work right now, and what
// other threads do meanwhile. Internal to the published-value layer; compiled once
// into the library, whatever the value type.
//
// States (control word: kClaimed and kAttention; the rest under mutex_):
//
// | state          | meaning                                   | who may run subscribers |
// |----------------|-------------------------------------------|-------------------------|
// | free           | nobody delivers                           | nobody                  |
// | held(T)        | thread T delivers, for one tenure         | T alone                 |
// | handing-off(W) | T ended its tenure; waiter W takes it over | nobody until W wakes    |
//
// Transitions, and the function that takes each:
//
// | from           | to              | function                | how                          |
// |----------------|-----------------|-------------------------|------------------------------|
// | free           | held(me)        | tryClaim                | one CAS, no lock             |
// | free           | held(me)        | handOver, whileUnclaimed| under mutex_                 |
// | free           | held(close)     | close                   | one CAS, no lock             |
// | held(close)    | free            | close                   | one CAS, when no attention;  |
// |                |                 |                         | otherwise under mutex_       |
// | held(T)        | held(T)         | handOver                | queues the work, returns     |
// | held(T)        | held(T) + wait  | handOver                | budget spent: waits its turn |
// | held(me)       | free            | giveBack                | one CAS, when no attention   |
// | held(me)       | held(me)        | nextWork                | pops queued work / compacts  |
// | held(me)       | handing-off(W)  | nextWork                | W's earlier work delivered   |
// | held(me)       | free            | nextWork                | queue empty, no waiters      |
// | handing-off(W) | held(W)         | handOver, takeTurn (W)  | under mutex_                 |
// | held(T)        | held(T), flagged| requestCompaction,      | under mutex_: sets kAttention|
// |                |                 | whileUnclaimed, close,  |                              |
// |                |                 | waitForTenureEnd        |                              |
//
// kAttention is set only under mutex_, and only while the claim is held: it tells
// the holder that something waits for it (queued work, a waiter, a compaction, a
// close, a thread waiting for the tenure to end). The fast giveBack then fails and
// the holder goes on through nextWork, under the lock, until nothing is left.
//
// Bounds: at most kHandOverBound pieces of work from threads that hold no claim
// wait in the queue, and a tenure takes no more of them; once that budget is spent
// such threads wait, in arrival order, and each becomes the holder in turn as soon
// as the work queued before it arrived has been delivered, whatever is queued
// after it. A thread that holds any claim never waits (that is what keeps two
// values whose subscribers write to each other free of deadlock): its work is
// queued past the budget, and the thread owes it. Once it holds no claim any more,
// at the end of its outermost call, it settles what it owes: where the value is
// still held it waits for a turn like any other writer (settleDebts). So a thread
// that writes from inside deliveries cannot run ahead of a value's holder by more
// than the writes of one call, and a waiter gets its turn once what was queued when
// it arrived is delivered: at most kHandOverBound values, plus one per write that
// each thread delivering another value made in its current call.
//
// mutex_ is never held while application code runs.
#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "OrvoPlayback/Export.hpp"
#include "OrvoPlayback/platform/Sanitizer.hpp"

#if defined(__clang__)
#define ORVO_TSA(x) __attribute__((x))
#else
#define ORVO_TSA(x)
#endif
#define ORVO_CAPABILITY(x) ORVO_TSA(capability(x))
#define ORVO_GUARDED_BY(x) ORVO_TSA(guarded_by(x))
#define ORVO_REQUIRES(...) ORVO_TSA(requires_capability(__VA_ARGS__))
#define ORVO_ACQUIRE(...) ORVO_TSA(acquire_capability(__VA_ARGS__))
#define ORVO_RELEASE(...) ORVO_TSA(release_capability(__VA_ARGS__))
#define ORVO_EXCLUDES(...) ORVO_TSA(locks_excluded(__VA_ARGS__))
#define ORVO_SCOPED_CAPABILITY ORVO_TSA(scoped_lockable)

namespace OrvoPlayback::platform::detail {

// std::mutex, visible to clang's thread-safety analysis.
class ORVO_CAPABILITY("mutex") Mutex {
  public:
    void lock() ORVO_ACQUIRE() { mutex_.lock(); }
    void unlock() ORVO_RELEASE() { mutex_.unlock(); }
    std::mutex& native() { return mutex_; }

  private:
    std::mutex mutex_;
};

class ORVO_SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ORVO_ACQUIRE(mutex) : lock_(mutex.native()) {}
    ~MutexLock() ORVO_RELEASE() = default;
    std::unique_lock<std::mutex>& native() { return lock_; }

  private:
    std::unique_lock<std::mutex> lock_;
};

// One piece of work left for the holder: a value or a subscription.
struct QueuedWork {
    virtual ~QueuedWork() = default;
    QueuedWork* next = nullptr;
    bool plain = false;  // left by a thread that held no claim
};

class DeliveryClaim;

// Work a thread left on a value while it held another value's claim, to be
// settled once it holds none (see Bounds above).
struct Debt {
    using Settle = void (*)(const std::shared_ptr<void>& storage) noexcept;
    DeliveryClaim* claim;
    Settle settle;
    std::shared_ptr<void> storage;  // keeps the value's storage until it is settled
    Debt* next;
};

// How many claims a thread holds, over all values, and what it owes. Its address
// is the thread's identity as a holder.
struct ThreadRecord {
    int claims = 0;
    bool settling = false;
    Debt* debts = nullptr;
};
ORVOPLAYBACK_EXPORT extern constinit thread_local ThreadRecord currentThread;

// Settles this thread's debts, if it holds no claim: for each value it owes, it
// waits for a turn where the value is still held, and then delivers as its holder.
ORVOPLAYBACK_EXPORT void settleDebts() noexcept;

class ORVOPLAYBACK_EXPORT DeliveryClaim {
  public:
    // Values and subscriptions that threads holding no claim may leave for one
    // tenure of the holder, before they wait.
    static constexpr std::size_t kHandOverBound = 8;

    DeliveryClaim() = default;
    DeliveryClaim(const DeliveryClaim&) = delete;
    DeliveryClaim& operator=(const DeliveryClaim&) = delete;
    ~DeliveryClaim();

    // free -> held(me). False when someone holds it (maybe this thread).
    bool tryClaim() noexcept {
        std::uintptr_t free = 0;
        if (!control_.compare_exchange_strong(free, me() | kClaimed, std::memory_order_acquire,
                                              std::memory_order_relaxed))
            return false;
        ++currentThread.claims;
        ORVO_TSAN_ACQUIRE(this);
        return true;
    }

    bool heldByThisThread() const noexcept {
        return (control_.load(std::memory_order_relaxed) & ~kFlags) == me();
    }

    enum class Arrival {
        deliver,  // the caller holds the claim now and delivers its work itself
        queued,   // the holder took the work over; the caller returns
        dropped,  // the value is closed; the work is discarded
    };
    // For a thread that does not hold this claim and failed tryClaim(). On
    // `queued` the claim has taken `work`; otherwise the caller keeps it.
    // `keepAlive` is held while the caller waits, so that the storage outlives it.
    // A caller that holds another claim owes queued work: `settle` takes its turn.
    // After `deliver`, call annotateAcquire().
    Arrival handOver(std::unique_ptr<QueuedWork>& work, const std::shared_ptr<void>& keepAlive,
                     Debt::Settle settle);
    // For a thread that holds no claim and owes work here: true when it has been
    // handed the claim (it then delivers what is queued, as holder; call
    // annotateAcquire() first); false when the claim was free (nothing is queued)
    // or the value closed.
    bool takeTurn(const std::shared_ptr<void>& keepAlive) ORVO_EXCLUDES(mutex_);

    // For ThreadSanitizer, around the calls above that take or give the claim
    // inside the library.
    void annotateAcquire() const noexcept { ORVO_TSAN_ACQUIRE(this); }
    void annotateRelease() const noexcept { ORVO_TSAN_RELEASE(this); }

    // held(me) -> free, when nothing waits for attention. Otherwise the holder
    // must go on with nextWork().
    bool giveBack() noexcept {
        ORVO_TSAN_RELEASE(this);
        std::uintptr_t held = me() | kClaimed;
        if (!control_.compare_exchange_strong(held, 0, std::memory_order_release,
                                              std::memory_order_relaxed))
            return false;  // attention came meanwhile
        --currentThread.claims;
        return true;
    }

    struct Work {
        enum Kind { entry, compact, released } kind;
        std::unique_ptr<QueuedWork> item;  // entry only
        std::shared_ptr<void> keepAlive;   // released only: drop it last
    };
    // Holder only: the next thing to do. `released` means the claim has been given
    // back (to a waiter or free) and the caller must touch nothing of the value
    // after dropping `keepAlive`. Call annotateRelease() first.
    Work nextWork() noexcept;
    // Holder only: the oldest queued work, without giving the claim back.
    std::unique_ptr<QueuedWork> takeQueued() noexcept;

    // A subscription ended. Returns true when the caller may remove it at once
    // (holding the claim briefly, under the lock: `remove` runs then); otherwise
    // the holder compacts its list before giving the claim back.
    template <class F>
    bool whileUnclaimed(F&& remove) ORVO_EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        if (!claimBrieflyLocked()) {
            compaction_ = true;
            return false;
        }
        ORVO_TSAN_ACQUIRE(this);
        remove();
        ORVO_TSAN_RELEASE(this);
        releaseBrieflyLocked();
        return true;
    }
    // Asks the holder, whoever it is, to compact before giving the claim back.
    void requestCompaction() noexcept ORVO_EXCLUDES(mutex_);
    // Waits until the tenure running when this was called has ended. Returns
    // false at once when this thread holds the claim.
    bool waitForTenureEnd() ORVO_EXCLUDES(mutex_);

    // The value's owner is gone. Queued work is destroyed (outside the lock) and
    // waiters return. When nobody holds the claim, close holds it briefly, with
    // one compare-and-swap in and one out and no lock unless another thread
    // arrived meanwhile, and `takeAll(context)` runs then (the caller takes its
    // subscribers out); close returns true. Otherwise, under the lock, what
    // `keepAlive(context)` returns (the storage, made only then) is kept until
    // the holder, who compacts, gives the claim back.
    using KeepAlive = std::shared_ptr<void> (*)(void* context) noexcept;
    using TakeAll = void (*)(void* context) noexcept;
    bool close(KeepAlive keepAlive, TakeAll takeAll, void* context) noexcept ORVO_EXCLUDES(mutex_);
    // The same, with the free claim's steps inline (a value closes once per
    // player, in every session): `Take` has them as static all() and keepAlive().
    template <class Take>
    bool close(Take& take) noexcept ORVO_EXCLUDES(mutex_) {
        std::uintptr_t free = 0;
        if (!control_.compare_exchange_strong(free, kClaimed, std::memory_order_acquire,
                                              std::memory_order_relaxed)) [[unlikely]]
            return close(&Take::keepAlive, &Take::all, &take);
        ORVO_TSAN_ACQUIRE(this);
        closed_.store(true, std::memory_order_release);
        Take::all(&take);
        ORVO_TSAN_RELEASE(this);
        std::uintptr_t held = kClaimed;
        if (!control_.compare_exchange_strong(held, 0, std::memory_order_release,
                                              std::memory_order_relaxed)) [[unlikely]]
            endBriefCloseWithAttention();
        return true;
    }
    bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

  private:
    // The control word: the holder's ThreadRecord address, or none while the claim
    // is free, held briefly under the lock or handed off, and two flags below it.
    static constexpr std::uintptr_t kClaimed = 1;
    static constexpr std::uintptr_t kAttention = 2;
    static constexpr std::uintptr_t kFlags = kClaimed | kAttention;
    static_assert(alignof(ThreadRecord) > kFlags);
    static std::uintptr_t me() noexcept { return reinterpret_cast<std::uintptr_t>(&currentThread); }

    bool claimBrieflyLocked() noexcept ORVO_REQUIRES(mutex_);
    void endBriefCloseWithAttention() noexcept ORVO_EXCLUDES(mutex_);
    QueuedWork* dropQueuedLocked() noexcept ORVO_REQUIRES(mutex_);
    void releaseBrieflyLocked() noexcept ORVO_REQUIRES(mutex_);
    bool raiseAttentionLocked() noexcept ORVO_REQUIRES(mutex_);
    void becomeHolderLocked() noexcept ORVO_REQUIRES(mutex_);
    void pushLocked(std::unique_ptr<QueuedWork> work, bool plain) noexcept ORVO_REQUIRES(mutex_);
    std::unique_ptr<QueuedWork> popLocked() noexcept ORVO_REQUIRES(mutex_);
    // A waiter for a turn, on its own stack: the work queued before it arrived
    // goes first.
    struct Turn {
        std::uint64_t mark;  // pushed_ when it arrived
        Turn* next = nullptr;
        bool handed = false;
    };
    Arrival waitTurnLocked(MutexLock& lock, const std::shared_ptr<void>& keepAlive) noexcept
        ORVO_REQUIRES(mutex_);
    // Sleeps, without the lock, until `done()` holds under it.
    template <class Done>
    void waitLocked(MutexLock& lock, Done done) ORVO_REQUIRES(mutex_);
    void wakeAllLocked() noexcept ORVO_REQUIRES(mutex_);

    std::atomic<std::uintptr_t> control_{0};
    std::atomic<bool> closed_{false};

    mutable Mutex mutex_;
    // Waiters for a hand-off or a tenure end sleep on this count, which each wake
    // moves on: unlike a condition variable it costs nothing to make and destroy,
    // once per value.
    std::atomic<std::uint32_t> wakeups_{0};
    QueuedWork* head_ ORVO_GUARDED_BY(mutex_) = nullptr;
    QueuedWork* tail_ ORVO_GUARDED_BY(mutex_) = nullptr;
    // The budget used: plain work accepted in this tenure, or left by the last.
    std::size_t accepted_ ORVO_GUARDED_BY(mutex_) = 0;
    std::size_t plainQueued_ ORVO_GUARDED_BY(mutex_) = 0;
    std::uint64_t pushed_ ORVO_GUARDED_BY(mutex_) = 0;  // work ever queued
    std::uint64_t taken_ ORVO_GUARDED_BY(mutex_) = 0;   // and taken (or dropped)
    std::uint64_t tenure_ ORVO_GUARDED_BY(mutex_) = 0;  // tenures ended under the lock
    bool compaction_ ORVO_GUARDED_BY(mutex_) = false;
    Turn* turns_ ORVO_GUARDED_BY(mutex_) = nullptr;  // waiters for a hand-off, in order
    Turn* lastTurn_ ORVO_GUARDED_BY(mutex_) = nullptr;
    std::size_t waiters_ ORVO_GUARDED_BY(mutex_) = 0;   // for a hand-off
    std::size_t watchers_ ORVO_GUARDED_BY(mutex_) = 0;  // for a tenure end
    std::shared_ptr<void> keepAlive_ ORVO_GUARDED_BY(mutex_);
};

}  // namespace OrvoPlayback::platform::detail
