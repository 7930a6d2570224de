// Turns a byte string into operations on a real coordinator (with the test kit's
// players, observers and recording audio session) and on the reference model, and
// compares the two after every operation.
//
// Shared by the libFuzzer target and the seeded random run of the test suite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace OrvoPlayback::Reliability {

struct Outcome {
    bool agreed = true;
    std::size_t operations = 0;       // operations run, re-entrant ones not counted
    std::size_t lifetimeActions = 0;  // actions run from players' initializers and destructors
    std::size_t itemsWritten = 0;     // items (not the absent one) written to current items
    std::string report;               // the program up to the divergence, and what differed
};

// Not reentrant and not thread-safe: the fake player types are process-wide.
Outcome runProgram(std::span<const std::uint8_t> bytes);

}  // namespace OrvoPlayback::Reliability
