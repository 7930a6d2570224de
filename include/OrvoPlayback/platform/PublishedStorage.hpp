// The shared storage behind a Published<Value>: the stored value, the subscriber
// list, and the delivery claim that decides which thread delivers. Internal.
#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "OrvoPlayback/platform/AnyCancellable.hpp"
#include "OrvoPlayback/platform/DeliveryClaim.hpp"
#include "OrvoPlayback/platform/Sanitizer.hpp"

namespace OrvoPlayback::platform::detail {

template <class Value>
class PublishedStorage;

// What of a subscription the library's own subscribers reach (src/).
struct NodeAccess;

// One subscription: a function and a flag that ends it. Only the claim holder
// runs the function, and the function is released only by the holder or once the
// subscription is out of the list, so it is never freed while it runs.
template <class Value>
class Subscriber : public Cancellable {
  public:
    // Runs the function. Reached through a pointer of the node's own rather than
    // the vtable: one load less per subscriber on every delivery.
    void receive(const Value& value) { receive_(*this, value); }

    bool live() const noexcept { return active_.load(std::memory_order_acquire); }
    void end() noexcept { active_.store(false, std::memory_order_release); }

    // The token's calls below read the node (its vtable first) in the
    // application's code, while the library may drop the node's last reference
    // on another thread right after: each call ends by telling TSan.
    bool isActive() const noexcept override {
        const TokenCallDone done{this};
        if (!live())
            return false;
        const auto storage = storage_.lock();
        return storage && !storage->closed();
    }

    void cancel() noexcept override {
        const TokenCallDone done{this};
        end();
        if (auto storage = storage_.lock())
            storage->remove(this, false);
    }

    bool cancelAndWait() override {
        const TokenCallDone done{this};
        end();
        if (auto storage = storage_.lock())
            return storage->remove(this, true);
        return true;
    }

    void attach(std::weak_ptr<PublishedStorage<Value>> storage) noexcept {
        storage_ = std::move(storage);
    }

    // Drops the function, once nobody can run it any more; the first caller does.
    // Only whoever takes the node out of the list releases it (or the holder, or
    // the one thread that still reaches a node never added), so each release is
    // ordered after the one before it: a load and a store, no read-modify-write.
    void release() noexcept {
        if (released_.load(std::memory_order_relaxed))
            return;
        released_.store(true, std::memory_order_relaxed);
        drop();
    }

  protected:
    using Receive = void (*)(Subscriber& self, const Value& value);
    explicit Subscriber(Receive run) noexcept : receive_(run) {}
    virtual void drop() noexcept = 0;

  private:
    struct TokenCallDone {
        const void* node;
        ~TokenCallDone() { ORVO_TSAN_RELEASE(node); }
    };

    Receive receive_;
    std::atomic<bool> active_{true};
    std::atomic<bool> released_{false};
    std::weak_ptr<PublishedStorage<Value>> storage_;
};

template <class Value, class Function>
class FunctionSubscriber final : public Subscriber<Value> {
  public:
    explicit FunctionSubscriber(Function function)
        : Subscriber<Value>(&run), function_(std::move(function)) {
        ORVO_TSAN_RELEASE(this);
    }
    // This code is the application's, while the threads that run, drop and free
    // the node may have been ordered inside the library: each step tells TSan.
    ~FunctionSubscriber() override { ORVO_TSAN_ACQUIRE(this); }

  protected:
    void drop() noexcept override {
        ORVO_TSAN_ACQUIRE(this);
        function_.reset();
        ORVO_TSAN_RELEASE(this);
    }

  private:
    static void run(Subscriber<Value>& self, const Value& value) {
        auto& node = static_cast<FunctionSubscriber&>(self);
#if defined(ORVO_TSAN_HINTS)
        ORVO_TSAN_ACQUIRE(&node);
        struct Done {
            const void* node;
            ~Done() { ORVO_TSAN_RELEASE(node); }
        } done{&node};
#endif
        (*node.function_)(value);
    }
    std::optional<Function> function_;
};

// The subscriber list of one value. Its first entry lives inline: most values have
// a single subscriber (a player's state has the coordinator's), and opening a
// session then allocates no list. Indices stay valid while the list grows, so the
// holder may walk it by index while a nested subscribe appends.
template <class Node>
class SubscriberList {
    using Entry = std::shared_ptr<Node>;

  public:
    SubscriberList() noexcept = default;
    SubscriberList(SubscriberList&& other) noexcept
        : first_(std::move(other.first_)),
          rest_(std::move(other.rest_)),
          size_(std::exchange(other.size_, 0)) {}
    SubscriberList(const SubscriberList&) = delete;
    SubscriberList& operator=(const SubscriberList&) = delete;

