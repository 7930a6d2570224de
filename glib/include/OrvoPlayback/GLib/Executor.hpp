// OrvoPlayback::GLibExecutor: runs receive()'s jobs, and the MPRIS bridge's
// commands, on the thread that iterates a GMainContext (a GTK application's main
// loop, or a GMainLoop of its own). Header-only; needs GLib (the target
// OrvoPlayback::GLib).
//
//   OrvoPlayback::GLibExecutor executor;  // the default main context
//   token_ = playback->playbackStatePublisher().receive(executor.handle()).sink(show);
//   OrvoPlayback::Mpris::Bridge bridge(playback, executor.handle(), options);
//   g_main_loop_run(loop);
//
// The executor owns the jobs posted through its handles and keeps a reference on
// the context; handles are copyable and refer to it weakly. Each job runs from an
// idle source of its own (G_PRIORITY_DEFAULT unless given), in the order posted,
// never inside post() (g_main_context_invoke would run it at once on the
// context's own thread).
//
// Dropped jobs: destroying the executor destroys the jobs not yet run, and a job
// posted through a handle after that is destroyed at once. None is leaked: a
// received subscription whose job is destroyed unrun ends, as with the library's
// RunLoop. A job still queued when the main loop quits runs if the context is
// iterated again, or is destroyed with the executor.
//
// Exceptions: they cannot cross GLib's C frames, so the exception of a job (an
// observer that throws) is dropped here; a received subscription goes on with
// its next value.
#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <glib.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

// GLib is built without ThreadSanitizer, which then cannot see that attaching a
// source orders the post before its dispatch: the header tells it.
#if defined(__SANITIZE_THREAD__)
#define ORVO_GLIB_EXECUTOR_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORVO_GLIB_EXECUTOR_TSAN 1
#endif
#endif
#if defined(ORVO_GLIB_EXECUTOR_TSAN)
#include <sanitizer/tsan_interface.h>
#define ORVO_GLIB_EXECUTOR_RELEASE(data) __tsan_release(data)
#define ORVO_GLIB_EXECUTOR_ACQUIRE(data) __tsan_acquire(data)
#else
#define ORVO_GLIB_EXECUTOR_RELEASE(data) static_cast<void>(0)
#define ORVO_GLIB_EXECUTOR_ACQUIRE(data) static_cast<void>(0)
#endif

namespace OrvoPlayback {

class GLibExecutor {
    struct Core;

  public:
    // A copyable way to post, for receive() and the MPRIS bridge.
    class Handle {
      public:
        // Effect: queues `job` to run on the context's thread; destroys it at once
        //   if the executor is gone.
        // Safety: any thread, also from inside a job.
        void post(std::function<void()> job) const {
            if (auto core = core_.lock())
                core->post(core, std::move(job));
        }

      private:
        friend class GLibExecutor;
        explicit Handle(std::weak_ptr<Core> core) : core_(std::move(core)) {}
        std::weak_ptr<Core> core_;
    };

    // `context`: null for the default main context.
    explicit GLibExecutor(GMainContext* context = nullptr, int priority = G_PRIORITY_DEFAULT)
        : core_(std::make_shared<Core>(context, priority)) {}
    // Effect: destroys the jobs not yet run, on this thread (also from a job).
    ~GLibExecutor() {
        std::deque<std::function<void()>> pending;
        {
            std::lock_guard lock(core_->mutex);
            core_->open = false;
            pending.swap(core_->jobs);
        }
        // Outside the lock: a job's destructor may post again (and is dropped).
    }
    GLibExecutor(const GLibExecutor&) = delete;
    GLibExecutor& operator=(const GLibExecutor&) = delete;

    Handle handle() const { return Handle(core_); }
    void post(std::function<void()> job) const { core_->post(core_, std::move(job)); }
    // Jobs queued and not yet run.
    std::size_t pending() const {
        std::lock_guard lock(core_->mutex);
        return core_->jobs.size();
    }

  private:
    struct Core {
        Core(GMainContext* given, int priorityOfJobs)
            : context(g_main_context_ref(given ? given : g_main_context_default())),
              priority(priorityOfJobs) {}
        ~Core() { g_main_context_unref(context); }
        Core(const Core&) = delete;
        Core& operator=(const Core&) = delete;

        void post(const std::shared_ptr<Core>& self, std::function<void()> job) {
            {
                std::lock_guard lock(mutex);
                if (!open)
                    return;  // `job` is destroyed on return, unrun
                jobs.push_back(std::move(job));
            }
            // The source holds the core weakly: a source left in a context that
            // outlives the executor runs nothing.
            GSource* source = g_idle_source_new();
            g_source_set_priority(source, priority);
            auto* data = new std::weak_ptr<Core>(self);
            g_source_set_callback(source, &Core::runOne, data, &Core::release);
            ORVO_GLIB_EXECUTOR_RELEASE(data);
            g_source_attach(source, context);
            g_source_unref(source);
        }

        // One source per job, and each runs the oldest: the order holds whatever
        // order GLib dispatches sources of one priority in.
        static gboolean runOne(gpointer data) {
            ORVO_GLIB_EXECUTOR_ACQUIRE(data);
            if (auto self = static_cast<std::weak_ptr<Core>*>(data)->lock()) {
                std::function<void()> job;
                {
                    std::lock_guard lock(self->mutex);
                    if (self->jobs.empty())
                        return G_SOURCE_REMOVE;
                    job = std::move(self->jobs.front());
                    self->jobs.pop_front();
                }
                try {
                    job();
                } catch (...) {
                    // GLib cannot carry it (see above).
                }
            }
            return G_SOURCE_REMOVE;
        }
        static void release(gpointer data) {
            ORVO_GLIB_EXECUTOR_ACQUIRE(data);
            delete static_cast<std::weak_ptr<Core>*>(data);
        }

        GMainContext* const context;
        const int priority;
        mutable std::mutex mutex;
        std::deque<std::function<void()>> jobs;  // guarded by mutex
        bool open = true;                        // guarded by mutex
    };

    std::shared_ptr<Core> core_;
};

}  // namespace OrvoPlayback
