#include <gst/gst.h>

#include <stdexcept>

#include "OrvoPlayback/GStreamer/Output.hpp"
#include "OrvoPlayback/GStreamer/PlayerLog.hpp"
#include "OrvoPlayback/GStreamer/SongResolver.hpp"

namespace OrvoPlayback::GStreamer {
namespace {

// "scheme://...": a URI to take as it is. A plain path may contain a colon.
bool looksLikeUri(const std::string& text) {
    const auto colon = text.find("://");
    if (colon == std::string::npos || colon == 0)
        return false;
    const std::string scheme = text.substr(0, colon);
    return gst_uri_protocol_is_valid(scheme.c_str());
}

}  // namespace

SongResolver::~SongResolver() = default;
OutputProvider::~OutputProvider() = default;
PlayerLog::~PlayerLog() = default;

void PlayerLog::songOpened(const std::string&, const std::string&) {}
void PlayerLog::failed(const std::string&, const std::string&) {}

std::string FileSongResolver::uri(const std::string& songId) const {
    if (songId.empty())
        throw std::invalid_argument("an empty song id names no file");
    if (looksLikeUri(songId))
        return songId;
    GError* error = nullptr;
    gchar* uri = gst_filename_to_uri(songId.c_str(), &error);
    if (!uri) {
        const std::string reason = error ? error->message : "no reason given";
        g_clear_error(&error);
        throw std::invalid_argument("no URI for the file " + songId + ": " + reason);
    }
    std::string result = uri;
    g_free(uri);
    return result;
}

}  // namespace OrvoPlayback::GStreamer
