// Counts the mutex locks of the whole process: the benchmark binary defines
// pthread_mutex_lock, which the library's std::mutex reaches through the dynamic
// linker, and forwards to the real one; it counts while the counting allocator
// counts (AllocationCounter.hpp). The event path must lock none.
#pragma once

#include <cstdint>

namespace OrvoBench {

std::uint64_t mutexLocks() noexcept;

// Set when a benchmark of the event path locked a mutex; main() then fails.
void markEventPathLocked() noexcept;
bool eventPathLocked() noexcept;

}  // namespace OrvoBench
