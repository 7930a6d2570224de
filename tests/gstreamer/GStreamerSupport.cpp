/*
 * Makes the input a player test feeds in and gives it blocking ways to see what came out. Tones
 * come from a short-lived GStreamer pipeline, corrupt input from a fixed number sequence, and WAV
 * output is checked by walking its chunks. Waits are event-driven: inotify reports a growing file,
 * and a condition variable reports player states, which the publisher appends under the mutex that
 * readers take to copy them.
 */
#include "GStreamerSupport.hpp"

#include <dlfcn.h>
#include <gst/gst.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
#define ORVO_GST_TESTS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVO_GST_TESTS_ASAN 1
#endif
#endif

#ifdef ORVO_GST_TESTS_ASAN
// The leaks that orvoplayback-gstreamer-lsan.supp leaves out sit under GLib's
// frames, which only the slow unwinder finds (GLib has no frame pointers).
// ASAN_OPTIONS from the environment still override this.
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
#endif

namespace GStreamerTest {
namespace {

// ORVO_TEST_LIBSOUP=2: the tests run with libsoup 2 where libsoup 3 is installed
// beside it. souphttpsrc takes the libsoup the process has loaded already, and
// libsoup 3 when there is none; GStreamer 1.22 has no setting for it.
const bool libsoup2Loaded = [] {
    const char* choice = std::getenv("ORVO_TEST_LIBSOUP");
    if (!choice || std::string(choice) != "2")
        return false;
    // RTLD_GLOBAL opens its symbols to libraries loaded later, and the handle is never closed, so
    // libsoup 2 stays in the process.
    if (!dlopen("libsoup-2.4.so.1", RTLD_NOW | RTLD_GLOBAL)) {
        std::fprintf(stderr, "ORVO_TEST_LIBSOUP=2, but libsoup 2 cannot be loaded: %s\n",
                     dlerror());
        std::abort();
    }
    return true;
}();

}  // namespace

int libsoupMajorVersion() {
    return libsoup2Loaded ? 2 : 3;
}

TemporaryDirectory::TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvo-gst-XXXXXX").string();
    // mkdtemp writes over the six X characters in place, so it needs the string's own buffer,
    // which afterwards holds the real name.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a temporary directory");
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void writeTone(const std::filesystem::path& file, int tenths, int rate, int channels) {
    gst_init(nullptr, nullptr);
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* source = gst_element_factory_make("audiotestsrc", nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    GstElement* encoder = gst_element_factory_make("wavenc", nullptr);
    GstElement* sink = gst_element_factory_make("filesink", nullptr);
    if (!pipeline || !source || !filter || !encoder || !sink)
        throw std::runtime_error("audiotestsrc, capsfilter, wavenc or filesink is missing");
    // Ten buffers per second, so the length is exact.
    g_object_set(source, "num-buffers", tenths, "samplesperbuffer", rate / 10, "freq", 440.0,
                 nullptr);
    GstCaps* caps =
        gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "rate", G_TYPE_INT,
                            rate, "channels", G_TYPE_INT, channels, nullptr);
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    g_object_set(sink, "location", file.c_str(), nullptr);
    // The bin takes over the elements' floating references, so releasing the pipeline releases
    // them too. Linking comes after, as linked elements must share a parent.
    gst_bin_add_many(GST_BIN(pipeline), source, filter, encoder, sink, nullptr);
    gst_element_link_many(source, filter, encoder, sink, nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    // End of stream is awaited because wavenc goes back to fill in the header's sizes then. A
    // timeout gives a null message, which counts as failure just as an error does.
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus, std::chrono::duration_cast<std::chrono::nanoseconds>(kPatience).count(),
        static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool ok = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (message)
        gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    if (!ok)
        throw std::runtime_error("could not write the tone " + file.string());
}

void writeGarbage(const std::filesystem::path& file) {
    std::ofstream out(file, std::ios::binary);
    // Neither a WAV header nor anything else typefind knows.
    std::uint32_t value = 12345;
    for (int i = 0; i < 4096; ++i) {
        // The product wraps at 32 bits, and the top byte is kept because the low bits repeat after
        // short periods. The fixed start gives the same bytes in each run.
        value = value * 1103515245u + 12345u;
        out.put(static_cast<char>(value >> 24));
    }
}

WavInfo readWav(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // WAV numbers are little-endian, so the highest byte is folded in first: 44 AC 00 00 becomes
    // 0xAC44, which is 44100.
    const auto u32 = [&](std::size_t at) {
        if (at + 4 > bytes.size())
            throw std::runtime_error(file.string() + " is cut short");
        std::uint32_t value = 0;
        for (int i = 3; i >= 0; --i)
            value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
        return value;
    };
    const auto u16 = [&](std::size_t at) { return u32(at) & 0xFFFFu; };
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
        throw std::runtime_error(file.string() + " is no WAV file");
    WavInfo info;
    std::size_t blockAlign = 0;
    bool riffMatches = u32(4) + 8 == bytes.size();
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id = bytes.substr(at, 4);
        const std::uint32_t size = u32(at + 4);
        if (id == "fmt ") {
            // The chunk's payload starts at at + 8, with the channels 2 bytes in, the rate 4 and
            // the block size 12.
            info.channels = static_cast<int>(u16(at + 10));
            info.rate = static_cast<int>(u32(at + 12));
            blockAlign = u16(at + 20);
        } else if (id == "data") {
            if (blockAlign == 0)
                throw std::runtime_error(file.string() + " has data before its format");
            // A block is one sample for every channel: 105840 bytes of 16-bit stereo, at 4 bytes a
            // block, are 26460 frames.
            info.frames = size / blockAlign;
            info.sizesMatchFile = riffMatches && at + 8 + size == bytes.size();
            return info;
        }
        // Chunks are padded to an even length: a size of 5 moves on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    throw std::runtime_error(file.string() + " has no data chunk");
}

bool waitForFileSize(const std::filesystem::path& file, std::uintmax_t bytes,
                     std::chrono::milliseconds timeout) {
    const int watcher = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watcher < 0)
        throw std::runtime_error("no inotify");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The directory's watch sees the file made as well as written to.
    inotify_add_watch(watcher, file.parent_path().c_str(), IN_MODIFY | IN_CREATE);
    bool reached = false;
    for (;;) {
        // The watch is in place before this first look, so a write between the look and the poll
        // leaves an event and poll returns at once. A file not yet made gives an error and counts
        // as too short.
        std::error_code ignored;
        const auto size = std::filesystem::file_size(file, ignored);
        if (!ignored && size >= bytes) {
            reached = true;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{watcher, POLLIN, 0};
        // Events for other files in the directory wake this too; the loop then measures again with
        // the time left.
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            break;
        char events[4096];
        // Unread events would make each later poll return at once. The descriptor is non-blocking,
        // so the last read fails instead of waiting.
        while (::read(watcher, events, sizeof events) > 0) {
        }
    }
    ::close(watcher);
    return reached;
}

std::vector<OrvoPlayback::PlayerState> StateLog::states() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->states;
}

std::vector<std::thread::id> StateLog::threads() const {
    // Both vectors grow under one lock, so entry i here is the thread of state i, though a copy
    // taken later may be longer.
    std::lock_guard lock(shared_->mutex);
    return shared_->threads;
}

bool StateLog::waitFor(OrvoPlayback::PlayerState state, std::size_t times,
                       std::chrono::milliseconds patience) const {
    std::unique_lock lock(shared_->mutex);
    // The whole log counts, also states from before the call: a wait for three returns at once if
    // three are there. The mutex is free during the wait, so the publisher can append.
    return shared_->changed.wait_for(lock, patience, [&] {
        return static_cast<std::size_t>(
                   std::count(shared_->states.begin(), shared_->states.end(), state)) >= times;
    });
}

bool StateLog::waitForEither(OrvoPlayback::PlayerState one, OrvoPlayback::PlayerState other,
                             std::chrono::milliseconds patience) const {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, patience, [&] {
        return std::find(shared_->states.begin(), shared_->states.end(), one) !=
                   shared_->states.end() ||
               std::find(shared_->states.begin(), shared_->states.end(), other) !=
                   shared_->states.end();
    });
}

std::string StateLog::describe() const {
    return GStreamerTest::describe(states());
}

std::string describe(const std::vector<OrvoPlayback::PlayerState>& states) {
    std::ostringstream out;
    out << '{';
    for (std::size_t i = 0; i < states.size(); ++i)
        out << (i ? ", " : " ") << states[i];
    out << " }";
    return out.str();
}

}  // namespace GStreamerTest