    std::size_t size() const noexcept { return size_; }
    Entry& operator[](std::size_t i) noexcept { return i == 0 ? first_ : rest_[i - 1]; }

    // Strong guarantee: on bad_alloc the list is as it was.
    void push_back(const Entry& entry) {
        if (size_ == 0)
            first_ = entry;
        else
            rest_.push_back(entry);
        ++size_;
    }

    // Keeps the first `count` entries; the spill keeps its capacity.
    void truncate(std::size_t count) noexcept {
        if (count >= size_)
            return;
        rest_.resize(count == 0 ? 0 : count - 1);
        if (count == 0)
            first_.reset();
        size_ = count;
    }

    // Returns whether it erased any.
    template <class Predicate>
    bool eraseIf(Predicate matches) noexcept {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < size_; ++i) {
            if (matches((*this)[i]))
                continue;
            if (kept != i)
                (*this)[kept] = std::move((*this)[i]);
            ++kept;
        }
        const bool erased = kept != size_;
        truncate(kept);
        return erased;
    }

  private:
    Entry first_;
    std::vector<Entry> rest_;
    std::size_t size_ = 0;
};

template <class Value, bool = std::is_trivially_copyable_v<Value>>
struct FitsAtomic : std::false_type {};
template <class Value>
struct FitsAtomic<Value, true> : std::bool_constant<std::atomic<Value>::is_always_lock_free> {};

// How the stored value is kept, so that storing what was delivered cannot fail:
// in a lock-free atomic where the type allows; in place, under a mutex, where its
// moves cannot throw; otherwise in a node of its own, moved into it before anyone
// is told of it and stored by a swap of pointers.
template <class Value>
inline constexpr int kStoredKind =
    FitsAtomic<Value>::value                                                             ? 2
    : (std::is_nothrow_move_constructible_v<Value>&& std::is_nothrow_swappable_v<Value>) ? 1
                                                                                         : 0;

// The stored value, read from any thread while the holder stores. The old value
// is destroyed outside the mutex, since its destructor may read the property.
// Slot is what a write carries to its delivery; view() is what subscribers get.
template <class Value, int = kStoredKind<Value>>
class StoredValue {
  public:
    using Slot = Value;
    static constexpr bool kInPlace = true;
    static const Value& view(const Slot& slot) noexcept { return slot; }
    explicit StoredValue(Value value) : value_(std::move(value)) {}
    Value load() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void store(Value& value) noexcept {
        {
            std::lock_guard lock(mutex_);
            using std::swap;
            swap(value_, value);
        }
        // `value` holds the old one now and dies with its slot, unlocked.
    }

  private:
    mutable std::mutex mutex_;
    Value value_;
};

template <class Value>
class StoredValue<Value, 2> {
  public:
    using Slot = Value;
    static constexpr bool kInPlace = true;
    static const Value& view(const Slot& slot) noexcept { return slot; }
    explicit StoredValue(Value value) noexcept : value_(value) {}
    Value load() const noexcept { return value_.load(std::memory_order_acquire); }
    void store(Value& value) noexcept { value_.store(value, std::memory_order_release); }

  private:
    std::atomic<Value> value_;
};

template <class Value>
class StoredValue<Value, 0> {
  public:
    using Slot = std::unique_ptr<const Value>;
    static constexpr bool kInPlace = false;
    static const Value& view(const Slot& slot) noexcept { return *slot; }
    // Throws: what moving Value throws, or std::bad_alloc; before anyone is told.
    static Slot stage(Value&& value) { return std::make_unique<const Value>(std::move(value)); }
    explicit StoredValue(Value value) : value_(stage(std::move(value))) {}
    Value load() const {
        std::lock_guard lock(mutex_);
        return *value_;
    }
    void store(Slot& value) noexcept {
        std::lock_guard lock(mutex_);
        value_.swap(value);
    }

  private:
    mutable std::mutex mutex_;
    Slot value_;
};

// Delivery follows three rules:
//  - Only the claim holder runs subscribers and touches subscribers_.
//  - A delivery (a "frame") stops early when a write made during it, on this
//    thread, has been delivered: that write superseded it, also when one of its
//    subscribers threw (going on would hand the older value out after it).
//  - An exception from a subscriber is kept and the delivery goes on; it leaves
//    the call of the thread whose value it was, after the claim is given back.
//
// The calls that may have to keep the storage alive, or give a subscription a
// weak reference to it, take the owner's reference (`self`) rather than deriving
// one from the storage: that saves two reference counts per value.
template <class Value>
class PublishedStorage {
    using Node = Subscriber<Value>;
    using Stored = StoredValue<Value>;
    using Slot = typename Stored::Slot;

  public:
    explicit PublishedStorage(Value initial) : value_(std::move(initial)) {}

    Value value() const { return value_.load(); }
    bool closed() const noexcept { return claim_.closed(); }

