// Published values and their streams.
//
// A Published<Value> is a property that tells its subscribers about every value
// assigned to it. Its stream (projectedValue()) gives a new subscriber the current
// value at once, inside the subscribe call, then every later assignment, equal
// values included. Delivery runs on the assigning thread, before the value is
// stored, so a subscriber that reads the property while being notified still sees
// the previous value.
//
// Lifetime and threading rules (each one is relied on by the coordinator):
//  - A write keeps the value's shared storage alive until it has finished, so a
//    subscriber may destroy the property's owner while it is being notified.
//  - A subscription stays intact while its function runs: destroying its token from
//    inside that function stops later deliveries, but the running call finishes.
//  - Subscribing, cancelling and writing from inside a delivery work, on the same
//    value too. A write made during a delivery supersedes the value being
//    delivered: it reaches every subscriber and is stored, and the older value is
//    not passed on to the subscribers it had not reached yet, nor stored.
//  - No lock is held while subscriber code runs. Reads, writes, subscribe and
//    cancel may come from any thread. One value delivers to its subscribers on one
//    thread at a time: a write (or a subscription) that arrives from another thread
//    while a delivery runs is handed to the delivering thread, which passes it on
//    right after, in arrival order; the call itself returns at once.
//  - A steady-state write allocates nothing.
//  - Destroying a Published ends its stream: its subscriptions release their
//    functions, and their tokens report that they are no longer active.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace OrvoPlayback::platform {

namespace detail {

// What a token needs of a subscription, whatever its value type.
class Cancellable {
  public:
    virtual ~Cancellable() = default;
    virtual void cancel() noexcept = 0;
    virtual bool isActive() const noexcept = 0;
};

}  // namespace detail

// The token of one subscription. Move-only; destroying it or calling cancel()
// ends the subscription.
class AnyCancellable {
  public:
    AnyCancellable() noexcept = default;
    explicit AnyCancellable(std::shared_ptr<detail::Cancellable> subscription) noexcept
        : subscription_(std::move(subscription)) {}
    AnyCancellable(AnyCancellable&&) noexcept = default;
    AnyCancellable& operator=(AnyCancellable&& other) noexcept {
        if (this != &other) {
            cancel();
            subscription_ = std::move(other.subscription_);
        }
        return *this;
    }
    AnyCancellable(const AnyCancellable&) = delete;
    AnyCancellable& operator=(const AnyCancellable&) = delete;
    ~AnyCancellable() { cancel(); }

    // No delivery starts after this returns; one already running on another
    // thread finishes.
    void cancel() noexcept {
        if (auto subscription = std::move(subscription_))
            subscription->cancel();
    }

    // False once cancelled, or once the stream it subscribed to has ended.
    bool isActive() const noexcept { return subscription_ && subscription_->isActive(); }

    // Moves the token into a collection of tokens.
    void store(std::vector<AnyCancellable>& cancellables) {
        cancellables.push_back(std::move(*this));
    }

  private:
    std::shared_ptr<detail::Cancellable> subscription_;
};

using Cancellables = std::vector<AnyCancellable>;

template <class Output>
class AnyPublisher;

namespace detail {

template <class Value>
class State;

// One subscription to a State<Value>: a subscriber function and a flag that ends it.
//
// Only the thread that holds the State's delivery claim runs the function, and the
// function is released only by a thread that holds the claim, or once the node is
// out of the subscriber list. So a cancel from anywhere, the running function's own
// included, never frees a running function, and a delivery costs no atomic
// read-modify-write per subscriber.
template <class Value>
class Node : public Cancellable {
  public:
    void run(const Value& value) {
        if (live())
            receive(value);
    }

    // Stops further deliveries; the function is released by whoever removes it.
    void end() noexcept { active_.store(false, std::memory_order_release); }
    bool live() const noexcept { return active_.load(std::memory_order_acquire); }

    bool isActive() const noexcept override {
        if (!live())
            return false;
        const auto state = state_.lock();
        return state && !state->closed();
    }

    void cancel() noexcept override {
        end();
        if (auto state = state_.lock())
            state->remove(this);
    }

    void attach(const std::shared_ptr<State<Value>>& state) noexcept { state_ = state; }

    // Drops the function, once nobody can run it any more. A cancel and a close on
    // two threads may both get here: the first one drops it.
    void release() noexcept {
        if (!released_.exchange(true, std::memory_order_acq_rel))
            drop();
    }

  protected:
    virtual void receive(const Value& value) = 0;
    virtual void drop() noexcept = 0;

