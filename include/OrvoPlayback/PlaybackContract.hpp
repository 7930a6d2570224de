#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <initializer_list>
#include <optional>
#include <span>

#include "OrvoPlayback/Export.hpp"
#include "OrvoPlayback/PlaybackItem.hpp"
#include "OrvoPlayback/Player.hpp"
#include "OrvoPlayback/PlayerState.hpp"
#include "OrvoPlayback/QueuePosition.hpp"
#include "OrvoPlayback/ServiceType.hpp"
#include "OrvoPlayback/platform/Published.hpp"

namespace OrvoPlayback {

// The playback service, as the application obtains it from the container:
//   auto playback = DependencyInjection::resolve<OrvoPlayback::PlaybackContract>();
//
// Threading: the application's own calls on one coordinator come from one thread at
// a time; players may publish their states from any thread. Observers run
// synchronously inside each write, with no lock held, and may call back in.
class ORVOPLAYBACK_EXPORT PlaybackContract {
  public:
    virtual ~PlaybackContract();

    // The published state: noSong at first and after each session opens, then the
    // session player's states. A player that a later session or finish() replaced
    // keeps its subscription for as long as it is alive (something else holds it):
    // its states still reach the published state. Each player's states come
    // without immediate repeats; a destroyed player's subscription ends.
    virtual PlayerState playbackState() const = 0;
    // The item, as handed to setQueue, of the song the session's player is on;
    // absent before a queue, from the moment a session opens (cleared before the
    // reset to noSong reaches its observers), after finish(), and after the player
    // reports noSong, invalidSubscription or failure. setQueue
    // itself leaves it as it is: the player's next report moves it. A player that
    // implements ReportsPosition moves it exactly; for any other player the states
    // do: after a queue (or a songFinished), the next playing is the next song of
    // the queue; songFinished on the last song leaves no item. Written once per
    // change (the same item twice in a row is one change), after the state that
    // moved it, on the thread that reported it.
    virtual std::optional<PlaybackItem> currentItem() const = 0;
    virtual Published<PlayerState>::Publisher playbackStatePublisher() const = 0;
    virtual Published<std::optional<PlaybackItem>>::Publisher currentItemPublisher() const = 0;

    // Forwarded to the current player, on the calling thread; without one, nothing.
    // Takes any contiguous range of items (a vector, an array) ...
    virtual void setQueue(std::span<const PlaybackItem> items) = 0;
    // ... or a braced list: setQueue({PlaybackItem("intro"), PlaybackItem("anthem")}).
    void setQueue(std::initializer_list<PlaybackItem> items) {
        setQueue(std::span<const PlaybackItem>(items.begin(), items.size()));
    }
    virtual void play() = 0;
    virtual void pause() = 0;
    // Forwarded, then the session ends: no current player afterwards.
    virtual void finish() = 0;

    // Once per service for the coordinator's lifetime; a second registration for a
    // service stops the process with a fatal-error report.
    virtual void registerPlayer(ServiceType serviceType, PlayerType player) = 0;
    // Makes a fresh player of the service's type current (none if no type is
    // registered), writes noSong, activates the audio session and follows the new
    // player's states; its current state is published before this returns.
    virtual void registerSession(ServiceType serviceType) = 0;
};

}  // namespace OrvoPlayback
