// The demo's coordinator on the desktop's media controls, with --mpris NAME.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "OrvoPlayback/OrvoPlayback.hpp"
#include "Transcript.hpp"

namespace Demo {

// Whether this build has the MPRIS component, which --mpris needs.
extern const bool kHasMpris;

// Exports `playback` as org.mpris.MediaPlayer2.<name>; the commands from the bus
// run on `loop`, each handed to `onCommand` (with the demo's name of the call:
// "play", "pause", "finish"), then printed to the transcript, before it runs.
// Returns what keeps the export alive, or nullptr after printing why it cannot.
std::shared_ptr<void> exportOverMpris(std::shared_ptr<OrvoPlayback::PlaybackContract> playback,
                                      OrvoPlayback::RunLoop& loop, const std::string& name,
                                      std::shared_ptr<Transcript> transcript,
                                      std::function<void(std::string_view)> onCommand = {});

}  // namespace Demo
