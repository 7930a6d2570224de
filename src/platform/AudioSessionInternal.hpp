// What the coordinator uses of the audio session beyond its public surface.
#pragma once

#include <atomic>
#include <cstdint>

namespace OrvoPlayback::platform::detail {

// Each session activation starts a generation, and a state handler reads the
// generation before it stores its state. Its deactivation is dropped as stale only
// when an activation of a later generation really happened: one whose category and
// activation the backend took, or one still in flight. A refused category or
// activation leaves the earlier deactivations as they were, and one dropped while
// the refused activation was in flight is made by it. (The mark does not tell
// which generation it was dropped for: one that a still earlier activation had
// made stale, on a thread that held its state across two sessions opening, is
// made too; and of two coordinators' activations that overlap and are both
// refused, the later hands the base back to the earlier one.) Nobody waits for
// anyone.
// Calls that overlap in the backend are settled by whichever returns last: it
// makes the call of the latest wish again, so the backend ends as the latest
// request asked.
//
// Inline, so that a deactivating state pays one load for it and no call: the
// request word of AudioSession.cpp keeps the latest generation in its top bits.
extern constinit std::atomic<std::uint64_t> requestWord;
inline constexpr unsigned kGenerationShift = 44;
inline std::uint64_t sessionGeneration() noexcept {
    return requestWord.load(std::memory_order_relaxed) >> kGenerationShift;
}

// AudioSession::sharedInstance().setActive(false, AudioSessionOptions::none), made
// unless an activation of a later generation than `generation` happened or is in
// flight. Returns whether it was made. Without other requests in flight: one
// read-modify-write, and no lock.
bool deactivateSharedSession(std::uint64_t generation) noexcept;

// sharedInstance().setCategory(playback, default, none), then, if that worked,
// sharedInstance().setActive(true, none). Errors are discarded. Returns the
// generation it started. Two read-modify-writes, a third when refused.
std::uint64_t activateSharedSession() noexcept;

}  // namespace OrvoPlayback::platform::detail
