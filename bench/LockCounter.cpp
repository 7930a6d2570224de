/*
 * Puts its own pthread_mutex_lock in front of the real one: each call adds to a shared counter
 * while counting is on, then goes on to the next definition. A separate flag, once set, stays set.
 */
#include "LockCounter.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>

#include "CountingAllocator.hpp"

namespace {

std::atomic<std::uint64_t> locks{0};
std::atomic<bool> eventPathLockedFlag{false};

using LockFunction = int (*)(pthread_mutex_t*);

LockFunction realLock() noexcept {
    // RTLD_NEXT skips this definition; finding it again would recurse without end.
    static const auto real = reinterpret_cast<LockFunction>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    return real;
}

}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
    if (OrvoPlayback::TestSupport::counting())  // off in timed loops
        locks.fetch_add(1, std::memory_order_relaxed);
    return realLock()(mutex);
}

namespace OrvoBench {
std::uint64_t mutexLocks() noexcept {
    return locks.load(std::memory_order_relaxed);
}
void markEventPathLocked() noexcept {
    eventPathLockedFlag = true;
}
bool eventPathLocked() noexcept {
    return eventPathLockedFlag;
}
}  // namespace OrvoBench
