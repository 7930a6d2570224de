/*
 * Sorts the songs a user names into local paths and HTTP streams. readMusic() takes a folder, an
 * M3U list or an empty path, then appends the extra URLs, and throws if both lists end up empty.
 * List entries and URLs go through add(), where httpHost() decides the service, so the set of
 * hosts grows together with the stream list.
 */
#include "Music.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace Desktop {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool isAudioFile(const fs::directory_entry& entry) {
    static const std::set<std::string> extensions{".aac", ".aif", ".aiff", ".flac", ".m4a", ".mp3",
                                                  ".oga", ".ogg", ".opus", ".wav",  ".wave"};
    // With an error code, an entry whose type cannot be read counts as no audio file instead of
    // throwing and ending the scan.
    std::error_code error;
    return entry.is_regular_file(error) &&
           extensions.contains(lower(entry.path().extension().string()));
}

void add(Music& music, const std::string& entry) {
    if (const auto host = httpHost(entry); !host.empty()) {
        music.stream.push_back(entry);
        music.streamHosts.insert(host);
    } else {
        music.local.push_back(entry);
    }
}

}  // namespace

std::string httpHost(const std::string& url) {
    const std::string text = lower(url);
    std::size_t start;
    if (text.rfind("http://", 0) == 0)
        start = 7;
    else if (text.rfind("https://", 0) == 0)
        start = 8;
    else
        return {};
    std::string authority = text.substr(start, text.find_first_of("/?#", start) - start);
    if (const auto at = authority.rfind('@'); at != std::string::npos)
        authority.erase(0, at + 1);
    // An IPv6 host holds colons itself, so brackets are handled before the port is cut:
    // "[::1]:8080" gives "::1".
    if (!authority.empty() && authority.front() == '[')
        return authority.substr(1, authority.find(']') - 1);
    return authority.substr(0, authority.find(':'));
}

Music readMusic(const fs::path& path, const std::vector<std::string>& streams) {
    Music music;
    std::error_code error;
    if (path.empty()) {
        // Streams alone.
    } else if (const auto extension = lower(path.extension().string());
               extension == ".m3u" || extension == ".m3u8") {
        std::ifstream in(path);
        if (!in)
            throw std::runtime_error("cannot read " + path.string());
        music.root = path.has_parent_path() ? path.parent_path() : fs::path(".");
        for (std::string line; std::getline(in, line);) {
            // This also drops the carriage return that getline() leaves from a CRLF list, which
            // would otherwise become part of the file name.
            while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
                line.pop_back();
            const auto first = line.find_first_not_of(" \t");
            if (first != std::string::npos && line[first] != '#')
                add(music, line.substr(first));
        }
    } else if (fs::is_directory(path, error)) {
        music.root = path;
        for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error))
            if (isAudioFile(*it))
                music.local.push_back(it->path().filename().string());
        // A failed increment(error) ends the loop too, so only this check tells a half-read folder
        // from a finished one.
        if (error)
            throw std::runtime_error("cannot read " + path.string() + ": " + error.message());
        std::sort(music.local.begin(), music.local.end());
    } else {
        throw std::runtime_error("cannot read " + path.string() +
                                 ": neither a folder nor an .m3u list");
    }
    for (const auto& url : streams) {
        if (httpHost(url).empty())
            throw std::runtime_error("--stream " + url + ": not an http(s) URL");
        add(music, url);
    }
    if (music.local.empty() && music.stream.empty())
        throw std::runtime_error("no songs in " + path.string());
    return music;
}

}  // namespace Desktop
