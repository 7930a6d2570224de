#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <filesystem>
#include <set>
#include <string>

#include "OrvoPlayback/GStreamer/Export.hpp"

namespace OrvoPlayback::GStreamer {

// Maps a song identifier to a URI that GStreamer can open. An application that
// names its songs otherwise registers its own implementation in the container:
//   DependencyInjection::registerInstance<GStreamer::SongResolver>(
//       std::make_shared<MyResolver>("/music"));
// Players call it on their own thread when a queue is handed to them, once per
// song; it may throw to refuse a song, which the player then reports as failure
// when it reaches that song, with the exception's text as the reason.
//
// Song ids often come from a catalogue or a server, so the default opens only what
// the application allowed. Whatever a resolver returns, the player opens no local
// file that is not a regular file (a FIFO or a device would block or never end).
class ORVOPLAYBACK_GSTREAMER_EXPORT SongResolver {
  public:
    virtual ~SongResolver();
    virtual std::string uri(const std::string& songId) const = 0;
};

// The default. A song id is a file path, relative ones to `root`, or a URI
// ("scheme://..."). It refuses (throws std::invalid_argument, saying why):
// - a path that leads out of `root`, through "..", as an absolute path or through a
//   symbolic link, and every path when `root` is empty (as by default);
// - a path that names something other than a regular file (a missing file is let
//   through: the player then reports it as not found);
// - http:// and https:// unless `allowHttp`, and then hosts not in `httpHosts`
//   when that is not empty; file:// URIs as the paths they name;
// - every other scheme not in `schemes`, which are taken as they are.
class ORVOPLAYBACK_GSTREAMER_EXPORT FileSongResolver final : public SongResolver {
  public:
    struct Rules {
        std::filesystem::path root{};  // empty: no local file
        bool allowHttp = false;
        std::set<std::string> httpHosts{};  // lower case; empty: any host
        std::set<std::string> schemes{};    // lower case, e.g. "rtsp"
    };

    FileSongResolver() = default;  // refuses every song
    explicit FileSongResolver(Rules rules);
    std::string uri(const std::string& songId) const override;
    const Rules& rules() const noexcept { return rules_; }

  private:
    Rules rules_;
};

// What the default did before it checked anything: any URI as it is, anything else
// as a file path, relative ones to the current directory. For song ids that only
// the application itself makes; register it to keep that behaviour:
//   DependencyInjection::registerInstance<GStreamer::SongResolver>(
//       std::make_shared<GStreamer::PermissiveSongResolver>());
// Throws std::invalid_argument for an empty id.
class ORVOPLAYBACK_GSTREAMER_EXPORT PermissiveSongResolver final : public SongResolver {
  public:
    std::string uri(const std::string& songId) const override;
};

}  // namespace OrvoPlayback::GStreamer
