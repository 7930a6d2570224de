/*
 * Turns GStreamer tag lists into SongTags and publishes them when something changed. onTags()
 * copies what tags_ holds, has mergeTags() lay the message's list over the copy, and passes it to
 * publishTags(), through which startTags() and endTags() go too. Merging keeps whatever a list
 * leaves out, so startTags() has to come before a song's first tags, or the previous song's title
 * could stay.
 */
#include "Tags.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Engine.hpp"

namespace OrvoPlayback::GStreamer::detail {
namespace {

std::optional<std::string> stringTag(const GstTagList* list, const char* tag) {
    gchar* value = nullptr;
    if (!gst_tag_list_get_string(list, tag, &value) || !value)
        return std::nullopt;
    std::string text = value;
    g_free(value);
    return text;
}

// Every value of a tag that may come more than once (one per artist).
std::vector<std::string> stringsTag(const GstTagList* list, const char* tag) {
    std::vector<std::string> values;
    const guint count = gst_tag_list_get_tag_size(list, tag);
    for (guint i = 0; i < count; ++i) {
        // Peeking lends a pointer into the list: nothing is freed here, and emplace_back makes the
        // copy. Empty values are dropped, so "A", "", "B" gives two entries.
        const gchar* value = nullptr;
        if (gst_tag_list_peek_string_index(list, tag, i, &value) && value && *value)
            values.emplace_back(value);
    }
    return values;
}

std::shared_ptr<const CoverArt> coverOf(const GstTagList* list, const char* tag) {
    // The list gives out a reference of its own to the sample, which is why the paths below it
    // lead through the unref.
    GstSample* sample = nullptr;
    if (!gst_tag_list_get_sample(list, tag, &sample) || !sample)
        return nullptr;
    auto cover = std::make_shared<CoverArt>();
    if (const GstCaps* caps = gst_sample_get_caps(sample); caps && gst_caps_get_size(caps) > 0)
        cover->mimeType = gst_structure_get_name(gst_caps_get_structure(caps, 0));
    GstMapInfo map;
    if (GstBuffer* buffer = gst_sample_get_buffer(sample);
        buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        const auto* bytes = reinterpret_cast<const std::byte*>(map.data);
        cover->data.assign(bytes, bytes + map.size);
        gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    // No buffer, a failed map and a buffer of zero bytes all end here as no cover, which lets
    // mergeTags() try the preview image.
    if (cover->data.empty())
        return nullptr;
    // A generic type says nothing: leave it to the reader to look at the bytes.
    if (cover->mimeType.rfind("image/", 0) != 0)
        cover->mimeType.clear();
    return cover;
}

template <class Value>
bool update(Value& field, Value value) {
    if (field == value)
        return false;
    field = std::move(value);
    return true;
}

}  // namespace

bool mergeTags(const GstTagList* list, SongTags& tags) {
    bool changed = false;
    if (auto title = stringTag(list, GST_TAG_TITLE); title && !title->empty())
        changed |= update(tags.title, std::move(*title));
    if (auto artists = stringsTag(list, GST_TAG_ARTIST); !artists.empty())
        changed |= update(tags.artists, std::move(artists));
    if (auto album = stringTag(list, GST_TAG_ALBUM); album && !album->empty())
        changed |= update(tags.album, std::move(*album));
    if (guint track = 0; gst_tag_list_get_uint(list, GST_TAG_TRACK_NUMBER, &track) && track > 0)
        changed |= update(tags.trackNumber, std::optional<unsigned>(track));
    if (guint64 nanoseconds = 0;
        gst_tag_list_get_uint64(list, GST_TAG_DURATION, &nanoseconds) && nanoseconds > 0) {
        // Whole microseconds, the rest cut off: 1999 ns becomes 1. Dividing first also brings any
        // guint64 into the range of int64.
        const auto length =
            std::chrono::microseconds(static_cast<std::int64_t>(nanoseconds / 1000));
        changed |= update(tags.length, std::optional(length));
    }
    auto cover = coverOf(list, GST_TAG_IMAGE);
    if (!cover)
        cover = coverOf(list, GST_TAG_PREVIEW_IMAGE);
    // Compared by content: coverOf() builds a new object each time, so comparing pointers would
    // report a change for every repeated picture.
    if (cover && !(tags.cover && *tags.cover == *cover)) {
        tags.cover = std::move(cover);
        changed = true;
    }
    return changed;
}

void Engine::onTags(GstMessage* message) {
    GstTagList* list = nullptr;
    gst_message_parse_tag(message, &list);
    if (!list)
        return;
    auto tags = tags_.value();
    if (!tags)
        tags.emplace();
    const bool changed = mergeTags(list, *tags);
    gst_tag_list_unref(list);
    // Streams may repeat their tags; a list that adds nothing new publishes nothing.
    if (changed)
        publishTags(std::move(tags));
}

void Engine::startTags() {
    publishTags(SongTags{});  // filled in as the stream's tags and its length arrive
}

// Publishes only if there are tags to withdraw, so finish() on an engine already without a song
// sends no second empty value.
void Engine::endTags() {
    if (tags_.value())
        publishTags(std::nullopt);
}

// An exception from set() stops here, so callers go on: finish() still has its report and noSong
// to publish after endTags().
void Engine::publishTags(std::optional<SongTags> tags) {
    if (closed())
        return;
    try {
        tags_.set(std::move(tags));
    } catch (...) {
        // As for a state.
    }
}

}  // namespace OrvoPlayback::GStreamer::detail
