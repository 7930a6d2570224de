/*
 * Turns the player's state, current item, tags and transport readings into the GVariant values
 * shown on the bus. Each update stores its input in Shown, compares the result with what was shown
 * before and returns a Change where the two differ. Item, tags and length flow into one
 * dictionary, which metadataOf builds and showMetadata compares and keeps; property and
 * allProperties answer reads from the same stored state. Nothing is locked, so updates and reads
 * have to come from one thread.
 */
#include "Properties.hpp"

#include <algorithm>
#include <span>

namespace OrvoPlayback::Mpris::detail {

namespace {

constexpr const char* kTrackPrefix = "/org/orvoplayback/track/";

}  // namespace

// The NULs go first because g_utf8_make_valid would take each for a bad byte and replace it. What
// is still not UTF-8 becomes U+FFFD: the bytes 'a', NUL, 'b', 0xFF come out as "ab" and one
// U+FFFD.
std::string validText(std::string_view text) {
    std::string clean(text);
    clean.erase(std::remove(clean.begin(), clean.end(), '\0'), clean.end());
    gchar* valid = g_utf8_make_valid(clean.data(), static_cast<gssize>(clean.size()));
    std::string result = valid;
    g_free(valid);
    return result;
}

// An empty name is refused before front() is read. "my-app_2" passes, "2nd" fails on its first
// digit, and "my.app" on the dot, which would begin another element of a bus name.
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

// "3f-a0" gives "/org/orvoplayback/track/3fa0". At least one letter or digit must be left, since
// an object path may not end in a slash.
std::string trackIdOf(const PlaybackItem& item) {
    std::string id = kTrackPrefix;
    for (char c : item.customIdentifier().string())
        if (g_ascii_isalnum(c))
            id += c;
    return id;
}

// The options are held by reference and must outlive this object. metadata_ is declared last, so
// the members metadataOf reads are ready when it runs; without an item it yields an empty
// dictionary.
Shown::Shown(const Options& options, std::shared_ptr<const MetadataProvider> provider)
    : options_(options),
      provider_(std::move(provider)),
      covers_(options.name),
      metadata_(g_variant_ref_sink(metadataOf())) {}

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
    // Both ids count: the same song id under another identifier is a new item with a new track id.
    const bool same = item.has_value() == item_.has_value() &&
                      (!item || (item->songId() == item_->songId() &&
                                 item->customIdentifier() == item_->customIdentifier()));
    if (same)
        return std::nullopt;
    item_ = item;
    trackId_ = item ? trackIdOf(*item) : std::string();
    provided_ = {};
    // The answer is kept because metadataOf runs again on each tag or length update. If the
    // provider throws, the tags still show, since only its own part is empty.
    if (item && provider_) {
        try {
            provided_ = provider_->metadata(*item);
        } catch (...) {  // the song id, then
            provided_ = {};
        }
    }
    return showMetadata();
}

std::optional<Change> Shown::showTags(std::optional<SongTags> tags) {
    tags_ = std::move(tags);
    return showMetadata();
}

std::vector<Change> Shown::showTransport(const TransportView& view) {
    std::vector<Change> changes;
    auto flag = [&](const char* name, bool was, bool is) {
        if (was != is)
            changes.push_back({name, own(g_variant_new_boolean(is))});
    };
    flag("CanGoNext", view_.canGoNext, view.canGoNext);
    flag("CanGoPrevious", view_.canGoPrevious, view.canGoPrevious);
    flag("CanSeek", view_.canSeek, view.canSeek);
    // Compared as shown, with an absent volume counting as 1.0: going from none to 1.0 is no
    // change, from none to 0.5 is one.
    const bool volumeChanged = view.volume.value_or(1.0) != view_.volume.value_or(1.0);
    const bool lengthChanged = view.length != view_.length;
    // Stored before showMetadata runs below, since that reads the length from view_. A new
    // position alone returns no change; it is kept for reads.
    view_ = view;
    if (volumeChanged)
        changes.push_back({"Volume", own(g_variant_new_double(view_.volume.value_or(1.0)))});
    if (lengthChanged)
        if (auto change = showMetadata())
            changes.push_back(std::move(*change));
    return changes;
}

void Shown::owned(const std::string& busName) {
    // Cuts off the root interface's name and the dot after it, so
    // "org.mpris.MediaPlayer2.demo.instance42" names the folder "demo.instance42". A name shorter
    // than that prefix makes substr throw.
    covers_.rename(busName.substr(std::string(kRootInterface).size() + 1));
}

std::vector<Change> Shown::showGone() {
    std::vector<Change> changes;
    if (auto change = showState(PlayerState::noSong))
        changes.push_back(std::move(*change));
    // Otherwise these tags would be merged into the next item shown.
    tags_.reset();
    if (auto change = showItem(std::nullopt))
        changes.push_back(std::move(*change));
    // The length goes too, but the metadata is already empty by now, so Metadata is not reported a
    // second time.
    for (auto& change : showTransport({}))
        changes.push_back(std::move(change));
    return changes;
}

std::optional<Change> Shown::showMetadata() {
    GVariant* metadata = g_variant_ref_sink(metadataOf());
    // Whole dictionaries are compared, so tags that merely repeat what the provider said cause no
    // change.
    if (g_variant_equal(metadata, metadata_)) {
        g_variant_unref(metadata);
        return std::nullopt;
    }
    std::swap(metadata, metadata_);
    // After the swap this is the old dictionary. The Change holds a reference of its own and stays
    // valid when a later update replaces metadata_.
    g_variant_unref(metadata);
    return Change{"Metadata", own(metadata_)};
}

