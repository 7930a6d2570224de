// Published values used from several threads at once. Meant to run under
// ThreadSanitizer too; every loop is bounded by a count.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Gate.hpp"
#include "OrvoPlayback/platform/Published.hpp"

using OrvoPlayback::AnyCancellable;
using OrvoPlayback::Published;

namespace {

using OrvoTest::Gate;

// What one short-lived subscription received, filled on whichever thread delivers.
struct SubscriptionLog {
    std::mutex mutex;
    std::vector<int> values;
    bool cancelled = false;
    int afterCancel = 0;
};

// A subscriber function that counts, in `released`, when it is released.
auto countingRelease(std::atomic<int>& released) {
    struct Counted {
        explicit Counted(std::atomic<int>& count) : released(count) {}
        ~Counted() { released.fetch_add(1, std::memory_order_relaxed); }
        std::atomic<int>& released;
    };
    return [counted = std::make_shared<Counted>(released)](int) {};
}

bool strictlyIncreasing(const std::vector<int>& values) {
    for (std::size_t i = 1; i < values.size(); ++i)
        if (values[i] <= values[i - 1])
            return false;
    return true;
}

}  // namespace

TEST(PublishedThreads, OneWriterWhileOthersReadSubscribeAndCancel) {
    constexpr int kWrites = 2000;
    constexpr int kReaders = 2;
    constexpr int kSubscribers = 2;
    constexpr int kCycles = 100;

    Published<int> value(0);

    // Subscribed before anything starts: must see every write exactly once, in order,
    // and never two deliveries at once, whichever thread delivers.
    std::vector<int> all;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    auto allToken = value.projectedValue().sink([&](int v) {
        if (inside.fetch_add(1) != 0)
            overlapped = true;
        all.push_back(v);
        inside.fetch_sub(1);
    });

    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 1; i <= kWrites; ++i)
            value.set(i);
    });

    std::atomic<int> readerFaults{0};
    for (int r = 0; r < kReaders; ++r)
        threads.emplace_back([&] {
            int previous = 0;
            for (int i = 0; i < kWrites; ++i) {
                const int v = value.value();
                if (v < previous || v > kWrites)
                    ++readerFaults;
                previous = v;
            }
        });

    std::vector<std::vector<std::shared_ptr<SubscriptionLog>>> logs(kSubscribers);
    for (int s = 0; s < kSubscribers; ++s)
        threads.emplace_back([&, s] {
            for (int c = 0; c < kCycles; ++c) {
                auto log = std::make_shared<SubscriptionLog>();
                logs[static_cast<std::size_t>(s)].push_back(log);
                AnyCancellable token = value.projectedValue().sink([log](int v) {
                    std::lock_guard lock(log->mutex);
                    if (log->cancelled)
                        ++log->afterCancel;
                    log->values.push_back(v);
                });
                for (int y = 0; y < 20; ++y)
                    std::this_thread::yield();
                token.cancel();
                std::lock_guard lock(log->mutex);
                log->cancelled = true;
            }
        });

    for (auto& t : threads)
        t.join();

    EXPECT_EQ(readerFaults.load(), 0);
    EXPECT_FALSE(overlapped.load());
    std::vector<int> expected(kWrites + 1);
    for (int i = 0; i <= kWrites; ++i)
        expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(all, expected);
    EXPECT_EQ(value.value(), kWrites);

    for (const auto& perThread : logs)
        for (const auto& log : perThread) {
            std::lock_guard lock(log->mutex);
            // In the writer's order, and only values that were written.
            EXPECT_TRUE(strictlyIncreasing(log->values)) << ::testing::PrintToString(log->values);
            for (int v : log->values)
                EXPECT_TRUE(v >= 0 && v <= kWrites) << v;
            // A delivery already running when cancel() returned may finish; no other.
            EXPECT_LE(log->afterCancel, 1);
        }
}

TEST(PublishedThreads, TwoWritersEachKeepTheirOrderAtEverySubscriber) {
    constexpr int kWrites = 1000;
    constexpr int kBase = 1'000'000;  // writer w writes w * kBase + i
    Published<int> value(0);

    struct Seen {
        std::vector<int> values;
    };
    Seen a, b;
    auto record = [](Seen& seen) { return [&seen](int v) { seen.values.push_back(v); }; };
    auto ta = value.projectedValue().sink(record(a));
    auto tb = value.projectedValue().sink(record(b));

    std::vector<std::thread> writers;
    for (int w = 1; w <= 2; ++w)
        writers.emplace_back([&, w] {
            for (int i = 1; i <= kWrites; ++i)
                value.set(w * kBase + i);
        });
    for (auto& t : writers)
        t.join();

    for (const Seen* seen : {&a, &b}) {
        ASSERT_EQ(seen->values.size(), static_cast<std::size_t>(2 * kWrites + 1));
        EXPECT_EQ(seen->values.front(), 0);
        int last[3] = {0, 0, 0};
        for (std::size_t k = 1; k < seen->values.size(); ++k) {
            const int v = seen->values[k];
            const int w = v / kBase;
            ASSERT_TRUE(w == 1 || w == 2) << v;
            EXPECT_EQ(v % kBase, last[w] + 1) << "writer " << w << " out of order";
            last[w] = v % kBase;
        }
    }
    EXPECT_EQ(a.values, b.values) << "both subscribers got the writes in the same order";
    EXPECT_EQ(value.value(), a.values.back());
}

