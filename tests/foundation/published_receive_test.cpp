// receive(executor): subscribers brought onto an executor's thread, with the
// library's RunLoop, an inline executor and executors of the application's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "OrvoPlayback/platform/Published.hpp"

using OrvoPlayback::AnyCancellable;
using OrvoPlayback::InlineExecutor;
using OrvoPlayback::kReceiveBatch;
using OrvoPlayback::Published;
using OrvoPlayback::RunLoop;
using namespace std::chrono_literals;

namespace {

// Generous: only a broken library comes near it.
constexpr auto kPatience = 30s;

}  // namespace

// Subscribing posts the current value 0 as well, so 5000 writes make 5001 deliveries. The
// subscriber runs on the thread that runs the loop, which is why `got` and `allOnMain` are plain
// variables although the writes come from another thread.
TEST(ReceiveThreads, ValuesFromAnotherThreadRunOnTheLoopsThreadInOrder) {
    constexpr int kCount = 5000;
    Published<int> value(0);
    RunLoop loop;
    std::vector<int> got;
    bool allOnMain = true;
    const auto main = std::this_thread::get_id();
    auto token = value.projectedValue().receive(loop).sink([&](int v) {
        allOnMain = allOnMain && std::this_thread::get_id() == main;
        got.push_back(v);
    });
    EXPECT_TRUE(got.empty()) << "nothing runs before the loop does";

    std::thread writer([&] {
        for (int i = 1; i <= kCount; ++i)
            value.set(i);
    });
    // The patience bound turns a lost value into a failed expectation instead of a test that
    // hangs.
    EXPECT_TRUE(loop.runUntil([&] { return got.size() == kCount + 1; }, kPatience));
    // The writer holds `value` by reference, so it has to be joined before `value` leaves scope.
    writer.join();

    EXPECT_TRUE(allOnMain);
    std::vector<int> expected;
    for (int i = 0; i <= kCount; ++i)
        expected.push_back(i);
    EXPECT_EQ(got, expected);
}

// The first poll delivers 0. Values 1 and 2 are waiting when the token is cancelled and 3 is
// written afterwards, so neither later poll may add anything.
TEST(ReceiveOnRunLoop, CancelledOnTheLoopsThreadNoQueuedValueArrives) {
    Published<int> value(0);
    RunLoop loop;
    std::vector<int> got;
    AnyCancellable token =
        value.projectedValue().receive(loop).sink([&](int v) { got.push_back(v); });
    loop.poll();
    value.set(1);
    value.set(2);
    // The cancel happens on the same thread that polls, so no call can be running meanwhile and a
    // plain cancel() is enough to rule out later arrivals.
    token.cancel();
    loop.poll();
    value.set(3);
    loop.poll();
    EXPECT_EQ(got, (std::vector{0}));
}

// The token is declared before the sink call so that the subscriber can capture it by reference.
// That works because nothing is delivered until poll(), when the assignment is complete.
TEST(ReceiveOnRunLoop, CancelledFromInsideTheSubscriberTheRestOfTheBatchIsDropped) {
    Published<int> value(0);
    RunLoop loop;
    std::vector<int> got;
    AnyCancellable token;
    token = value.projectedValue().receive(loop).sink([&](int v) {
        got.push_back(v);
        if (v == 2) {
            // A wait from inside the subscriber would be for the very call that is waiting, so it
            // reports false. The cancel still takes effect: 3 and 4, already written, never
            // arrive.
            EXPECT_FALSE(token.cancelAndWait()) << "cannot wait for itself";
        }
    });
    for (int i = 1; i <= 4; ++i)
        value.set(i);
    loop.poll();
    EXPECT_EQ(got, (std::vector{0, 1, 2}));
}

// The closure copies `marker`, so the weak pointer expires only when both the test's own pointer
// and the subscriber's function are gone. The token is declared outside the inner scope in order
// to outlive the loop.
TEST(ReceiveOnRunLoop, DestroyedWithJobsPendingReleasesThemUnrun) {
    Published<int> value(0);
    auto marker = std::make_shared<int>(0);
    std::weak_ptr<int> watch = marker;
    int calls = 0;
    AnyCancellable token;
    {
        RunLoop loop;
        token = value.projectedValue().receive(loop).sink([&calls, marker](int) { ++calls; });
        value.set(1);
        // The current value 0 and the write of 1 share a single job.
        EXPECT_EQ(loop.pending(), 1u);
    }
    // Drops the test's own reference; from here any remaining owner is a copy of the subscriber's
    // function.
    marker.reset();
    value.set(2);  // posts to a loop that is gone: dropped
    token.cancel();
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(watch.expired()) << "the subscriber's function was released";
}

