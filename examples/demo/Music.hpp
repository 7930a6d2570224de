// The demo's second mode: real audio files through the coordinator and the
// GStreamer player, with the same transcript as the simulated services'.
#pragma once

#include <optional>
#include <string>

namespace Demo {

// Whether this build has the GStreamer component, which --music needs.
extern const bool kHasGStreamer;

// Plays every audio file in `directory`, sorted by name, as one queue, or the
// entries of an M3U playlist in order (files relative to it, and http(s) URLs of
// the hosts it names); into the WAV file `output` if given, else to the default
// audio device. Returns the exit status: 0 when the queue has played, 1 after a
// song failed, 2 for a directory or list that cannot be read or holds no song.
int playMusic(const std::string& directory, const std::optional<std::string>& output);

}  // namespace Demo
