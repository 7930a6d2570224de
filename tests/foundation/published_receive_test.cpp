// receive(executor): subscribers brought onto an executor's thread, with the
// library's RunLoop, an inline executor and executors of the application's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "OrvoPlayback/platform/Published.hpp"

using OrvoPlayback::AnyCancellable;
using OrvoPlayback::InlineExecutor;
using OrvoPlayback::Published;
using OrvoPlayback::RunLoop;
using namespace std::chrono_literals;

namespace {

// Generous: only a broken library comes near it.
constexpr auto kPatience = 30s;

}  // namespace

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
    EXPECT_TRUE(loop.runUntil([&] { return got.size() == kCount + 1; }, kPatience));
    writer.join();

    EXPECT_TRUE(allOnMain);
    std::vector<int> expected;
    for (int i = 0; i <= kCount; ++i)
        expected.push_back(i);
    EXPECT_EQ(got, expected);
}

TEST(ReceiveOnRunLoop, CancelledOnTheLoopsThreadNoQueuedValueArrives) {
    Published<int> value(0);
    RunLoop loop;
    std::vector<int> got;
    AnyCancellable token =
        value.projectedValue().receive(loop).sink([&](int v) { got.push_back(v); });
    loop.poll();
    value.set(1);
    value.set(2);
    token.cancel();
    loop.poll();
    value.set(3);
    loop.poll();
    EXPECT_EQ(got, (std::vector{0}));
}

TEST(ReceiveOnRunLoop, CancelledFromInsideTheSubscriberTheRestOfTheBatchIsDropped) {
    Published<int> value(0);
    RunLoop loop;
    std::vector<int> got;
    AnyCancellable token;
    token = value.projectedValue().receive(loop).sink([&](int v) {
        got.push_back(v);
        if (v == 2) {
            EXPECT_FALSE(token.cancelAndWait()) << "cannot wait for itself";
        }
    });
    for (int i = 1; i <= 4; ++i)
        value.set(i);
    loop.poll();
    EXPECT_EQ(got, (std::vector{0, 1, 2}));
}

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
        EXPECT_EQ(loop.pending(), 1u);
    }
    marker.reset();
    value.set(2);  // posts to a loop that is gone: dropped
    token.cancel();
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(watch.expired()) << "the subscriber's function was released";
}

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
    loop.poll();
    value.set(1);
    std::thread runner([&] { loop.runUntil([&] { return exited.load(); }, kPatience); });
    while (!inside.load())
        std::this_thread::yield();
    EXPECT_TRUE(token.cancelAndWait());
    returned = true;
    EXPECT_TRUE(exited.load());
    runner.join();
    EXPECT_EQ(late.load(), 0);
}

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
    void drain() {
        while (!jobs.empty()) {
            auto job = std::move(jobs.front());
            jobs.pop_front();
            job();
        }
    }
};

struct Poster {
    JobQueue* queue;
    void post(std::function<void()> job) const { queue->jobs.push_back(std::move(job)); }
};

}  // namespace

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
    loop.post([&] { ++ran; });
    std::thread stopper([&] { loop.post([&] { loop.stop(); }); });
    loop.run();
    stopper.join();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(loop.runFor(1ms), 0u);
    loop.post([&] { ++ran; });
    EXPECT_EQ(loop.poll(), 1u);
    EXPECT_EQ(ran, 2);
}
