// What a stream's tags say of its song, in the library's terms.
#pragma once

#include <gst/gst.h>

#include "OrvoPlayback/PlayerCapabilities.hpp"

namespace OrvoPlayback::GStreamer::detail {

// Adds what `list` says to `tags`, keeping what it does not say; true if that
// changed anything. A cover comes from the image tag, else from the preview image.
bool mergeTags(const GstTagList* list, SongTags& tags);

}  // namespace OrvoPlayback::GStreamer::detail
