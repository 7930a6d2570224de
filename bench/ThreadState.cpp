/*
 * Keeps the run's chosen thread state in one unlocked variable, which enterThreadState writes,
 * mayStartThreads gates on and inThreadState checks against glibc's own flag.
 */
#include "ThreadState.hpp"

#include <sys/single_threaded.h>

#include <thread>

namespace OrvoBench {
namespace {

ThreadState entered = ThreadState::multi;

}  // namespace

ThreadState threadState() noexcept {
    return entered;
}

const char* nameOf(ThreadState state) noexcept {
    return state == ThreadState::multi ? "multi-threaded" : "single-threaded";
}

bool mayStartThreads(benchmark::State& state) {
    if (entered == ThreadState::multi)
        return true;
    state.SkipWithError("starts threads: runs in the multi-threaded process only");
    return false;
}

bool enterThreadState(ThreadState state) {
    entered = state;
    // An empty thread is enough, since starting it is what clears glibc's flag.
    if (state == ThreadState::multi)
        std::thread([] {}).join();
    return inThreadState();
}

// With multi entered and the flag still 1, true == false gives false.
bool inThreadState() noexcept {
    // glibc sets this to false when the first thread starts, and never back.
    return (__libc_single_threaded != 0) == (entered == ThreadState::single);
}

}  // namespace OrvoBench
