// What a published value promises under real threads: bounded holding and
// memory, order across threads and nested writes, closing and cancelling, and
// exceptions from subscribers. Every wait is bounded by counts and gates.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "Gate.hpp"
#include "OrvoPlayback/platform/Published.hpp"

using OrvoPlayback::AnyCancellable;
using OrvoPlayback::Published;

namespace {

constexpr std::size_t kBound = Published<int>::kHandOverBound;

using OrvoTest::Gate;

// Writers in tight loops, each writing `writer * kStride + i` for i = 1..count.
constexpr int kStride = 1'000'000;

struct Flood {
    std::atomic<int> started{0};
    std::atomic<int> returned{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;

    void run(Published<int>& value, int writers, int count) {
        for (int w = 1; w <= writers; ++w)
            threads.emplace_back([this, &value, w, count] {
                for (int i = 1; i <= count; ++i) {
                    started.fetch_add(1);
                    value.set(w * kStride + i);
                    returned.fetch_add(1);
                }
                finished.fetch_add(1);
            });
    }
    void join() {
        for (auto& t : threads)
            t.join();
    }
};

// Records every value with the thread that delivered it.
struct Log {
    std::mutex mutex;
    std::vector<std::pair<int, std::thread::id>> got;
    void add(int v) {
        std::lock_guard lock(mutex);
        got.emplace_back(v, std::this_thread::get_id());
    }
    std::vector<int> values() {
        std::lock_guard lock(mutex);
        std::vector<int> out;
        for (const auto& [v, id] : got)
            out.push_back(v);
        return out;
    }
};

// One thread writing 1, 2, 3, ... to a value until stopped.
class EndlessWriter {
  public:
    explicit EndlessWriter(Published<int>& value)
        : thread_([this, &value] {
              for (int i = 1; !stop_.load(); ++i)
                  value.set(i);
          }) {}
    ~EndlessWriter() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Every writer's values arrive once each, in the order written.
void expectEachWriterInOrderOnce(const std::vector<int>& values, int writers, int count) {
    std::map<int, int> last;
    for (const int v : values) {
        if (v < kStride)
            continue;
        const int w = v / kStride;
        const int i = v % kStride;
        EXPECT_EQ(i, last[w] + 1) << "writer " << w << " lost, doubled or reordered a value";
        last[w] = i;
    }
    for (int w = 1; w <= writers; ++w)
        EXPECT_EQ(last[w], count) << "writer " << w;
}

}  // namespace

// A call delivers its own value plus at most kHandOverBound handed-over ones,
// however fast the other threads write; then the claim moves on.
TEST(PublishedHoldingThreads, OneSetDeliversItsOwnValueAndAtMostTheBoundOfOthers) {
    constexpr int kWriters = 4;
    constexpr int kCount = 2000;
    Published<int> value(0);
    Flood flood;
    Log log;
    const auto main = std::this_thread::get_id();
    auto token = value.projectedValue().sink([&](int v) {
        log.add(v);
        if (v != -1)
            return;
        // Hold the claim until the writers have filled the budget and wait, or
        // until they are done if nothing holds them back.
        flood.run(value, kWriters, kCount);
        while (flood.started.load() - flood.returned.load() < kWriters &&
               flood.finished.load() < kWriters)
            std::this_thread::yield();
    });

    value.set(-1);
    std::size_t onMain = 0;
    {
        std::lock_guard lock(log.mutex);  // the writers go on meanwhile
        for (const auto& [v, id] : log.got)
            onMain += id == main && v != 0 ? 1 : 0;
    }
    flood.join();

    EXPECT_LE(onMain, 1 + kBound) << "the holder delivered other threads' values without end";
    EXPECT_GE(onMain, 1u);
    expectEachWriterInOrderOnce(log.values(), kWriters, kCount);
    EXPECT_EQ(value.value() % kStride, kCount);
}

// While a slow subscriber holds the claim, writers on other threads leave at most
// the bound, then wait for room: nothing is dropped, reordered or merged.
TEST(PublishedMemoryThreads, WritersWaitOnceTheBoundIsQueued) {
    constexpr int kWriters = 4;
    constexpr int kCount = 500;
    Published<int> value(0);
    Flood flood;
    Gate entered, release;
    Log log;
    auto token = value.projectedValue().sink([&](int v) {
        log.add(v);
        if (v == -1) {
            entered.open();
            release.wait();
        }
    });

    std::thread holder([&] { value.set(-1); });
    entered.wait();
    flood.run(value, kWriters, kCount);
    while (flood.started.load() - flood.returned.load() < kWriters &&
           flood.finished.load() < kWriters)
        std::this_thread::yield();
    const int handedOver = flood.returned.load();
    release.open();
    holder.join();
    flood.join();

    EXPECT_LE(handedOver, static_cast<int>(kBound)) << "more than the bound was queued";
    expectEachWriterInOrderOnce(log.values(), kWriters, kCount);
}

// Two values whose subscribers write to each other, flooded from two threads: a
// thread that delivers never waits, so neither waits for the other for ever; and
// each echo arrives in the order it was written, although it is nested.
TEST(PublishedMemoryThreads, TwoValuesEchoingEachOtherUnderFloodsKeepOrderAndNeverDeadlock) {
    constexpr int kCount = 3000;
    constexpr int kEcho = 10 * kStride;
    Published<int> a(0), b(0);
    std::mutex mutex;
    std::vector<int> echoesAtA, echoesAtB;
    auto aToB = a.projectedValue().sink([&](int v) {
        if (v >= kEcho) {
            std::lock_guard lock(mutex);
            echoesAtA.push_back(v - kEcho);
        } else if (v > 0) {
            b.set(kEcho + v);
        }
    });
    auto bToA = b.projectedValue().sink([&](int v) {
        if (v >= kEcho) {
            std::lock_guard lock(mutex);
            echoesAtB.push_back(v - kEcho);
        } else if (v > 0) {
            a.set(kEcho + v);
        }
    });

    std::thread ta([&] {
        for (int i = 1; i <= kCount; ++i)
            a.set(i);
    });
    std::thread tb([&] {
        for (int i = 1; i <= kCount; ++i)
            b.set(i);
    });
    ta.join();
    tb.join();

    std::lock_guard lock(mutex);
    ASSERT_EQ(echoesAtB.size(), static_cast<std::size_t>(kCount));
    ASSERT_EQ(echoesAtA.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(echoesAtB[static_cast<std::size_t>(i)], i + 1);
        EXPECT_EQ(echoesAtA[static_cast<std::size_t>(i)], i + 1);
    }
}

// A cancelled subscription's function, and what it holds, goes before the holder
// gives the claim back, not once the flood stops.
TEST(PublishedMemoryThreads, CancelledFunctionsAreReleasedWhileOthersFlood) {
    constexpr int kWriters = 3;
    constexpr int kRounds = 300;
    Published<int> value(0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 1; w <= kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int i = 1; !stop.load(); ++i)
                value.set(w * kStride + i % kStride);
        });
    int stillHeld = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto held = std::make_shared<int>(round);
        std::weak_ptr<int> watch = held;
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto token = value.projectedValue().sink([held, calls](int) { calls->fetch_add(1); });
        held.reset();
        while (calls->load() < 2)
            std::this_thread::yield();
        EXPECT_TRUE(token.cancelAndWait());
        stillHeld += watch.expired() ? 0 : 1;
    }
    stop = true;
    for (auto& writer : writers)
        writer.join();
    EXPECT_EQ(stillHeld, 0) << "functions outlived their cancel while the flood went on";
}

