// receive(executor): a stream whose subscriber runs on an executor's thread.
//
// An executor is anything that can run a job later: the library's RunLoop, an
// object with `post(job)`, or a callable taking the job (for Boost.Asio:
// `[strand](auto job) { asio::post(strand, std::move(job)); }`). InlineExecutor
// runs the job at once, for tests.
//
// The rule an executor keeps: every job it is given (a copyable
// std::function<void()>) it either calls once, on its thread, or destroys without
// calling it. It may copy and move the job; at most one copy is called, and the
// job counts as destroyed once its last copy is. A post that throws counts as no
// post: the values wait for the next one.
//
// A job destroyed without being called (a loop that quits with it pending, a Qt
// context destroyed first, a bounded queue that is full, a RunLoop gone) ends the
// subscription, as RunLoop's Job::dropped() does: isActive() becomes false, the
// values it kept are freed on the thread that destroyed the job, and later values
// are not kept. Nothing else is told; a new subscription starts afresh.
#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <algorithm>
#include <atomic>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <exception>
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

// The most values one job of a received subscription delivers before it posts
// itself again, so that the executor's other jobs, and a RunLoop's deadline, get
// their turn during a flood.
inline constexpr std::size_t kReceiveBatch = 32;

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
// most one job for it is queued or running at a time, so they run in order. A job
// delivers at most kReceiveBatch values, then posts itself again behind what else
// the executor has queued. Two buffers swap, so that a steady stream allocates
// nothing.
//
// A post that throws leaves the job unscheduled and the values kept: the next
// value posts again. An executor that drops the job (a RunLoop destroyed, or gone
// before the post; any other executor destroying it uncalled) ends the mailbox:
// what it holds is freed and later values are not kept.
template <class Value, class Downstream, class Exec>
class Mailbox final : public RunLoop::Job,
                      public MailboxControl,
                      public std::enable_shared_from_this<Mailbox<Value, Downstream, Exec>> {
  public:
    Mailbox(Downstream downstream, Exec executor)
        : downstream_(std::move(downstream)), executor_(std::move(executor)) {}
    ~Mailbox() override { ORVO_TSAN_ACQUIRE(this); }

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
            postOrUnschedule();
    }

    void run() override {
        while (deliverBatch() && repost()) {
        }
        ORVO_TSAN_RELEASE(this);
    }

    // The executor dropped the job unrun: nobody will run it, so end collecting.
    void dropped() noexcept override {
        close();
        std::vector<Value> inbox, batch;
        {
            std::lock_guard lock(mutex_);
            inbox.swap(inbox_);
            batch.swap(batch_);
            next_ = 0;
            scheduled_ = false;
        }
        // Freed here, outside the lock: a value's destructor may write or cancel.
    }

    // The token calls these in the application's code, and the library may drop
    // the mailbox's last reference on another thread right after: each tells TSan.
    void close() noexcept override {
        closed_.store(true, std::memory_order_release);
        ORVO_TSAN_RELEASE(this);
    }

    bool closeAndWait() override {
        close();
        std::unique_lock lock(mutex_);
        const bool waited = runner_ != std::this_thread::get_id();  // else inside the subscriber
        if (waited)
            finished_.wait(lock, [&] { return runner_ == std::thread::id{}; });
        lock.unlock();
        ORVO_TSAN_RELEASE(this);
        return waited;
    }

    bool closed() const noexcept override {
        const bool closed = closed_.load(std::memory_order_acquire);
        ORVO_TSAN_RELEASE(this);
        return closed;
    }

  private:
    // One post of the job to an executor other than a RunLoop, shared by the
    // copies the executor makes: when the last copy goes and none was called, the
    // executor dropped it.
    class Ticket {
      public:
        explicit Ticket(std::shared_ptr<Mailbox> box) noexcept : box_(std::move(box)) {}
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() {
            if (!called_.load(std::memory_order_acquire))
                box_->dropped();
        }
        void run() {
            called_.store(true, std::memory_order_release);
            box_->run();
        }
        // The post threw: the job was not taken, whatever became of it.
        void disarm() noexcept { called_.store(true, std::memory_order_release); }

      private:
        std::shared_ptr<Mailbox> box_;
        std::atomic<bool> called_{false};
    };

    void post() {
        if constexpr (std::same_as<Exec, RunLoop::Handle>) {
            executor_.post(std::shared_ptr<RunLoop::Job>(this->shared_from_this()));
        } else {
            // Kept here until the post returns, so that a job the executor
            // destroys at once is dropped only then, and a throw can disarm it.
            const auto ticket = std::make_shared<Ticket>(this->shared_from_this());
            auto job = [ticket] { ticket->run(); };
            try {
                if constexpr (requires { executor_.post(std::move(job)); })
                    executor_.post(std::move(job));
                else
                    executor_(std::move(job));
            } catch (...) {
                ticket->disarm();
                throw;
            }
        }
    }

    // The exception goes to whoever posted; the values stay for the next post.
    void postOrUnschedule() {
        try {
            post();
        } catch (...) {
            std::lock_guard lock(mutex_);
            scheduled_ = false;
            throw;
        }
    }

    // One batch: true when more is left and the job must post itself again.
    bool deliverBatch() {
        {
            std::lock_guard lock(mutex_);
            if (reposter_ == std::this_thread::get_id()) {
                // The executor runs the job this thread is posting at once: the
                // frame that posts goes on, rather than one deeper in the stack.
                rerun_ = true;
                return false;
            }
            if (closed())
                return finishLocked();
            if (next_ == batch_.size()) {
                batch_.clear();
                next_ = 0;
                if (inbox_.empty())
                    return finishLocked();
                inbox_.swap(batch_);
            }
            runner_ = std::this_thread::get_id();
        }
        const std::size_t end = std::min(batch_.size(), next_ + kReceiveBatch);
        try {
            for (; next_ < end && !closed(); ++next_)
                downstream_(std::as_const(batch_[next_]));
        } catch (...) {
            // The rest follows in a job of its own; this exception reaches the
            // executor, and a failure to post again gives way to it.
            ++next_;
            if (endBatch()) {
                try {
                    post();
                } catch (...) {
                    std::lock_guard lock(mutex_);
                    scheduled_ = false;
                }
            }
            ORVO_TSAN_RELEASE(this);
            throw;
        }
        return endBatch();
    }

    bool endBatch() {
        std::lock_guard lock(mutex_);
        runner_ = std::thread::id{};
        finished_.notify_all();
        if (closed() || (next_ == batch_.size() && inbox_.empty()))
            return finishLocked();
        return true;
    }

    // Nothing left to run: the next value posts a job. The buffers keep their
    // capacity, not their values.
    bool finishLocked() {
        if (closed())
            inbox_.clear();
        batch_.clear();
        next_ = 0;
        scheduled_ = false;
        return false;
    }

    // Posts the job again; true when the executor ran it at once, so that this
    // frame goes on with the next batch.
    bool repost() {
        const auto me = std::this_thread::get_id();
        {
            std::lock_guard lock(mutex_);
            reposter_ = me;
            rerun_ = false;
        }
        std::exception_ptr failed;
        try {
            post();
        } catch (...) {
            failed = std::current_exception();
        }
        std::lock_guard lock(mutex_);
        if (reposter_ == me)
            reposter_ = std::thread::id{};
        if (failed) {
            scheduled_ = false;
            std::rethrow_exception(failed);
        }
        return rerun_;
    }

    Downstream downstream_;
    Exec executor_;
    std::atomic<bool> closed_{false};
    std::mutex mutex_;
    std::condition_variable finished_;
    std::vector<Value> inbox_;  // guarded by mutex_
    std::vector<Value> batch_;  // the job's: taken from inbox_ under mutex_
    std::size_t next_ = 0;      // the job's: the first of batch_ not yet delivered
    bool scheduled_ = false;    // guarded by mutex_
    bool rerun_ = false;        // guarded by mutex_
    std::thread::id runner_;    // guarded by mutex_
    std::thread::id reposter_;  // guarded by mutex_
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