    void write(Value value, const std::shared_ptr<PublishedStorage>& self) {
        if constexpr (Stored::kInPlace) {
            writeSlot(value, self);
        } else {
            auto slot = Stored::stage(std::move(value));  // throws before anyone is told
            writeSlot(slot, self);
        }
    }

    void subscribe(const std::shared_ptr<Node>& node,
                   const std::shared_ptr<PublishedStorage>& self) {
        node->attach(self);
        std::exception_ptr error;
        if (claim_.tryClaim()) {
            error = addNow(node);  // the common case, inline
            finishTenure();
        } else if (claim_.heldByThisThread()) {
            error = add(node);
        } else {
            std::unique_ptr<QueuedWork> work = std::make_unique<Pending>(node);
            switch (claim_.handOver(work, self, &settleOn)) {
                case DeliveryClaim::Arrival::queued:
                    return;
                case DeliveryClaim::Arrival::dropped:
                    return;  // the pending work ends the subscription
                case DeliveryClaim::Arrival::deliver:
                    claim_.annotateAcquire();
                    break;
            }
            static_cast<Pending&>(*work).subscriber.reset();
            work.reset();
            error = add(node);
            finishTenure();
        }
        if (error)
            std::rethrow_exception(error);
    }

    // The subscription has ended already; its token holds a reference to it.
    // Returns false when called on the delivering thread, which cannot wait for
    // itself.
    bool remove(Node* node, bool wait) {
        if (claim_.heldByThisThread()) {
            claim_.requestCompaction();
            return false;  // a call of it may be running further up this stack
        }
        bool erased = false;
        if (claim_.whileUnclaimed([&] {
                erased = subscribers_.eraseIf([node](const auto& n) { return n.get() == node; });
            })) {
            // Out of the list: nobody runs it any more. Not found, it was taken out
            // by whoever releases it (a close, or the holder that added it).
            if (erased)
                node->release();
            return true;
        }
        // Another thread delivers; it compacts before it gives the claim back.
        if (wait)
            claim_.waitForTenureEnd();
        return true;
    }

    // The owning Published is gone: end every subscription, drop queued work.
    void close(const std::shared_ptr<PublishedStorage>& self) noexcept {
        // The subscribers are taken out while the claim is held briefly (with no
        // lock when it is free); when another thread (or this one, further up its
        // stack) holds the claim, the holder releases them when it compacts.
        struct Take {
            PublishedStorage& storage;
            const std::shared_ptr<PublishedStorage>& self;
            std::optional<SubscriberList<Node>> ended;
            static void all(void* context) noexcept {
                auto& take = *static_cast<Take*>(context);
                ORVO_TSAN_ACQUIRE(&take.storage.claim_);
                take.ended.emplace(std::move(take.storage.subscribers_));
                ORVO_TSAN_RELEASE(&take.storage.claim_);
            }
            static std::shared_ptr<void> keepAlive(void* context) noexcept {
                return static_cast<Take*>(context)->self;
            }
        } take{*this, self, std::nullopt};
        if (!claim_.close(take))
            return;
        for (std::size_t i = 0; i < take.ended->size(); ++i) {
            (*take.ended)[i]->end();
            (*take.ended)[i]->release();
        }
    }

  private:
    [[gnu::always_inline]] inline void writeSlot(Slot& value,
                                                 const std::shared_ptr<PublishedStorage>& self) {
        if (claim_.tryClaim()) [[likely]] {
            std::exception_ptr error;
            deliver(value, error);
            finishTenure();
            if (error) [[unlikely]]
                std::rethrow_exception(error);
            return;
        }
        writeContended(std::move(value), self);
    }

    struct Pending final : QueuedWork {
        explicit Pending(Slot v) : value(std::move(v)) {}
        explicit Pending(std::shared_ptr<Node> node) : subscriber(std::move(node)) {}
        ~Pending() override {
            if (subscriber) {  // never added: the value closed first
                subscriber->end();
                subscriber->release();
            }
        }
        std::optional<Slot> value;
        std::shared_ptr<Node> subscriber;
    };

    [[gnu::noinline]] void writeContended(Slot value,
                                          const std::shared_ptr<PublishedStorage>& self) {
        std::exception_ptr error;
        if (claim_.heldByThisThread()) {
            // From inside a delivery. Values other threads left earlier go first.
            drainQueued();
            deliver(value, error);
        } else {
            std::unique_ptr<QueuedWork> work = std::make_unique<Pending>(std::move(value));
            if (claim_.handOver(work, self, &settleOn) != DeliveryClaim::Arrival::deliver)
                return;
            claim_.annotateAcquire();
            deliver(*static_cast<Pending&>(*work).value, error);
            work.reset();
            finishTenure();
        }
        if (error)
            std::rethrow_exception(error);
    }

