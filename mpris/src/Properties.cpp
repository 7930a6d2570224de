#include "Properties.hpp"

#include <algorithm>

namespace OrvoPlayback::Mpris::detail {

namespace {

constexpr const char* kTrackPrefix = "/org/orvoplayback/track/";

}  // namespace

std::string validText(std::string_view text) {
    std::string clean(text);
    clean.erase(std::remove(clean.begin(), clean.end(), '\0'), clean.end());
    gchar* valid = g_utf8_make_valid(clean.data(), static_cast<gssize>(clean.size()));
    std::string result = valid;
    g_free(valid);
    return result;
}

bool validNameElement(const std::string& name) {
    if (name.empty() || g_ascii_isdigit(name.front()))
        return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return g_ascii_isalnum(c) || c == '_' || c == '-'; });
}

std::string statusOf(PlayerState state) {
    switch (state) {
        case PlayerState::playing:
            return "Playing";
        case PlayerState::paused:
            return "Paused";
        default:
            return "Stopped";
    }
}

std::string trackIdOf(const PlaybackItem& item) {
    std::string id = kTrackPrefix;
    for (char c : item.customIdentifier().string())
        if (g_ascii_isalnum(c))
            id += c;
    return id;
}

Shown::Shown(const Options& options, std::shared_ptr<const MetadataProvider> provider)
    : options_(options),
      provider_(std::move(provider)),
      metadata_(g_variant_ref_sink(metadataOf(std::nullopt))) {}

Shown::~Shown() {
    g_variant_unref(metadata_);
}

std::optional<Change> Shown::showState(PlayerState state) {
    std::string status = statusOf(state);
    if (status == status_)
        return std::nullopt;
    status_ = std::move(status);
    return Change{"PlaybackStatus", own(g_variant_new_string(status_.c_str()))};
}

std::optional<Change> Shown::showItem(const std::optional<PlaybackItem>& item) {
    GVariant* metadata = g_variant_ref_sink(metadataOf(item));
    if (g_variant_equal(metadata, metadata_)) {
        g_variant_unref(metadata);
        return std::nullopt;
    }
    std::swap(metadata, metadata_);
    g_variant_unref(metadata);
    return Change{"Metadata", own(metadata_)};
}

GVariant* Shown::metadataOf(const std::optional<PlaybackItem>& item) const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    if (item) {
        Metadata metadata;
        if (provider_) {
            try {
                metadata = provider_->metadata(*item);
            } catch (...) {  // the song id, then
                metadata = {};
            }
        }
        auto add = [&](const char* key, GVariant* value) {
            g_variant_builder_add(&builder, "{sv}", key, value);
        };
        auto text = [&](const std::string& value) {
            return g_variant_new_string(validText(value).c_str());
        };
        add("mpris:trackid", g_variant_new_object_path(trackIdOf(*item).c_str()));
        add("xesam:title", text(metadata.title.empty() ? item->songId() : metadata.title));
        if (!metadata.artists.empty()) {
            GVariantBuilder artists;
            g_variant_builder_init(&artists, G_VARIANT_TYPE("as"));
            for (const auto& artist : metadata.artists)
                g_variant_builder_add(&artists, "s", validText(artist).c_str());
            add("xesam:artist", g_variant_builder_end(&artists));
        }
        if (!metadata.album.empty())
            add("xesam:album", text(metadata.album));
        if (!metadata.artUrl.empty())
            add("mpris:artUrl", text(metadata.artUrl));
        if (!metadata.url.empty())
            add("xesam:url", text(metadata.url));
        if (metadata.length.count() > 0)
            add("mpris:length", g_variant_new_int64(metadata.length.count()));
    }
    return g_variant_builder_end(&builder);
}

GVariant* Shown::property(const std::string& interface, const std::string& name) const {
    if (interface == kRootInterface) {
        if (name == "Identity")
            return g_variant_new_string(validText(options_.identity).c_str());
        if (name == "DesktopEntry")
            return g_variant_new_string(validText(options_.desktopEntry).c_str());
        if (name == "SupportedUriSchemes" || name == "SupportedMimeTypes")
            return g_variant_new_strv(nullptr, 0);
        return g_variant_new_boolean(FALSE);  // CanQuit, CanRaise, HasTrackList
    }
    if (name == "PlaybackStatus")
        return g_variant_new_string(status_.c_str());
    if (name == "Metadata")
        return g_variant_ref(metadata_);
    if (name == "Position")
        return g_variant_new_int64(0);
    if (name == "Rate" || name == "Volume" || name == "MinimumRate" || name == "MaximumRate")
        return g_variant_new_double(1.0);
    const bool can = name == "CanPlay" || name == "CanPause" || name == "CanControl";
    return g_variant_new_boolean(can);  // CanGoNext, CanGoPrevious, CanSeek: false
}

}  // namespace OrvoPlayback::Mpris::detail