  private:
    std::atomic<bool> active_{true};
    std::atomic<bool> released_{false};
    std::weak_ptr<State<Value>> state_;
};

template <class Value, class Function>
class FunctionNode final : public Node<Value> {
  public:
    explicit FunctionNode(Function function) : function_(std::move(function)) {}

  protected:
    void receive(const Value& value) override { (*function_)(value); }
    void drop() noexcept override { function_.reset(); }

  private:
    std::optional<Function> function_;
};

template <class Value, bool = std::is_trivially_copyable_v<Value>>
struct FitsAtomic : std::false_type {};
template <class Value>
struct FitsAtomic<Value, true> : std::bool_constant<std::atomic<Value>::is_always_lock_free> {};

// The stored value, read from any thread while the deliverer stores: a lock-free
// atomic where the type allows (states, numbers), otherwise under a mutex.
template <class Value, bool = FitsAtomic<Value>::value>
class StoredValue {
  public:
    explicit StoredValue(Value value) : value_(std::move(value)) {}
    Value load() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void store(Value value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

  private:
    mutable std::mutex mutex_;
    Value value_;
};

template <class Value>
class StoredValue<Value, true> {
  public:
    explicit StoredValue(Value value) noexcept : value_(value) {}
    Value load() const noexcept { return value_.load(std::memory_order_acquire); }
    void store(Value value) noexcept { value_.store(value, std::memory_order_release); }

  private:
    std::atomic<Value> value_;
};

// The shared storage of a Published<Value>: the value, its subscribers, and who
// is delivering right now.
//
// Whoever delivers holds the claim (kClaimed in control_, taken with one
// compare-and-swap, given back with another). Only the claim holder touches
// subscribers_, so nodes are removed only by a holder, between deliveries, which
// keeps its raw walk of the list valid without a copy per write. Other threads
// never wait for a delivery: under mutex_ they leave their work (a write, a
// subscription, a removal, the close) for the holder and set kAttention, which
// makes the holder's give-back fail so that it passes the work on first. A thread
// that holds mutex_ may take a free claim for a moment without passing anything
// on, since nobody can leave work while it holds the mutex.
template <class Value>
class State : public std::enable_shared_from_this<State<Value>> {
  public:
    explicit State(Value initial) : value_(std::move(initial)) {}

    Value value() const { return value_.load(); }
    bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

    void write(Value value) {
        // A free claim also means that no delivery of this value runs on this thread.
        if (!tryClaim()) {
            if (!claimedByMe())
                handOver(Pending{std::move(value), nullptr});
            else if (deliver(value))  // from inside a delivery
                value_.store(std::move(value));
            return;
        }
        guarded([&] {
            if (deliver(value))
                value_.store(std::move(value));
        });
        giveBack();
    }

    void subscribe(const std::shared_ptr<Node<Value>>& node) {
        node->attach(this->shared_from_this());
        if (!tryClaim()) {
            if (claimedByMe())
                add(node);
            else
                handOver(Pending{std::nullopt, node});
            return;
        }
        guarded([&] { add(node); });
        giveBack();
    }

    // The node has ended already; the caller holds its own reference to it.
    void remove(Node<Value>* node) noexcept {
        if (claimedByMe()) {  // maybe from inside the node's own function
            std::lock_guard lock(mutex_);
            needsCompaction_ = true;
            control_.fetch_or(kAttention, std::memory_order_relaxed);
            return;
        }
        std::unique_lock lock(mutex_);
        const bool removed = whileUnclaimed([&] {
            std::erase_if(subscribers_, [node](const auto& n) { return n.get() == node; });
        });
        if (!removed) {
            needsCompaction_ = true;  // the holder releases it between deliveries
            return;
        }
        lock.unlock();
        node->release();  // out of the list: nobody runs it any more
    }

    // The owning Published is gone: end every subscription.
    void close() noexcept {
        std::vector<std::shared_ptr<Node<Value>>> ended;
        {
            std::unique_lock lock(mutex_);
            closed_.store(true, std::memory_order_release);
            for (auto i = pendingHead_; i < pending_.size(); ++i)
                if (pending_[i].subscriber)
                    ended.push_back(std::move(pending_[i].subscriber));
            if (claimedByMe()) {
                // A delivery of this value runs further up this thread's stack: end
                // the nodes now, release them when it lets go.
                for (const auto& node : subscribers_)
                    node->end();
                keepAlive_ = this->shared_from_this();
                needsCompaction_ = true;
                control_.fetch_or(kAttention, std::memory_order_relaxed);
            } else if (!whileUnclaimed([&] {
                           if (ended.empty()) {
                               ended.swap(subscribers_);  // no allocation per closed value
                           } else {
                               for (auto& node : subscribers_)
                                   ended.push_back(std::move(node));
                               subscribers_.clear();
                           }
                       })) {
                // Delivering on another thread: it ends the nodes when it lets go.
                keepAlive_ = this->shared_from_this();
                needsCompaction_ = true;
            }
        }
        for (const auto& node : ended) {
            node->end();
            node->release();
        }
    }

