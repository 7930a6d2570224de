/*
 * Puts a playback coordinator on D-Bus through the library's MPRIS bridge. The option callbacks
 * turn each bus command into the demo's own call name, tell the caller and then write the
 * transcript. They hold shared references to what they use, while the loop is only borrowed. A
 * build without the component gets a stub that prints how to configure it and returns null, so
 * callers handle both builds alike.
 */
#include "Mpris.hpp"

#include <iostream>

#ifdef ORVOPLAYBACK_DEMO_HAS_MPRIS

#include "OrvoPlayback/Mpris/Bridge.hpp"

namespace Demo {

const bool kHasMpris = true;

std::shared_ptr<void> exportOverMpris(std::shared_ptr<OrvoPlayback::PlaybackContract> playback,
                                      OrvoPlayback::RunLoop& loop, const std::string& name,
                                      std::shared_ptr<Transcript> transcript,
                                      std::function<void(std::string_view)> onCommand,
                                      MprisHooks hooks) {
    namespace Mpris = OrvoPlayback::Mpris;
    Mpris::Options options;
    options.name = name;
    options.identity = "OrvoPlayback demo";
    options.desktopEntry = "orvo-playback-demo";
    options.onCommand = [playback, transcript, onCommand](Mpris::Command command) {
        // What the bridge calls next, by the state it sees now.
        std::string_view call = "play";
        // playPause becomes "pause" only while the state is playing. From paused, noSong or
        // failure it keeps the initial value, "play".
        if (command == Mpris::Command::pause ||
            (command == Mpris::Command::playPause &&
             playback->playbackState() == OrvoPlayback::PlayerState::playing))
            call = "pause";
        else if (command == Mpris::Command::stop)
            call = "finish";
        else if (command == Mpris::Command::next)
            call = "next";
        else if (command == Mpris::Command::previous)
            call = "previous";
        else if (command == Mpris::Command::seek)
            call = "seek";
        else if (command == Mpris::Command::setVolume)
            call = "volume";
        // The default argument is an empty std::function, and calling one throws
        // std::bad_function_call.
        if (onCommand)
            onCommand(call);
        transcript->command(std::string(call) +
                            "    (from D-Bus: " + std::string(to_string(command)) + ")");
    };
    // The wrapper lambda is never empty, so wrapping an empty hook would look like a real one and
    // throw when called.
    if (hooks.playAfterStop)
        options.onPlayAfterStop =
            [transcript, hook = hooks.playAfterStop](const OrvoPlayback::PlaybackItem& stopped) {
                transcript->event("mpris", "play after stop: " + stopped.songId() + " again");
                hook(stopped);
            };
    if (hooks.quit)
        options.onQuit = [transcript, hook = hooks.quit] {
            transcript->command("quit    (from D-Bus: Quit)");
            hook();
        };
    options.onDisconnected = [transcript](const std::string& reason) {
        transcript->event("mpris", reason + "; playing on without it");
    };
    // Only BridgeError becomes a null result. The returned shared_ptr<void> keeps the bridge's own
    // deleter, so the caller can destroy it without knowing its type.
    try {
        auto bridge = std::make_shared<Mpris::Bridge>(playback, loop, std::move(options));
        transcript->event("mpris", "exported as " + bridge->busName());
        return bridge;
    } catch (const Mpris::BridgeError& error) {
        std::cerr << "orvo-playback-demo: --mpris " << name << ": " << error.what() << "\n";
        return nullptr;
    }
}

}  // namespace Demo

#else

namespace Demo {

const bool kHasMpris = false;

std::shared_ptr<void> exportOverMpris(std::shared_ptr<OrvoPlayback::PlaybackContract>,
                                      OrvoPlayback::RunLoop&, const std::string&,
                                      std::shared_ptr<Transcript>,
                                      std::function<void(std::string_view)>, MprisHooks) {
    std::cerr << "orvo-playback-demo: --mpris needs the Mpris component, which this build does "
                 "not have (configure with -DORVOPLAYBACK_WITH_MPRIS=ON and GLib's development "
                 "files installed)\n";
    return nullptr;
}

}  // namespace Demo

#endif
