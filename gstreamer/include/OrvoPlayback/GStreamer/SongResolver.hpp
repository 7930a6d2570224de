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
//
// The player also asks the resolver, on its thread, when it is about to play a
// song: openFile() opens a file:// song, and checkRedirect() is asked about every
// redirect of an http(s):// song before the player follows it.
class ORVOPLAYBACK_GSTREAMER_EXPORT SongResolver {
  public:
    virtual ~SongResolver();
    virtual std::string uri(const std::string& songId) const = 0;

    // Opens the file that `fileUri` (what uri() gave for `songId`, a file:// URI)
    // names, for reading, as the player starts the song, and returns the
    // descriptor, which the player then owns; throws (std::invalid_argument or
    // std::system_error, saying why) to fail the song. The default opens the path
    // as it is, links followed, and refuses what is not a regular file.
    virtual int openFile(const std::string& songId, const std::string& fileUri) const;

    // Called before the player follows a redirect of `songId` to `target` (the
    // next hop's absolute URL); throws std::invalid_argument, saying why, to
    // refuse the hop, which fails the song. The default refuses a hop to anything
    // but http:// and https://, and one that uri(target) does not give back as it
    // is (so a resolver refuses the hops it would refuse as song ids).
    virtual void checkRedirect(const std::string& songId, const std::string& target) const;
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
// A file is opened (openFile) beneath the root's directory, along the path that
// uri() checked, which has no symbolic link left in it: a link met on the way
// (a file or a directory swapped for one since) fails the song, and nothing
// outside the root is opened. Each redirect of an http(s) song is checked as an
// http(s) song id would be (checkRedirect).
class ORVOPLAYBACK_GSTREAMER_EXPORT FileSongResolver final : public SongResolver {
  public:
    struct Rules {
        std::filesystem::path root{};  // empty: no local file
        bool allowHttp = false;
        // Lower case, each "host" or "host:port" (an IPv6 host in brackets,
        // "[::1]:8080"); empty: any host. A rule without a port allows the host on
        // every port; one with a port only that port, the URL's own or its
        // scheme's (80 for http, 443 for https). Hosts match whole, never in part.
        std::set<std::string> httpHosts{};
        std::set<std::string> schemes{};  // lower case, e.g. "rtsp"
    };

    FileSongResolver() = default;  // refuses every song
    explicit FileSongResolver(Rules rules);
    std::string uri(const std::string& songId) const override;
    int openFile(const std::string& songId, const std::string& fileUri) const override;
    void checkRedirect(const std::string& songId, const std::string& target) const override;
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
// It follows every http(s) redirect, and opens files as the base class does.
class ORVOPLAYBACK_GSTREAMER_EXPORT PermissiveSongResolver final : public SongResolver {
  public:
    std::string uri(const std::string& songId) const override;
};

}  // namespace OrvoPlayback::GStreamer
