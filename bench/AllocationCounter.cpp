/*
 * Latches one process-wide flag: once set, nothing here clears it.
 */
#include "AllocationCounter.hpp"

#include <atomic>

namespace {

// Atomic, so concurrent calls cause no data race.
std::atomic<bool> eventPathAllocatedFlag{false};

}  // namespace

namespace OrvoBench {
void markEventPathAllocated() noexcept {
    eventPathAllocatedFlag = true;
}
bool eventPathAllocated() noexcept {
    return eventPathAllocatedFlag;
}
}  // namespace OrvoBench
