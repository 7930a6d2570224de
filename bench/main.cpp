// The benchmark suite. Besides Google Benchmark's own flags:
//   --thread-state=multi|single   the process's thread state for every figure
//       (ThreadState.hpp); multi, what applications run, by default
//   --count-events=N [--observers=K] [--sequence=S] [--layer | --floor]
//       publishes N states of sequence S (0 to 3, as EventPath.hpp's kSequences)
//       through the event path (or the published-value layer alone, or the
//       hand-written atomic floor) and exits, for bench/callgrind.sh
//   --count-sessions=N [--floor | --strict-floor]
//       opens N sessions as BM_SessionCycle (or one of its floors) and exits, for
//       callgrind
//   --count-transport=N --call=position|seek|next [--floor | --strict-floor]
//       makes N calls as BM_TransportPosition/Seek/Next (or a floor) and exits
// Timed loops count nothing: counting is off but in each benchmark's counting pass
// (AllocationCounter.hpp). The run fails (exit status 1) when a counting pass of
// the event path allocated or locked a mutex, or when the thread state did not
// hold.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "AllocationCounter.hpp"
#include "EventPath.hpp"
#include "LockCounter.hpp"
#include "ThreadState.hpp"
#include "TransportCalls.hpp"

int main(int argc, char** argv) {
    using OrvoBench::ThreadState;
    long long events = -1;
    long long sessions = -1;
    long long transportCalls = -1;
    std::string_view call;
    int observers = 1;
    int sequence = 0;
    bool layer = false;
    bool floor = false;
    bool strictFloor = false;
    ThreadState threads = ThreadState::multi;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--count-events="))
            events = std::atoll(argv[i] + std::strlen("--count-events="));
        else if (arg.starts_with("--count-sessions="))
            sessions = std::atoll(argv[i] + std::strlen("--count-sessions="));
        else if (arg.starts_with("--count-transport="))
            transportCalls = std::atoll(argv[i] + std::strlen("--count-transport="));
        else if (arg.starts_with("--call="))
            call = arg.substr(std::strlen("--call="));
        else if (arg.starts_with("--observers="))
            observers = std::atoi(argv[i] + std::strlen("--observers="));
        else if (arg.starts_with("--sequence="))
            sequence = std::atoi(argv[i] + std::strlen("--sequence="));
        else if (arg == "--thread-state=multi")
            threads = ThreadState::multi;
        else if (arg == "--thread-state=single")
            threads = ThreadState::single;
        else if (arg == "--layer")
            layer = true;
        else if (arg == "--floor")
            floor = true;
        else if (arg == "--strict-floor")
            strictFloor = true;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    if (sequence < 0 || sequence >= static_cast<int>(OrvoBench::kSequences.size())) {
        std::fprintf(stderr, "--sequence must be 0 to %zu\n", OrvoBench::kSequences.size() - 1);
        return 2;
    }
    OrvoPlayback::TestSupport::setCounting(false);
    if (!OrvoBench::enterThreadState(threads)) {
        std::fprintf(stderr, "FAILED: the process is not %s\n", OrvoBench::nameOf(threads));
        return 1;
    }
    if (sessions >= 0) {
        const auto n = static_cast<std::uint64_t>(sessions);
        if (strictFloor)
            OrvoBench::runStrictFloorSessions(n);
        else if (floor)
            OrvoBench::runFloorSessions(n);
        else
            OrvoBench::runSessions(n);
        std::printf("%llu sessions (%s)\n", sessions, OrvoBench::nameOf(threads));
        return 0;
    }
    if (transportCalls >= 0) {
        using OrvoBench::TransportCall;
        using OrvoBench::TransportPath;
        const auto made = call == "position" ? TransportCall::position
                          : call == "seek"   ? TransportCall::seek
                                             : TransportCall::next;
        const auto path = strictFloor ? TransportPath::strictFloor
                          : floor     ? TransportPath::floor
                                      : TransportPath::coordinator;
        if ((call != "position" && call != "seek" && call != "next") ||
            !OrvoBench::runTransportCalls(made, path, static_cast<std::uint64_t>(transportCalls))) {
            std::fprintf(stderr, "no such transport row: --call=%.*s\n",
                         static_cast<int>(call.size()), call.data());
            return 2;
        }
        std::printf("%llu transport calls (%s)\n", transportCalls, OrvoBench::nameOf(threads));
        return 0;
    }
    if (events >= 0) {
        const auto n = static_cast<std::uint64_t>(events);
        const auto calls = layer   ? OrvoBench::runLayerEvents(observers, sequence, n)
                           : floor ? OrvoBench::runFloorEvents(observers, sequence, n)
                                   : OrvoBench::runEvents(observers, sequence, n);
        std::printf("%llu events, %llu observer calls (%s)\n", events,
                    static_cast<unsigned long long>(calls), OrvoBench::nameOf(threads));
        return 0;
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::AddCustomContext("thread_state", OrvoBench::nameOf(threads));
    benchmark::AddCustomContext("counting",
                                "in a counting pass before each timed loop, which counts nothing");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    int status = 0;
    if (!OrvoBench::inThreadState()) {
        std::fprintf(stderr,
                     "FAILED: a benchmark started a thread in the %s run (it must call "
                     "OrvoBench::mayStartThreads first)\n",
                     OrvoBench::nameOf(threads));
        status = 1;
    }
    if (OrvoBench::eventPathAllocated()) {
        std::fprintf(stderr, "FAILED: the event path allocated (see the allocs counter)\n");
        status = 1;
    }
    if (OrvoBench::eventPathLocked()) {
        std::fprintf(stderr, "FAILED: the event path locked a mutex (see the locks counter)\n");
        status = 1;
    }
    return status;
}
