// The song's source, opened and watched (see Engine.hpp).
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "Engine.hpp"
#include "TsanHints.hpp"

namespace OrvoPlayback::GStreamer::detail {
namespace {

// As libsoup's own bound.
constexpr int kMaxHops = 20;

// One connection check, as its callback gets it.
struct ConnectionCheck {
    Engine* engine;
    std::uint64_t number;
    GCancellable* cancellable;
};

std::string schemeOf(const std::string& uri) {
    gchar* scheme = g_uri_parse_scheme(uri.c_str());
    std::string result = scheme ? scheme : "";
    g_free(scheme);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
    return result;
}

bool isHttp(const std::string& uri) {
    const std::string scheme = schemeOf(uri);
    return scheme == "http" || scheme == "https";
}

// A header of a structure of headers, by its name in any case; "" if absent.
std::string headerOf(const GstStructure* headers, const char* name) {
    for (int i = 0, n = gst_structure_n_fields(headers); i < n; ++i) {
        const char* field = gst_structure_nth_field_name(headers, static_cast<guint>(i));
        if (g_ascii_strcasecmp(field, name) != 0)
            continue;
        const GValue* value = gst_structure_get_value(headers, field);
        if (G_VALUE_HOLDS_STRING(value))
            return g_value_get_string(value) ? g_value_get_string(value) : "";
        if (GST_VALUE_HOLDS_ARRAY(value) && gst_value_array_get_size(value) > 0) {
            const GValue* first = gst_value_array_get_value(value, 0);
            if (G_VALUE_HOLDS_STRING(first) && g_value_get_string(first))
                return g_value_get_string(first);
        }
    }
    return {};
}

// What the player found of a connection that GStreamer said nothing about, in the
// words libsoup 2's souphttpsrc uses for each case.
std::string causeOf(const GError* error) {
    // GIO wrote the message on a worker thread and hands it over through its own
    // queue, which ThreadSanitizer does not see into; GLib's own copy of it is
    // left to GLib (see the suppressions), this thread's copy is then its own.
    gchar* copy = g_strdup(error->message);
    const std::string message = copy ? copy : "no reason given";
    g_free(copy);
    if (error->domain == G_RESOLVER_ERROR)
        return "Could not resolve server name: " + message;
    if (error->domain == G_TLS_ERROR)
        return "Secure connection setup failed: " + message;
    return "Could not establish connection to server: " + message;
}

}  // namespace

bool Engine::openSource(const Song& song) {
    hop_ = song.uri;
    hops_ = 0;
    redirect_.clear();
    if (schemeOf(song.uri) != "file")
        return true;
    int fd = -1;
    try {
        fd = options_.resolver->openFile(song.id, song.uri);
    } catch (...) {
        fail(song.id, describe(std::current_exception()));
        return false;
    }
    // Whatever the resolver: a FIFO would block the source, a device never end.
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        if (fd >= 0)
            ::close(fd);
        fail(song.id, "not a regular file");
        return false;
    }
    songFile_.store(fd, std::memory_order_relaxed);
    return true;
}

// The watchdog and the bus look at the source through these; the element itself
// is playbin's.
void Engine::forgetSourceElement() noexcept {
    std::lock_guard lock(sourceMutex_);
    if (sourcePad_)
        gst_object_unref(sourcePad_);
    sourcePad_ = nullptr;
    sourceElement_ = nullptr;
}

void Engine::closeSource() noexcept {
    if (const int fd = songFile_.exchange(-1, std::memory_order_relaxed); fd >= 0)
        ::close(fd);
    forgetSourceElement();
    pulled_.store(false, std::memory_order_relaxed);
    idleProbe_.store(false, std::memory_order_relaxed);
    redirect_.clear();
    // A failure that waited for the check goes with the song it belonged to.
    if (check_) {
        g_cancellable_cancel(check_);
        g_clear_object(&check_);
    }
    checkedSong_.clear();
    checkedReason_.clear();
}

void Engine::endSource() {
    closeSource();
    // A cancelled check still calls back once; it must find the engine.
    while (checksRunning_ > 0)
        g_main_context_iteration(context_, TRUE);
}

