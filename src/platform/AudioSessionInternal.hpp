// What the coordinator uses of the audio session beyond its public surface.
#pragma once

#include <atomic>
#include <cstdint>

namespace OrvoPlayback::platform::detail {

// Each session activation starts a generation. A state handler reads the
// generation before it stores the state, and its deactivation is made only if no
// activation began since: a deactivation that a newer session overtook is dropped,
// without waiting for anyone. Calls that overlap in the backend are settled by
// whichever returns last: it makes the call of the latest wish again, so the
// backend ends as the latest request asked.
//
// Inline, so that a deactivating state pays one load for it and no call: the
// request word of AudioSession.cpp keeps the generation in its high half.
extern constinit std::atomic<std::uint64_t> requestWord;
inline std::uint64_t sessionGeneration() noexcept {
    return requestWord.load(std::memory_order_relaxed) >> 32;
}

// AudioSession::sharedInstance().setActive(false, AudioSessionOptions::none), made
// only while `generation` is the latest. Returns whether it was made. Without
// other requests in flight: one read-modify-write, and no lock.
bool deactivateSharedSession(std::uint64_t generation) noexcept;

// sharedInstance().setCategory(playback, default, none), then, if that worked,
// sharedInstance().setActive(true, none). Errors are discarded. Returns the
// generation it started.
std::uint64_t activateSharedSession() noexcept;

}  // namespace OrvoPlayback::platform::detail
