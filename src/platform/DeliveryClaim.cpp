#include "OrvoPlayback/platform/DeliveryClaim.hpp"

#include <utility>

namespace OrvoPlayback::platform::detail {

// Initial-exec: no lookup call per access; the library is loaded with the program.
[[gnu::tls_model("initial-exec")]] constinit thread_local ThreadRecord currentThread;

namespace {

void destroyChain(QueuedWork* work) noexcept {
    while (work) {
        QueuedWork* next = work->next;
        delete work;
        work = next;
    }
}

}  // namespace

// No other thread can reach a claim that is being destroyed: no lock.
DeliveryClaim::~DeliveryClaim() {
    destroyChain(head_);
}

// The count is read under the lock, after `done()` failed: a wake after that
// moves it on, so the sleep below either does not start or ends.
template <class Done>
void DeliveryClaim::waitLocked(MutexLock& lock, Done done) {
    while (!done()) {
        const auto seen = wakeups_.load(std::memory_order_relaxed);
        lock.native().unlock();
        wakeups_.wait(seen, std::memory_order_relaxed);
        lock.native().lock();
    }
}

void DeliveryClaim::wakeAllLocked() noexcept {
    wakeups_.fetch_add(1, std::memory_order_relaxed);
    wakeups_.notify_all();
}

// The claim was handed off to this thread: it gets this thread's address. Other
// threads change the word only under the lock meanwhile, so the or loses nothing.
void DeliveryClaim::becomeHolderLocked() noexcept {
    control_.fetch_or(me(), std::memory_order_relaxed);
    ++currentThread.claims;
}

// Flags the holder, so that its give-back takes the lock and sees what this
// thread leaves. False when nobody holds the claim (a fast give-back may have
// just freed it): then there is no holder to flag.
bool DeliveryClaim::raiseAttentionLocked() noexcept {
    auto c = control_.load(std::memory_order_relaxed);
    while ((c & kClaimed) != 0) {
        if (control_.compare_exchange_weak(c, c | kAttention, std::memory_order_relaxed))
            return true;
    }
    return false;
}

bool DeliveryClaim::claimBrieflyLocked() noexcept {
    auto c = control_.load(std::memory_order_relaxed);
    for (;;) {
        if ((c & kClaimed) == 0) {
            if (control_.compare_exchange_weak(c, c | kClaimed, std::memory_order_acquire,
                                               std::memory_order_relaxed))
                return true;
        } else if (control_.compare_exchange_weak(c, c | kAttention, std::memory_order_relaxed)) {
            return false;
        }
    }
}

void DeliveryClaim::releaseBrieflyLocked() noexcept {
    // Nobody can leave work while this thread holds both the lock and the claim.
    ++tenure_;
    control_.store(0, std::memory_order_release);
    if (watchers_ > 0)
        wakeAllLocked();
}

void DeliveryClaim::pushLocked(std::unique_ptr<QueuedWork> work, bool plain) noexcept {
    QueuedWork* item = work.release();
    item->next = nullptr;
    item->plain = plain;
    plainQueued_ += plain ? 1 : 0;
    ++pushed_;
    if (tail_)
        tail_->next = item;
    else
        head_ = item;
    tail_ = item;
}

std::unique_ptr<QueuedWork> DeliveryClaim::popLocked() noexcept {
    QueuedWork* item = head_;
    if (!item)
        return nullptr;
    head_ = item->next;
    if (!head_)
        tail_ = nullptr;
    item->next = nullptr;
    plainQueued_ -= item->plain ? 1 : 0;
    ++taken_;
    return std::unique_ptr<QueuedWork>(item);
}

void settleDebts() noexcept {
    ThreadRecord& me = currentThread;
    if (me.claims > 0 || me.settling)
        return;  // settled at the end of the outermost call, by its loop
    me.settling = true;
    while (Debt* debt = me.debts) {
        me.debts = debt->next;
        debt->settle(debt->storage);
        delete debt;  // its reference to the storage goes last
    }
    me.settling = false;
}

DeliveryClaim::Arrival DeliveryClaim::waitTurnLocked(
    MutexLock& lock, const std::shared_ptr<void>& keepAlive) noexcept {
    Turn turn{pushed_};
    if (lastTurn_)
        lastTurn_->next = &turn;
    else
        turns_ = &turn;
    lastTurn_ = &turn;
    ++waiters_;
    std::shared_ptr<void> alive = keepAlive;  // the owner may close the value meanwhile
    waitLocked(lock, [&]() ORVO_REQUIRES(mutex_) { return turn.handed || closed(); });
    --waiters_;
    if (turn.handed) {  // out of the list already
        becomeHolderLocked();
        return Arrival::deliver;
    }
    return Arrival::dropped;  // close emptied the list
}

bool DeliveryClaim::takeTurn(const std::shared_ptr<void>& keepAlive) {
    MutexLock lock(mutex_);
    if (closed() || !raiseAttentionLocked())
        return false;  // free: what it left has been delivered
    return waitTurnLocked(lock, keepAlive) == Arrival::deliver;
}

DeliveryClaim::Arrival DeliveryClaim::handOver(std::unique_ptr<QueuedWork>& work,
                                               const std::shared_ptr<void>& keepAlive,
                                               Debt::Settle settle) {
    const bool holder = currentThread.claims > 0;
    if (holder) {  // allocated before the lock; unused when the claim turns out free
        bool owed = false;
        for (Debt* debt = currentThread.debts; debt && !owed; debt = debt->next)
            owed = debt->claim == this;
        if (!owed)
            currentThread.debts = new Debt{this, settle, keepAlive, currentThread.debts};
    }
    MutexLock lock(mutex_);
    if (closed())
        return Arrival::dropped;
    // Attention first, while the claim is held: then the holder cannot give the
    // claim back without taking the lock, and sees what is left below.
    auto c = control_.load(std::memory_order_relaxed);
    for (;;) {
        if ((c & kClaimed) == 0) {
            if (control_.compare_exchange_weak(c, c | me() | kClaimed, std::memory_order_acquire,
                                               std::memory_order_relaxed)) {
                ++currentThread.claims;
                return Arrival::deliver;
            }
        } else if (control_.compare_exchange_weak(c, c | kAttention, std::memory_order_relaxed)) {
            break;
        }
    }
    // A thread that holds a claim never waits: two values whose subscribers write
    // to each other could otherwise wait for each other. It owes the work instead.
    if (holder) {
        pushLocked(std::move(work), false);
        return Arrival::queued;
    }
    if (accepted_ < kHandOverBound) {
        ++accepted_;
        pushLocked(std::move(work), true);
        return Arrival::queued;
    }
    // The budget is spent: wait for a turn as the holder.
    return waitTurnLocked(lock, keepAlive);
}

DeliveryClaim::Work DeliveryClaim::nextWork() noexcept {
    MutexLock lock(mutex_);
    if (compaction_) {
        compaction_ = false;
        return {Work::compact, nullptr, nullptr};
    }
    // The longest waiter's turn comes once the work queued before it is done,
    // whatever came after.
    Turn* next = closed() ? nullptr : turns_;
    if (!(next && taken_ >= next->mark)) {
        if (auto item = popLocked())
            return {Work::entry, std::move(item), nullptr};
    }

    std::shared_ptr<void> keepAlive = std::move(keepAlive_);
    --currentThread.claims;
    accepted_ = plainQueued_;  // what is left counts against the next tenure's budget
    ++tenure_;
    if (next) {
        // Straight to the longest waiter: a fresh writer cannot overtake it.
        turns_ = next->next;
        if (!turns_)
            lastTurn_ = nullptr;
        next->handed = true;
        control_.store(kClaimed | kAttention, std::memory_order_release);
    } else {
        control_.store(0, std::memory_order_release);
    }
    if (waiters_ > 0 || watchers_ > 0)
        wakeAllLocked();
    return {Work::released, nullptr, std::move(keepAlive)};
}

std::unique_ptr<QueuedWork> DeliveryClaim::takeQueued() noexcept {
    MutexLock lock(mutex_);
    return popLocked();
}

void DeliveryClaim::requestCompaction() noexcept {
    MutexLock lock(mutex_);
    compaction_ = true;
    (void)raiseAttentionLocked();  // held by this thread: always succeeds
}

bool DeliveryClaim::waitForTenureEnd() {
    if (heldByThisThread())
        return false;
    MutexLock lock(mutex_);
    // A tenure that ends with attention raised ends under the lock, counted.
    const auto tenure = tenure_;
    const auto ended = [&]() ORVO_REQUIRES(mutex_) {
        return (control_.load(std::memory_order_acquire) & kClaimed) == 0 || tenure_ != tenure;
    };
    if (ended() || !raiseAttentionLocked())
        return true;
    ++watchers_;
    waitLocked(lock, ended);
    --watchers_;
    return true;
}

// Once closed: the queue is taken out (its work dies outside the lock) and the
// turns emptied, so each waiter sees closed_ and returns.
QueuedWork* DeliveryClaim::dropQueuedLocked() noexcept {
    QueuedWork* dropped = std::exchange(head_, nullptr);
    tail_ = nullptr;
    taken_ = pushed_;
    plainQueued_ = 0;
    turns_ = lastTurn_ = nullptr;
    return dropped;
}

bool DeliveryClaim::close(KeepAlive keepAlive, TakeAll takeAll, void* context) noexcept {
    // A free claim has nothing queued and nobody waiting for a turn: close takes
    // it briefly without the lock. A thread that arrives meanwhile finds it held
    // and raises attention under the lock, so the give-back fails and settles
    // with it there.
    std::uintptr_t free = 0;
    if (control_.compare_exchange_strong(free, kClaimed, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
        ORVO_TSAN_ACQUIRE(this);
        closed_.store(true, std::memory_order_release);
        takeAll(context);
        ORVO_TSAN_RELEASE(this);
        std::uintptr_t held = kClaimed;
        if (!control_.compare_exchange_strong(held, 0, std::memory_order_release,
                                              std::memory_order_relaxed))
            endBriefCloseWithAttention();
        return true;
    }
    QueuedWork* dropped = nullptr;
    bool took = false;
    {
        MutexLock lock(mutex_);
        closed_.store(true, std::memory_order_release);
        dropped = dropQueuedLocked();
        if (claimBrieflyLocked()) {
            takeAll(context);
            releaseBrieflyLocked();
            took = true;
        } else {  // attention raised: the holder releases the nodes when it lets go
            keepAlive_ = keepAlive(context);
            compaction_ = true;
        }
        if (waiters_ > 0)
            wakeAllLocked();
    }
    destroyChain(dropped);  // values and subscriptions die outside the lock
    return took;
}

// After a lock-free close's brief claim, for what arrived meanwhile: queued work
// dies, waiters for a turn see closed_ and return, watchers see the tenure end.
// The subscribers are out already: no compaction is left.
void DeliveryClaim::endBriefCloseWithAttention() noexcept {
    QueuedWork* dropped = nullptr;
    {
        MutexLock lock(mutex_);
        dropped = dropQueuedLocked();
        compaction_ = false;
        ++tenure_;
        control_.store(0, std::memory_order_release);
        if (waiters_ > 0 || watchers_ > 0)
            wakeAllLocked();
    }
    destroyChain(dropped);
}

}  // namespace OrvoPlayback::platform::detail