// Each field from the tags, then the provider; the title at last the song id.
GVariant* Shown::metadataOf() const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    if (item_) {
        const SongTags tags = tags_.value_or(SongTags{});
        auto pick = [](const std::string& tagged, const std::string& provided) {
            return tagged.empty() ? provided : tagged;
        };
        auto add = [&](const char* key, GVariant* value) {
            g_variant_builder_add(&builder, "{sv}", key, value);
        };
        auto text = [&](const std::string& value) {
            return g_variant_new_string(validText(value).c_str());
        };
        add("mpris:trackid", g_variant_new_object_path(trackId_.c_str()));
        const std::string title = pick(tags.title, provided_.title);
        add("xesam:title", text(title.empty() ? item_->songId() : title));
        // The list is taken whole from one source, not merged.
        const auto& artists = tags.artists.empty() ? provided_.artists : tags.artists;
        if (!artists.empty()) {
            GVariantBuilder list;
            g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
            for (const auto& artist : artists)
                g_variant_builder_add(&list, "s", validText(artist).c_str());
            add("xesam:artist", g_variant_builder_end(&list));
        }
        if (const std::string album = pick(tags.album, provided_.album); !album.empty())
            add("xesam:album", text(album));
        if (const auto number = tags.trackNumber ? tags.trackNumber : provided_.trackNumber)
            add("xesam:trackNumber", g_variant_new_int32(static_cast<gint32>(*number)));
        // This may write a file, hence the mutable covers_. An empty result lets the provider's
        // art URL through.
        const std::string cover = covers_.uriOf(tags.cover);
        if (const std::string art = pick(cover, provided_.artUrl); !art.empty())
            add("mpris:artUrl", text(art));
        if (!provided_.url.empty())
            add("xesam:url", text(provided_.url));
        // The first positive length wins: tags, then transport, then provider. Tags of 0 and a
        // transport of 180 s give 180000000; with none positive the key is left out.
        std::chrono::microseconds length = provided_.length;
        if (tags.length && tags.length->count() > 0)
            length = *tags.length;
        else if (view_.length && view_.length->count() > 0)
            length = *view_.length;
        if (length.count() > 0)
            add("mpris:length", g_variant_new_int64(length.count()));
    }
    return g_variant_builder_end(&builder);
}

// Values come back floating, except Metadata, which has a reference added. Unknown names are not
// detected: they fall through to the last return of their branch.
GVariant* Shown::property(const std::string& interface, const std::string& name) const {
    if (interface == kRootInterface) {
        if (name == "Identity")
            return g_variant_new_string(validText(options_.identity).c_str());
        if (name == "DesktopEntry")
            return g_variant_new_string(validText(options_.desktopEntry).c_str());
        if (name == "SupportedUriSchemes" || name == "SupportedMimeTypes")
            return g_variant_new_strv(nullptr, 0);
        if (name == "CanQuit")
            return g_variant_new_boolean(static_cast<bool>(options_.onQuit));
        return g_variant_new_boolean(FALSE);  // CanRaise, HasTrackList
    }
    if (name == "PlaybackStatus")
        return g_variant_new_string(status_.c_str());
    if (name == "Metadata")
        return g_variant_ref(metadata_);
    if (name == "Position")
        return g_variant_new_int64(view_.position.value_or(std::chrono::microseconds(0)).count());
    if (name == "Volume")
        return g_variant_new_double(view_.volume.value_or(1.0));
    if (name == "Rate" || name == "MinimumRate" || name == "MaximumRate")
        return g_variant_new_double(1.0);
    if (name == "CanGoNext")
        return g_variant_new_boolean(view_.canGoNext);
    if (name == "CanGoPrevious")
        return g_variant_new_boolean(view_.canGoPrevious);
    if (name == "CanSeek")
        return g_variant_new_boolean(view_.canSeek);
    return g_variant_new_boolean(TRUE);  // CanPlay, CanPause, CanControl
}

GVariant* Shown::allProperties(const std::string& interface) const {
    static const char* const root[] = {"CanQuit",           "CanRaise",     "HasTrackList",
                                       "Identity",          "DesktopEntry", "SupportedUriSchemes",
                                       "SupportedMimeTypes"};
    static const char* const player[] = {
        "PlaybackStatus", "Rate",        "Metadata",  "Volume",        "Position",
        "MinimumRate",    "MaximumRate", "CanGoNext", "CanGoPrevious", "CanPlay",
        "CanPause",       "CanSeek",     "CanControl"};
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    const bool isRoot = interface == kRootInterface;
    for (const char* name :
         isRoot ? std::span<const char* const>(root) : std::span<const char* const>(player)) {
        GVariant* value = property(interface, name);
        // Asked before the add, which sinks a floating value and takes it over. Any other value
        // only gains the builder's reference, so without the unref below each call would leak one
        // on the metadata.
        const bool floating = g_variant_is_floating(value);
        g_variant_builder_add(&builder, "{sv}", name, value);
        if (!floating)
            g_variant_unref(value);
    }
    return g_variant_builder_end(&builder);
}

}  // namespace OrvoPlayback::Mpris::detail