// The throwing call has already recorded 2, and that value counts as delivered: the second poll
// goes on with 3 and 4 and does not repeat 2.
TEST(ReceiveOnRunLoop, SubscriberExceptionLeavesRunAndTheRestFollowsInOrder) {
    Published<int> value(0);
    RunLoop loop;
    std::vector<int> got;
    auto token = value.projectedValue().receive(loop).sink([&](int v) {
        got.push_back(v);
        if (v == 2)
            throw std::runtime_error("two");
    });
    for (int i = 1; i <= 4; ++i)
        value.set(i);
    EXPECT_THROW(loop.poll(), std::runtime_error);
    loop.poll();
    EXPECT_EQ(got, (std::vector{0, 1, 2, 3, 4}));
}

// `returned` is set only after cancelAndWait() comes back, and the subscriber watches it while it
// spins. An early return would therefore be seen inside the call and counted in `late`; a correct
// wait lets the spin run out first.
TEST(ReceiveThreads, CancelAndWaitFromAnotherThreadWaitsForTheRunningCall) {
    Published<int> value(0);
    RunLoop loop;
    std::atomic<bool> inside{false}, exited{false}, returned{false};
    std::atomic<int> late{0};
    auto token = value.projectedValue().receive(loop).sink([&](int v) {
        if (v != 1)
            return;
        inside = true;
        // Long enough for a canceller that does not wait to return meanwhile.
        for (int i = 0; i < 20000 && !returned.load(); ++i)
            std::this_thread::yield();
        if (returned.load())
            late.fetch_add(1);
        exited = true;
    });
    // Delivers the initial 0 here, so that the runner thread has just the value 1 to handle.
    loop.poll();
    value.set(1);
    std::thread runner([&] { loop.runUntil([&] { return exited.load(); }, kPatience); });
    // Makes sure the call is under way before the cancel; otherwise the cancel could come first
    // and there would be nothing to wait for.
    while (!inside.load())
        std::this_thread::yield();
    // True means that the wait was carried out, in contrast to the false a subscriber gets when it
    // cancels itself.
    EXPECT_TRUE(token.cancelAndWait());
    returned = true;
    EXPECT_TRUE(exited.load());
    runner.join();
    EXPECT_EQ(late.load(), 0);
}

// No loop is polled or drained here: 0 arrives within the sink call and 1 within set().
TEST(ReceiveOnExecutors, InlineExecutorRunsAtOnceOnTheWritingThread) {
    Published<int> value(0);
    std::vector<int> got;
    auto token =
        value.projectedValue().receive(InlineExecutor{}).sink([&](int v) { got.push_back(v); });
    value.set(1);
    EXPECT_EQ(got, (std::vector{0, 1}));
}

namespace {

// An application's own loop, in the two shapes an executor may take.
struct JobQueue {
    std::deque<std::function<void()>> jobs;
    // The queue is checked again after each job, so jobs posted by a running job are run in the
    // same drain.
    void drain() {
        while (!jobs.empty()) {
            // The job is taken out before it runs, so the queue no longer holds it while it posts
            // further jobs.
            auto job = std::move(jobs.front());
            jobs.pop_front();
            job();
        }
    }
};

// Holds a plain pointer and owns nothing, so the queue must outlive every copy of the poster. The
// pointer is also what lets a const post() change the queue.
struct Poster {
    JobQueue* queue;
    void post(std::function<void()> job) const { queue->jobs.push_back(std::move(job)); }
};

}  // namespace

// One executor is a callable that takes the job, the other an object with a post() member. Both
// feed the same queue, so one drain serves both subscriptions.
TEST(ReceiveOnExecutors, CallableAndPostingExecutorsBothWork) {
    Published<int> value(0);
    JobQueue queue;
    std::vector<int> viaCall, viaPost;
    auto a = value.projectedValue()
                 .receive([&queue](std::function<void()> job) { queue.jobs.push_back(job); })
                 .sink([&](int v) { viaCall.push_back(v); });
    auto b =
        value.projectedValue().receive(Poster{&queue}).sink([&](int v) { viaPost.push_back(v); });
    value.set(1);
    value.set(2);
    EXPECT_TRUE(viaCall.empty());
    queue.drain();
    EXPECT_EQ(viaCall, (std::vector{0, 1, 2}));
    EXPECT_EQ(viaPost, (std::vector{0, 1, 2}));
}

