// libFuzzer entry: every input is a program of coordinator operations; a
// divergence from the reference model aborts with the program and the difference.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "CoordinatorDriver.hpp"

namespace {

// Printed when the run ends, for the figures of a bounded run.
struct Totals {
    std::uint64_t programs = 0;
    std::uint64_t operations = 0;
    std::uint64_t lifetimeActions = 0;
    ~Totals() {
        std::fprintf(stderr,
                     "coordinator_fuzzer: %llu programs, %llu operations, %llu actions from "
                     "initializers and destructors\n",
                     static_cast<unsigned long long>(programs),
                     static_cast<unsigned long long>(operations),
                     static_cast<unsigned long long>(lifetimeActions));
    }
} totals;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto outcome = OrvoPlayback::Reliability::runProgram({data, size});
    ++totals.programs;
    totals.operations += outcome.operations;
    totals.lifetimeActions += outcome.lifetimeActions;
    if (!outcome.agreed) {
        std::fprintf(stderr, "Divergence from the reference model %s\n", outcome.report.c_str());
        std::abort();
    }
    return 0;
}