// On the thread that brings the song's source up (the player's, in a state change).
void Engine::watchSource(GstElement* source) {
    {
        std::lock_guard lock(sourceMutex_);
        if (sourcePad_)
            gst_object_unref(sourcePad_);
        sourcePad_ = gst_element_get_static_pad(source, "src");
        sourceElement_ = source;
    }
    GObjectClass* type = G_OBJECT_GET_CLASS(source);
    // Each hop is the player's to check against the resolver before it is followed.
    if (GParamSpec* follow = g_object_class_find_property(type, "automatic-redirect");
        follow && follow->value_type == G_TYPE_BOOLEAN)
        g_object_set(source, "automatic-redirect", FALSE, nullptr);
    // filesrc reads the very file the resolver opened: its descriptor's name in
    // /proc, which is that file whatever its path names now. filesrc keeps what
    // it does for any file (pull mode, seeking, the length).
    if (const int fd = songFile_.load(std::memory_order_relaxed); fd >= 0) {
        GstElementFactory* factory = gst_element_get_factory(source);
        if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "filesrc") == 0) {
            const std::string name = "/proc/self/fd/" + std::to_string(fd);
            g_object_set(source, "location", name.c_str(), nullptr);
        } else {
            // No other source is handed the descriptor: it would open the path.
            g_object_set(source, "location", "/nonexistent/the-player-reads-files-by-filesrc",
                         nullptr);
        }
    }
}

// Whether the source, silent for the bound, is in a push that the pipeline holds
// up (a full buffer, an output that keeps pace). A pad's idle probe runs at once
// when the pad is idle, and otherwise when the push under way returns.
bool Engine::sourceWaits() {
    GstPad* pad = nullptr;
    {
        std::lock_guard lock(sourceMutex_);
        if (sourcePad_)
            pad = GST_PAD(gst_object_ref(sourcePad_));
    }
    if (!pad)
        return false;
    bool waits = idleProbe_.load(std::memory_order_acquire);  // still in the same push
    if (!waits) {
        idleProbe_.store(true, std::memory_order_relaxed);
        checking_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_IDLE, &Engine::onSourceIdle, this, nullptr);
        checking_.store(std::thread::id(), std::memory_order_relaxed);
        waits = idleProbe_.load(std::memory_order_acquire);
    }
    gst_object_unref(pad);
    if (waits)
        expectData();  // the time in the push is not silence
    // A push that ended just now counts as asked from then on.
    return waits || g_get_monotonic_time() - lastData_.load(std::memory_order_relaxed) <
                        options_.noDataTimeout.count() * 1000;
}

GstPadProbeReturn Engine::onSourceIdle(GstPad*, GstPadProbeInfo*, gpointer self) {
    // All of it, the flag's store too: the probe may run on a streaming thread as
    // late as the pipeline's teardown, which orders it before the engine goes.
    const StreamingCall call(self);
    auto& engine = *static_cast<Engine*>(self);
    if (engine.checking_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
        // The push has returned: the source is asked for data again from now on.
        engine.expectData();
    }
    engine.idleProbe_.store(false, std::memory_order_release);
    return GST_PAD_PROBE_REMOVE;
}

bool Engine::handleSourceMessage(GstMessage* message) {
    if (!loaded_ || !isHttp(hop_))
        return false;
    GstElement* from = nullptr;
    {
        std::lock_guard lock(sourceMutex_);
        from = sourceElement_;
    }
    if (!from || GST_MESSAGE_SRC(message) != GST_OBJECT(from))
        return false;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT) {
        // souphttpsrc tells the answer's status and headers before the error that a
        // redirect it does not follow becomes.
        const GstStructure* answer = gst_message_get_structure(message);
        guint status = 0;
        const GstStructure* headers = nullptr;
        if (answer && gst_structure_has_name(answer, "http-headers") &&
            gst_structure_get_uint(answer, "http-status-code", &status) && status >= 300 &&
            status < 400) {
            if (const GValue* value = gst_structure_get_value(answer, "response-headers");
                value && GST_VALUE_HOLDS_STRUCTURE(value))
                headers = gst_value_get_structure(value);
        }
        if (headers) {
            const std::string location = headerOf(headers, "Location");
            if (!location.empty()) {
                gchar* target = g_uri_resolve_relative(hop_.c_str(), location.c_str(),
                                                       G_URI_FLAGS_NONE, nullptr);
                redirect_ = target ? target : location;
                g_free(target);
            }
        }
        return false;
    }
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR)
        return false;
    if (!redirect_.empty()) {
        followRedirect();
        return true;
    }
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    const bool generic =
        error && error->domain == GST_STREAM_ERROR && error->code == GST_STREAM_ERROR_FAILED;
    std::string text = error && error->message ? error->message : "unknown error";
    g_clear_error(&error);
    if (!generic)
        return false;
    // libsoup 3's souphttpsrc says only this, for a refused connection, an unknown
    // host or a failed TLS handshake alike: the player finds out which.
    checkConnection(text + " (" + GST_OBJECT_NAME(from) + ")");
    return true;
}

