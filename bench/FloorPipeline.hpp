// The published value written by hand, and the layer's pipeline on it: the floors
// of the published-value layer (BM_LayerFloor) and of the coordinator's event path
// (BM_AtomicFloor), which is the same pipeline with the deactivation added.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "LayerShape.hpp"

namespace OrvoBench {

inline const void* thisThread() noexcept {
    static thread_local char identity;
    return &identity;
}

// A published PlayerState written by hand. What it keeps of the layer's promises:
//  - One deliverer: a claim (one compare-and-swap to take, one to give back) says
//    which thread runs subscribers; a write from inside a delivery on that thread
//    delivers at once and supersedes the value it interrupted, as in the layer.
//  - The subscriber list may change during a delivery and from other threads: it
//    is touched only by the claim holder; a subscriber added meanwhile is
//    appended (the walk goes by index) or left for the holder; a cancelled one is
//    flagged at once, skipped, and removed before the claim is given back.
//  - Writes and subscriptions from other threads while one delivers are left
//    for the holder, which passes them on before giving the claim back.
//  - The stored value is an atomic, read race-free from any thread.
// What it leaves out: the bound on what waits for the holder (it queues without
// bound), with the thread-local count of claims held that the bound needs on every
// write; closing while a delivery runs, with the check of it before each call;
// cancelAndWait; and exceptions (its subscribers are noexcept function pointers).
// Its destruction must not race with its use: owners keep it alive.
class FloorValue {
  public:
    using Call = void (*)(void* context, PlayerState state) noexcept;
    struct Subscriber {
        Subscriber(Call c, void* x) noexcept : call(c), context(x) {}
        Call call;
        void* context;
        std::atomic<bool> live{true};
    };

    explicit FloorValue(PlayerState initial) noexcept : value_(initial) {}
    FloorValue(const FloorValue&) = delete;
    FloorValue& operator=(const FloorValue&) = delete;

    PlayerState value() const noexcept { return value_.load(std::memory_order_acquire); }

    void set(PlayerState state) {
        if (tryClaim()) [[likely]] {
            deliver(state);
            giveBack();
            return;
        }
        setContended(state);
    }

    // The new subscriber gets the current value at once, then every write.
    std::shared_ptr<Subscriber> subscribe(Call call, void* context) {
        auto subscriber = std::make_shared<Subscriber>(call, context);
        if (tryClaim()) {
            add(subscriber);
            giveBack();
        } else if (heldHere()) {
            add(subscriber);
        } else if (!leaveOrClaim(Work{PlayerState{}, subscriber})) {
            add(subscriber);
            giveBack();
        }
        return subscriber;
    }

    // No call of the subscriber starts after this returns.
    void cancel(Subscriber& subscriber) noexcept {
        subscriber.live.store(false, std::memory_order_release);
        std::lock_guard lock(mutex_);
        if (heldHere() || !claimBrieflyLocked()) {
            compact_ = true;
            control_.fetch_or(kAttention, std::memory_order_relaxed);
            return;
        }
        compact();
        control_.store(0, std::memory_order_release);
    }

  private:
    static constexpr std::uint32_t kClaimed = 1;
    static constexpr std::uint32_t kAttention = 2;

    struct Work {
        PlayerState value;
        std::shared_ptr<Subscriber> subscriber;  // a subscription when set, else a write
    };

    bool tryClaim() noexcept {
        std::uint32_t free = 0;
        if (!control_.compare_exchange_strong(free, kClaimed, std::memory_order_acquire,
                                              std::memory_order_relaxed))
            return false;
        owner_.store(thisThread(), std::memory_order_relaxed);
        return true;
    }
    bool heldHere() const noexcept {
        return owner_.load(std::memory_order_relaxed) == thisThread();
    }

    // Fails when attention was asked for meanwhile: then the work left goes first.
    void giveBack() noexcept {
        owner_.store(nullptr, std::memory_order_relaxed);
        std::uint32_t held = kClaimed;
        if (control_.compare_exchange_strong(held, 0, std::memory_order_release,
                                             std::memory_order_relaxed)) [[likely]]
            return;
        owner_.store(thisThread(), std::memory_order_relaxed);
        drainAndGiveBack();
    }

    // Holder only.
    void deliver(PlayerState state) noexcept {
        const auto frame = ++frames_;
        for (std::size_t i = 0; i < subscribers_.size(); ++i) {
            Subscriber& subscriber = *subscribers_[i];  // stays alive until compact()
            if (!subscriber.live.load(std::memory_order_acquire))
                continue;
            subscriber.call(subscriber.context, state);
            if (superseding_ > frame)
                return;
        }
        value_.store(state, std::memory_order_release);
        superseding_ = frame;
    }

    void add(const std::shared_ptr<Subscriber>& subscriber) {
        subscribers_.push_back(subscriber);
        if (subscriber->live.load(std::memory_order_acquire))
            subscriber->call(subscriber->context, value_.load(std::memory_order_relaxed));
    }

