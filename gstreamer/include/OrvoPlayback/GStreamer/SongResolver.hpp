#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <string>

#include "OrvoPlayback/GStreamer/Export.hpp"

namespace OrvoPlayback::GStreamer {

// Maps a song identifier to a URI that GStreamer can open. An application that
// names its songs otherwise registers its own implementation in the container:
//   DependencyInjection::registerInstance<GStreamer::SongResolver>(
//       std::make_shared<MyResolver>("/music"));
// Players call it on their own thread when a queue is handed to them, once per
// song; it may throw to refuse a song, which the player then reports as failure
// when it reaches that song.
class ORVOPLAYBACK_GSTREAMER_EXPORT SongResolver {
  public:
    virtual ~SongResolver();
    virtual std::string uri(const std::string& songId) const = 0;
};

// The default: a song id that is a URI already ("file:///music/a.ogg",
// "https://...") is taken as it is, anything else as a file path, relative ones
// to the current directory. Throws std::invalid_argument for an empty id.
class ORVOPLAYBACK_GSTREAMER_EXPORT FileSongResolver final : public SongResolver {
  public:
    std::string uri(const std::string& songId) const override;
};

}  // namespace OrvoPlayback::GStreamer
