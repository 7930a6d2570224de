// What the coordinator uses of the audio session beyond its public surface.
#pragma once

namespace OrvoPlayback::platform::detail {

// AudioSession::sharedInstance().setActive(false, AudioSessionOptions::none) as
// one call: the backend sees the same two calls, without a lock on the way.
bool deactivateSharedSession() noexcept;

}  // namespace OrvoPlayback::platform::detail
