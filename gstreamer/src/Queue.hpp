// The songs a player was handed, resolved to URIs once, and which one it is on.
// Only the engine's thread touches a queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "OrvoPlayback/GStreamer/SongResolver.hpp"

namespace OrvoPlayback::GStreamer::detail {

struct Song {
    std::string id;
    std::string uri;
    std::string refusal;  // why the resolver refused it
};

struct SongQueue {
    std::vector<Song> songs;
    std::size_t index = 0;
    std::uint64_t number = 0;  // cue() calls: the number a position names its queue by

    // The songs of `songIds`, each resolved (or refused) now, from the first.
    void replace(std::vector<std::string> songIds, const SongResolver& resolver);
    void clear() noexcept {
        songs.clear();
        index = 0;
    }
    bool empty() const noexcept { return songs.empty(); }
    bool atEnd() const noexcept { return index >= songs.size(); }
    const Song& current() const { return songs[index]; }
};

}  // namespace OrvoPlayback::GStreamer::detail
