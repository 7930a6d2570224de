// The process's thread state, which every figure of a run shares. Once a thread
// has started, glibc's allocator and libstdc++'s shared_ptr take their atomic
// paths for the rest of the process, so a figure and its floor must come from the
// same state. Applications are multi-threaded (their players run threads): by
// default main() starts and joins a thread before any benchmark runs. With
// --thread-state=single nothing starts one, and main() fails the run if a
// benchmark did.
#pragma once

#include <benchmark/benchmark.h>

namespace OrvoBench {

enum class ThreadState { multi, single };

ThreadState threadState() noexcept;
const char* nameOf(ThreadState state) noexcept;

// Call first in a benchmark that starts threads: false (and the benchmark is
// skipped with an error saying why) in the single-threaded run.
bool mayStartThreads(benchmark::State& state);

// Sets the run's state before any benchmark: in the multi-threaded state, a thread
// is started and joined. Returns false if the process is not in that state.
bool enterThreadState(ThreadState state);
// True while the process is in the state entered.
bool inThreadState() noexcept;

}  // namespace OrvoBench