// The filter stands before the hop and removes 1 and 3; the compactMap stands after it and turns
// 0, 2 and 4 into 0, 20 and 40.
TEST(ReceiveOnExecutors, OperatorsComposeOnBothSidesOfTheHop) {
    Published<int> value(0);
    RunLoop loop;
    std::vector<int> got;
    auto token = value.projectedValue()
                     .filter([](int v) { return v % 2 == 0; })
                     .receive(loop)
                     .compactMap([](int v) -> std::optional<int> { return v * 10; })
                     .sink([&](int v) { got.push_back(v); });
    for (int i = 1; i <= 4; ++i)
        value.set(i);
    loop.poll();
    EXPECT_EQ(got, (std::vector{0, 20, 40}));
}

TEST(RunLoopThreads, StopEndsRunFromAnotherThreadAndRunForReturnsOnTime) {
    RunLoop loop;
    int ran = 0;
    // Posted before the stopper thread exists, so this job is ahead of the stop in the queue and
    // has run by the time run() returns.
    loop.post([&] { ++ran; });
    std::thread stopper([&] { loop.post([&] { loop.stop(); }); });
    loop.run();
    stopper.join();
    EXPECT_EQ(ran, 1);
    // The result is the number of jobs run: none are left here, and the poll below reports one.
    // That poll also shows that a stopped loop still accepts and runs jobs.
    EXPECT_EQ(loop.runFor(1ms), 0u);
    loop.post([&] { ++ran; });
    EXPECT_EQ(loop.poll(), 1u);
    EXPECT_EQ(ran, 2);
}

// A post that throws: the exception comes out of the call that posted, and the
// values stay for the next post. 0 values lost.
namespace {

// A queue whose posts fail on request: the executor of the post-failure cases.
struct FlakyQueue {
    std::deque<std::function<void()>> jobs;
    int failNext = 0;  // how many of the coming posts throw
    void drain() {
        while (!jobs.empty()) {
            // The job leaves the queue before it runs. If it throws, the exception passes through
            // drain() with that job gone and the others still queued, so a later drain does not
            // run it again.
            auto job = std::move(jobs.front());
            jobs.pop_front();
            job();
        }
    }
};

// The failure count lives in the queue, not in the poster, so a test can arm it after the poster
// has been handed to receive().
struct FlakyPoster {
    FlakyQueue* queue;
    void post(std::function<void()> job) const {
        if (queue->failNext > 0) {
            // Counted down before the throw, so exactly `failNext` posts fail and the next one
            // succeeds.
            --queue->failNext;
            throw std::runtime_error("post failed");
        }
        queue->jobs.push_back(std::move(job));
    }
};

// The bound is included: upTo(3) gives 0, 1, 2, 3.
std::vector<int> upTo(int last) {
    std::vector<int> all;
    for (int i = 0; i <= last; ++i)
        all.push_back(i);
    return all;
}

}  // namespace

TEST(ReceivePostFails, TheWritersPostThrowsAndTheNextWriteDeliversBoth) {
    Published<int> value(0);
    FlakyQueue queue;
    std::vector<int> got;
    auto token =
        value.projectedValue().receive(FlakyPoster{&queue}).sink([&](int v) { got.push_back(v); });
    // Delivers 0 and leaves no job queued. With one still waiting, the write below would need no
    // post of its own and would not meet the armed failure.
    queue.drain();

    queue.failNext = 1;
    EXPECT_THROW(value.set(1), std::runtime_error) << "out of the write that posted";
    EXPECT_TRUE(token.isActive());
    // This post succeeds, and its job delivers the 1 left by the failed post ahead of the 2.
    value.set(2);
    queue.drain();
    EXPECT_EQ(got, (std::vector{0, 1, 2}));
}

