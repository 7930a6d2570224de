// A serial queue of jobs that one thread drains: the library's own executor, for
// bringing observers onto the application's thread.
//
//   OrvoPlayback::RunLoop loop;
//   auto token = playback->playbackStatePublisher().receive(loop).sink(observe);
//   loop.run();  // on the application's thread, until loop.stop()
#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "OrvoPlayback/Export.hpp"

namespace OrvoPlayback::platform {

class ORVOPLAYBACK_EXPORT RunLoop {
  public:
    // A job the loop can hold without allocating per post.
    class ORVOPLAYBACK_EXPORT Job {
      public:
        virtual ~Job();
        virtual void run() = 0;
        // Called instead of run() when the loop drops the job unrun: destroyed
        // with the job pending, or posted to through a handle after it was gone.
        virtual void dropped() noexcept;
    };

    // A copyable view of the loop, for posting. Posting through it after the loop
    // is gone drops the job unrun (a Job hears of it through dropped()).
    class ORVOPLAYBACK_EXPORT Handle {
      public:
        void post(std::shared_ptr<Job> job) const;
        void post(std::function<void()> job) const;

      private:
        friend class RunLoop;
        struct Core;
        explicit Handle(std::weak_ptr<Core> core) : core_(std::move(core)) {}
        std::weak_ptr<Core> core_;
    };

    RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;
    // Effect: releases the pending jobs without running them, calling dropped()
    //   on each Job; later posts through a handle are dropped the same way.
    ~RunLoop();

    // Effect: queues `job` to run on the thread that drains the loop.
    // Safety: any thread, also from inside a job.
    void post(std::shared_ptr<Job> job) const;
    void post(std::function<void()> job) const;
    Handle handle() const;

    // Effect: runs jobs as they come until stop(); returns how many ran. A job's
    //   exception comes out of the call; the loop stays usable.
    // Safety: one thread at a time drains a loop.
    std::size_t run();
    // Effect: runs jobs as they come for `duration`, or until stop().
    std::size_t runFor(std::chrono::steady_clock::duration duration);
    // Effect: runs jobs as they come until `deadline`, or until stop().
    std::size_t runUntil(std::chrono::steady_clock::time_point deadline);
    // Effect: runs jobs until `done()` holds (checked after each job and before
    //   waiting), or until `timeout` passes; returns whether `done()` held.
    bool runUntil(const std::function<bool()>& done, std::chrono::steady_clock::duration timeout);
    // Effect: runs the jobs queued now, and those they queue, without waiting.
    std::size_t poll();
    // Effect: makes the run call in progress (or the next one) return after the
    //   job it is running. Safety: any thread.
    void stop() const;

    // Jobs queued and not yet run.
    std::size_t pending() const;

  private:
    std::shared_ptr<Handle::Core> core_;
};

}  // namespace OrvoPlayback::platform

namespace OrvoPlayback {
using platform::RunLoop;
}  // namespace OrvoPlayback