  private:
    static constexpr unsigned kClaimed = 1;
    static constexpr unsigned kAttention = 2;

    struct Pending {
        std::optional<Value> value;
        std::shared_ptr<Node<Value>> subscriber;
    };

    bool claimedByMe() const noexcept {
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

    bool tryClaim() noexcept {
        unsigned expected = 0;
        if (!control_.compare_exchange_strong(expected, kClaimed, std::memory_order_acquire,
                                              std::memory_order_relaxed))
            return false;
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return true;
    }

    // Under mutex_: runs `work` as the holder if nobody holds the claim (nobody can
    // leave work meanwhile, so there is nothing to pass on) and returns true;
    // otherwise flags the holder and returns false.
    template <class F>
    bool whileUnclaimed(F&& work) {
        auto c = control_.load(std::memory_order_relaxed);
        for (;;) {
            if ((c & kClaimed) == 0) {
                if (control_.compare_exchange_weak(c, c | kClaimed, std::memory_order_acquire,
                                                   std::memory_order_relaxed)) {
                    work();
                    control_.store(c, std::memory_order_release);
                    return true;
                }
            } else if (control_.compare_exchange_weak(c, c | kAttention,
                                                      std::memory_order_relaxed)) {
                return false;
            }
        }
    }

    // Holder only, at the end of its outermost step.
    void giveBack() {
        owner_.store(std::thread::id{}, std::memory_order_relaxed);
        unsigned expected = kClaimed;
        if (control_.compare_exchange_strong(expected, 0, std::memory_order_release,
                                             std::memory_order_relaxed))
            return;
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        drainAndGiveBack();
    }

    // Leaves work for the holder, or becomes the holder and passes it on.
    void handOver(Pending work) {
        std::unique_lock lock(mutex_);
        pending_.push_back(std::move(work));
        auto c = control_.load(std::memory_order_relaxed);
        for (;;) {
            if ((c & kClaimed) != 0) {
                if (control_.compare_exchange_weak(c, c | kAttention, std::memory_order_relaxed))
                    return;
            } else if (control_.compare_exchange_weak(c, kClaimed | kAttention,
                                                      std::memory_order_acquire,
                                                      std::memory_order_relaxed)) {
                owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
                lock.unlock();
                drainAndGiveBack();
                return;
            }
        }
    }

    // Holder only. Returns false when a write made during this delivery superseded
    // the value: that write has reached everyone and been stored already.
    bool deliver(const Value& value) {
        const auto write = ++writes_;
        for (std::size_t i = 0; i < subscribers_.size(); ++i) {
            if (writes_ != write)
                return false;
            subscribers_[i]->run(value);
        }
        return writes_ == write;
    }

    // Holder only: a new subscriber gets the current value at once.
    void add(const std::shared_ptr<Node<Value>>& node) {
        if (closed() || !node->live()) {
            node->end();
            node->release();
            return;
        }
        subscribers_.push_back(node);
        const Value current = value_.load();
        node->run(current);
    }

    // Holder only: passes on what other threads left, releases ended nodes, then
    // gives the claim back.
    void drainAndGiveBack() {
        for (;;) {
            std::shared_ptr<State> keepAlive;  // outlives the lock: it may end *this
            std::unique_lock lock(mutex_);
            if (pendingHead_ == pending_.size()) {
                pending_.clear();
                pendingHead_ = 0;
                if (needsCompaction_) {
                    needsCompaction_ = false;
                    lock.unlock();
                    compact();  // may run destructors that leave more work
                    continue;
                }
                keepAlive = std::move(keepAlive_);
                owner_.store(std::thread::id{}, std::memory_order_relaxed);
                control_.store(0, std::memory_order_release);
                return;
            }
            Pending next = std::move(pending_[pendingHead_++]);
            lock.unlock();
            guarded([&] {
                if (next.subscriber)
                    add(next.subscriber);
                else if (next.value && deliver(*next.value))
                    value_.store(std::move(*next.value));
            });
        }
    }

    // Holder only, between deliveries. Releasing a function runs its destructor,
    // which may subscribe, cancel or write: those find this thread the holder.
    void compact() noexcept {
        const bool all = closed();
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
        subscribers_.resize(kept);
        for (const auto& node : ended_) {
            node->end();
            node->release();
        }
        ended_.clear();  // keeps its capacity: a cancel during a delivery allocates nothing
    }

    template <class F>
    void guarded(F&& f) {
        try {
            f();
        } catch (...) {
            abandon();
            throw;
        }
    }

    // Gives the claim up after an exception. Work left meanwhile waits for the next
    // holder (kAttention stays set); a closed value ends its nodes now.
    void abandon() noexcept {
        std::shared_ptr<State> keepAlive;
        std::vector<std::shared_ptr<Node<Value>>> ended;
        {
            std::lock_guard lock(mutex_);
            needsCompaction_ = true;
            if (closed()) {
                ended.swap(subscribers_);
                keepAlive = std::move(keepAlive_);
            }
            owner_.store(std::thread::id{}, std::memory_order_relaxed);
            control_.store(kAttention, std::memory_order_release);
        }
        for (const auto& node : ended) {
            node->end();
            node->release();
        }
    }

    StoredValue<Value> value_;
    std::atomic<unsigned> control_{0};
    std::atomic<std::thread::id> owner_{};
    std::atomic<bool> closed_{false};
    std::uint64_t writes_ = 0;                               // holder only
    std::vector<std::shared_ptr<Node<Value>>> subscribers_;  // holder only
    std::vector<std::shared_ptr<Node<Value>>> ended_;        // holder only, compact()
    std::mutex mutex_;                                       // guards what follows
    bool needsCompaction_ = false;
    std::vector<Pending> pending_;
    std::size_t pendingHead_ = 0;
    std::shared_ptr<State> keepAlive_;  // set by a close during a delivery
};

template <class Input, class Accumulator, class Function, class Downstream>
struct ScanStep {
    Accumulator accumulator;
    Function function;
    Downstream downstream;
    void operator()(const Input& value) {
        accumulator = function(accumulator, value);
        Accumulator out = accumulator;  // a nested delivery may change the accumulator
        downstream(out);
    }
};

template <class Input, class Predicate, class Downstream>
struct FilterStep {
    Predicate predicate;
    Downstream downstream;
    void operator()(const Input& value) {
        if (predicate(value))
            downstream(value);
    }
};

template <class Input, class Function, class Downstream>
struct CompactMapStep {
    Function function;
    Downstream downstream;
    void operator()(const Input& value) {
        if (auto result = function(value))
            downstream(*result);
    }
};

template <class Upstream, class Accumulator, class Function>
class ScanPublisher;
template <class Upstream, class Predicate>
class FilterPublisher;
template <class Upstream, class Function>
class CompactMapPublisher;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The operators every stream offers. Derived supplies
// `template <class D> AnyCancellable subscribe(D downstream) const`.
template <class Derived, class Output_>
class PublisherOps {
  public:
    using Output = Output_;