TEST(ReceivePostFails, TheJobsOwnRepostThrowsAndTheNextWriteDeliversTheRest) {
    Published<int> value(0);
    FlakyQueue queue;
    std::vector<int> got;
    auto token =
        value.projectedValue().receive(FlakyPoster{&queue}).sink([&](int v) { got.push_back(v); });
    // With the initial 0 this makes two batches and one value more, so the first job cannot finish
    // the work and has to post itself again.
    const int last = static_cast<int>(2 * kReceiveBatch);
    for (int i = 1; i <= last; ++i)
        value.set(i);

    // Armed only after the writes, because the first job is already queued by then and the next
    // post is the one made from inside it.
    queue.failNext = 1;  // the job's post of itself after its first batch
    EXPECT_THROW(queue.drain(), std::runtime_error) << "out of the job, to the executor";
    EXPECT_EQ(got.size(), kReceiveBatch);
    // The failed repost left no job in the queue, so it takes a new write to post one. The count
    // is back at 0, so this post goes through and the rest follows in order.
    value.set(last + 1);
    queue.drain();
    EXPECT_EQ(got, upTo(last + 1));
}

// A dead loop: what the mailbox holds is freed and later values are not kept.
namespace {

// Counts its live instances, so that a test sees every copy the library keeps.
struct Counted {
    static inline std::atomic<long> live{0};
    int v = 0;
    explicit Counted(int value) : v(value) { ++live; }
    // Declaring the copy constructor leaves the type without an implicit move, so moving an
    // instance also comes through here and is counted.
    Counted(const Counted& other) : v(other.v) { ++live; }
    // Assignment overwrites an existing instance, so the live count stays as it is.
    Counted& operator=(const Counted&) = default;
    ~Counted() { --live; }
};

// The order matters: the test converts the enumerator to an index into its table of expected
// delivery counts.
enum class LoopEnd {
    withTheJobPending,   // destroyed before it ran the job
    withABatchLeft,      // destroyed after one batch, the rest still to run
    beforeTheNextValue,  // destroyed idle: the next value posts to a loop that is gone
};

class ReceiveOnADeadLoop : public ::testing::TestWithParam<LoopEnd> {};

}  // namespace

TEST_P(ReceiveOnADeadLoop, KeepsNoValues) {
    constexpr int kWrites = 1000;
    Published<Counted> value(Counted(0));
    // Taken before subscribing, so any count above it is a copy held for the subscription.
    const long baseline = Counted::live.load();  // the stored value
    std::size_t delivered = 0;
    AnyCancellable token;
    {
        RunLoop loop;
        token = value.projectedValue().receive(loop).sink([&](const Counted&) { ++delivered; });
        // The idle case delivers the initial value and empties the mailbox. The other two cases
        // write 1000 values without running the loop, so the mailbox is full when the loop ends.
        if (GetParam() == LoopEnd::beforeTheNextValue)
            loop.poll();
        else
            for (int i = 1; i <= kWrites; ++i)
                value.set(Counted(i));
        if (GetParam() == LoopEnd::withABatchLeft) {
            // The condition holds after the first delivery, yet a whole batch arrives: the loop
            // checks it between jobs, not between the values of one job.
            loop.runUntil([&] { return delivered > 0; }, kPatience);
            EXPECT_EQ(delivered, kReceiveBatch);
        }
        if (GetParam() == LoopEnd::beforeTheNextValue)
            EXPECT_EQ(Counted::live.load(), baseline) << "a delivered value is not kept";
        else
            EXPECT_GT(Counted::live.load(), baseline);
    }
    // Each of these writes meets the destroyed loop. If even one value were kept, the live count
    // would stay above the baseline.
    for (int i = 1; i <= kWrites; ++i)
        value.set(Counted(kWrites + i));
    EXPECT_EQ(Counted::live.load(), baseline) << "the mailbox keeps nothing";
    // Nobody cancelled the token; the subscription ended because its executor is gone.
    EXPECT_FALSE(token.isActive());
    // No job ran, one batch ran, or only the initial value was delivered.
    const std::size_t ran[] = {0, kReceiveBatch, 1};  // by LoopEnd
    EXPECT_EQ(delivered, ran[static_cast<int>(GetParam())]);
}

INSTANTIATE_TEST_SUITE_P(, ReceiveOnADeadLoop,
                         ::testing::Values(LoopEnd::withTheJobPending, LoopEnd::withABatchLeft,
                                           LoopEnd::beforeTheNextValue));