// A nested write to a value whose claim this thread holds goes after the values
// other threads queued on it before it began.
TEST(PublishedOrderThreads, NestedWriteDoesNotOvertakeValuesQueuedBeforeIt) {
    Published<int> a(0), b(0);
    Gate inB1, queued;
    Log atB;
    auto bSub = b.projectedValue().sink([&](int v) {
        atB.add(v);
        if (v != 1)
            return;
        inB1.open();
        queued.wait();  // another thread's write of 2 has returned
        a.set(1);
    });
    auto aSub = a.projectedValue().sink([&](int v) {
        if (v == 1)
            b.set(3);  // nested: this thread holds b's claim
    });

    std::thread holder([&] { b.set(1); });
    inB1.wait();
    b.set(2);  // handed over; returns at once
    queued.open();
    holder.join();

    EXPECT_EQ(atB.values(), (std::vector{0, 1, 2, 3}));
    EXPECT_EQ(b.value(), 3) << "the stored value is the last one written";
}

// After the destructor returns, no subscriber is entered and queued values are
// dropped, although another thread is in the middle of delivering.
TEST(PublishedClosedThreads, DestroyedWhileAnotherThreadDeliversEndsTheStreamAtOnce) {
    auto value = std::make_unique<Published<int>>(0);
    Gate entered, release;
    Log first;
    auto second = std::make_shared<std::vector<int>>();
    auto firstToken = value->projectedValue().sink([&](int v) {
        first.add(v);
        if (v == 1) {
            entered.open();
            release.wait();
        }
    });
    auto secondToken = value->projectedValue().sink([got = second.get()](int v) {
        got->push_back(v);  // freed by the owner right after the destructor
    });

    std::thread writer([&, raw = value.get()] { raw->set(1); });
    entered.wait();
    value->set(2);  // queued behind 1
    value.reset();
    second.reset();  // what the second subscriber uses is gone now
    release.open();
    writer.join();

    EXPECT_EQ(first.values(), (std::vector{0, 1}));
    EXPECT_FALSE(firstToken.isActive());
    EXPECT_FALSE(secondToken.isActive());
}

