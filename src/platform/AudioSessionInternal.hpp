// What the coordinator uses of the audio session beyond its public surface.
#pragma once

namespace OrvoPlayback::platform::detail {

// AudioSession::sharedInstance().setActive(false, AudioSessionOptions::none) as
// one call: the backend sees the same two calls, without a lock on the way.
bool deactivateSharedSession() noexcept;

// sharedInstance().setCategory(playback, default, none), then, if that worked,
// sharedInstance().setActive(true, none), with one count in and out. Errors are
// discarded.
void activateSharedSession() noexcept;

}  // namespace OrvoPlayback::platform::detail
