/*
 * Turns song ids into URIs, or throws std::invalid_argument with the reason. The default resolver
 * first sorts an id by its scheme: an http, https or listed scheme is settled by the rules alone
 * and returned unchanged, while file URIs and plain paths go on to one shared chain of checks
 * against the root. The permissive resolver skips those checks and shares only the scheme and URI
 * helpers. Both are const and keep no state between calls.
 */
#include <gst/gst.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "OrvoPlayback/GStreamer/Output.hpp"
#include "OrvoPlayback/GStreamer/PlayerLog.hpp"
#include "OrvoPlayback/GStreamer/SongResolver.hpp"

namespace OrvoPlayback::GStreamer {
namespace {

namespace fs = std::filesystem;

std::string lowerCase(std::string text) {
    // The unsigned char matters: std::tolower is undefined for the negative values that bytes
    // above 127 may have as plain char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The scheme of "scheme://...", lower case, or "" for anything else: a plain path
// may contain a colon.
std::string schemeOf(const std::string& text) {
    const auto colon = text.find("://");
    if (colon == std::string::npos || colon == 0)
        return {};
    const std::string scheme = text.substr(0, colon);
    return gst_uri_protocol_is_valid(scheme.c_str()) ? lowerCase(scheme) : std::string();
}

std::string fileUri(const fs::path& file) {
    GError* error = nullptr;
    // GLib allocates the string, hence the copy before g_free. A relative path is completed with
    // the current directory.
    gchar* uri = gst_filename_to_uri(file.c_str(), &error);
    if (!uri) {
        const std::string reason = error ? error->message : "no reason given";
        g_clear_error(&error);
        throw std::invalid_argument("no URI for the file " + file.string() + ": " + reason);
    }
    std::string result = uri;
    g_free(uri);
    return result;
}

// Never returns: callers rely on the throw and carry on below without an else.
void refuse(const std::string& songId, const std::string& why) {
    throw std::invalid_argument("refused \"" + songId + "\": " + why);
}

// Whether `path` (both canonical) is `root` or lies under it, by whole components.
bool isUnder(const fs::path& path, const fs::path& root) {
    // With root /music, /music/a.ogg passes but /music2/a.ogg does not, as "music2" differs from
    // "music"; a plain prefix test would accept both. The root itself counts as under it.
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty())  // a trailing separator
            continue;
        if (p == path.end() || *p != *r)
            return false;
    }
    return true;
}

}  // namespace

SongResolver::~SongResolver() = default;
OutputProvider::~OutputProvider() = default;
PlayerLog::~PlayerLog() = default;

void PlayerLog::songOpened(const std::string&, const std::string&) {}
void PlayerLog::buffering(const std::string&, int) {}
void PlayerLog::failed(const std::string&, const std::string&) {}

FileSongResolver::FileSongResolver(Rules rules) : rules_(std::move(rules)) {}

std::string FileSongResolver::uri(const std::string& songId) const {
    if (songId.empty())
        throw std::invalid_argument("an empty song id names no file");
    // C functions below stop at a NUL, so the text checked and the text opened could differ. The
    // id is left out of the message because what() would end there too.
    if (songId.find('\0') != std::string::npos)
        refuse("(with a NUL)", "a song id with a NUL character");
    fs::path file;
    if (const std::string scheme = schemeOf(songId); !scheme.empty()) {
        if (scheme == "http" || scheme == "https") {
            if (!rules_.allowHttp)
                refuse(songId, "the application allows no " + scheme + " songs");
            // GLib's parser, which needs no initialised GStreamer.
            GUri* parsed = g_uri_parse(songId.c_str(), G_URI_FLAGS_NONE, nullptr);
            const char* host = parsed ? g_uri_get_host(parsed) : nullptr;
            // The host belongs to the parsed URI, so it is copied before the unref.
            const std::string name = host ? lowerCase(host) : std::string();
            if (parsed)
                g_uri_unref(parsed);
            if (name.empty())
                refuse(songId, "a URL with no host");
            if (!rules_.httpHosts.empty() && !rules_.httpHosts.contains(name))
                refuse(songId, "the host " + name + " is not one the application allows");
            return songId;
        }
        if (scheme != "file") {
            if (!rules_.schemes.contains(scheme))
                refuse(songId, "the application allows no " + scheme + ":// songs");
            return songId;
        }
        // The location comes back with percent escapes decoded, so "%2e%2e" meets the checks below
        // as "..".
        gchar* name = gst_uri_get_location(songId.c_str());
        if (!name)
            refuse(songId, "a file URI that names no file");
        file = name;
        g_free(name);
    } else {
        file = songId;
    }

    if (rules_.root.empty())
        refuse(songId, "the application gave no music directory");
    std::error_code error;
    const fs::path root = fs::canonical(rules_.root, error);
    if (error)
        refuse(songId, "the music directory " + rules_.root.string() + ": " + error.message());
    // Every link resolved, so that one leading out of the root is seen as such.
    const fs::path target = fs::weakly_canonical(file.is_absolute() ? file : root / file, error);
    if (error)
        refuse(songId, error.message());
    // With root /music, "x/../a.ogg" becomes /music/a.ogg and passes, while "../a.ogg" becomes
    // /a.ogg and is refused.
    if (!isUnder(target, root))
        refuse(songId, "it lies outside the music directory " + root.string());
    const auto status = fs::status(target, error);
    if (fs::exists(status) && !fs::is_regular_file(status))
        refuse(songId, "not a regular file");
    // Built from the resolved target, not the id, so the URI names the path that was checked.
    return fileUri(target);
}

std::string PermissiveSongResolver::uri(const std::string& songId) const {
    if (songId.empty())
        throw std::invalid_argument("an empty song id names no file");
    if (!schemeOf(songId).empty())
        return songId;
    return fileUri(songId);
}

}  // namespace OrvoPlayback::GStreamer
