// The transport's command rows (TransportBench.cpp) as fixed-count runs, for
// bench/callgrind.sh: the same call, set up as its benchmark does.
#pragma once

#include <cstdint>

namespace OrvoBench {

enum class TransportCall { position, seek, next };
// Through the coordinator, on the player's own interface, or that with a reference
// of the caller's own kept for the call.
enum class TransportPath { coordinator, floor, strictFloor };

// Makes `calls` calls; false where the row does not exist (a query's strict floor)
// or cannot run (a coordinator without Transport).
bool runTransportCalls(TransportCall call, TransportPath path, std::uint64_t calls);

}  // namespace OrvoBench
