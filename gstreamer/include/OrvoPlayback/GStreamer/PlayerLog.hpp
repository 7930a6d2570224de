#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <string>

#include "OrvoPlayback/GStreamer/Export.hpp"

namespace OrvoPlayback::GStreamer {

// What a player can tell beyond its state: which song it opens, how far it has
// filled its buffer, and why it failed. Optional in the container; without a
// registration nothing is told. Called on the player's thread, just before the
// state that follows is published, with no lock of the player's held. It must not
// throw.
class ORVOPLAYBACK_GSTREAMER_EXPORT PlayerLog {
  public:
    virtual ~PlayerLog();
    virtual void songOpened(const std::string& songId, const std::string& uri);
    // While a streamed song waits for data: from the first percentage below 100
    // to the 100 that lets it play on. The state stays what it was meanwhile.
    virtual void buffering(const std::string& songId, int percent);
    // `songId` is empty when the failure belongs to no song (a sink that cannot
    // be made, GStreamer missing).
    virtual void failed(const std::string& songId, const std::string& reason);
};

}  // namespace OrvoPlayback::GStreamer