// cancelAndWait() returns only once no call runs on another thread, and none
// starts afterwards.
TEST(PublishedCancelThreads, CancelAndWaitFromAnotherThreadLeavesNoCallRunningOrToCome) {
    constexpr int kRounds = 2000;
    Published<int> value(0);
    EndlessWriter writer(value);
    int late = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<bool> returned{false};
        std::atomic<int> lateHere{0};
        std::atomic<int> calls{0};
        auto token = value.projectedValue().sink([&](int) {
            calls.fetch_add(1);
            if (returned.load())
                lateHere.fetch_add(1);
        });
        while (calls.load() < 2)
            std::this_thread::yield();
        EXPECT_TRUE(token.cancelAndWait());
        returned = true;
        late += lateHere.load();
        // The function's state dies with this round: a late call would touch it.
    }
    writer.stop();
    EXPECT_EQ(late, 0);
}

TEST(PublishedCancel, CancelAndWaitFromInsideItsOwnFunctionReturnsAtOnce) {
    Published<int> value(0);
    AnyCancellable token;
    std::vector<int> got;
    std::vector<bool> waited;
    token = value.projectedValue().sink([&](int v) {
        got.push_back(v);
        if (v == 1)
            waited.push_back(token.cancelAndWait());
    });
    value.set(1);
    value.set(2);
    EXPECT_EQ(got, (std::vector{0, 1}));
    EXPECT_EQ(waited, (std::vector{false}));
}

// A plain cancel never waits, and a value written after it returned does not
// reach the function, whichever thread delivers it.
TEST(PublishedCancelThreads, NoValueWrittenAfterCancelReturnedReachesTheFunction) {
    constexpr int kRounds = 2000;
    Published<int> value(0);
    EndlessWriter writer(value);
    auto seenMarker = std::make_shared<std::atomic<int>>(0);
    for (int round = 1; round <= kRounds; ++round) {
        // Shared: a call already running may finish after the cancel returns.
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto token = value.projectedValue().sink([calls, seenMarker, round](int v) {
            calls->fetch_add(1);
            if (v == -round)
                seenMarker->fetch_add(1);
        });
        while (calls->load() < 2)
            std::this_thread::yield();
        token.cancel();
        value.set(-round);  // written after the cancel returned
    }
    writer.stop();
    EXPECT_EQ(seenMarker->load(), 0);
}

// The exception policy, case by case, on one thread.
TEST(PublishedExceptions, SubscriberThatThrowsOnItsFirstValueIsNotLeftSubscribed) {
    Published<int> value(0);
    int calls = 0;
    EXPECT_THROW(
        {
            auto token = value.projectedValue().sink([&](int) {
                ++calls;
                throw std::runtime_error("first");
            });
        },
        std::runtime_error);
    EXPECT_NO_THROW(value.set(1));
    EXPECT_NO_THROW(value.set(2));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(value.value(), 2);
}

TEST(PublishedExceptions, ThrowingSubscriberDoesNotStopTheOthersAndTheValueIsStored) {
    Published<int> value(0);
    std::vector<int> before, after;
    auto a = value.projectedValue().sink([&](int v) { before.push_back(v); });
    auto thrower = value.projectedValue().sink([](int v) {
        if (v == 1)
            throw std::runtime_error("one");
    });
    auto b = value.projectedValue().sink([&](int v) { after.push_back(v); });

    EXPECT_THROW(value.set(1), std::runtime_error);
    EXPECT_EQ(value.value(), 1);
    value.set(2);
    EXPECT_EQ(before, (std::vector{0, 1, 2}));
    EXPECT_EQ(after, (std::vector{0, 1, 2}));
}

