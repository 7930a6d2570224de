// GLibExecutor: jobs on the thread that iterates the context, in order; jobs it
// cannot run destroyed, never run nor leaked; receive() and the MPRIS bridge
// take its handle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "ExecutorChecks.hpp"
#include "Gate.hpp"
#include "OrvoPlayback/GLib/Executor.hpp"
#include "OrvoPlayback/platform/Published.hpp"

using OrvoPlayback::GLibExecutor;
using OrvoPlayback::Published;
using namespace std::chrono_literals;

// Runs GLibExecutor against private GLib main contexts, so no test touches the process's default
// one. Two tests start a second thread that runs the context's loop, and check where jobs and
// published values arrive and in what order. The others never start that thread and iterate the
// context by hand, so each decides exactly when a posted job may run. A failed check here at
// compile time means the handle no longer fits what receive() asks for.
static_assert(OrvoPlayback::platform::Executor<GLibExecutor::Handle>,
              "receive() and Mpris::Bridge take the handle");

namespace {

// An upper limit, not a delay: a passing test goes on as soon as its last job or value arrives,
// and a lost one becomes a failure instead of a hang.
constexpr auto kPatience = 30s;

// A context of its own, iterated by a thread of its own until stop().
class LoopThread {
  public:
    LoopThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}
    // The thread uses both the loop and the context, so it is joined before either reference is
    // given up. If start() was never called, there is nothing to join.
    ~LoopThread() {
        stop();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    GMainContext* context() const { return context_; }
    // The id is stored before the gate opens, and this returns only after the gate has opened, so
    // id() can then be read from the calling thread without a lock.
    void start() {
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            id_ = std::this_thread::get_id();
            started_.open();
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
        started_.wait();
    }
    // May be called again: after the join the thread is no longer joinable, so the destructor's
    // call returns at once.
    void stop() {
        if (!thread_.joinable())
            return;
        g_main_loop_quit(loop_);
        thread_.join();
    }
    std::thread::id id() const { return id_; }

  private:
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
    std::thread::id id_;
    OrvoTest::Gate started_;
};

}  // namespace

TEST(GLibExecutor, RunsJobsOnTheContextsThreadInTheOrderPosted) {
    LoopThread loop;
    loop.start();
    GLibExecutor executor(loop.context());
    OrvoTest::expectJobsOnTheLoopInOrder([&](auto job) { executor.handle().post(std::move(job)); },
                                         loop.id(), kPatience);
}

TEST(GLibExecutor, NeverRunsAJobInsidePost) {
    LoopThread loop;
    GLibExecutor executor(loop.context());
    bool ran = false;
    // On the thread that owns the context, as g_main_context_invoke would run it.
    g_main_context_push_thread_default(loop.context());
    executor.post([&] { ran = true; });
    EXPECT_FALSE(ran);
    // FALSE means do not block, so a job that was never queued fails the check below instead of
    // hanging here.
    g_main_context_iteration(loop.context(), FALSE);
    g_main_context_pop_thread_default(loop.context());
    EXPECT_TRUE(ran);
}

// What the executor cannot run it destroys, at once or with itself.
enum class Drop { pendingWhenExecutorDies, postedAfterExecutorDied };

class GLibExecutorDrops : public testing::TestWithParam<Drop> {};

TEST_P(GLibExecutorDrops, DestroysTheJobWithoutRunningIt) {
    LoopThread loop;  // not iterated (a loop that quit) until the end
    OrvoTest::Witness witness;
    auto executor = std::make_unique<GLibExecutor>(loop.context());
    // Taken while the executor lives, because the second case posts through it after the executor
    // is gone.
    const auto handle = executor->handle();
    switch (GetParam()) {
        case Drop::pendingWhenExecutorDies:
            handle.post(witness.job());
            EXPECT_FALSE(witness.destroyed());
            // Shows that the job was really queued, so its destruction below comes from the
            // executor's end and not from post().
            EXPECT_EQ(executor->pending(), 1u);
            executor.reset();
            break;
        case Drop::postedAfterExecutorDied:
            executor.reset();
            handle.post(witness.job());
            break;
    }
    EXPECT_TRUE(witness.destroyed());
    // The context's sources left behind run nothing.
    while (g_main_context_iteration(loop.context(), FALSE)) {
    }
    EXPECT_FALSE(witness.ran);
}

INSTANTIATE_TEST_SUITE_P(Cases, GLibExecutorDrops,
                         testing::Values(Drop::pendingWhenExecutorDies,
                                         Drop::postedAfterExecutorDied));

TEST(GLibExecutor, AJobThatThrowsLeavesTheNextOnesRunning) {
    LoopThread loop;
    GLibExecutor executor(loop.context());
    bool after = false;
    executor.post([] { throw std::runtime_error("observer"); });
    executor.post([&] { after = true; });
    // Goes on until nothing is ready, so it does not matter whether one iteration runs both jobs
    // or each needs its own.
    while (g_main_context_iteration(loop.context(), FALSE)) {
    }
    EXPECT_TRUE(after);
}

TEST(GLibExecutorReceive, ValuesWrittenOnAnotherThreadArriveOnTheContextsThreadInOrder) {
    constexpr int kCount = 3000;
    LoopThread loop;
    loop.start();
    GLibExecutor executor(loop.context());
    Published<int> value(0);
    std::vector<int> got;  // the loop thread's alone
    std::atomic<bool> allOnLoop{true};
    OrvoTest::Gate last;
    auto token = value.projectedValue().receive(executor.handle()).sink([&](int v) {
        allOnLoop = allOnLoop && std::this_thread::get_id() == loop.id();
        got.push_back(v);
        if (v == kCount)
            last.open();
    });
    std::thread writer([&] {
        for (int i = 1; i <= kCount; ++i)
            value.set(i);
    });
    // All writes have returned here, but their deliveries may still be queued on the context,
    // hence the wait for the last value.
    writer.join();
    ASSERT_TRUE(last.waitFor(kPatience));
    // Joining the loop thread makes its writes to the vector visible here. The expected size is
    // 3001: the initial 0 on subscribing, then 1 to 3000.
    loop.stop();
    token.cancel();

    EXPECT_TRUE(allOnLoop);
    ASSERT_EQ(got.size(), std::size_t(kCount + 1));
    for (int i = 0; i <= kCount; ++i)
        EXPECT_EQ(got[i], i);
}
