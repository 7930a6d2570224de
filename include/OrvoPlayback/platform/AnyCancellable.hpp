// The token of one subscription.
#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <memory>
#include <utility>
#include <vector>

namespace OrvoPlayback::platform {

namespace detail {

// What a token needs of a subscription, whatever its value type.
class Cancellable {
  public:
    virtual ~Cancellable() = default;
    virtual void cancel() noexcept = 0;
    virtual bool cancelAndWait() = 0;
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

    // Effect: ends the subscription. No call of its function starts after this
    //   returns. A call that the delivering thread had already begun (on another
    //   thread) may still be running, and may finish after this returns.
    // Throws: nothing. Never waits for the function.
    // Safety: any thread, also from inside the function itself.
    void cancel() noexcept {
        if (auto subscription = std::move(subscription_))
            subscription->cancel();
    }

    // Effect: ends the subscription like cancel(), then waits until a call of its
    //   function that runs on another thread has returned, so that what the
    //   function uses may be freed right after. Returns true then. On the thread
    //   that is delivering this value (inside the function itself, or inside
    //   another subscriber of the same value) it cannot wait for itself: it
    //   returns false at once, and a call of the function running further up that
    //   thread's stack finishes afterwards.
    // Throws: std::system_error if waiting fails.
    // Safety: any thread. Deadlocks if the running call waits for this thread.
    bool cancelAndWait() {
        if (auto subscription = std::move(subscription_))
            return subscription->cancelAndWait();
        return true;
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

}  // namespace OrvoPlayback::platform
