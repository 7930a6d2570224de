// What a player may implement besides Player, each on its own, as ReportsPosition
// is: moving within its queue, seeking, a volume, the songs' tags and why it
// failed. The coordinator reaches them through Transport (Transport.hpp); a player
// that implements none of them works as before, and Transport says so.
//
//   class MyPlayer final : public OrvoPlayback::Player,
//                          public OrvoPlayback::NavigatesQueue,
//                          public OrvoPlayback::Seeks { ... };
//
// Threading: the coordinator calls these on the thread that calls it (the
// application's), while the player may publish from its own thread; so the
// queries must be safe against the player's own work (an atomic or a lock of the
// player's own). None of them may call back into the coordinator.
#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvoPlayback/Export.hpp"
#include "OrvoPlayback/platform/Published.hpp"

namespace OrvoPlayback {

// A song's cover art as the stream carries it: an encoded image.
struct CoverArt {
    std::string mimeType;  // "image/png", "image/jpeg"; empty if the stream did not say
    std::vector<std::byte> data;

    friend bool operator==(const CoverArt&, const CoverArt&) = default;
};

// What a song says of itself. Empty strings and absent fields are unknown.
struct SongTags {
    std::string title;
    std::vector<std::string> artists;
    std::string album;
    std::optional<unsigned> trackNumber;
    std::optional<std::chrono::microseconds> length;
    // Shared: tags are copied with every delivery, a cover is not.
    std::shared_ptr<const CoverArt> cover;

    friend bool operator==(const SongTags& a, const SongTags& b) {
        return a.title == b.title && a.artists == b.artists && a.album == b.album &&
               a.trackNumber == b.trackNumber && a.length == b.length &&
               (a.cover == b.cover || (a.cover && b.cover && *a.cover == *b.cover));
    }
};

// Moves within the queue of the last updateQueue.
class ORVOPLAYBACK_EXPORT NavigatesQueue {
  public:
    virtual ~NavigatesQueue();
    // Whether next()/previous() would move now (false on the last/first song, and
    // without a queue).
    virtual bool canGoNext() const = 0;
    virtual bool canGoPrevious() const = 0;
    // Moves to the following/preceding song and plays it if the player was playing
    // (paused stays paused); the player reports the new song as it reports any.
    // Nothing where the matching can… query is false.
    virtual void next() = 0;
    virtual void previous() = 0;
};

// Seeks within the song it is on, and tells where it is.
class ORVOPLAYBACK_EXPORT Seeks {
  public:
    virtual ~Seeks();
    // False without a song, and for a song that cannot seek (a live stream).
    virtual bool canSeek() const = 0;
    // To `position` from the song's start, clamped to [0, length]. Nothing where
    // canSeek() is false.
    virtual void seek(std::chrono::microseconds position) = 0;
    // The playing position, readable at any moment; absent without a song.
    virtual std::optional<std::chrono::microseconds> position() const = 0;
    // The song's length, once the player knows it.
    virtual std::optional<std::chrono::microseconds> length() const = 0;
};

// A volume from 0 (silent) to 1 (full).
class ORVOPLAYBACK_EXPORT ControlsVolume {
  public:
    virtual ~ControlsVolume();
    virtual double volume() const = 0;
    // Clamped to [0, 1].
    virtual void setVolume(double volume) = 0;
};

// The tags of the song it is on.
class ORVOPLAYBACK_EXPORT ReportsTags {
  public:
    virtual ~ReportsTags();
    // The stream of the player's Published<std::optional<SongTags>>: the song's
    // tags as the player learns them (a later write may add the length or the
    // cover), absent while it is on no song. Written before the state that the
    // song's first tags belong with, when the player knows them by then.
    virtual Published<std::optional<SongTags>>::Publisher tagsPublisher() const = 0;
};

// Why it failed.
class ORVOPLAYBACK_EXPORT ReportsFailure {
  public:
    virtual ~ReportsFailure();
    // The stream of the player's Published<std::string>: the reason of its last
    // failure ("" before any), written before the failure state is published, so
    // that an observer of failure reads the reason of that failure.
    virtual Published<std::string>::Publisher failureReasonPublisher() const = 0;
};

}  // namespace OrvoPlayback
