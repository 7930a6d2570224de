/*
 * Carries work between the bus thread's loop, the executor behind post_ and the threads that write
 * to an Inbox. A bus call becomes a Pending that ExecutorGate hands to the executor, and its
 * atomic flag decides whether the job, the close or the destructor sends the one reply. close()
 * bars new work, waits for work on other threads, then answers the calls that did not start. Inbox
 * keeps the latest values and asks for a single drain until take() empties it.
 */
#include "Threads.hpp"

#include <algorithm>

namespace OrvoPlayback::Mpris::detail {

namespace {

constexpr const char* kFailed = "org.freedesktop.DBus.Error.Failed";
constexpr const char* kNotSupported = "org.freedesktop.DBus.Error.NotSupported";

}  // namespace

BusThread::BusThread() : context_(g_main_context_new()) {}

BusThread::~BusThread() {
    stop();
    // Destroys the sources left, whose data is this object.
    g_main_context_unref(context_);
}

std::string BusThread::start(std::function<std::string()> setUp, std::function<void()> tearDown) {
    // The hand-over goes through a mutex, not a std::promise: in a library built
    // without ThreadSanitizer a future waits on a futex that TSan cannot see, and
    // an application's TSan would take setUp's writes (the bus name) as a race;
    // pthread's mutex and condition variable it sees through its interceptors.
    struct Started {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<std::string> error;  // "": running
    };
    // Shared because the new thread may still be inside notify_all when the caller has woken and
    // returned.
    auto started = std::make_shared<Started>();
    thread_ =
        std::thread([this, started, setUp = std::move(setUp), tearDown = std::move(tearDown)] {
            g_main_context_push_thread_default(context_);
            std::string error = setUp();
            const bool ok = error.empty();
            if (ok)
                loop_ = g_main_loop_new(context_, FALSE);
            {
                std::lock_guard lock(started->mutex);
                started->error = std::move(error);
            }
            started->done.notify_all();
            if (ok) {
                g_main_loop_run(loop_);
                g_main_loop_unref(loop_);
            }
            // This also runs after a failed setUp, so tearDown must cope with a half-finished one.
            tearDown();
            g_main_context_pop_thread_default(context_);
        });
    std::string error;
    {
        std::unique_lock lock(started->mutex);
        started->done.wait(lock, [&] { return started->error.has_value(); });
        error = *started->error;
    }
    if (!error.empty())
        thread_.join();
    return error;
}

// Call it from another thread, as a thread cannot join itself. The quit travels as a job: it comes
// after the jobs queued earlier, and the running loop dispatches it, so it cannot precede
// g_main_loop_run and be lost.
void BusThread::stop() {
    if (!thread_.joinable())
        return;
    invoke([this] { g_main_loop_quit(loop_); });
    thread_.join();
}

void BusThread::invoke(Job job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    GSource* source = g_idle_source_new();
    // An idle source has a lower priority by default and would wait while bus traffic keeps the
    // loop busy.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &BusThread::dispatchOne, this, nullptr);
    g_source_attach(source, context_);
    g_source_unref(source);
}

gboolean BusThread::dispatchOne(gpointer data) {
    auto& self = *static_cast<BusThread*>(data);
    Job next;
    {
        std::lock_guard lock(self.mutex_);
        if (self.jobs_.empty())
            return G_SOURCE_REMOVE;
        // Taken under the lock but run outside it, so a job may call invoke itself. A source runs
        // whichever job is at the front, which keeps the order of jobs_.
        next = std::move(self.jobs_.front());
        self.jobs_.pop_front();
    }
    try {
        next();
    } catch (...) {  // nothing may cross GLib's frames
    }
    return G_SOURCE_REMOVE;
}

Pending::~Pending() {
    if (claim())
        fail("the application dropped the command unrun");
}

// GDBus takes over the invocation with the reply, so a second answer would use an object already
// given away. Winning claim() first rules that out.
void Pending::succeed(GVariant* value) {
    g_dbus_method_invocation_return_value(invocation_, value);
}

void Pending::fail(const std::string& message, Failure kind) {
    g_dbus_method_invocation_return_dbus_error(
        invocation_, kind == Failure::notSupported ? kNotSupported : kFailed, message.c_str());
}

void ExecutorGate::dispatch(GDBusMethodInvocation* invocation,
                            std::function<void(std::shared_ptr<Pending>)> work) {
    auto call = std::make_shared<Pending>(invocation);
    {
        std::lock_guard lock(mutex_);
        if (closing_) {
            call->claim();
            call->fail("the player is closing its MPRIS bridge");
            return;
        }
        // Entered before post_, as the executor may run the job at once and forget() must find the
        // call.
        pending_.push_back(call);
    }
    try {
        post_([weak = weak_from_this(), call, work = std::move(work)] {
            // The job registers as a runner before the call leaves pending_. The other way round,
            // close() could find it in neither place and return while work is about to start.
            auto gate = weak.lock();
            if (!gate || !gate->enter())
                return;  // closing: answered there
            // Leaves even when work throws; otherwise close() would wait forever.
            struct Leave {
                ExecutorGate& gate;
                ~Leave() { gate.leave(); }
            } leave{*gate};
            gate->forget(*call);
            work(call);
        });
    } catch (const std::exception& error) {
        forget(*call);
        if (call->claim())
            call->fail(std::string("the application's executor refused: ") + error.what());
    }
}

void ExecutorGate::post(Job work) {
    try {
        post_([weak = weak_from_this(), work = std::move(work)] {
            auto gate = weak.lock();
            if (!gate || !gate->enter())
                return;
            struct Leave {
                ExecutorGate& gate;
                ~Leave() { gate.leave(); }
            } leave{*gate};
            work();
        });
    } catch (...) {  // the executor refused: nobody to tell
    }
}

void ExecutorGate::close() {
    std::vector<std::weak_ptr<Pending>> waiting;
    {
        std::unique_lock lock(mutex_);
        closing_ = true;
        // This thread's own runs do not count: a close() called from within a job would otherwise
        // wait for itself.
        const auto me = std::this_thread::get_id();
        idle_.wait(lock, [&] {
            return std::all_of(runners_.begin(), runners_.end(),
                               [&](std::thread::id id) { return id == me; });
        });
        // No job can start any more, so the calls left here did not reach their work. claim()
        // below skips one that its dropped job has answered meanwhile.
        waiting.swap(pending_);
    }
    for (auto& entry : waiting)
        if (auto call = entry.lock(); call && call->claim())
            call->fail("the player closed its MPRIS bridge");
}

bool ExecutorGate::enter() {
    std::lock_guard lock(mutex_);
    if (closing_)
        return false;
    // One entry per run: a thread running a job inside another is listed twice, and leave()
    // removes one.
    runners_.push_back(std::this_thread::get_id());
    return true;
}

void ExecutorGate::leave() {
    std::lock_guard lock(mutex_);
    runners_.erase(std::find(runners_.begin(), runners_.end(), std::this_thread::get_id()));
    idle_.notify_all();
}

void ExecutorGate::forget(const Pending& call) {
    std::lock_guard lock(mutex_);
    std::erase_if(pending_, [&](const std::weak_ptr<Pending>& entry) {
        auto held = entry.lock();
        return !held || held.get() == &call;
    });
}

bool Inbox::add(PlayerState state) {
    std::lock_guard lock(mutex_);
    updates_.state = state;
    return wrote(Updates::Kind::state);
}

bool Inbox::add(std::optional<PlaybackItem> item) {
    std::lock_guard lock(mutex_);
    updates_.item = std::move(item);
    return wrote(Updates::Kind::item);
}

bool Inbox::add(std::optional<SongTags> tags) {
    std::lock_guard lock(mutex_);
    updates_.tags = std::move(tags);
    return wrote(Updates::Kind::tags);
}

bool Inbox::addSeeked(std::chrono::microseconds position) {
    std::lock_guard lock(mutex_);
    updates_.seeked = position;
    return wrote(Updates::Kind::seeked);
}

// Writing state, item, state leaves the order item, state: a kind moves to the end with its latest
// value. Only the first write since take() returns true, so a flood schedules one drain.
bool Inbox::wrote(Updates::Kind kind) {
    auto& order = updates_.order;
    if (order.empty() || order.back() != kind) {
        std::erase(order, kind);
        order.push_back(kind);
    }
    const bool schedule = !scheduled_;
    scheduled_ = true;
    return schedule;
}

Updates Inbox::take() {
    Updates taken;
    std::lock_guard lock(mutex_);
    // Values and flag change under one lock, so a write is either in this batch or schedules the
    // next.
    std::swap(taken, updates_);
    scheduled_ = false;
    return taken;
}

}  // namespace OrvoPlayback::Mpris::detail
