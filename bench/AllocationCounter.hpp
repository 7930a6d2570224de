// Counting, apart from timing. The benchmark binary links the counting allocator
// (every global operator new and delete, the library's included) and a counting
// pthread_mutex_lock (LockCounter.hpp); main() switches both off, so timed loops
// count nothing. A benchmark counts in a pass of its own before its timed loop
// (countPass), with counting on and no timer running.
#pragma once

#include <cstdint>

#include <benchmark/benchmark.h>

#include "CountingAllocator.hpp"
#include "LockCounter.hpp"

namespace OrvoBench {

// Switches counting on for its lifetime, and back to what it was.
class CountingOn {
  public:
    CountingOn() noexcept : was_(OrvoPlayback::TestSupport::counting()) {
        OrvoPlayback::TestSupport::setCounting(true);
    }
    CountingOn(const CountingOn&) = delete;
    CountingOn& operator=(const CountingOn&) = delete;
    ~CountingOn() { OrvoPlayback::TestSupport::setCounting(was_); }

  private:
    bool was_;
};

// Per iteration of a counting pass.
struct Counts {
    std::uint64_t iterations = 0;
    std::uint64_t allocations = 0;
    std::uint64_t frees = 0;
    std::uint64_t locks = 0;

    double allocs() const noexcept { return per(allocations); }
    double netAllocs() const noexcept {
        return (static_cast<double>(allocations) - static_cast<double>(frees)) /
               static_cast<double>(iterations);
    }
    double locksPer() const noexcept { return per(locks); }

    // "allocs", "net_allocs" (allocations not freed again; 0 when memory stays
    // flat), "locks", each per iteration, and "counted_iterations": all from the
    // counting pass, none from the timed loop.
    void report(benchmark::State& state) const {
        state.counters["allocs"] = allocs();
        state.counters["net_allocs"] = netAllocs();
        state.counters["locks"] = locksPer();
        state.counters["counted_iterations"] = static_cast<double>(iterations);
    }

  private:
    double per(std::uint64_t n) const noexcept {
        return static_cast<double>(n) / static_cast<double>(iterations);
    }
};

// Runs op(i) for i in [0, iterations) with counting on, outside any timed loop.
template <class Op>
Counts countPass(std::uint64_t iterations, Op&& op) {
    using namespace OrvoPlayback::TestSupport;
    Counts counts;
    counts.iterations = iterations;
    CountingOn on;
    const auto news = allocations();
    const auto deletes = deallocations();
    const auto locksBefore = mutexLocks();
    for (std::uint64_t i = 0; i < iterations; ++i)
        op(i);
    counts.allocations = allocations() - news;
    counts.frees = deallocations() - deletes;
    counts.locks = mutexLocks() - locksBefore;
    return counts;
}

// The usual benchmark: `counted` iterations of op(i) to warm up (first growths of
// buffers, as in the timed loop's start), as many in a counting pass, then the
// timed loop over op(i) with nothing counted. Returns the pass's counts.
template <class Op>
Counts countThenTime(benchmark::State& state, std::uint64_t counted, Op&& op) {
    for (std::uint64_t i = 0; i < counted; ++i)
        op(i);
    const Counts counts = countPass(counted, op);
    std::uint64_t i = 0;
    for (auto _ : state)
        op(i++);
    counts.report(state);
    return counts;
}

// For a benchmark whose figure is itself a count taken while it runs (the heap
// held under a flood): counts inside its timed loop, and says so in its output
// ("counted_in_timed_loop"). Reports allocations per iteration as AllocationScope
// always did.
class AllocationScope {
  public:
    AllocationScope() noexcept
        : news_(OrvoPlayback::TestSupport::allocations()),
          deletes_(OrvoPlayback::TestSupport::deallocations()) {}

    // Read before the counters are set, since setting them allocates.
    void report(benchmark::State& state) const {
        const auto made = static_cast<double>(OrvoPlayback::TestSupport::allocations() - news_);
        const auto freed =
            static_cast<double>(OrvoPlayback::TestSupport::deallocations() - deletes_);
        state.counters["allocs"] = benchmark::Counter(made, benchmark::Counter::kAvgIterations);
        state.counters["net_allocs"] =
            benchmark::Counter(made - freed, benchmark::Counter::kAvgIterations);
        state.counters["counted_in_timed_loop"] = 1;
    }
    std::uint64_t made() const noexcept { return OrvoPlayback::TestSupport::allocations() - news_; }

  private:
    CountingOn on_;  // first: counting is on before the counters are read
    std::uint64_t news_;
    std::uint64_t deletes_;
};

// Set when a benchmark of the event path saw an allocation; main() then fails.
void markEventPathAllocated() noexcept;
bool eventPathAllocated() noexcept;

}  // namespace OrvoBench
