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

// One subscription to a State<Value>: a subscriber function and the bookkeeping
// that lets it be cancelled at any moment, even while it runs.
template <class Value>
class Node : public Cancellable {
  public:
    // Runs the function unless the subscription has ended. Calls may nest (a
    // subscriber whose own action makes the value change again).
    void run(const Value& value) {
        unsigned flags = flags_.load(std::memory_order_acquire);
        do {
            if ((flags & kActive) == 0)
                return;
        } while (!flags_.compare_exchange_weak(flags, flags + kRunning, std::memory_order_acq_rel,
                                               std::memory_order_acquire));
        struct Leave {
            Node* node;
            ~Leave() {
                // The last call to leave an ended subscription releases the function.
                if (node->flags_.fetch_sub(kRunning, std::memory_order_acq_rel) == kRunning)
                    node->release();
            }
        } leave{this};
        receive(value);
    }

    // Stops further deliveries; the function is released now, or by the last
    // running call when it returns.
    void end() noexcept {
        if (flags_.fetch_and(~kActive, std::memory_order_acq_rel) == kActive)
            release();
    }

    bool isActive() const noexcept override {
        return (flags_.load(std::memory_order_acquire) & kActive) != 0;
    }

    void cancel() noexcept override {
        end();
        if (auto state = state_.lock())
            state->remove(this);
    }

    void attach(const std::shared_ptr<State<Value>>& state) noexcept { state_ = state; }

  protected:
    virtual void receive(const Value& value) = 0;
    virtual void release() noexcept = 0;

  private:
    static constexpr unsigned kActive = 1;
    static constexpr unsigned kRunning = 2;
    std::atomic<unsigned> flags_{kActive};
    std::weak_ptr<State<Value>> state_;
};

template <class Value, class Function>
class FunctionNode final : public Node<Value> {
  public:
    explicit FunctionNode(Function function) : function_(std::move(function)) {}

  protected:
    void receive(const Value& value) override { (*function_)(value); }
    void release() noexcept override { function_.reset(); }

  private:
    std::optional<Function> function_;
};

// The shared storage of a Published<Value>: the value, its subscribers, and who
// is delivering right now.
//
// Whoever delivers "owns" the state. Only the owner reads subscribers_ without
// the lock, and while there is an owner no other thread changes that list:
// subscriptions from other threads wait in pending_, cancelled nodes stay in place
// (inactive) until the owner lets go. Removing nodes only when nobody delivers is
// what keeps the owner's raw pointers valid without copying the list per write.
template <class Value>
class State : public std::enable_shared_from_this<State<Value>> {
  public:
    explicit State(Value initial) : value_(std::move(initial)) {}

    Value value() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    void write(Value value) {
        std::unique_lock lock(mutex_);
        const auto me = std::this_thread::get_id();
        if (owner_ == me) {
            lock.unlock();
            if (deliver(value))
                store(std::move(value));
            return;
        }
        if (owner_ != std::thread::id{}) {
            pending_.push_back(Pending{std::move(value), nullptr});
            return;
        }
        owner_ = me;
        lock.unlock();
        bool keep;
        try {
            keep = deliver(value);
        } catch (...) {
            letGo();
            throw;
        }
        lock.lock();
        if (keep)
            value_ = std::move(value);
        if (pendingHead_ == pending_.size() && !needsCompaction_) {
            owner_ = std::thread::id{};
            return;
        }
        lock.unlock();
        drainAndLetGo();
    }

    void subscribe(const std::shared_ptr<Node<Value>>& node) {
        node->attach(this->shared_from_this());
        std::unique_lock lock(mutex_);
        if (closed_) {
            lock.unlock();
            node->end();
            return;
        }
        const auto me = std::this_thread::get_id();
        if (owner_ == me) {
            subscribers_.push_back(node);
            Value current = value_;
            lock.unlock();
            node->run(current);
            return;
        }
        if (owner_ != std::thread::id{}) {
            pending_.push_back(Pending{std::nullopt, node});
            return;
        }
        owner_ = me;
        subscribers_.push_back(node);
        Value current = value_;
        lock.unlock();
        try {
            node->run(current);
        } catch (...) {
            letGo();
            throw;
        }
        drainAndLetGo();
    }

    void remove(Node<Value>* node) noexcept {
        std::lock_guard lock(mutex_);
        if (owner_ != std::thread::id{}) {
            needsCompaction_ = true;
            return;
        }
        // The caller holds its own reference, so erasing frees nothing here.
        std::erase_if(subscribers_, [node](const auto& n) { return n.get() == node; });
    }

    // The owning Published is gone: end every subscription.
    void close() noexcept {
        std::vector<std::shared_ptr<Node<Value>>> ended;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            if (owner_ == std::thread::id{}) {
                ended.swap(subscribers_);
            } else {
                // The owner still walks the list; it drops the ended nodes when it lets go.
                ended = subscribers_;
                needsCompaction_ = true;
                for (auto i = pendingHead_; i < pending_.size(); ++i)
                    if (pending_[i].subscriber)
                        ended.push_back(std::move(pending_[i].subscriber));
            }
        }
        for (auto& node : ended)
            node->end();
    }

  private:
    struct Pending {
        std::optional<Value> value;
        std::shared_ptr<Node<Value>> subscriber;
    };

    // Owner only. Returns false when a write made during this delivery superseded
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

    void store(Value value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

    // Owner only: passes on what other threads handed over, then lets go.
    void drainAndLetGo() {
        for (;;) {
            std::unique_lock lock(mutex_);
            if (pendingHead_ == pending_.size()) {
                pending_.clear();
                pendingHead_ = 0;
                compact();
                owner_ = std::thread::id{};
                return;
            }
            Pending next = std::move(pending_[pendingHead_++]);
            if (next.subscriber) {
                if (closed_) {
                    lock.unlock();
                    next.subscriber->end();
                    continue;
                }
                subscribers_.push_back(next.subscriber);
                Value current = value_;
                lock.unlock();
                runOrLetGo([&] { next.subscriber->run(current); });
            } else if (next.value) {
                lock.unlock();
                runOrLetGo([&] {
                    if (deliver(*next.value))
                        store(std::move(*next.value));
                });
            }
        }
    }

    template <class F>
    void runOrLetGo(F&& f) {
        try {
            f();
        } catch (...) {
            letGo();
            throw;
        }
    }

    // Gives up ownership after an exception; handed-over work waits for the next
    // owner.
    void letGo() noexcept {
        std::lock_guard lock(mutex_);
        compact();
        owner_ = std::thread::id{};
    }

    // Under the lock, with no delivery running. An inactive node's function has
    // been released already, so dropping it runs no subscriber code.
    void compact() noexcept {
        if (!needsCompaction_)
            return;
        needsCompaction_ = false;
        std::erase_if(subscribers_, [](const auto& n) { return !n->isActive(); });
    }

    mutable std::mutex mutex_;
    Value value_;
    bool closed_ = false;
    bool needsCompaction_ = false;
    std::thread::id owner_{};
    std::uint64_t writes_ = 0;  // owner only
    std::vector<std::shared_ptr<Node<Value>>> subscribers_;
    std::vector<Pending> pending_;
    std::size_t pendingHead_ = 0;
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

    // Delivers to every subscriber, then stores.
    void set(Value newValue) {
        const auto state = state_;  // the owner may be destroyed during delivery
        state->write(std::move(newValue));
    }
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