// Going on with the outer value would hand it to the rest after the newer one.
TEST(PublishedExceptions, NestedWriteThatThrewStillSupersedes) {
    Published<int> value(0);
    std::vector<int> first, second, third;
    bool caught = false;
    auto a = value.projectedValue().sink([&](int v) {
        first.push_back(v);
        if (v == 1) {
            try {
                value.set(100);
            } catch (const std::runtime_error&) {
                caught = true;
            }
        }
    });
    auto b = value.projectedValue().sink([&](int v) {
        second.push_back(v);
        if (v == 100)
            throw std::runtime_error("hundred");
    });
    auto c = value.projectedValue().sink([&](int v) { third.push_back(v); });

    EXPECT_NO_THROW(value.set(1));
    EXPECT_TRUE(caught);
    EXPECT_EQ(first, (std::vector{0, 1, 100}));
    EXPECT_EQ(second, (std::vector{0, 100}));
    EXPECT_EQ(third, (std::vector{0, 100}));
    EXPECT_EQ(value.value(), 100);
    value.set(2);
    EXPECT_EQ(third, (std::vector{0, 100, 2})) << "the value works on";
}

// Exceptions across threads: a handed-over value's exception stays out of the
// holder's call, and a throwing delivery strands nothing queued behind it.
TEST(PublishedExceptionsThreads,
     AcrossThreadsOnlyTheOwnValuesExceptionComesOutAndNothingIsStranded) {
    Published<int> value(0);
    Gate entered, release;
    Log log;
    auto token = value.projectedValue().sink([&](int v) {
        log.add(v);
        if (v == 1) {
            entered.open();
            release.wait();
            throw std::runtime_error("one");
        }
        if (v == 2)
            throw std::logic_error("two");
    });

    std::exception_ptr holderError;
    std::thread holder([&] {
        try {
            value.set(1);
        } catch (...) {
            holderError = std::current_exception();
        }
    });
    entered.wait();
    EXPECT_NO_THROW(value.set(2));  // handed over: returns at once
    EXPECT_NO_THROW(value.set(3));
    release.open();
    holder.join();

    ASSERT_TRUE(holderError);
    EXPECT_THROW(std::rethrow_exception(holderError), std::runtime_error)
        << "the holder gets its own value's exception, not the other thread's";
    EXPECT_EQ(log.values(), (std::vector{0, 1, 2, 3}));
    EXPECT_EQ(value.value(), 3);
    EXPECT_NO_THROW(value.set(4));
    EXPECT_EQ(value.value(), 4);
}

namespace {

// A value whose move throws while `failing` is set; copies never throw.
struct Brittle {
    static inline std::atomic<bool> failing{false};
    int n = 0;
    explicit Brittle(int v) : n(v) {}
    Brittle(const Brittle&) = default;
    Brittle& operator=(const Brittle&) = default;
    Brittle(Brittle&& other) : n(other.n) {
        if (failing.load())
            throw std::runtime_error("move");
    }
    Brittle& operator=(Brittle&& other) {
        if (failing.load())
            throw std::runtime_error("move");
        n = other.n;
        return *this;
    }
};

}  // namespace

// A value whose moves may throw is moved into its own storage in the writer's
// call, before anyone is told of it, and stored by the holder without a move:
// the stored value is the last one delivered, also for a handed-over value, and
// a move that throws reaches the writer whose value it was.
TEST(PublishedExceptionsThreads, ValueWhoseMoveThrowsIsStoredAsDeliveredOrReachesItsWriter) {
    Published<Brittle> value(Brittle(0));
    Gate entered, release;
    std::mutex mutex;
    std::vector<int> got;
    std::vector<int> storedWhenTold;  // value() read inside the delivery
    auto token = value.projectedValue().sink([&](const Brittle& v) {
        {
            std::lock_guard lock(mutex);
            got.push_back(v.n);
            storedWhenTold.push_back(value.value().n);
        }
        if (v.n == 1) {
            entered.open();
            release.wait();
        }
    });

    bool holderThrew = false;
    std::thread holder([&] {
        try {
            value.set(Brittle(1));
        } catch (const std::runtime_error&) {
            holderThrew = true;
        }
    });
    entered.wait();
    value.set(Brittle(2));  // handed over while moves still work
    Brittle::failing = true;
    EXPECT_THROW(value.set(Brittle(5)), std::runtime_error)
        << "a move that fails in the writer's call reaches that writer";
    release.open();  // every move in the holder's hands would throw now
    holder.join();
    Brittle::failing = false;

    EXPECT_FALSE(holderThrew) << "storing moves nothing";
    EXPECT_EQ(got, (std::vector{0, 1, 2}));
    EXPECT_EQ(value.value().n, got.back()) << "the stored value is the last one delivered";
    EXPECT_EQ(storedWhenTold, (std::vector{0, 0, 1})) << "a delivery reads the value before it";

    value.set(Brittle(3));  // the claim is not stuck
    EXPECT_EQ(got, (std::vector{0, 1, 2, 3}));
    EXPECT_EQ(value.value().n, 3);
}