// Any executor that destroys a job without calling it ends the subscription, as a
// dead RunLoop does: nothing of the executor but std::function's destructor.
namespace {

// An executor of the application's own: a queue of jobs, bounded by `capacity`
// (a post to a full queue destroys the job at once), that may quit with jobs
// pending, and that may keep a spare copy of each job it is given.
struct DroppingQueue {
    std::size_t capacity = 1000;
    bool copies = false;
    std::deque<std::function<void()>> jobs;
    std::deque<std::function<void()>> spares;  // copies, destroyed uncalled
    bool runOne() {
        if (jobs.empty())
            return false;
        auto job = std::move(jobs.front());
        jobs.pop_front();
        job();
        return true;
    }
    void quit() {
        jobs.clear();
        spares.clear();
    }
};

struct DroppingPoster {
    DroppingQueue* queue;
    void post(std::function<void()> job) const {
        if (queue->copies)
            queue->spares.push_back(job);
        if (queue->jobs.size() >= queue->capacity)
            return;  // full: `job` is destroyed here, uncalled
        queue->jobs.push_back(std::move(job));
    }
};

enum class Drop {
    quitWithTheJobPending,  // the loop quits before it runs the job
    quitWithABatchLeft,     // after one batch, with the job's next post pending
    fullQueue,              // a bounded queue with no room destroys the job at once
    fullQueueOnRepost,      // room for the first post, none for the job's own repost
};

class ReceiveOnAnExecutorThatDrops : public ::testing::TestWithParam<Drop> {};

}  // namespace

TEST_P(ReceiveOnAnExecutorThatDrops, EndsTheSubscriptionAndKeepsNoValues) {
    constexpr int kWrites = 1000;
    Published<Counted> value(Counted(0));
    const long baseline = Counted::live.load();  // the stored value
    DroppingQueue queue;
    if (GetParam() == Drop::fullQueue)
        queue.capacity = 0;
    std::size_t delivered = 0;
    auto token = value.projectedValue().receive(DroppingPoster{&queue}).sink([&](const Counted&) {
        ++delivered;
    });
    ASSERT_TRUE(queue.runOne() || GetParam() == Drop::fullQueue);  // the current value
    const std::size_t before = delivered;
    for (int i = 1; i <= kWrites; ++i)
        value.set(Counted(i));
    switch (GetParam()) {
        case Drop::quitWithTheJobPending:
            EXPECT_TRUE(token.isActive());
            queue.quit();
            break;
        case Drop::quitWithABatchLeft:
            ASSERT_TRUE(queue.runOne());
            EXPECT_EQ(delivered - before, kReceiveBatch);
            EXPECT_TRUE(token.isActive());
            queue.quit();
            break;
        case Drop::fullQueue:
            break;
        case Drop::fullQueueOnRepost:
            queue.capacity = 0;
            ASSERT_TRUE(queue.runOne());  // one batch, then a repost with no room
            EXPECT_EQ(delivered - before, kReceiveBatch);
            break;
    }
    EXPECT_FALSE(token.isActive()) << "a dropped job ends the subscription";
    EXPECT_EQ(Counted::live.load(), baseline) << "what the mailbox kept is freed";
    const std::size_t ended = delivered;
    for (int i = 1; i <= kWrites; ++i)
        value.set(Counted(kWrites + i));
    EXPECT_EQ(Counted::live.load(), baseline) << "later values are not kept";
    EXPECT_TRUE(queue.jobs.empty()) << "nothing is posted any more";
    EXPECT_EQ(delivered, ended);
}