void Engine::followRedirect() {
    const std::string target = std::exchange(redirect_, {});
    const std::string from = hop_;
    const std::string song = currentSongId();
    if (++hops_ > kMaxHops) {
        fail(song, "more than " + std::to_string(kMaxHops) + " redirects, the last from " + from +
                       " to " + target);
        return;
    }
    try {
        options_.resolver->checkRedirect(song, target);
    } catch (...) {
        fail(song, "the redirect from " + from + " to " + target +
                       " was refused: " + describe(std::current_exception()));
        return;
    }
    // The same song from the next hop: the pipeline starts over, and what the bus
    // still holds of the last hop goes with it.
    hop_ = target;
    gst_element_set_state(playbin_, GST_STATE_NULL);
    forgetSourceElement();
    idleProbe_.store(false, std::memory_order_relaxed);
    buffering_ = false;
    refusedAt_ = 0;
    missingType_.clear();
    g_object_set(playbin_, "uri", target.c_str(), nullptr);
    sourceDone_.store(false, std::memory_order_relaxed);
    expectData();
    setState(wantPlaying_ ? GST_STATE_PLAYING : GST_STATE_PAUSED);
}

// The song has failed; before it says so, a connection of the player's own, as
// the source made it (TLS for https), tells why. It is bounded by noDataTimeout,
// and a call on the player meanwhile publishes the failure at once with what is
// known.
void Engine::checkConnection(std::string reason) {
    const std::string song = currentSongId();
    const std::string url = hop_;
    reset();  // stops the pipeline; no message of the song comes after
    checkedSong_ = song;
    checkedReason_ = std::move(reason);
    check_ = g_cancellable_new();
    ++checksRunning_;
    auto* check = new ConnectionCheck{this, ++checks_, G_CANCELLABLE(g_object_ref(check_))};
    GSocketClient* client = g_socket_client_new();
    const auto seconds = std::max<std::int64_t>((options_.noDataTimeout.count() + 999) / 1000, 1);
    g_socket_client_set_timeout(client, static_cast<guint>(seconds));
    const bool secure = schemeOf(url) == "https";
    g_socket_client_set_tls(client, secure);
    g_socket_client_connect_to_uri_async(client, url.c_str(), secure ? 443 : 80, check_,
                                         &Engine::onConnectionChecked, check);
    g_object_unref(client);
}

void Engine::onConnectionChecked(GObject* client, GAsyncResult* result, gpointer data) {
    auto* check = static_cast<ConnectionCheck*>(data);
    auto& engine = *check->engine;
    const bool current = check->number == engine.checks_;
    g_object_unref(check->cancellable);
    delete check;
    GError* error = nullptr;
    if (GSocketConnection* connection =
            g_socket_client_connect_to_uri_finish(G_SOCKET_CLIENT(client), result, &error)) {
        g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
        g_object_unref(connection);
    }
    --engine.checksRunning_;
    if (current)
        g_clear_object(&engine.check_);
    const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    std::string cause = error && !cancelled ? causeOf(error) : std::string();
    g_clear_error(&error);
    if (!current || engine.checkedSong_.empty() || engine.closed())
        return;  // settled, or the song is gone
    std::string song = std::exchange(engine.checkedSong_, {});
    std::string reason = std::exchange(engine.checkedReason_, {});
    // A connection that works says nothing GStreamer did not.
    engine.fail(song, cause.empty() ? reason : cause + " (GStreamer said: " + reason + ")");
}

void Engine::settleSourceCheck() {
    if (checkedSong_.empty())
        return;
    if (check_) {
        g_cancellable_cancel(check_);
        g_clear_object(&check_);
    }
    std::string song = std::exchange(checkedSong_, {});
    std::string reason = std::exchange(checkedReason_, {});
    fail(song, reason);
}

}  // namespace OrvoPlayback::GStreamer::detail
