/*
 * Queues jobs from any thread and runs them, in posting order, on the thread that drains the loop.
 * The run, runFor, runUntil and poll methods share Core::drain() and differ in whether they wait
 * and when they give up. A Handle refers to the core weakly, so it may outlive the loop; a job
 * posted through it then is not run.
 */
#include "OrvoPlayback/platform/RunLoop.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace OrvoPlayback::platform {

RunLoop::Job::~Job() = default;
// Does nothing by default; a job overrides it to learn that it will not run.
void RunLoop::Job::dropped() noexcept {}

namespace {

class FunctionJob final : public RunLoop::Job {
  public:
    explicit FunctionJob(std::function<void()> f) : f_(std::move(f)) {}
    void run() override { f_(); }

  private:
    std::function<void()> f_;
};

}  // namespace

// A ring of jobs: steady-state posting reuses its slots and allocates nothing.
struct RunLoop::Handle::Core {
    std::mutex mutex;
    std::condition_variable ready;
    // The queued jobs fill `count` slots from `head`, wrapping at the end; the other slots are
    // null.
    std::vector<std::shared_ptr<Job>> ring;
    std::size_t head = 0;
    std::size_t count = 0;
    // Lets push() skip the notification when no thread is waiting.
    std::size_t sleepers = 0;
    // Stays set until a drain sees it, so a stop() made before run() ends that run at once.
    bool stopping = false;
    bool closed = false;  // the loop is gone: nothing is queued any more

    // False when the loop is gone; the caller still holds `job` then.
    bool push(std::shared_ptr<Job>& job) {
        std::lock_guard lock(mutex);
        if (closed)
            return false;
        // Must precede the modulo below, which an empty ring would turn into a division by zero.
        // Growing also unwraps the queue: with 16 full slots and head 3, slot 3 moves to 0 and
        // slot 0 to 13.
        if (count == ring.size()) {
            std::vector<std::shared_ptr<Job>> larger(ring.empty() ? 16 : ring.size() * 2);
            for (std::size_t i = 0; i < count; ++i)
                larger[i] = std::move(ring[(head + i) % ring.size()]);
            ring = std::move(larger);
            head = 0;
        }
        ring[(head + count) % ring.size()] = std::move(job);
        ++count;
        if (sleepers > 0)
            ready.notify_one();
        return true;
    }

    // Needs the mutex held and count above zero. Moving the pointer out leaves the slot null.
    std::shared_ptr<Job> popLocked() {
        auto job = std::move(ring[head]);
        head = (head + 1) % ring.size();
        --count;
        return job;
    }

    // Runs jobs until `deadline` (or forever without one), stop(), or `done`.
    template <class Done>
    std::size_t drain(const std::chrono::steady_clock::time_point* deadline, bool wait,
                      Done&& done) {
        std::size_t ran = 0;
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(mutex);
                for (;;) {
                    // Checked before the queue, so stop() leaves the remaining jobs queued for a
                    // later drain. Clearing the flag means one stop() ends one drain.
                    if (stopping) {
                        stopping = false;
                        return ran;
                    }
                    if (count > 0)
                        break;
                    if (!wait)
                        return ran;
                    ++sleepers;
                    if (deadline) {
                        const bool timedOut =
                            ready.wait_until(lock, *deadline) == std::cv_status::timeout;
                        --sleepers;
                        // A job that arrived just as the time ran out is still run.
                        if (timedOut && count == 0)
                            return ran;
                    } else {
                        ready.wait(lock);
                        --sleepers;
                    }
                }
                job = popLocked();
            }
            // Runs without the mutex, so the job may post to this loop or stop it.
            job->run();
            job.reset();  // released on this thread, outside the lock
            ++ran;
            if (done())
                return ran;
            // Keeps jobs that post further jobs from holding the loop past its deadline. As it
            // comes after a job, a deadline already past still lets one queued job run.
            if (deadline && std::chrono::steady_clock::now() >= *deadline)
                return ran;
        }
    }
};

void RunLoop::Handle::post(std::shared_ptr<Job> job) const {
    const auto core = core_.lock();
    // push() takes the pointer only on success, so after a refusal the job is still here to be
    // told.
    if (!core || !core->push(job))
        job->dropped();
}

void RunLoop::Handle::post(std::function<void()> job) const {
    if (auto core = core_.lock()) {
        std::shared_ptr<Job> wrapped = std::make_shared<FunctionJob>(std::move(job));
        core->push(wrapped);
    }
}

RunLoop::RunLoop() : core_(std::make_shared<Handle::Core>()) {}

RunLoop::~RunLoop() {
    // Jobs may hold what posts to this loop: release them outside the lock. A
    // handle may still hold the core; closed keeps it from queueing anew.
    std::vector<std::shared_ptr<Job>> dropped;
    {
        std::lock_guard lock(core_->mutex);
        core_->closed = true;
        dropped.swap(core_->ring);
        core_->count = 0;
        core_->head = 0;
    }
    // Null slots are free ones. The swap emptied the ring, so dropped() runs without the mutex.
    for (const auto& job : dropped)
        if (job)
            job->dropped();
}

void RunLoop::post(std::shared_ptr<Job> job) const {
    core_->push(job);
}

void RunLoop::post(std::function<void()> job) const {
    std::shared_ptr<Job> wrapped = std::make_shared<FunctionJob>(std::move(job));
    core_->push(wrapped);
}

RunLoop::Handle RunLoop::handle() const {
    return Handle(core_);
}

std::size_t RunLoop::run() {
    return core_->drain(nullptr, true, [] { return false; });
}

std::size_t RunLoop::runFor(std::chrono::steady_clock::duration duration) {
    return runUntil(std::chrono::steady_clock::now() + duration);
}

std::size_t RunLoop::runUntil(std::chrono::steady_clock::time_point deadline) {
    return core_->drain(&deadline, true, [] { return false; });
}

bool RunLoop::runUntil(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration timeout) {
    // A condition that already holds runs no jobs. Later it is tested only after a job, so a
    // change made elsewhere does not wake the loop.
    if (done())
        return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    core_->drain(&deadline, true, done);
    // Asked again because the drain may also have ended by deadline or stop().
    return done();
}

// Never sleeps, but also runs jobs that are posted while it works.
std::size_t RunLoop::poll() {
    return core_->drain(nullptr, false, [] { return false; });
}

void RunLoop::stop() const {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
    core_->ready.notify_all();
}

// A job being run has left the queue and is not counted.
std::size_t RunLoop::pending() const {
    std::lock_guard lock(core_->mutex);
    return core_->count;
}

}  // namespace OrvoPlayback::platform