std::string dropName(const ::testing::TestParamInfo<Drop>& info) {
    switch (info.param) {
        case Drop::quitWithTheJobPending:
            return "QuitWithTheJobPending";
        case Drop::quitWithABatchLeft:
            return "QuitWithABatchLeft";
        case Drop::fullQueue:
            return "FullQueue";
        case Drop::fullQueueOnRepost:
            return "FullQueueOnRepost";
    }
    return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(, ReceiveOnAnExecutorThatDrops,
                         ::testing::Values(Drop::quitWithTheJobPending, Drop::quitWithABatchLeft,
                                           Drop::fullQueue, Drop::fullQueueOnRepost),
                         dropName);

// An executor may copy a job: a copy destroyed uncalled while another copy is
// called drops nothing, and every value arrives.
TEST(ReceiveOnExecutors, SpareCopiesOfACalledJobDropNothing) {
    Published<int> value(0);
    DroppingQueue queue;
    queue.copies = true;
    std::vector<int> got;
    auto token = value.projectedValue().receive(DroppingPoster{&queue}).sink([&](int v) {
        got.push_back(v);
    });
    const int last = static_cast<int>(3 * kReceiveBatch);
    for (int i = 1; i <= last; ++i) {
        value.set(i);
        while (queue.runOne()) {
        }
        queue.spares.clear();  // destroyed after their twin was called
    }
    EXPECT_TRUE(token.isActive());
    EXPECT_EQ(got, upTo(last));
}

// A job delivers at most kReceiveBatch values, then yields to the loop's other jobs.
TEST(ReceiveBatches, AnotherJobRunsAfterOneBatchAndOrderHolds) {
    Published<int> value(0);
    RunLoop loop;
    std::vector<int> got;
    std::size_t mostPending = 0;
    auto token = value.projectedValue().receive(loop).sink([&](int v) {
        got.push_back(v);
        // The running job is no longer counted as pending, so during the first batch only the job
        // posted by the test is. A second job of the subscription would raise this to 2.
        mostPending = std::max(mostPending, loop.pending());
    });
    const int last = static_cast<int>(10 * kReceiveBatch);
    for (int i = 1; i <= last; ++i)
        value.set(i);
    std::size_t deliveredBefore = 0;
    // Queued behind the subscription's job, it runs once that job has delivered one batch and
    // posted itself again at the back.
    loop.post([&] { deliveredBefore = got.size(); });
    EXPECT_EQ(loop.pending(), 2u) << "one job for all the values, then the other";

    // A single poll also runs the jobs posted while it works, so all the batches are delivered
    // here.
    loop.poll();
    EXPECT_EQ(deliveredBefore, kReceiveBatch);
    EXPECT_LE(mostPending, 1u) << "never a second job of the subscription queued";
    EXPECT_EQ(got, upTo(last));
}

// An inline post runs the job within the post call itself, so writes made by the subscriber come
// back into the subscription while it is still delivering. Fifty batches make this happen across
// many batch limits.
TEST(ReceiveBatches, AnInlineExecutorDeliversAFloodFromInsideTheSubscriberInOrder) {
    Published<int> value(0);
    std::vector<int> got;
    const int last = static_cast<int>(50 * kReceiveBatch);
    auto token = value.projectedValue().receive(InlineExecutor{}).sink([&](int v) {
        got.push_back(v);
        if (v == 1)
            for (int i = 2; i <= last; ++i)
                value.set(i);
    });
    value.set(1);
    EXPECT_EQ(got, upTo(last));
}

TEST(ReceiveThreads, RunForReturnsOnTimeWhileAFloodGoesOn) {
    // Each delivery takes at least kCost, so runFor(kDuration) can make at most
    // kDuration / kCost of them, plus one batch, however slow the machine: far
    // fewer than kPrefill, which a job draining its whole mailbox would deliver.
    constexpr auto kCost = 2us;
    constexpr auto kDuration = 10ms;
    constexpr std::size_t kPrefill = 20000;
    // 10 ms at 2 µs each allows 5000 deliveries, plus the batch that may be under way when the
    // time runs out.
    constexpr auto kMost = static_cast<std::size_t>(kDuration / kCost) + kReceiveBatch;
    static_assert(kMost < kPrefill / 2);

    Published<int> value(0);
    RunLoop loop;
    std::atomic<std::size_t> delivered{0};
    auto token = value.projectedValue().receive(loop).sink([&](int) {
        // Spins on the clock instead of sleeping, since a sleep this short can take far longer
        // than asked.
        const auto until = std::chrono::steady_clock::now() + kCost;
        while (std::chrono::steady_clock::now() < until) {
        }
        delivered.fetch_add(1);
    });
    // Starts at 1 because the initial 0 is already waiting, which makes 20000 values before the
    // loop runs.
    for (std::size_t i = 1; i < kPrefill; ++i)
        value.set(static_cast<int>(i));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Bounded too, so that a loop that never yields still ends the test.
        for (std::size_t i = 0; i < kPrefill && !stop.load(); ++i)
            value.set(static_cast<int>(i));
    });

    const auto start = std::chrono::steady_clock::now();
    loop.runFor(kDuration);
    const auto took = std::chrono::steady_clock::now() - start;
    // Read before the writer is stopped and joined, so it shows what had been delivered when
    // runFor() came back.
    const std::size_t atReturn = delivered.load();
    stop = true;
    writer.join();
    token.cancel();

    EXPECT_LE(atReturn, kMost);
    EXPECT_LT(took, kDuration + 2s) << "generous: only a job that never yields comes near it";
}