namespace {

// Reads the property it is stored in when it dies.
struct Watcher {
    const Published<std::shared_ptr<Watcher>>* home = nullptr;
    bool* readOnDeath = nullptr;
    ~Watcher() {
        if (home) {
            (void)home->value();
            *readOnDeath = true;
        }
    }
};

}  // namespace

TEST(PublishedStorage, OldValueIsDestroyedOutsideTheLock) {
    bool readOnDeath = false;
    Published<std::shared_ptr<Watcher>> value(nullptr);
    auto watcher = std::make_shared<Watcher>();
    watcher->home = &value;
    watcher->readOnDeath = &readOnDeath;
    value.set(std::move(watcher));
    value.set(nullptr);  // the last reference to the watcher dies in here
    EXPECT_TRUE(readOnDeath);
}

namespace {

// Two threads that flood `target` from inside deliveries of values of their own:
// each writes its value in a loop until stopped, and the value's subscriber
// writes `target`.
struct DeliveringFlood {
    Published<int> first{0};
    Published<int> second{0};
    std::atomic<bool> stop{false};
    std::atomic<int> finished{0};
    std::vector<AnyCancellable> tokens;
    std::vector<std::thread> threads;

    DeliveringFlood(Published<int>& target, int count) {
        for (auto* source : {&first, &second})
            tokens.push_back(
                source->projectedValue().sink([&target](int v) { target.set(kStride + v); }));
        for (auto* source : {&first, &second})
            threads.emplace_back([this, source, count] {
                for (int i = 1; i <= count && !stop.load(); ++i)
                    source->set(i);
                finished.fetch_add(1);
            });
    }
    void join() {
        stop.store(true);
        for (auto& t : threads)
            t.join();
    }
};

// Work for the target's observer, so that its holder is slower than the flooders
// and its queue never runs dry while they write.
void observerWork() {
    volatile int sink = 0;
    for (int i = 0; i < 2000; ++i)
        sink = sink + i;
}

}  // namespace

// A writer that holds no claim gets its turn after a bounded amount of others'
// work, whatever threads that write from deliveries do: they never wait while
// delivering, but settle what they left once their own call ends. The plain
// writer starts once the flood is under way (kFloodAhead of its values delivered)
// and then makes kSets sets. Counted, so that preemption cannot blur it: the
// values each set() delivers on its own thread (its own, at most kBound plain ones
// and one per flooder's call), and the sets it completes while the flood goes on.
// Before, a waiting writer's turn came only once the holder's queue ran dry, which
// it did not while the flood lasted (kFloodWrites writes per flooder): the first
// set waited for the whole flood, or delivered all of it.
TEST(PublishedHoldingThreads, PlainWritersSetIsBoundedBesideTwoWritersThatWriteFromDeliveries) {
    constexpr int kFlooders = 2;
    constexpr std::size_t kHeld = 1 + kBound + kFlooders;
    constexpr int kSets = 200;
    constexpr int kFloodAhead = 1000;
    constexpr int kFloodWrites = 100'000;
    Published<int> target(0);
    const auto plain = std::this_thread::get_id();
    std::size_t mine = 0;  // touched on the plain writer's thread only
    std::atomic<int> flooded{0};
    std::promise<void> underWay;
    auto token = target.projectedValue().sink([&](int v) {
        observerWork();
        if (std::this_thread::get_id() == plain)
            ++mine;
        if (v >= kStride && flooded.fetch_add(1) + 1 == kFloodAhead)
            underWay.set_value();
    });
    DeliveringFlood flood(target, kFloodWrites);
    underWay.get_future().wait();  // bounded: the flood delivers kFloodAhead values

    std::size_t longest = 0;
    int sets = 0;
    while (flood.finished.load() == 0 && sets < kSets) {
        mine = 0;
        target.set(-1);
        longest = std::max(longest, mine);
        ++sets;
    }
    flood.join();

    EXPECT_LE(longest, kHeld) << "a plain writer's set() delivered the flooders' values";
    EXPECT_EQ(sets, kSets) << "a plain writer's set() waited for the flood to end";
}

