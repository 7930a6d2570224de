// The published-value layer alone on the coordinator's shape, against its floor:
// the same pipeline written by hand (FloorPipeline.hpp).
#include <cstdint>

#include "AllocationCounter.hpp"
#include "FloorPipeline.hpp"
#include "LayerShape.hpp"

namespace OrvoBench {
namespace {

template <class Pipeline>
void BM_LayerPath(benchmark::State& state) {
    if (timePath<Pipeline>(state).allocations != 0)
        markEventPathAllocated();
}

BENCHMARK(BM_LayerPath<LayerPipeline>)->Name("BM_Layer")->Apply(layerArguments);
BENCHMARK(BM_LayerPath<LayerFloor>)->Name("BM_LayerFloor")->Apply(layerArguments);

}  // namespace

}  // namespace OrvoBench