    // Holder only, between deliveries.
    void compact() noexcept {
        std::erase_if(subscribers_, [](const auto& s) { return !s->live.load(); });
    }

    [[gnu::noinline]] void setContended(PlayerState state) {
        if (heldHere()) {
            deliver(state);  // from inside a delivery of this value
            return;
        }
        if (leaveOrClaim(Work{state, nullptr}))
            return;
        deliver(state);
        giveBack();
    }

    // True when the holder took `work` over; false when this thread holds the
    // claim now and does the work itself.
    bool leaveOrClaim(Work work) {
        std::lock_guard lock(mutex_);
        if (claimBrieflyLocked()) {
            owner_.store(thisThread(), std::memory_order_relaxed);
            return false;
        }
        pending_.push_back(std::move(work));
        return true;
    }

    // Under mutex_: takes a free claim, or asks its holder for attention.
    bool claimBrieflyLocked() noexcept {
        std::uint32_t seen = control_.load(std::memory_order_relaxed);
        for (;;) {
            if (seen & kClaimed) {
                if (control_.compare_exchange_weak(seen, seen | kAttention,
                                                   std::memory_order_relaxed))
                    return false;
            } else if (control_.compare_exchange_weak(seen, kClaimed, std::memory_order_acquire,
                                                      std::memory_order_relaxed)) {
                return true;
            }
        }
    }

    [[gnu::cold, gnu::noinline]] void drainAndGiveBack() noexcept {
        for (;;) {
            std::vector<Work> work;
            bool compacting = false;
            {
                std::lock_guard lock(mutex_);
                work.swap(pending_);
                compacting = std::exchange(compact_, false);
                control_.store(kClaimed, std::memory_order_relaxed);
            }
            if (compacting)
                compact();
            for (auto& item : work) {
                if (item.subscriber)
                    add(item.subscriber);
                else
                    deliver(item.value);
            }
            owner_.store(nullptr, std::memory_order_relaxed);
            std::uint32_t held = kClaimed;
            if (control_.compare_exchange_strong(held, 0, std::memory_order_release,
                                                 std::memory_order_relaxed))
                return;
            owner_.store(thisThread(), std::memory_order_relaxed);
        }
    }

    std::atomic<std::uint32_t> control_{0};
    std::atomic<const void*> owner_{nullptr};
    std::atomic<PlayerState> value_;
    std::uint64_t frames_ = 0;                              // holder only
    std::uint64_t superseding_ = 0;                         // holder only
    std::vector<std::shared_ptr<Subscriber>> subscribers_;  // holder only
    std::mutex mutex_;
    std::vector<Work> pending_;  // under mutex_
    bool compact_ = false;       // under mutex_
};

// An observer of the floors: reached through a pointer, as one of unknown type is.
[[gnu::noinline]] inline void countCall(void* context, PlayerState) noexcept {
    ++*static_cast<std::uint64_t*>(context);
}

// The layer's pipeline by hand, on FloorValue: the distinct step and the handler
// are one subscriber of the player's value, which locks its owner weakly, writes
// the owner's value and then runs its `AfterWrite` on the state (the coordinator's
// floor deactivates the audio session there; the layer's does nothing). The
// AfterWrite is made with the pipeline, as a session's state handler is.
template <class AfterWrite>
class FloorPipeline {
  public:
    explicit FloorPipeline(int observers) : owner_(std::make_shared<Owner>()) {
        tokens_.reserve(static_cast<std::size_t>(observers) + 1);
        for (int i = 0; i < observers; ++i)
            tokens_.push_back(owner_->state.subscribe(&countCall, &delivered_));
        handler_.owner = owner_;
        tokens_.push_back(player_.subscribe(&Handler::receive, &handler_));
        delivered_ = 0;
    }
    ~FloorPipeline() {
        player_.cancel(*tokens_.back());
        for (std::size_t i = 0; i + 1 < tokens_.size(); ++i)
            owner_->state.cancel(*tokens_[i]);
    }

    void publish(PlayerState state) { player_.set(state); }
    std::uint64_t delivered() const noexcept { return delivered_; }

  private:
    struct Owner {
        FloorValue state{PlayerState::noSong};
    };
    struct Handler {
        DistinctStep step;  // touched by the player value's claim holder only
        std::weak_ptr<Owner> owner;
        AfterWrite after;
        static void receive(void* context, PlayerState state) noexcept {
            auto& self = *static_cast<Handler*>(context);
            if (!self.step.passes(state))
                return;
            if (const auto owner = self.owner.lock()) {
                owner->state.set(state);
                self.after(state);
            }
        }
    };

    std::uint64_t delivered_ = 0;
    FloorValue player_{PlayerState::paused};
    std::shared_ptr<Owner> owner_;
    Handler handler_;
    std::vector<std::shared_ptr<FloorValue::Subscriber>> tokens_;
};

// Nothing after the write: the layer's floor.
struct NothingAfterWrite {
    void operator()(PlayerState) const noexcept {}
};
using LayerFloor = FloorPipeline<NothingAfterWrite>;

}  // namespace OrvoBench
