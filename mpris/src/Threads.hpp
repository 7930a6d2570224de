// The bridge's threading: its own GLib thread for the bus, the calls that cross
// to the application's executor and come back as replies, and the coordinator's
// values on their way from the delivering thread to the bridge's.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "OrvoPlayback/PlaybackItem.hpp"
#include "OrvoPlayback/PlayerCapabilities.hpp"
#include "OrvoPlayback/PlayerState.hpp"

namespace OrvoPlayback::Mpris::detail {

using Job = std::function<void()>;
using Post = std::function<void(Job)>;

// The bridge's thread and its main context. Jobs pass through a mutex of ours
// rather than through the sources' data: GLib's own locking is not visible to
// ThreadSanitizer.
class BusThread {
  public:
    BusThread();
    ~BusThread();
    BusThread(const BusThread&) = delete;
    BusThread& operator=(const BusThread&) = delete;

    // Runs `setUp` on the new thread with the context as its default, then the
    // loop until stop(), then `tearDown`. Returns setUp's error ("" once running);
    // after an error the thread has ended.
    std::string start(std::function<std::string()> setUp, std::function<void()> tearDown);
    // Ends the loop and joins the thread; nothing without a thread.
    void stop();
    // Queues `job` after what is queued already. The queue outlives every
    // dispatch: it goes with this object, after the thread has stopped.
    void invoke(Job job);

  private:
    static gboolean dispatchOne(gpointer self);

    GMainContext* const context_;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::deque<Job> jobs_;  // guarded by mutex_
};

// The D-Bus error a call gets.
enum class Failure { failed, notSupported };

// One call from the bus that waits for the application's executor. Answered
// exactly once: by the job, by the bridge's close, or here when the executor
// drops the job unrun.
class Pending {
  public:
    explicit Pending(GDBusMethodInvocation* invocation) : invocation_(invocation) {}
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    ~Pending();

    bool claim() noexcept { return !answered_.exchange(true); }
    // After claim(); GDBus sends the reply from any thread. `value` is floating
    // or null.
    void succeed(GVariant* value = nullptr);
    void fail(const std::string& message, Failure kind = Failure::failed);

  private:
    GDBusMethodInvocation* const invocation_;
    std::atomic<bool> answered_{false};
};

// The way to the application's executor: the jobs posted there, and the close
// that waits for the ones running and answers the ones still waiting.
class ExecutorGate final : public std::enable_shared_from_this<ExecutorGate> {
  public:
    explicit ExecutorGate(Post post) : post_(std::move(post)) {}

    // Runs `work` on the executor with the call, which it claims and answers
    // (or hands on: a call dropped unanswered answers with an error itself);
    // answers it with an error if the gate is closed, or if the executor refuses
    // or drops the job.
    void dispatch(GDBusMethodInvocation* invocation,
                  std::function<void(std::shared_ptr<Pending>)> work);
    // Runs `work` on the executor unless the gate is closed by then; a refusal
    // is dropped.
    void post(Job work);
    // No work starts from now on; waits for the work running on other threads
    // and answers the waiting calls.
    void close();

  private:
    bool enter();
    void leave();
    void forget(const Pending& call);

    const Post post_;
    std::mutex mutex_;
    std::condition_variable idle_;
    bool closing_ = false;                  // guarded by mutex_
    std::vector<std::thread::id> runners_;  // guarded by mutex_
    // Held by the jobs: one the executor drops answers for itself.
    std::vector<std::weak_ptr<Pending>> pending_;  // guarded by mutex_
};

// What the coordinator delivered and the bridge's thread has not shown yet: only
// the latest of each kind, whatever the flood, since a desktop shows only the
// latest. Bounded: one slot per kind.
struct Updates {
    enum class Kind { state, item, tags, seeked };
    std::optional<PlayerState> state;
    std::optional<std::optional<PlaybackItem>> item;
    std::optional<std::optional<SongTags>> tags;
    std::optional<std::chrono::microseconds> seeked;  // where the last seek landed
    // The kinds written, each once, in the order of their latest writes.
    std::vector<Kind> order;

    bool empty() const noexcept { return order.empty(); }
};

class Inbox {
  public:
    // On the delivering thread: true when the caller must schedule a drain.
    bool add(PlayerState state);
    bool add(std::optional<PlaybackItem> item);
    bool add(std::optional<SongTags> tags);
    bool addSeeked(std::chrono::microseconds position);
    // On the bridge's thread: what came since the last take; the next add()
    // schedules again.
    Updates take();

  private:
    bool wrote(Updates::Kind kind);  // under mutex_

    std::mutex mutex_;
    Updates updates_;         // guarded by mutex_
    bool scheduled_ = false;  // guarded by mutex_
};

}  // namespace OrvoPlayback::Mpris::detail
