// Counts the heap. A program that links orvo_counting_allocator has every global
// operator new and delete replaced by counting ones, for all of its code, the
// library's included.
#pragma once

#include <cstdint>

namespace OrvoPlayback::TestSupport {

// Process-wide, since the program started.
std::uint64_t allocations() noexcept;    // blocks allocated by operator new
std::uint64_t deallocations() noexcept;  // blocks freed by operator delete
std::int64_t liveBytes() noexcept;       // malloc_usable_size of the blocks alive now
std::int64_t liveBlocks() noexcept;      // blocks alive now

// Counting is on from the start. Off, operator new and delete count nothing and
// add one relaxed load each: the benchmark binary times with it off and counts in
// passes of their own.
void setCounting(bool on) noexcept;
bool counting() noexcept;

// False when a tool running the program, such as valgrind, has put its own
// allocation functions in place of these: nothing would be counted.
bool countingAllocatorInForce() noexcept;

// Counts the allocations of the calling thread while it exists, until stop().
// Other threads' allocations never reach it. Scopes may nest.
class ThreadAllocationCount {
  public:
    ThreadAllocationCount() noexcept;
    ThreadAllocationCount(const ThreadAllocationCount&) = delete;
    ThreadAllocationCount& operator=(const ThreadAllocationCount&) = delete;

    // Ends the count and returns it; later calls return the same.
    std::uint64_t stop() noexcept;

  private:
    std::uint64_t start_;
    std::uint64_t end_ = 0;
    bool stopped_ = false;
};

}  // namespace OrvoPlayback::TestSupport
