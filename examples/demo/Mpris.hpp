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

// What the application does for two of the bus's commands, both on `loop`:
// Play after a Stop (reopen the session on the stopped item), and Quit (CanQuit
// is true when it is set). Empty: Play after Stop is play(), and no Quit.
struct MprisHooks {
    std::function<void(const OrvoPlayback::PlaybackItem& stopped)> playAfterStop;
    std::function<void()> quit;
};

// Exports `playback` as org.mpris.MediaPlayer2.<name>; the commands from the bus
// run on `loop`, each handed to `onCommand` (with the demo's name of the call:
// "play", "pause", "finish", "next", "previous", "seek", "volume", "quit"), then
// printed to the transcript, before it runs. Returns what keeps the export
// alive, or nullptr after printing why it cannot.
std::shared_ptr<void> exportOverMpris(std::shared_ptr<OrvoPlayback::PlaybackContract> playback,
                                      OrvoPlayback::RunLoop& loop, const std::string& name,
                                      std::shared_ptr<Transcript> transcript,
                                      std::function<void(std::string_view)> onCommand = {},
                                      MprisHooks hooks = {});

}  // namespace Demo
