// OrvoPlayback::Mpris: the coordinator's state and controls on the desktop, over
// MPRIS (D-Bus). One bridge for the whole application:
//
//   OrvoPlayback::RunLoop loop;   // drained by the application's thread
//   OrvoPlayback::Mpris::Bridge bridge(playback, loop, {.name = "myplayer",
//                                                       .identity = "My Player"});
//
// The bridge owns org.mpris.MediaPlayer2.<name> on the session bus and exports
// /org/mpris/MediaPlayer2. What it shows: PlaybackStatus "Playing" for playing,
// "Paused" for paused, "Stopped" for every other state and once the coordinator
// is gone; Metadata from the current item (empty without one), its
// mpris:trackid made from the item's identifier, each field from the song's tags
// first, then the MetadataProvider, and the title at last the song id.
// PropertiesChanged follows each change (not Position, which clients poll).
// Under a flood of states it shows the latest of each value, not every one.
//
// Transport: where the coordinator implements Transport (transportOf), the
// bridge also offers Next, Previous, Seek, SetPosition, Position, a writable
// Volume, and CanGoNext, CanGoPrevious and CanSeek as the transport says; the
// song's length and cover art come from its tags (the cover as a file in the
// user's cache directory: $XDG_CACHE_HOME, or ~/.cache, in the folder
// orvoplayback-mpris/<name>, or <name>.instance<pid> for a suffixed instance).
// Without a Transport these are false or do nothing.
//
// Threading: the bridge runs D-Bus on a thread of its own. Every call into the
// coordinator, the commands from the bus and the reads of its transport
// (Position, Volume, the can… properties), runs only through `executor`, as jobs
// that the executor runs; the D-Bus reply follows the call. Give it the executor
// whose thread makes the application's other coordinator calls (its RunLoop, an
// asio strand, a GLib main context), never one that runs jobs inline.
//
// Lifetime: the bridge holds the coordinator weakly; either may be destroyed
// first. After the destructor returns no command reaches the coordinator, except
// one that is running on the destructor's own thread; calls still waiting for the
// executor get an error reply.
#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoPlayback/Mpris/Export.hpp"
#include "OrvoPlayback/PlaybackContract.hpp"
#include "OrvoPlayback/PlaybackItem.hpp"
#include "OrvoPlayback/platform/Receive.hpp"
#include "OrvoPlayback/platform/RunLoop.hpp"

namespace OrvoPlayback::Mpris {

namespace detail {
class Core;
}

// What the desktop shows of one item; empty fields are left out.
struct Metadata {
    std::string title;  // empty: the song id
    std::vector<std::string> artists;
    std::string album;
    std::string artUrl;                   // a URI
    std::string url;                      // where the song lives, a URI
    std::chrono::microseconds length{0};  // 0: unknown
    std::optional<unsigned> trackNumber;
};

// Richer metadata than the song id, registered by the application in the
// container (optional):
//   DependencyInjection::global(
//       std::type_index(typeid(Mpris::MetadataProvider)),
//       DependencyInjection::Implementation::of<Mpris::MetadataProvider, MyMetadata>());
// Called on the bridge's thread, once per change of the current item. It must not
// throw (what it throws is dropped: the song id is shown) nor call the bridge.
class ORVOPLAYBACK_MPRIS_EXPORT MetadataProvider {
  public:
    virtual ~MetadataProvider();
    virtual Metadata metadata(const PlaybackItem& item) const = 0;
};

// A command that came over the bus. Seek and SetPosition are both `seek`; Volume
// written is `setVolume`.
enum class Command { play, pause, playPause, stop, next, previous, seek, setVolume, quit };
ORVOPLAYBACK_MPRIS_EXPORT std::string_view to_string(Command command) noexcept;

// The bridge could not start: no session bus, an invalid name, a name taken.
class ORVOPLAYBACK_MPRIS_EXPORT BridgeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Options {
    // The last element of the bus name org.mpris.MediaPlayer2.<name>: letters,
    // digits, '_' and '-', not starting with a digit.
    std::string name;
    // Identity: the application's friendly name; DesktopEntry: its .desktop file's
    // base name (empty: none).
    std::string identity;
    std::string desktopEntry;
    // A name already taken is a BridgeError, unless this is set: then the bridge
    // takes <name>.instance<pid>, as a second instance does in MPRIS.
    bool instanceSuffixIfTaken = false;
    // Both run on the executor. onCommand: each command, just before the
    // coordinator call. onDisconnected: the bus went away (the bridge shows
    // nothing from then on; the coordinator plays on).
    std::function<void(Command)> onCommand;
    std::function<void(const std::string& reason)> onDisconnected;
    // Empty: the one registered in the container, if any.
    std::shared_ptr<const MetadataProvider> metadata;
    // Play (or PlayPause) after a Stop from the bus, before the coordinator shows
    // a session again (a state other than noSong, or an item): MPRIS starts the
    // stopped track again from its beginning, but the coordinator ends its
    // session on Stop and keeps no queue. So the bridge keeps the item that Stop
    // ended and calls this with it, on the executor, in place of play(): the
    // application opens its session again (registerSession, setQueue from that
    // item, play). Without it such a Play is play(), which does nothing without
    // a session.
    std::function<void(const PlaybackItem& stopped)> onPlayAfterStop;
    // The root interface's Quit, on the executor, after the reply; CanQuit is
    // true when it is set. It may destroy the bridge.
    std::function<void()> onQuit;
};

class ORVOPLAYBACK_MPRIS_EXPORT Bridge {
  public:
    // Connects to the session bus (DBUS_SESSION_BUS_ADDRESS), exports the object,
    // then takes the name, showing the coordinator's state as it is now.
    // Throws: BridgeError.
    template <platform::Executor E>
    Bridge(std::shared_ptr<PlaybackContract> playback, E executor, Options options)
        : Bridge(Erased{}, std::move(playback),
                 Post([executor = std::move(executor)](std::function<void()> job) {
                     if constexpr (requires { executor.post(std::move(job)); })
                         executor.post(std::move(job));
                     else
                         executor(std::move(job));
                 }),
                 std::move(options)) {}
    Bridge(std::shared_ptr<PlaybackContract> playback, RunLoop& loop, Options options)
        : Bridge(std::move(playback), loop.handle(), std::move(options)) {}
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // The bus name the bridge owns, e.g. "org.mpris.MediaPlayer2.myplayer".
    const std::string& busName() const noexcept { return busName_; }
    // False once the bus has gone away.
    bool connected() const noexcept;

  private:
    using Post = std::function<void(std::function<void()>)>;
    struct Erased {};
    Bridge(Erased, std::shared_ptr<PlaybackContract> playback, Post post, Options options);

    std::shared_ptr<detail::Core> core_;
    std::string busName_;
};

}  // namespace OrvoPlayback::Mpris
