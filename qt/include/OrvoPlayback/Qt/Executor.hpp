// OrvoPlayback::QtExecutor: runs receive()'s jobs, and the MPRIS bridge's
// commands, on a QObject's thread, from its event loop. Header-only; needs Qt 6
// Core (the target OrvoPlayback::Qt).
//
//   OrvoPlayback::QtExecutor executor(&window);  // made on the window's thread
//   token_ = playback->playbackStatePublisher().receive(executor).sink(
//       [this](OrvoPlayback::PlayerState state) { show(state); });
//
// Order: jobs run in the order they were posted, one per event, on the thread
// the context object lives in.
//
// Dropped jobs: a job is destroyed without running when the context object is
// destroyed with the job still queued, and at once when it is posted after the
// context is gone. It is never leaked: a received subscription whose job is
// destroyed unrun ends, as with the library's RunLoop. A job still queued when
// the event loop quits runs if the loop runs again, or is destroyed with the
// context object.
//
// Exceptions: Qt carries none through its event loop, so the exception of a job
// (an observer that throws) is dropped here; a received subscription goes on
// with its next value.
//
// The name is not OrvoPlayback::Qt::Executor: a namespace Qt inside OrvoPlayback
// would hide Qt's own (Qt::QueuedConnection) from code in OrvoPlayback.
#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

// Qt is built without ThreadSanitizer, which then cannot see that its event queue
// orders a post before the job's run: the header tells it.
#if defined(__SANITIZE_THREAD__)
#define ORVO_QT_EXECUTOR_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORVO_QT_EXECUTOR_TSAN 1
#endif
#endif
#if defined(ORVO_QT_EXECUTOR_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace OrvoPlayback {

class QtExecutor {
  public:
    // Effect: adds a small child object to `context`, which receives the jobs.
    // Safety: on the thread `context` lives in; `context` must not be null.
    explicit QtExecutor(QObject* context) : core_(std::make_shared<Core>()) {
        // Owned by `context`: destroyed with it, which drops its queued jobs.
        new Receiver(context, core_);
    }

    // Effect: queues `job` to run on the context's thread.
    // Safety: any thread, also from inside a job.
    void post(std::function<void()> job) const {
        std::unique_lock lock(core_->mutex);
        if (!core_->receiver) {
            lock.unlock();
            job = nullptr;  // the context is gone: destroyed unrun, here
            return;
        }
        // Under the lock: the receiver cannot be destroyed meanwhile, and its
        // QObject destructor removes the events posted to it before it returns.
        auto* event = new JobEvent(std::move(job));
        event->handOver();
        QCoreApplication::postEvent(core_->receiver, event);
    }

  private:
    class Receiver;
    struct Core {
        std::mutex mutex;
        Receiver* receiver = nullptr;  // guarded by mutex; null once destroyed
    };

    static QEvent::Type jobType() {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }

    class JobEvent final : public QEvent {
      public:
        explicit JobEvent(std::function<void()> work) : QEvent(jobType()), job(std::move(work)) {}
        ~JobEvent() override { takeOver(this); }
        JobEvent(const JobEvent&) = delete;
        JobEvent& operator=(const JobEvent&) = delete;
        void handOver() {
#if defined(ORVO_QT_EXECUTOR_TSAN)
            __tsan_release(this);
#endif
        }
        // Any event: one that handOver() did not release acquires nothing.
        static void takeOver([[maybe_unused]] QEvent* event) {
#if defined(ORVO_QT_EXECUTOR_TSAN)
            __tsan_acquire(event);
#endif
        }
        std::function<void()> job;  // destroyed with the event when it never runs
    };

    class Receiver final : public QObject {
      public:
        Receiver(QObject* parent, std::shared_ptr<Core> core)
            : QObject(parent), core_(std::move(core)) {
            std::lock_guard lock(core_->mutex);
            core_->receiver = this;
        }
        ~Receiver() override {
            std::lock_guard lock(core_->mutex);
            core_->receiver = nullptr;
        }

        bool event(QEvent* event) override {
            JobEvent::takeOver(event);  // before its first read: its type
            if (event->type() != jobType())
                return QObject::event(event);
            auto job = std::move(static_cast<JobEvent*>(event)->job);
            try {
                job();
            } catch (...) {
                // Qt's event loop cannot carry it (see above).
            }
            return true;
        }

      private:
        std::shared_ptr<Core> core_;
    };

    std::shared_ptr<Core> core_;
};

}  // namespace OrvoPlayback
