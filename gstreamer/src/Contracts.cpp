#include <fcntl.h>
#include <gst/gst.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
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

// A URL's host (lower case, an IPv6 one in brackets) and its port, the scheme's
// own when it names none; an empty host when it has none.
struct HostAndPort {
    std::string host;
    int port = -1;
};

HostAndPort hostAndPortOf(const std::string& url, const std::string& scheme) {
    // GLib's parser, which needs no initialised GStreamer.
    GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!parsed)
        return {};
    HostAndPort result;
    if (const char* host = g_uri_get_host(parsed); host && *host) {
        result.host = lowerCase(host);
        if (result.host.find(':') != std::string::npos)
            result.host = "[" + result.host + "]";
    }
    result.port = g_uri_get_port(parsed);
    g_uri_unref(parsed);
    if (result.port < 0)
        result.port = scheme == "https" ? 443 : 80;
    return result;
}

// Whether one of the rules allows the host: "host" on any port, "host:port" on
// that one. Whole names only.
bool hostAllowed(const std::set<std::string>& rules, const HostAndPort& target) {
    return rules.contains(target.host) ||
           rules.contains(target.host + ":" + std::to_string(target.port));
}

// The music directory with every link resolved; refuses the song without one.
fs::path canonicalRoot(const std::string& songId, const fs::path& root) {
    if (root.empty())
        refuse(songId, "the application gave no music directory");
    std::error_code error;
    fs::path canonical = fs::canonical(root, error);
    if (error)
        refuse(songId, "the music directory " + root.string() + ": " + error.message());
    return canonical;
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

// A descriptor that closes itself unless released.
class Descriptor {
  public:
    explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

[[noreturn]] void failToOpen(const std::string& songId, const std::string& path, int error) {
    // The path uri() checked has no link in it: one met now came since.
    if (error == ELOOP || error == EXDEV)
        refuse(songId, path + " holds a symbolic link now, which it did not when it was checked");
    if (error == ENOTDIR)
        refuse(songId, "a directory on the way to " + path +
                           " is no directory now (a symbolic link, or another file)");
    const std::string why = error == ENOENT ? "not found" : std::strerror(error);
    throw std::system_error(error, std::generic_category(), "cannot open " + path + ": " + why);
}

// The reading flags of a song's file: O_NONBLOCK so that a FIFO put there does
// not block the open; cleared again once it is known to be a regular file.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// The regular file `fd`, ready to read with blocking calls; throws otherwise.
int regularFile(Descriptor file, const std::string& songId) {
    struct stat status {};
    if (::fstat(file.get(), &status) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot read " + songId);
    if (!S_ISREG(status.st_mode))
        refuse(songId, "not a regular file");
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot read " + songId);
    return file.release();
}

// `relative` (no "..", no ".") opened beneath `root` with no symbolic link
// followed: openat2 where the kernel has it, else one O_NOFOLLOW step at a time.
Descriptor openBeneath(int root, const fs::path& relative, int& error) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(kOpenFlags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
    if (fd >= 0)
        return Descriptor(static_cast<int>(fd));
    error = errno;
    if (error != ENOSYS && error != EPERM)  // EPERM: a seccomp filter that knows no openat2
        return Descriptor();

    Descriptor directory(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    auto step = relative.begin();
    for (auto next = std::next(step); next != relative.end(); step = next++) {
        Descriptor inner(::openat(directory.get(), step->c_str(),
                                  O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (inner.get() < 0) {
            error = errno;
            return Descriptor();
        }
        directory = std::move(inner);
    }
    Descriptor file(::openat(directory.get(), step->c_str(), kOpenFlags | O_NOFOLLOW));
    if (file.get() < 0)
        error = errno;
    return file;
}

// The local path a file:// URI names; refuses one that names none.
std::string pathOfFileUri(const std::string& songId, const std::string& fileUri) {
    gchar* name = g_filename_from_uri(fileUri.c_str(), nullptr, nullptr);
    if (!name)
        refuse(songId, "a file URI that names no file");
    std::string path = name;
    g_free(name);
    return path;
}

}  // namespace

SongResolver::~SongResolver() = default;

int SongResolver::openFile(const std::string& songId, const std::string& fileUri) const {
    const std::string path = pathOfFileUri(songId, fileUri);
    Descriptor file(::open(path.c_str(), kOpenFlags));
    if (file.get() < 0)
        failToOpen(songId, path, errno);
    return regularFile(std::move(file), songId);
}

// uri()'s refusals name the target already.
void SongResolver::checkRedirect(const std::string&, const std::string& target) const {
    if (const std::string scheme = schemeOf(target); scheme != "http" && scheme != "https")
        refuse(target, "a redirect leads only to http:// or https://");
    if (uri(target) != target)
        refuse(target, "the resolver takes it for another song");
}
OutputProvider::~OutputProvider() = default;
PlayerLog::~PlayerLog() = default;

void PlayerLog::songOpened(const std::string&, const std::string&) {}
void PlayerLog::buffering(const std::string&, int) {}
void PlayerLog::failed(const std::string&, const std::string&) {}

FileSongResolver::FileSongResolver(Rules rules) : rules_(std::move(rules)) {}

std::string FileSongResolver::uri(const std::string& songId) const {
    if (songId.empty())
        throw std::invalid_argument("an empty song id names no file");
    if (songId.find('\0') != std::string::npos)
        refuse("(with a NUL)", "a song id with a NUL character");
    fs::path file;
    if (const std::string scheme = schemeOf(songId); !scheme.empty()) {
        if (scheme == "http" || scheme == "https") {
            if (!rules_.allowHttp)
                refuse(songId, "the application allows no " + scheme + " songs");
            const HostAndPort target = hostAndPortOf(songId, scheme);
            if (target.host.empty())
                refuse(songId, "a URL with no host");
            if (!rules_.httpHosts.empty() && !hostAllowed(rules_.httpHosts, target))
                refuse(songId, "the host " + target.host + " (port " + std::to_string(target.port) +
                                   ") is not one the application allows");
            return songId;
        }
        if (scheme != "file") {
            if (!rules_.schemes.contains(scheme))
                refuse(songId, "the application allows no " + scheme + ":// songs");
            return songId;
        }
        gchar* name = gst_uri_get_location(songId.c_str());
        if (!name)
            refuse(songId, "a file URI that names no file");
        file = name;
        g_free(name);
    } else {
        file = songId;
    }

    const fs::path root = canonicalRoot(songId, rules_.root);
    std::error_code error;
    // Every link resolved, so that one leading out of the root is seen as such.
    const fs::path target = fs::weakly_canonical(file.is_absolute() ? file : root / file, error);
    if (error)
        refuse(songId, error.message());
    if (!isUnder(target, root))
        refuse(songId, "it lies outside the music directory " + root.string());
    const auto status = fs::status(target, error);
    if (fs::exists(status) && !fs::is_regular_file(status))
        refuse(songId, "not a regular file");
    return fileUri(target);
}

int FileSongResolver::openFile(const std::string& songId, const std::string& fileUri) const {
    const fs::path path = pathOfFileUri(songId, fileUri);
    const fs::path root = canonicalRoot(songId, rules_.root);
    // uri() gave the path with every link resolved; what is left must lie under
    // the root, by whole names, with no "." or "..".
    const fs::path relative = path.lexically_relative(root);
    if (!path.is_absolute() || !isUnder(path, root) || relative.empty() || relative == ".")
        refuse(songId, "it lies outside the music directory " + root.string());
    for (const auto& step : relative)
        if (step == "." || step == "..")
            refuse(songId, "it lies outside the music directory " + root.string());

    const Descriptor directory(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0)
        failToOpen(songId, root.string(), errno);
    int failure = 0;
    Descriptor file = openBeneath(directory.get(), relative, failure);
    if (file.get() < 0)
        failToOpen(songId, path.string(), failure);
    return regularFile(std::move(file), songId);
}

void FileSongResolver::checkRedirect(const std::string&, const std::string& target) const {
    if (const std::string scheme = schemeOf(target); scheme != "http" && scheme != "https")
        refuse(target, "a redirect leads only to http:// or https://");
    (void)uri(target);  // the rules of an http(s) song id, host and port
}

std::string PermissiveSongResolver::uri(const std::string& songId) const {
    if (songId.empty())
        throw std::invalid_argument("an empty song id names no file");
    if (!schemeOf(songId).empty())
        return songId;
    return fileUri(songId);
}

}  // namespace OrvoPlayback::GStreamer