    // Holder only. Delivers `value` to every live subscriber, then stores it,
    // unless a write made meanwhile superseded it; the store cannot fail, so the
    // stored value is the last one delivered.
    // A subscriber's exception goes to `error`, if that is still empty.
    void deliver(Slot& slot, std::exception_ptr& error) noexcept {
        const Value& value = Stored::view(slot);
        const auto frame = ++frames_;
        for (std::size_t i = 0; i < subscribers_.size(); ++i) {
            Node* node = subscribers_[i].get();
            if (!node->live() || claim_.closed())
                continue;
            try {
                node->receive(value);
            } catch (...) {
                if (!error)
                    error = std::current_exception();
            }
            // A delivery begun meanwhile on this thread has reached everyone
            // by now (or one nested deeper has): it superseded this one.
            if (frames_ != frame)
                return;
        }
        value_.store(slot);
    }

    // Holder only: a new subscriber gets the current value at once. One whose
    // function throws on it is not left subscribed.
    [[gnu::noinline]] std::exception_ptr add(const std::shared_ptr<Node>& node) noexcept {
        return addNow(node);
    }
    [[gnu::always_inline]] inline std::exception_ptr addNow(
        const std::shared_ptr<Node>& node) noexcept {
        // The copy runs the value's own code: made before the checks, so that no
        // application code runs between them and the first call.
        std::optional<Value> current;
        try {
            current.emplace(value_.load());
        } catch (...) {
            node->end();
            node->release();
            return std::current_exception();
        }
        if (claim_.closed() || !node->live()) {
            node->end();
            node->release();
            return nullptr;
        }
        try {
            subscribers_.push_back(node);
        } catch (...) {
            node->end();
            node->release();
            return std::current_exception();
        }
        try {
            node->receive(*current);
        } catch (...) {
            // Left in the list, ended: an outer delivery may be walking it.
            node->end();
            node->release();
            claim_.requestCompaction();
            return std::current_exception();
        }
        return nullptr;
    }

    // Holder only: one piece of work another thread left. Its exceptions have no
    // caller left to go to.
    void deliverQueued(std::unique_ptr<QueuedWork> item) noexcept {
        auto& pending = static_cast<Pending&>(*item);
        if (pending.subscriber) {
            const auto node = std::move(pending.subscriber);
            (void)add(node);
        } else {
            std::exception_ptr discarded;
            deliver(*pending.value, discarded);
        }
    }

    void drainQueued() noexcept {
        while (auto item = claim_.takeQueued())
            deliverQueued(std::move(item));
    }

    // Holder only, at the end of its outermost call on this value. `*this` may be
    // gone once the claim is given back.
    void finishTenure() noexcept {
        if (!claim_.giveBack())
            drainAndGiveBack();
        if (currentThread.debts) [[unlikely]]
            settleDebts();
    }

    // This thread owes work it left here while it delivered another value.
    static void settleOn(const std::shared_ptr<void>& self) noexcept {
        auto& storage = *static_cast<PublishedStorage*>(self.get());
        if (storage.claim_.takeTurn(self)) {
            storage.claim_.annotateAcquire();
            storage.finishTenure();
        }
    }

    [[gnu::noinline]] void drainAndGiveBack() noexcept {
        for (;;) {
            claim_.annotateRelease();
            auto work = claim_.nextWork();
            switch (work.kind) {
                case DeliveryClaim::Work::compact:
                    compact();
                    break;
                case DeliveryClaim::Work::entry:
                    deliverQueued(std::move(work.item));
                    break;
                case DeliveryClaim::Work::released:
                    return;  // work.keepAlive goes last: it may end *this
            }
        }
    }

    // Holder only, between deliveries. Releasing a function runs its destructor,
    // which may subscribe, cancel or write: those find this thread the holder.
    void compact() noexcept {
        const bool all = claim_.closed();
        std::size_t kept = 0;
        for (std::size_t i = 0; i < subscribers_.size(); ++i) {
            if (!all && subscribers_[i]->live()) {
                if (kept != i)
                    subscribers_[kept] = std::move(subscribers_[i]);
                ++kept;
            } else {
                ended_.push_back(std::move(subscribers_[i]));
            }
        }
        subscribers_.truncate(kept);
        for (const auto& node : ended_) {
            node->end();
            node->release();
        }
        ended_.clear();  // keeps its capacity: a cancel during a delivery allocates nothing
    }

    Stored value_;
    DeliveryClaim claim_;
    std::uint64_t frames_ = 0;                  // holder only: the latest delivery begun
    SubscriberList<Node> subscribers_;          // holder only
    std::vector<std::shared_ptr<Node>> ended_;  // holder only, compact()
};

}  // namespace OrvoPlayback::platform::detail
