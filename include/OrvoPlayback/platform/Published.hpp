// Published values and their streams.
//
// A Published<Value> is a property that tells its subscribers about every value
// assigned to it. Its stream (projectedValue()) gives a new subscriber the current
// value at once, then every later assignment, equal values included. Delivery runs
// before the value is stored, so a subscriber that reads the property while being
// notified still sees the previous value.
//
// Promises (each one is relied on by the coordinator):
//  - Lifetimes. A write keeps the value's shared storage alive until it has
//    finished, so a subscriber may destroy the property's owner while notified. A
//    subscription's function is never freed while it runs, even when its token is
//    destroyed from inside it.
//  - Re-entrancy. Subscribing, cancelling and writing from inside a delivery work,
//    on the same value too. A write made during a delivery, on the delivering
//    thread, supersedes the value being delivered: the older value is not passed
//    on to the subscribers it had not reached yet, nor stored. This holds for a
//    write whose subscribers threw too (see Exceptions).
//  - One deliverer. No lock is held while subscriber code runs. One value delivers
//    on one thread at a time, the holder of its delivery claim. A write or a
//    subscription from another thread while a delivery runs is handed over to the
//    holder, which passes it on after what it is delivering, in arrival order;
//    that call returns at once.
//  - Order. Each thread's writes reach every subscriber in the order it made
//    them; a write that began after another had returned is never delivered
//    before it, a nested write included. The stored value is the last one
//    delivered.
//  - Bounded holding. A call delivers its own value (or subscription) plus at most
//    kHandOverBound (8) pieces of work handed over by threads that deliver
//    nothing themselves, plus one for each write that subscribers running on other
//    values' deliveries make to it meanwhile. After that the holder gives the
//    claim back, and later work is delivered by the thread that brought it.
//  - Bounded memory. At most kHandOverBound values wait for delivery, plus those
//    of threads that are delivering elsewhere (one per such write). A thread that
//    finds the budget spent waits until it can deliver its own value itself: it
//    never drops, reorders or merges values. A thread that is delivering never
//    waits, so two values whose subscribers write to each other cannot deadlock.
//    The rule this brings for users: a subscriber must not block on a thread that
//    writes to the same value.
//  - Bounded waiting. A thread that waits gets its turn once what was queued when
//    it arrived is delivered: at most kHandOverBound (8) values, plus one per write
//    that each thread delivering another value made in its current call. Such a
//    thread owes what it queued, and at the end of its call, delivering nothing
//    any more, it waits its own turn there, so it cannot run ahead of a value's
//    holder by more than one call's writes.
//  - Closed means closed. Destroying a Published ends its stream: queued values
//    are dropped, no subscriber function is entered after the destructor returns,
//    and the subscriptions release their functions (a token then reports that it
//    is no longer active). The one exception is a call that another thread, the
//    delivering one, had already begun (it had checked the subscription): it may
//    still start, and finish, after the destructor returned.
//  - Cancel. After AnyCancellable::cancel() returns, no call of the function
//    starts, except one that the delivering thread had already begun on another
//    thread; cancelAndWait() also waits for that call.
//  - Exceptions. A subscriber's exception does not stop the delivery: the value
//    still reaches the other subscribers and is stored (unless superseded), and
//    the first exception then leaves the call of the thread whose value it was,
//    after that thread has given the claim back. Storing cannot fail: a value
//    whose moves may throw is moved into a node of its own in the writer's call,
//    before anyone is told of it, so such a move's exception leaves that call and
//    the value is neither delivered nor stored. An exception raised while
//    delivering another thread's value, whose call has returned, is discarded. A
//    subscriber that throws on its first value is not left subscribed. Afterwards
//    the value works fully: no stranded value, no stuck claim, no leak.
//  - No allocation. For a value type whose moves cannot throw, a steady-state write
//    on the delivering thread allocates nothing; a handed-over write allocates its
//    queue entry (and, from inside another value's delivery, one record of what the
//    thread owes, once per value and call). A write of a type whose moves may throw
//    allocates its node.
#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <memory>
#include <utility>

#include "OrvoPlayback/platform/AnyCancellable.hpp"
#include "OrvoPlayback/platform/AnyPublisher.hpp"
#include "OrvoPlayback/platform/Operators.hpp"
#include "OrvoPlayback/platform/PublishedStorage.hpp"
#include "OrvoPlayback/platform/Receive.hpp"
#include "OrvoPlayback/platform/RunLoop.hpp"

namespace OrvoPlayback::platform {

// A property whose every assignment is told to its subscribers. Owned by the object
// whose property it is; neither copyable nor movable, since its stream is tied to it.
template <class Value>
class Published {
  public:
    static constexpr auto kHandOverBound = detail::DeliveryClaim::kHandOverBound;

    // The stream of the property: the current value at once, then every write.
    class Publisher : public detail::PublisherOps<Publisher, Value> {
      public:
        // Effect: subscribes `downstream`, as sink() does.
        // Throws: what `downstream` throws on the current value (no subscription
        //   is made then), or std::bad_alloc.
        // Safety: any thread, also from inside a delivery; bounded as a write is.
        template <class D>
        [[nodiscard("the subscription ends when the returned token is destroyed")]] AnyCancellable
        subscribe(D downstream) const {
            return AnyCancellable(subscribeNode(std::move(downstream)));
        }

      private:
        friend class Published;
        friend struct detail::NodeAccess;
        // The subscription itself, which the library's own subscribers may hold
        // instead of a token.
        template <class D>
        std::shared_ptr<detail::Subscriber<Value>> subscribeNode(D downstream) const {
            // Held as the base the storage takes: no converted copy, and its two
            // reference counts, per subscription.
            std::shared_ptr<detail::Subscriber<Value>> node =
                detail::makeShared<detail::FunctionSubscriber<Value, D>>(std::move(downstream));
            storage_->subscribe(node, storage_);
            return node;
        }
        explicit Publisher(std::shared_ptr<detail::PublishedStorage<Value>> storage)
            : storage_(std::move(storage)) {}
        std::shared_ptr<detail::PublishedStorage<Value>> storage_;
    };

    explicit Published(Value initialValue)
        : storage_(detail::makeShared<detail::PublishedStorage<Value>>(std::move(initialValue))) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    // Effect: ends the stream (see "Closed means closed").
    // Safety: any thread, also from inside one of its own subscribers.
    ~Published() { storage_->close(storage_); }

    // Effect: the stored value, that is the last one delivered.
    // Throws: what copying Value throws.
    Value value() const { return storage_->value(); }

    // Effect: delivers `newValue` to every subscriber, then stores it; or hands it
    //   over to the thread that is delivering, and returns.
    // Throws: the first exception a subscriber threw on this value, after the
    //   value reached the others and was stored.
    // Safety: any thread, also from inside a delivery. May wait for room when
    //   other threads flood the value (never while this thread delivers).
    void set(Value newValue) { storage_->write(std::move(newValue), storage_); }
    Published& operator=(Value newValue) {
        set(std::move(newValue));
        return *this;
    }

    Publisher projectedValue() const { return Publisher(storage_); }

  private:
    std::shared_ptr<detail::PublishedStorage<Value>> storage_;
};

}  // namespace OrvoPlayback::platform

namespace OrvoPlayback {
using platform::AnyCancellable;
using platform::AnyPublisher;
using platform::Cancellables;
using platform::InlineExecutor;
using platform::kReceiveBatch;
using platform::Published;
}  // namespace OrvoPlayback
