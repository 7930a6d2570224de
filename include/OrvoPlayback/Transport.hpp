// The controls of a desktop player beyond PlaybackContract: next and previous,
// seek and position, volume, the song's tags and the last failure's reason. The
// coordinator implements it beside PlaybackContract and routes each call to the
// current player's optional interfaces (PlayerCapabilities.hpp):
//
//   std::shared_ptr<OrvoPlayback::Transport> transport =
//       DependencyInjection::resolve<OrvoPlayback::Transport>();   // the same coordinator
//   // or, from a coordinator at hand: OrvoPlayback::transportOf(playback)
//   if (transport->canGoNext()) transport->next();
//
// Where the current player lacks a capability, or there is no current player, the
// can… query is false, the call does nothing and the read is absent.
//
// Threading: as PlaybackContract's: the application's calls come from one thread
// at a time, the thread that makes its other coordinator calls. The published
// values are written on the thread the player reports from, and cleared when a
// session opens on the application's (or on the player's, if it is writing one
// at that moment: in order, right after); clearing what is clear writes nothing.
#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "OrvoPlayback/Export.hpp"
#include "OrvoPlayback/PlaybackContract.hpp"
#include "OrvoPlayback/PlayerCapabilities.hpp"
#include "OrvoPlayback/platform/Published.hpp"

namespace OrvoPlayback {

class ORVOPLAYBACK_EXPORT Transport {
  public:
    virtual ~Transport();

    // NavigatesQueue.
    virtual bool canGoNext() const = 0;
    virtual bool canGoPrevious() const = 0;
    virtual void next() = 0;
    virtual void previous() = 0;

    // Seeks.
    virtual bool canSeek() const = 0;
    virtual void seek(std::chrono::microseconds position) = 0;
    virtual std::optional<std::chrono::microseconds> position() const = 0;
    virtual std::optional<std::chrono::microseconds> length() const = 0;

    // ControlsVolume.
    virtual bool canControlVolume() const = 0;
    virtual std::optional<double> volume() const = 0;
    virtual void setVolume(double volume) = 0;

    // ReportsTags: the current session's player's tags; absent without them, and
    // from the moment a session opens and after finish(), as currentItem is.
    // Both reads below answer the latest value at once, also inside its observers.
    virtual std::optional<SongTags> tags() const = 0;
    virtual Published<std::optional<SongTags>>::Publisher tagsPublisher() const = 0;

    // ReportsFailure: the current session's player's last failure reason; "" when
    // a session opens and for a player that does not report one. It stays after
    // finish(), until the next session opens. An observer of the failure state
    // reads the reason that the player wrote before it.
    virtual std::string failureReason() const = 0;
    virtual Published<std::string>::Publisher failureReasonPublisher() const = 0;
};

// The Transport side of a coordinator (sharing its ownership): the library's
// coordinator's, or null for a PlaybackContract that does not implement Transport.
ORVOPLAYBACK_EXPORT std::shared_ptr<Transport> transportOf(
    const std::shared_ptr<PlaybackContract>& playback) noexcept;

}  // namespace OrvoPlayback
