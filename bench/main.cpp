// The benchmark suite. Besides Google Benchmark's own flags:
//   --count-events=N [--observers=K] [--distinct] [--layer | --floor]
// publishes N states through the event path (or the published-value layer alone,
// or the hand-written atomic floor)
// and exits, for bench/callgrind.sh.
// The run fails (exit status 1) when a benchmark of the event path allocated or
// locked a mutex.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "AllocationCounter.hpp"
#include "EventPath.hpp"
#include "LockCounter.hpp"

int main(int argc, char** argv) {
    long long events = -1;
    int observers = 1;
    bool distinct = false;
    bool layer = false;
    bool floor = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--count-events="))
            events = std::atoll(argv[i] + std::strlen("--count-events="));
        else if (arg.starts_with("--observers="))
            observers = std::atoi(argv[i] + std::strlen("--observers="));
        else if (arg == "--distinct")
            distinct = true;
        else if (arg == "--layer")
            layer = true;
        else if (arg == "--floor")
            floor = true;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    if (events >= 0) {
        const auto n = static_cast<std::uint64_t>(events);
        const auto calls = layer   ? OrvoBench::runLayerEvents(observers, distinct, n)
                           : floor ? OrvoBench::runFloorEvents(observers, distinct, n)
                                   : OrvoBench::runEvents(observers, distinct, n);
        std::printf("%llu events, %llu observer calls\n", events,
                    static_cast<unsigned long long>(calls));
        return 0;
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (OrvoBench::eventPathAllocated()) {
        std::fprintf(stderr, "FAILED: the event path allocated (see the allocs counter)\n");
        return 1;
    }
    if (OrvoBench::eventPathLocked()) {
        std::fprintf(stderr, "FAILED: the event path locked a mutex (see the locks counter)\n");
        return 1;
    }
    return 0;
}
