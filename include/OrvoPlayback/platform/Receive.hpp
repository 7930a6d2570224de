// receive(executor): a stream whose subscriber runs on an executor's thread.
//
// An executor is anything that can run a job later: the library's RunLoop, an
// object with `post(job)`, or a callable taking the job (for Boost.Asio:
// `[strand](auto job) { asio::post(strand, std::move(job)); }`). InlineExecutor
// runs the job at once, for tests.
#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <atomic>
#include <concepts>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "OrvoPlayback/platform/AnyCancellable.hpp"
#include "OrvoPlayback/platform/RunLoop.hpp"
#include "OrvoPlayback/platform/Sanitizer.hpp"

namespace OrvoPlayback::platform {

template <class E>
concept Executor = std::copy_constructible<E> &&(requires(const E& e, std::function<void()> job) {
    e.post(std::move(job));
} || std::invocable<const E&, std::function<void()>>);

// Runs every job at once, on the thread that posts it.
struct InlineExecutor {
    template <class Job>
    void operator()(Job&& job) const {
        std::forward<Job>(job)();
    }
};

namespace detail {

// What the token of a received subscription needs of its mailbox.
class MailboxControl {
  public:
    virtual ~MailboxControl() = default;
    virtual void close() noexcept = 0;
    virtual bool closeAndWait() = 0;
    virtual bool closed() const noexcept = 0;
};

// The values one subscription has received and not yet run on the executor. At
// most one job for it is queued or running at a time, so they run in order; the
// job drains whatever arrived meanwhile. Two buffers swap, so that a steady
// stream allocates nothing.
template <class Value, class Downstream, class Exec>
class Mailbox final : public RunLoop::Job,
                      public MailboxControl,
                      public std::enable_shared_from_this<Mailbox<Value, Downstream, Exec>> {
  public:
    Mailbox(Downstream downstream, Exec executor)
        : downstream_(std::move(downstream)), executor_(std::move(executor)) {}

    void push(const Value& value) {
        if (closed())
            return;
        bool schedule = false;
        {
            std::lock_guard lock(mutex_);
            inbox_.push_back(value);
            schedule = !scheduled_;
            scheduled_ = true;
        }
        if (schedule)
            post();
    }

    void run() override {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (inbox_.empty() || closed()) {
                    inbox_.clear();
                    scheduled_ = false;
                    runner_ = std::thread::id{};
                    finished_.notify_all();
                    return;
                }
                inbox_.swap(batch_);
                runner_ = std::this_thread::get_id();
            }
            std::size_t done = 0;
            try {
                for (; done < batch_.size() && !closed(); ++done)
                    downstream_(std::as_const(batch_[done]));
            } catch (...) {
                giveUp(done + 1);
                throw;
            }
            batch_.clear();
        }
    }

    void close() noexcept override { closed_.store(true, std::memory_order_release); }

    bool closeAndWait() override {
        close();
        std::unique_lock lock(mutex_);
        if (runner_ == std::this_thread::get_id())
            return false;  // from inside the subscriber
        finished_.wait(lock, [&] { return runner_ == std::thread::id{}; });
        return true;
    }

    bool closed() const noexcept override { return closed_.load(std::memory_order_acquire); }

  private:
    void post() {
        if constexpr (std::same_as<Exec, RunLoop::Handle>) {
            executor_.post(std::shared_ptr<RunLoop::Job>(this->shared_from_this()));
        } else {
            auto job = [self = this->shared_from_this()] { self->run(); };
            if constexpr (requires { executor_.post(std::move(job)); })
                executor_.post(std::move(job));
            else
                executor_(std::move(job));
        }
    }

    // The subscriber threw on batch_[done - 1]: keep the rest for the next job,
    // ahead of what arrived since, and let the exception reach the executor.
    void giveUp(std::size_t done) noexcept {
        bool repost = false;
        {
            std::lock_guard lock(mutex_);
            try {
                batch_.erase(batch_.begin(), batch_.begin() + static_cast<std::ptrdiff_t>(done));
                batch_.insert(batch_.end(), inbox_.begin(), inbox_.end());
                inbox_.swap(batch_);
            } catch (...) {  // out of memory: the rest is lost
                inbox_.clear();
            }
            batch_.clear();
            runner_ = std::thread::id{};
            finished_.notify_all();
            repost = !inbox_.empty() && !closed();
            scheduled_ = repost;
        }
        if (repost) {
            try {
                post();
            } catch (...) {
                std::lock_guard lock(mutex_);
                scheduled_ = false;
            }
        }
    }

    Downstream downstream_;
    Exec executor_;
    std::atomic<bool> closed_{false};
    std::mutex mutex_;
    std::condition_variable finished_;
    std::vector<Value> inbox_;  // guarded by mutex_
    std::vector<Value> batch_;  // the running job's
    bool scheduled_ = false;    // guarded by mutex_
    std::thread::id runner_;    // guarded by mutex_
};

// The token of a received subscription: ends the upstream subscription and the
// mailbox together.
class ReceiveCancellable final : public Cancellable {
  public:
    ReceiveCancellable(AnyCancellable upstream, std::shared_ptr<MailboxControl> mailbox)
        : upstream_(std::move(upstream)), mailbox_(std::move(mailbox)) {}
    void cancel() noexcept override {
        mailbox_->close();
        upstream_.cancel();
    }
    bool cancelAndWait() override {
        const bool upstream = upstream_.cancelAndWait();
        return mailbox_->closeAndWait() && upstream;
    }
    bool isActive() const noexcept override { return !mailbox_->closed() && upstream_.isActive(); }

  private:
    AnyCancellable upstream_;
    std::shared_ptr<MailboxControl> mailbox_;
};

template <class Value, class Box>
struct ReceiveStage {
    std::shared_ptr<Box> mailbox;
    void operator()(const Value& value) const { mailbox->push(value); }
};

template <class Derived, class Output_>
class PublisherOps;

template <class Upstream, class Exec>
class ReceivePublisher
    : public PublisherOps<ReceivePublisher<Upstream, Exec>, typename Upstream::Output> {
  public:
    using Output = typename Upstream::Output;
    ReceivePublisher(Upstream upstream, Exec executor)
        : upstream_(std::move(upstream)), executor_(std::move(executor)) {}

    template <class D>
    [[nodiscard("the subscription ends when the returned token is destroyed")]] AnyCancellable
    subscribe(D downstream) const {
        using Box = Mailbox<Output, D, Exec>;
        auto mailbox = makeShared<Box>(std::move(downstream), executor_);
        auto upstream = upstream_.subscribe(ReceiveStage<Output, Box>{mailbox});
        return AnyCancellable(
            std::make_shared<ReceiveCancellable>(std::move(upstream), std::move(mailbox)));
    }

  private:
    Upstream upstream_;
    Exec executor_;
};

}  // namespace detail
}  // namespace OrvoPlayback::platform
