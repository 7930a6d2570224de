#include "Cover.hpp"

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <cstdlib>

namespace OrvoPlayback::Mpris::detail {

namespace {

// $XDG_CACHE_HOME when absolute (a relative one is to be ignored), else
// ~/.cache; read each time, not GLib's value cached at the process's first call.
std::string cacheHome() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && g_path_is_absolute(xdg))
        return xdg;
    const char* home = std::getenv("HOME");
    if (!home || !g_path_is_absolute(home))
        home = g_get_home_dir();
    return home ? std::string(home) + "/.cache" : std::string();
}

const char* extensionOf(const std::string& mimeType) {
    if (mimeType == "image/png")
        return ".png";
    if (mimeType == "image/jpeg" || mimeType == "image/jpg")
        return ".jpg";
    if (mimeType == "image/gif")
        return ".gif";
    if (mimeType == "image/webp")
        return ".webp";
    return "";
}

}  // namespace

CoverCache::CoverCache(const std::string& name) : home_(cacheHome()) {
    rename(name);
}

void CoverCache::rename(const std::string& name) {
    if (!home_.empty())
        directory_ = home_ + "/orvoplayback-mpris/" + name;
}

CoverCache::~CoverCache() = default;

std::string CoverCache::uriOf(const std::shared_ptr<const CoverArt>& cover) {
    if (cover == cover_ || (cover && cover_ && *cover == *cover_))
        return uri_;
    if (!path_.empty())
        g_unlink(path_.c_str());
    cover_ = cover;
    path_.clear();
    uri_.clear();
    if (!cover || cover->data.empty() || directory_.empty())
        return uri_;
    if (g_mkdir_with_parents(directory_.c_str(), 0700) != 0)
        return uri_;
    gchar* digest = g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(cover->data.data()), cover->data.size());
    const std::string path = directory_ + "/cover-" + digest + extensionOf(cover->mimeType);
    g_free(digest);
    // Written beside it and renamed over it: a reader never sees half a file,
    // and a link planted at the name is replaced, not followed.
    if (!g_file_set_contents_full(path.c_str(), reinterpret_cast<const gchar*>(cover->data.data()),
                                  static_cast<gssize>(cover->data.size()),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0600, nullptr))
        return uri_;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (uri) {
        path_ = path;
        uri_ = uri;
        g_free(uri);
    }
    return uri_;
}

}  // namespace OrvoPlayback::Mpris::detail
