#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <memory>

#include "OrvoPlayback/PlaybackContract.hpp"

namespace OrvoPlayback::Testing {

// A fresh coordinator, as the container makes it, apart from the shared instance:
// each call gives a new one in its initial state. Runs the container's modules
// first if nothing has registered the contract yet.
std::shared_ptr<PlaybackContract> makeCoordinator();

}  // namespace OrvoPlayback::Testing
