// Benchmark 3: a Published value alone.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "AllocationCounter.hpp"
#include "OrvoPlayback/PlayerState.hpp"
#include "OrvoPlayback/platform/Published.hpp"
#include "ThreadState.hpp"

namespace OrvoBench {
namespace {

using OrvoPlayback::AnyCancellable;
using OrvoPlayback::Cancellables;
using OrvoPlayback::Published;

void BM_PublishedWrite(benchmark::State& state) {
    Published<int> value(0);
    std::uint64_t received = 0;
    Cancellables subscribers;
    for (int i = 0; i < state.range(0); ++i)
        value.projectedValue().sink([&received](int) { ++received; }).store(subscribers);
    int next = 0;
    countThenTime(state, 1024, [&](std::uint64_t) { value.set(++next); });
    benchmark::DoNotOptimize(received);
}
BENCHMARK(BM_PublishedWrite)->ArgName("subscribers")->Arg(0)->Arg(1)->Arg(8)->Arg(64);

// The three-operator chain of a distinct stream, then a sink; cancelled at once.
auto chainOf(const Published<int>& value) {
    return value.projectedValue()
        .scan(0, [](int previous, int next) { return previous ^ next; })
        .filter([](int history) { return history != -1; })
        .compactMap([](int history) -> std::optional<int> { return history; });
}

void BM_SubscribeCancelChain(benchmark::State& state) {
    Published<int> value(1);
    std::uint64_t received = 0;
    countThenTime(state, 64, [&](std::uint64_t) {
        AnyCancellable token = chainOf(value).sink([&received](int) { ++received; });
        token.cancel();
    });
    benchmark::DoNotOptimize(received);
}
BENCHMARK(BM_SubscribeCancelChain);

// The same behind eraseToAnyPublisher, as the coordinator subscribes.
void BM_SubscribeCancelErasedChain(benchmark::State& state) {
    Published<int> value(1);
    std::uint64_t received = 0;
    countThenTime(state, 64, [&](std::uint64_t) {
        AnyCancellable token =
            chainOf(value).eraseToAnyPublisher().sink([&received](int) { ++received; });
        token.cancel();
    });
    benchmark::DoNotOptimize(received);
}
BENCHMARK(BM_SubscribeCancelErasedChain);

// A plain sink, alone on its value or beside `others` subscribers (the signal
// libraries' connect + disconnect is measured beside one other connection).
void subscribeCancelSink(benchmark::State& state, int others) {
    Published<int> value(1);
    std::uint64_t received = 0;
    Cancellables kept;
    for (int i = 0; i < others; ++i)
        value.projectedValue().sink([&received](int) { ++received; }).store(kept);
    countThenTime(state, 64, [&](std::uint64_t) {
        AnyCancellable token = value.projectedValue().sink([&received](int) { ++received; });
        token.cancel();
    });
    benchmark::DoNotOptimize(received);
}
void BM_SubscribeCancelSink(benchmark::State& state) {
    subscribeCancelSink(state, 0);
}
BENCHMARK(BM_SubscribeCancelSink);
void BM_SubscribeCancelSinkBesideOther(benchmark::State& state) {
    subscribeCancelSink(state, 1);
}
BENCHMARK(BM_SubscribeCancelSinkBesideOther);

// Subscribe a sink that cancels itself inside the next write, then that write,
// with one other subscriber on the value. Less BM_SubscribeCancelSink, what is left
// is the write and the cancel from inside a delivery.
void BM_WriteSelfCancel(benchmark::State& state) {
    Published<int> value(0);
    std::uint64_t received = 0;
    AnyCancellable other = value.projectedValue().sink([&received](int) { ++received; });
    int next = 0;
    bool stillActive = false;
    countThenTime(state, 64, [&](std::uint64_t) {
        AnyCancellable self;
        bool subscribed = false;
        self = value.projectedValue().sink([&](int) {
            if (subscribed)
                self.cancel();
        });
        subscribed = true;
        value.set(++next);
        stillActive = stillActive || self.isActive();
    });
    if (stillActive)
        state.SkipWithError("the subscriber is still active");
    benchmark::DoNotOptimize(received);
}
BENCHMARK(BM_WriteSelfCancel);

// One PlayerState across a RunLoop hop: the write posts the subscription's job,
// and the loop runs it. The steady state allocates nothing.
void BM_ReceiveHop(benchmark::State& state) {
    Published<OrvoPlayback::PlayerState> value(OrvoPlayback::PlayerState::paused);
    OrvoPlayback::RunLoop loop;
    std::uint64_t received = 0;
    AnyCancellable token = value.projectedValue().receive(loop).sink(
        [&received](OrvoPlayback::PlayerState) { ++received; });
    loop.poll();  // the current value, and the buffers' first growth
    value.set(OrvoPlayback::PlayerState::playing);
    loop.poll();
    bool playing = false;
    countThenTime(state, 1024, [&](std::uint64_t) {
        playing = !playing;
        value.set(playing ? OrvoPlayback::PlayerState::playing : OrvoPlayback::PlayerState::paused);
        loop.poll();
    });
    benchmark::DoNotOptimize(received);
}
BENCHMARK(BM_ReceiveHop);

// This thread's set(-1) once per iteration while others flood `value`: each
// call's duration, and the most values one call delivered on this thread (the
// observer counts them in `deliveredHere`). `beforeLoop` runs right before the
// first call, once the durations' room is allocated.
struct OwnSets {
    std::vector<std::chrono::steady_clock::duration> calls;
    int mostValues = 0;
};
template <class BeforeLoop>
OwnSets timeOwnSets(benchmark::State& state, Published<int>& value, std::atomic<int>& deliveredHere,
                    BeforeLoop beforeLoop) {
    using Clock = std::chrono::steady_clock;
    OwnSets sets;
    sets.calls.reserve(static_cast<std::size_t>(state.max_iterations));
    beforeLoop();
    for (auto _ : state) {
        deliveredHere.store(0, std::memory_order_relaxed);
        const auto start = Clock::now();
        value.set(-1);
        sets.calls.push_back(Clock::now() - start);
        sets.mostValues = std::max(sets.mostValues, deliveredHere.load(std::memory_order_relaxed));
    }
    return sets;
}

void reportOwnSets(benchmark::State& state, OwnSets sets) {
    std::sort(sets.calls.begin(), sets.calls.end());
    const auto micros = [](std::chrono::steady_clock::duration d) {
        return std::chrono::duration<double, std::micro>(d).count();
    };
    state.counters["longest_set_us"] = micros(sets.calls.back());
    state.counters["p99_set_us"] = micros(sets.calls[sets.calls.size() * 99 / 100]);
    state.counters["most_values_per_set"] = sets.mostValues;
}

// Three threads flood one value whose observer works about 200 ns per value, while
// this thread writes once per iteration. Reports this thread's longest set(), the
// most values one set() delivered (its own included), and the most heap that the
// values waiting for delivery held at once.
// Its figures are the heap held and the durations under the flood, so it counts
// the heap while it runs (its time is not compared with a floor).
void BM_HolderUnderFlood(benchmark::State& state) {
    if (!mayStartThreads(state))
        return;
    using Clock = std::chrono::steady_clock;
    const CountingOn counting;
    Published<int> value(0);
    const auto main = std::this_thread::get_id();
    std::atomic<int> deliveredHere{0};
    std::atomic<std::int64_t> peakBytes{0};
    std::atomic<std::int64_t> baseline{OrvoPlayback::TestSupport::liveBytes()};
    AnyCancellable token = value.projectedValue().sink([&](int) {
        if (std::this_thread::get_id() == main)
            deliveredHere.fetch_add(1, std::memory_order_relaxed);
        const auto queued = OrvoPlayback::TestSupport::liveBytes() - baseline.load();
        auto peak = peakBytes.load(std::memory_order_relaxed);
        while (queued > peak && !peakBytes.compare_exchange_weak(peak, queued)) {
        }
        const auto until = Clock::now() + std::chrono::nanoseconds(200);
        while (Clock::now() < until) {
        }
    });

    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 1; w <= 3; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; !stop.load(std::memory_order_relaxed); ++i)
                value.set(w * 1'000'000 + i % 1'000'000);
        });

    auto sets = timeOwnSets(state, value, deliveredHere, [&] {
        baseline = OrvoPlayback::TestSupport::liveBytes();
        peakBytes = 0;
    });
    stop = true;
    for (auto& writer : writers)
        writer.join();

    reportOwnSets(state, std::move(sets));
    state.counters["peak_queue_bytes"] = static_cast<double>(peakBytes.load());
}
BENCHMARK(BM_HolderUnderFlood)->UseRealTime()->Iterations(20000);

