// Benchmark 3: a Published value alone.
#include <cstdint>
#include <optional>

#include "AllocationCounter.hpp"
#include "OrvoPlayback/platform/Published.hpp"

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
    AllocationScope allocations;
    for (auto _ : state)
        value.set(++next);
    allocations.report(state);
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
    AllocationScope allocations;
    for (auto _ : state) {
        AnyCancellable token = chainOf(value).sink([&received](int) { ++received; });
        token.cancel();
    }
    allocations.report(state);
    benchmark::DoNotOptimize(received);
}
BENCHMARK(BM_SubscribeCancelChain);

// The same behind eraseToAnyPublisher, as the coordinator subscribes.
void BM_SubscribeCancelErasedChain(benchmark::State& state) {
    Published<int> value(1);
    std::uint64_t received = 0;
    AllocationScope allocations;
    for (auto _ : state) {
        AnyCancellable token =
            chainOf(value).eraseToAnyPublisher().sink([&received](int) { ++received; });
        token.cancel();
    }
    allocations.report(state);
    benchmark::DoNotOptimize(received);
}
BENCHMARK(BM_SubscribeCancelErasedChain);

void BM_SubscribeCancelSink(benchmark::State& state) {
    Published<int> value(1);
    std::uint64_t received = 0;
    AllocationScope allocations;
    for (auto _ : state) {
        AnyCancellable token = value.projectedValue().sink([&received](int) { ++received; });
        token.cancel();
    }
    allocations.report(state);
    benchmark::DoNotOptimize(received);
}
BENCHMARK(BM_SubscribeCancelSink);

// Subscribe a sink that cancels itself inside the next write, then that write,
// with one other subscriber on the value. Less BM_SubscribeCancelSink, what is left
// is the write and the cancel from inside a delivery.
void BM_WriteSelfCancel(benchmark::State& state) {
    Published<int> value(0);
    std::uint64_t received = 0;
    AnyCancellable other = value.projectedValue().sink([&received](int) { ++received; });
    int next = 0;
    AllocationScope allocations;
    for (auto _ : state) {
        AnyCancellable self;
        bool subscribed = false;
        self = value.projectedValue().sink([&](int) {
            if (subscribed)
                self.cancel();
        });
        subscribed = true;
        value.set(++next);
        if (self.isActive())
            state.SkipWithError("the subscriber is still active");
    }
    allocations.report(state);
    benchmark::DoNotOptimize(received);
}
BENCHMARK(BM_WriteSelfCancel);

}  // namespace
}  // namespace OrvoBench