    // Calls `receiveValue` with every value the stream delivers, on the delivering
    // thread, until the returned token is destroyed or cancelled.
    template <class F>
    requires std::invocable<F&, const Output&>
    [[nodiscard]] AnyCancellable sink(F&& receiveValue) const {
        return self().subscribe(std::decay_t<F>(std::forward<F>(receiveValue)));
    }

    // Emits function(accumulator, value) for every value and keeps it as the new
    // accumulator; the initial accumulator itself is never emitted.
    template <class Accumulator, class F>
    requires std::is_invocable_r_v<Accumulator, F&, const Accumulator&, const Output&>
        ScanPublisher<Derived, Accumulator, F> scan(Accumulator initial, F function)
    const { return {self(), std::move(initial), std::move(function)}; }

    template <class P>
    requires std::predicate<P&, const Output&> FilterPublisher<Derived, P> filter(P predicate)
    const { return {self(), std::move(predicate)}; }

    // Emits the present results of function and drops the absent ones.
    template <class F>
    requires IsOptional<std::invoke_result_t<F&, const Output&>>::value
        CompactMapPublisher<Derived, F>
        compactMap(F function)
    const { return {self(), std::move(function)}; }

    AnyPublisher<Output> eraseToAnyPublisher() const;

  private:
    const Derived& self() const { return static_cast<const Derived&>(*this); }
};

template <class Upstream, class Accumulator, class Function>
class ScanPublisher
    : public PublisherOps<ScanPublisher<Upstream, Accumulator, Function>, Accumulator> {
  public:
    ScanPublisher(Upstream upstream, Accumulator initial, Function function)
        : upstream_(std::move(upstream)),
          initial_(std::move(initial)),
          function_(std::move(function)) {}

    template <class D>
    AnyCancellable subscribe(D downstream) const {
        return upstream_.subscribe(ScanStep<typename Upstream::Output, Accumulator, Function, D>{
            initial_, function_, std::move(downstream)});
    }

  private:
    Upstream upstream_;
    Accumulator initial_;
    Function function_;
};

template <class Upstream, class Predicate>
class FilterPublisher
    : public PublisherOps<FilterPublisher<Upstream, Predicate>, typename Upstream::Output> {
  public:
    FilterPublisher(Upstream upstream, Predicate predicate)
        : upstream_(std::move(upstream)), predicate_(std::move(predicate)) {}

    template <class D>
    AnyCancellable subscribe(D downstream) const {
        return upstream_.subscribe(
            FilterStep<typename Upstream::Output, Predicate, D>{predicate_, std::move(downstream)});
    }

  private:
    Upstream upstream_;
    Predicate predicate_;
};

template <class Upstream, class Function>
class CompactMapPublisher
    : public PublisherOps<
          CompactMapPublisher<Upstream, Function>,
          typename std::invoke_result_t<Function&, const typename Upstream::Output&>::value_type> {
  public:
    CompactMapPublisher(Upstream upstream, Function function)
        : upstream_(std::move(upstream)), function_(std::move(function)) {}

    template <class D>
    AnyCancellable subscribe(D downstream) const {
        return upstream_.subscribe(CompactMapStep<typename Upstream::Output, Function, D>{
            function_, std::move(downstream)});
    }

  private:
    Upstream upstream_;
    Function function_;
};

template <class Output>
class ErasedPublisher {
  public:
    virtual ~ErasedPublisher() = default;
    virtual AnyCancellable subscribe(std::function<void(const Output&)> downstream) const = 0;
};

template <class Output, class Upstream>
class ErasedPublisherOf final : public ErasedPublisher<Output> {
  public:
    explicit ErasedPublisherOf(Upstream upstream) : upstream_(std::move(upstream)) {}
    AnyCancellable subscribe(std::function<void(const Output&)> downstream) const override {
        return upstream_.subscribe(std::move(downstream));
    }