// A write or a subscription from another thread while a delivery runs returns at
// once and is passed on by the delivering thread right after, in arrival order.
TEST(PublishedThreads, CrossThreadWriteDuringDeliveryIsHandedOffAndDeliveredAfterInOrder) {
    Published<int> value(0);
    Gate entered, release;
    std::mutex mutex;
    std::vector<std::pair<int, std::thread::id>> got;
    auto token = value.projectedValue().sink([&](int v) {
        {
            std::lock_guard lock(mutex);
            got.emplace_back(v, std::this_thread::get_id());
        }
        if (v == 1) {
            entered.open();
            release.wait();
        }
    });

    std::thread writer([&] { value.set(1); });
    const auto writerId = writer.get_id();
    entered.wait();

    value.set(2);
    std::vector<int> late;
    auto lateToken = value.projectedValue().sink([&](int v) {
        std::lock_guard lock(mutex);
        late.push_back(v);
    });
    value.set(3);

    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(got.size(), 2u) << "nothing handed off may run before the delivery ends";
        EXPECT_TRUE(late.empty());
    }
    EXPECT_EQ(value.value(), 0) << "1 is still being delivered, so not yet stored";

    release.open();
    writer.join();

    const auto main = std::this_thread::get_id();
    EXPECT_EQ(got, (std::vector<std::pair<int, std::thread::id>>{
                       {0, main}, {1, writerId}, {2, writerId}, {3, writerId}}));
    EXPECT_EQ(late, (std::vector{2, 3}));
    EXPECT_EQ(value.value(), 3);
}

TEST(PublishedThreads, CancelFromAnotherThreadWhileTheFunctionRuns) {
    Published<int> value(0);
    Gate entered, release;
    auto payload = std::make_shared<std::vector<int>>();
    std::weak_ptr<std::vector<int>> watch = payload;
    std::atomic<bool> intactAtTheEnd{false};
    auto token = value.projectedValue().sink([&, payload](int v) {
        payload->push_back(v);
        if (v != 1)
            return;
        entered.open();
        release.wait();
        payload->push_back(-1);  // still its own state after the cancel
        intactAtTheEnd = payload->size() == 3;
    });
    payload.reset();

    std::thread writer([&] { value.set(1); });
    entered.wait();
    token.cancel();  // must not wait for the running call
    EXPECT_FALSE(token.isActive());
    EXPECT_FALSE(watch.expired()) << "the running function keeps its state";
    release.open();
    writer.join();

    EXPECT_TRUE(intactAtTheEnd.load());
    EXPECT_TRUE(watch.expired()) << "released once the running call returned";
    value.set(2);  // would touch the released function if delivered
    EXPECT_EQ(value.value(), 2);
}

TEST(PublishedThreads, ValueDestroyedOnAnotherThreadDuringDelivery) {
    auto value = std::make_unique<Published<int>>(0);
    Gate entered, release;
    auto marker = std::make_shared<int>(0);
    std::vector<int> got;
    auto token = value->projectedValue().sink([&, marker](int v) {
        got.push_back(v);
        if (v != 1)
            return;
        entered.open();
        release.wait();
    });
    auto publisher = value->projectedValue();

    std::thread writer([&, raw = value.get()] { raw->set(1); });
    entered.wait();
    value.reset();
    EXPECT_FALSE(token.isActive());
    release.open();
    writer.join();

    EXPECT_EQ(got, (std::vector{0, 1}));
    EXPECT_EQ(marker.use_count(), 1);
    std::vector<int> late;
    auto lateToken = publisher.sink([&](int v) { late.push_back(v); });
    EXPECT_TRUE(late.empty());
    EXPECT_FALSE(lateToken.isActive());
}

// The value's destruction takes the subscriptions out and releases them, while
// their tokens are cancelled on other threads: each function is released once,
// by one thread (ThreadSanitizer reports two releases that race).
TEST(PublishedThreads, DestructionBesideCancelsReleasesEachFunctionOnce) {
    constexpr int kRounds = 1000;
    constexpr int kCancellers = 2;
    constexpr int kPerCanceller = 4;
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<int> released{0};
        auto value = std::make_unique<Published<int>>(0);
        std::vector<std::vector<AnyCancellable>> tokens(kCancellers);
        for (auto& mine : tokens)
            for (int i = 0; i < kPerCanceller; ++i)
                mine.push_back(value->projectedValue().sink(countingRelease(released)));
        Gate go;
        std::vector<std::thread> cancellers;
        for (auto& mine : tokens)
            cancellers.emplace_back([&go, &mine] {
                go.wait();
                for (auto& token : mine)
                    token.cancel();
            });
        go.open();
        value.reset();
        for (auto& thread : cancellers)
            thread.join();
        ASSERT_EQ(released.load(), kCancellers * kPerCanceller) << "round " << round;
    }
}

// Another thread subscribes through a stream of the value while the value is
// destroyed: a subscription that arrives during the close is dropped with it or
// ends at once. Once both are done, no token is active and every function has
// been released, with the tokens still alive.
TEST(PublishedThreads, SubscriptionsArrivingDuringDestructionEndAndReleaseTheirFunctions) {
    constexpr int kRounds = 300;
    constexpr int kSubscriptions = 16;
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<int> released{0};
        auto value = std::make_unique<Published<int>>(0);
        auto stream = value->projectedValue();
        std::vector<AnyCancellable> tokens;
        tokens.reserve(kSubscriptions);
        Gate go;
        std::thread subscriber([&] {
            go.wait();
            for (int i = 0; i < kSubscriptions; ++i)
                tokens.push_back(stream.sink(countingRelease(released)));
        });
        go.open();
        value.reset();
        subscriber.join();
        for (const auto& token : tokens)
            ASSERT_FALSE(token.isActive()) << "round " << round;
        ASSERT_EQ(released.load(), kSubscriptions) << "round " << round;
    }
}