// Two threads write values of their own in tight loops, and each value's observer
// writes the target: writes made from inside deliveries, which never wait. The
// target's observer works about 200 ns per value; this thread, which holds no
// claim, writes the target once per iteration. Reports this thread's longest set()
// and the most values one set() delivered on this thread (its own included).
void BM_PlainWriterBesideDeliveringFlood(benchmark::State& state) {
    if (!mayStartThreads(state))
        return;
    using Clock = std::chrono::steady_clock;
    Published<int> target(0);
    const auto main = std::this_thread::get_id();
    std::atomic<int> deliveredHere{0};
    AnyCancellable token = target.projectedValue().sink([&](int) {
        if (std::this_thread::get_id() == main)
            deliveredHere.fetch_add(1, std::memory_order_relaxed);
        const auto until = Clock::now() + std::chrono::nanoseconds(200);
        while (Clock::now() < until) {
        }
    });
    Published<int> first(0), second(0);
    Cancellables echoes;
    for (auto* source : {&first, &second})
        source->projectedValue().sink([&target](int v) { target.set(v); }).store(echoes);

    std::atomic<bool> stop{false};
    std::vector<std::thread> flooders;
    for (auto* source : {&first, &second})
        flooders.emplace_back([&stop, source] {
            for (int i = 0; !stop.load(std::memory_order_relaxed); ++i)
                source->set(1 + i % 1'000'000);
        });

    auto sets = timeOwnSets(state, target, deliveredHere, [] {});
    stop = true;
    for (auto& flooder : flooders)
        flooder.join();

    reportOwnSets(state, std::move(sets));
}
BENCHMARK(BM_PlainWriterBesideDeliveringFlood)->UseRealTime()->Iterations(20000);

}  // namespace
}  // namespace OrvoBench
