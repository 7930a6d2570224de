// Counts the heap allocations of the whole process: the benchmark binary links the
// counting allocator, which replaces the global operator new and delete, so
// allocations made inside the library count too.
#pragma once

#include <cstdint>

#include <benchmark/benchmark.h>

#include "CountingAllocator.hpp"

namespace OrvoBench {

// Measures the allocations between construction and report(), per iteration.
class AllocationScope {
  public:
    AllocationScope() noexcept
        : news_(OrvoPlayback::TestSupport::allocations()),
          deletes_(OrvoPlayback::TestSupport::deallocations()) {}

    // "allocs": allocations per iteration; "net_allocs": allocations not freed
    // again, per iteration (0 when memory stays flat). Both are read before the
    // counters are set, since setting them allocates.
    void report(benchmark::State& state) const {
        const auto made = static_cast<double>(OrvoPlayback::TestSupport::allocations() - news_);
        const auto freed =
            static_cast<double>(OrvoPlayback::TestSupport::deallocations() - deletes_);
        state.counters["allocs"] = benchmark::Counter(made, benchmark::Counter::kAvgIterations);
        state.counters["net_allocs"] =
            benchmark::Counter(made - freed, benchmark::Counter::kAvgIterations);
    }
    std::uint64_t made() const noexcept { return OrvoPlayback::TestSupport::allocations() - news_; }

  private:
    std::uint64_t news_;
    std::uint64_t deletes_;
};

// Set when a benchmark of the event path saw an allocation; main() then fails.
void markEventPathAllocated() noexcept;
bool eventPathAllocated() noexcept;

}  // namespace OrvoBench