namespace {

// Whether thread `tid` sleeps in the kernel (a wait), from /proc.
bool sleepingInTheKernel(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (!file)
        return false;
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    const char* end = read ? std::strrchr(line, ')') : nullptr;  // the name may hold spaces
    return end && end[1] == ' ' && end[2] == 'S';
}

}  // namespace

// A plain writer that waits for its turn gets it once the work queued before it
// arrived is delivered, however much a thread that holds another value keeps
// queueing meanwhile (that thread never waits while it delivers). Before, its turn
// came only once the holder's queue was empty: the holder delivered all of the
// other thread's values first. Ordered by gates: the holder is held inside a
// delivery while the budget is filled, the plain writer waits, and the other
// thread queues kQueued writes from inside a delivery of its own value.
TEST(PublishedHoldingThreads, AWaitingPlainWritersTurnComesBeforeWorkQueuedAfterIt) {
    constexpr int kQueued = 64;
    Published<int> a(0), b(0);
    Gate held, release, queued;
    Log log;
    auto tokenA = a.projectedValue().sink([&](int v) {
        log.add(v);
        if (v == -1) {
            held.open();
            release.wait();
        }
    });
    auto tokenB = b.projectedValue().sink([&](int v) {
        if (v != 1)
            return;
        for (int i = 1; i <= kQueued; ++i)
            a.set(1000 + i);  // queued past the budget: this thread holds b's claim
        queued.open();
    });
    std::thread holder([&] { a.set(-1); });
    held.wait();
    for (int i = 0; i < static_cast<int>(kBound); ++i)
        a.set(100 + i);  // the budget, handed over: each returns at once
    std::atomic<pid_t> plainTid{0};
    std::thread plain([&] {
        plainTid.store(static_cast<pid_t>(::gettid()));
        a.set(-2);  // waits for its turn
    });
    // Bounded: the plain writer has nothing else to do than to reach its wait.
    while (plainTid.load() == 0 || !sleepingInTheKernel(plainTid.load()))
        std::this_thread::yield();
    std::thread other([&] { b.set(1); });
    queued.wait();
    release.open();
    holder.join();
    plain.join();
    other.join();

    std::vector<int> expected{0, -1};
    for (int i = 0; i < static_cast<int>(kBound); ++i)
        expected.push_back(100 + i);
    expected.push_back(-2);
    for (int i = 1; i <= kQueued; ++i)
        expected.push_back(1000 + i);
    EXPECT_EQ(log.values(), expected);
}

// Two values whose subscribers write to each other, each held by a thread inside
// a delivery, with both queues full: a holder that waited for room would wait for
// the other for ever. The wait for the end is bounded, and a deadlock is reported
// as a failure of this test rather than a hung suite.
TEST(PublishedHoldingThreads, HoldersWritingToEachOthersFullQueuesDoNotWait) {
    Published<int> a(0), b(0);
    Gate enteredA, enteredB, go;
    Log logA, logB;
    auto tokenA = a.projectedValue().sink([&](int v) {
        logA.add(v);
        if (v == 1) {
            enteredA.open();
            go.wait();
            b.set(2);  // b's queue is full, and its holder is writing to a
        }
    });
    auto tokenB = b.projectedValue().sink([&](int v) {
        logB.add(v);
        if (v == 1) {
            enteredB.open();
            go.wait();
            a.set(2);
        }
    });
    std::promise<void> doneA, doneB;
    std::thread holderA([&] {
        a.set(1);
        doneA.set_value();
    });
    std::thread holderB([&] {
        b.set(1);
        doneB.set_value();
    });
    enteredA.wait();
    enteredB.wait();
    for (int i = 0; i < static_cast<int>(kBound); ++i) {  // handed over: each returns at once
        a.set(100 + i);
        b.set(100 + i);
    }
    go.open();

    const auto limit = std::chrono::seconds(30);  // a deadlock detector, not a timing bound
    if (doneA.get_future().wait_for(limit) != std::future_status::ready ||
        doneB.get_future().wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "the two holders wait for each other";
        std::fflush(nullptr);
        std::_Exit(1);  // the stuck threads cannot be joined
    }
    holderA.join();
    holderB.join();

    std::vector<int> expected{0, 1};
    for (int i = 0; i < static_cast<int>(kBound); ++i)
        expected.push_back(100 + i);
    expected.push_back(2);
    EXPECT_EQ(logA.values(), expected);
    EXPECT_EQ(logB.values(), expected);
}
