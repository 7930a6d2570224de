// What --music and --stream name: the songs of the two services the window
// plays, local files and an HTTP stream service.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace Desktop {

struct Music {
    std::filesystem::path root;         // where the local songs are
    std::vector<std::string> local;     // paths relative to root, in order
    std::vector<std::string> stream;    // http(s) URLs, in order
    std::set<std::string> streamHosts;  // the hosts those name, lower case
};

// `music`: a folder (its audio files, sorted by name) or an M3U list (files beside
// it and http(s) URLs, in order); `streams`: more URLs for the stream service.
// Throws std::runtime_error, saying why, for a folder or list that cannot be read
// or when neither service gets a song.
Music readMusic(const std::filesystem::path& music, const std::vector<std::string>& streams);

// The lower-case host of an http(s) URL, "" for anything else.
std::string httpHost(const std::string& url);

}  // namespace Desktop
