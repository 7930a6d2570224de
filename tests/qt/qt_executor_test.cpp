// QtExecutor: jobs on the context object's thread, in order; jobs it cannot run
// destroyed, never run nor leaked; receive() and the MPRIS bridge take it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "ExecutorChecks.hpp"
#include "Gate.hpp"
#include "OrvoPlayback/Qt/Executor.hpp"
#include "OrvoPlayback/platform/Published.hpp"

using OrvoPlayback::Published;
using OrvoPlayback::QtExecutor;
using namespace std::chrono_literals;

static_assert(OrvoPlayback::platform::Executor<QtExecutor>,
              "receive() and Mpris::Bridge take the executor");

namespace {

constexpr auto kPatience = 30s;

// A thread of the test's own running a Qt event loop, with a context object on
// it (Qt adopts the thread). A std::thread, so that ThreadSanitizer sees its
// start and its join.
class LoopThread {
  public:
    LoopThread() : thread_([this] { run(); }) { ready_.wait(); }
    ~LoopThread() {
        executor_->post([this] { loop_->quit(); });
        thread_.join();
    }
    QtExecutor executor() const { return *executor_; }
    std::thread::id id() const { return id_; }

  private:
    void run() {
        QObject context;
        QEventLoop loop;
        executor_.emplace(&context);  // made on the context's thread
        loop_ = &loop;
        id_ = std::this_thread::get_id();
        ready_.open();
        loop.exec();
    }

    std::optional<QtExecutor> executor_;
    QEventLoop* loop_ = nullptr;
    std::thread::id id_;
    OrvoTest::Gate ready_;
    std::thread thread_;  // last: it starts once the rest is there
};

}  // namespace

TEST(QtExecutor, RunsJobsOnTheContextsThreadInTheOrderPosted) {
    LoopThread loop;
    const QtExecutor executor = loop.executor();
    OrvoTest::expectJobsOnTheLoopInOrder([&](auto job) { executor.post(std::move(job)); },
                                         loop.id(), kPatience);
}

// What the executor cannot run it destroys: with the context, or at once.
enum class Drop { pendingWhenContextDies, postedAfterContextDied };

class QtExecutorDrops : public testing::TestWithParam<Drop> {};

TEST_P(QtExecutorDrops, DestroysTheJobWithoutRunningIt) {
    OrvoTest::Witness witness;
    auto context = std::make_unique<QObject>();  // on this thread, whose events wait
    const QtExecutor executor(context.get());
    if (GetParam() == Drop::pendingWhenContextDies) {
        executor.post(witness.job());
        EXPECT_FALSE(witness.destroyed());
        context.reset();
    } else {
        context.reset();
        executor.post(witness.job());
    }
    EXPECT_TRUE(witness.destroyed());
    QCoreApplication::processEvents();
    EXPECT_FALSE(witness.ran);
}

INSTANTIATE_TEST_SUITE_P(Cases, QtExecutorDrops,
                         testing::Values(Drop::pendingWhenContextDies,
                                         Drop::postedAfterContextDied));

TEST(QtExecutor, AJobThatThrowsLeavesTheNextOnesRunning) {
    QObject context;
    const QtExecutor executor(&context);
    bool after = false;
    executor.post([] { throw std::runtime_error("observer"); });
    executor.post([&] { after = true; });
    QCoreApplication::processEvents();
    EXPECT_TRUE(after);
}

TEST(QtExecutorReceive, ValuesWrittenOnAnotherThreadArriveOnTheContextsThreadInOrder) {
    constexpr int kCount = 3000;
    LoopThread loop;
    Published<int> value(0);
    std::vector<int> got;  // the loop thread's alone
    std::atomic<bool> allOnLoop{true};
    OrvoTest::Gate last;
    auto token = value.projectedValue().receive(loop.executor()).sink([&](int v) {
        allOnLoop = allOnLoop && std::this_thread::get_id() == loop.id();
        got.push_back(v);
        if (v == kCount)
            last.open();
    });
    std::thread writer([&] {
        for (int i = 1; i <= kCount; ++i)
            value.set(i);
    });
    writer.join();
    ASSERT_TRUE(last.waitFor(kPatience));
    token.cancelAndWait();

    EXPECT_TRUE(allOnLoop);
    ASSERT_EQ(got.size(), std::size_t(kCount + 1));
    for (int i = 0; i <= kCount; ++i)
        EXPECT_EQ(got[i], i);
}

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