  private:
    Upstream upstream_;
};

}  // namespace detail

// A stream of Output whose composition is hidden.
template <class Output>
class AnyPublisher : public detail::PublisherOps<AnyPublisher<Output>, Output> {
  public:
    template <class Upstream>
    requires(!std::same_as<std::decay_t<Upstream>, AnyPublisher>) explicit AnyPublisher(
        Upstream upstream)
        : erased_(std::make_shared<const detail::ErasedPublisherOf<Output, Upstream>>(
              std::move(upstream))) {}

    AnyCancellable subscribe(std::function<void(const Output&)> downstream) const {
        return erased_->subscribe(std::move(downstream));
    }

    AnyPublisher eraseToAnyPublisher() const { return *this; }

  private:
    std::shared_ptr<const detail::ErasedPublisher<Output>> erased_;
};

template <class Derived, class Output>
AnyPublisher<Output> detail::PublisherOps<Derived, Output>::eraseToAnyPublisher() const {
    return AnyPublisher<Output>(self());
}

// A property whose every assignment is told to its subscribers. Owned by the object
// whose property it is; neither copyable nor movable, since its stream is tied to it.
template <class Value>
class Published {
  public:
    // The stream of the property: the current value at once, then every write.
    class Publisher : public detail::PublisherOps<Publisher, Value> {
      public:
        template <class D>
        AnyCancellable subscribe(D downstream) const {
            auto node = std::make_shared<detail::FunctionNode<Value, D>>(std::move(downstream));
            state_->subscribe(node);
            return AnyCancellable(std::move(node));
        }

      private:
        friend class Published;
        explicit Publisher(std::shared_ptr<detail::State<Value>> state)
            : state_(std::move(state)) {}
        std::shared_ptr<detail::State<Value>> state_;
    };

    explicit Published(Value initialValue)
        : state_(std::make_shared<detail::State<Value>>(std::move(initialValue))) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;
    ~Published() { state_->close(); }

    Value value() const { return state_->value(); }

    // Delivers to every subscriber, then stores. Should a subscriber destroy this
    // Published, the close keeps the storage alive until the delivery lets go.
    void set(Value newValue) { state_->write(std::move(newValue)); }
    Published& operator=(Value newValue) {
        set(std::move(newValue));
        return *this;
    }

    Publisher projectedValue() const { return Publisher(state_); }

  private:
    std::shared_ptr<detail::State<Value>> state_;
};

}  // namespace OrvoPlayback::platform

namespace OrvoPlayback {
using platform::AnyCancellable;
using platform::AnyPublisher;
using platform::Cancellables;
using platform::Published;
}  // namespace OrvoPlayback
