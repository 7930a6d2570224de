#include "Engine.hpp"

#include "LeakHints.hpp"
#include "TsanHints.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>

namespace OrvoPlayback::GStreamer::detail {
namespace {

// playbin's GstPlayFlags: audio only, with its software volume.
constexpr guint kPlayFlagAudio = 0x02;
constexpr guint kPlayFlagSoftVolume = 0x10;

// Why GStreamer cannot be used, or "" once it is initialised.
const std::string& initialiseGStreamer() {
    static std::once_flag once;
    static std::string failure;
    std::call_once(once, [] {
        GError* error = nullptr;
        if (!gst_init_check(nullptr, nullptr, &error)) {
            failure = std::string("GStreamer cannot be initialised: ") +
                      (error ? error->message : "no reason given");
            g_clear_error(&error);
        }
        ignoreGlibsQuarkArray();
    });
    return failure;
}

// The text of an error message, with the element that reported it.
std::string errorText(GstMessage* message) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    std::string text = error && error->message ? error->message : "unknown error";
    if (GST_MESSAGE_SRC(message))
        text += std::string(" (") + GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) + ")";
    g_clear_error(&error);
    g_free(debug);
    return text;
}

void postError(GstElement* element, GQuark domain, gint code, const std::string& text) {
    GError* error = g_error_new_literal(domain, code, text.c_str());
    gst_element_post_message(element, gst_message_new_error(GST_OBJECT(element), error, nullptr));
    g_error_free(error);
}

}  // namespace

bool Engine::buildPipeline() {
    std::string failure = initialiseGStreamer();
    if (failure.empty() && !options_.resolver)
        failure = "no song resolver";
    if (failure.empty()) {
        playbin_ = gst_element_factory_make("playbin", nullptr);
        if (!playbin_)
            failure = "GStreamer has no playbin (gstreamer1.0-plugins-base is missing)";
    }
    if (failure.empty()) {
        gst_object_ref_sink(playbin_);
        g_object_set(playbin_, "flags", kPlayFlagAudio | kPlayFlagSoftVolume, nullptr);
        g_signal_connect(playbin_, "source-setup", G_CALLBACK(&Engine::onSourceSetup), this);
        if (options_.output.kind == Output::Kind::wavFile) {
            // Everything playbin decodes, converted to the file's one format.
            GstElement* bin = gst_bin_new("wav-output");
            GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
            GstElement* resample = gst_element_factory_make("audioresample", nullptr);
            GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
            appSink_ = gst_element_factory_make("appsink", nullptr);
            if (!convert || !resample || !filter || !appSink_) {
                for (GstElement* element : {convert, resample, filter, appSink_})
                    if (element)
                        gst_object_unref(gst_object_ref_sink(element));
                gst_object_unref(gst_object_ref_sink(bin));
                appSink_ = nullptr;
                failure = "GStreamer lacks audioconvert, audioresample or appsink";
            } else {
                GstCaps* caps = gst_caps_new_simple(
                    "audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING,
                    "interleaved", "rate", G_TYPE_INT, static_cast<int>(WavWriter::kRate),
                    "channels", G_TYPE_INT, static_cast<int>(WavWriter::kChannels), nullptr);
                g_object_set(filter, "caps", caps, nullptr);
                gst_caps_unref(caps);
                g_object_set(appSink_, "sync", options_.output.realTime ? TRUE : FALSE, nullptr);
                gst_bin_add_many(GST_BIN(bin), convert, resample, filter, appSink_, nullptr);
                gst_element_link_many(convert, resample, filter, appSink_, nullptr);
                GstPad* pad = gst_element_get_static_pad(convert, "sink");
                gst_element_add_pad(bin, gst_ghost_pad_new("sink", pad));
                gst_object_unref(pad);
                writer_ = std::make_unique<WavWriter>(options_.output.file);
                GstAppSinkCallbacks callbacks{};
                callbacks.new_sample = &Engine::onSample;
                gst_app_sink_set_callbacks(GST_APP_SINK(appSink_), &callbacks, this, nullptr);
                g_object_set(playbin_, "audio-sink", bin, nullptr);
            }
        }
    }
    if (failure.empty())
        return true;
    lastError_ = failure;
    failureReason_.set(failure);  // no observer yet: made before the player is
    if (options_.log)
        options_.log->failed({}, failure);
    return false;
}

gboolean Engine::onBusMessage(GstBus*, GstMessage* message, gpointer self) {
    auto& engine = *static_cast<Engine*>(self);
    if (engine.closed())
        return G_SOURCE_CONTINUE;
    try {
        engine.handle(message);
    } catch (...) {
        engine.fail(engine.currentSongId(), describe(std::current_exception()));
    }
    return G_SOURCE_CONTINUE;
}

GstFlowReturn Engine::onSample(GstAppSink* sink, gpointer self) {
    auto& engine = *static_cast<Engine*>(self);
    const StreamingCall call(self);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_FLUSHING;
    bool ok = true;
    std::string error;
    GstMapInfo map;
    if (GstBuffer* buffer = gst_sample_get_buffer(sample);
        buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        ok = engine.writer_->append(map.data, map.size, error);
        gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    if (ok)
        return GST_FLOW_OK;
    // A sink that cannot write reports it on the bus, as filesink would.
    postError(GST_ELEMENT(sink), GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_WRITE, error);
    return GST_FLOW_ERROR;
}

void Engine::onSourceSetup(GstElement*, GstElement* source, gpointer self) {
    auto& engine = *static_cast<Engine*>(self);
    const StreamingCall call(self);
    engine.watchSource(source);
    // souphttpsrc gives up on a read that hangs too, later than the watchdog, whose
    // reason says more than its "Internal data stream error".
    if (GParamSpec* timeout = g_object_class_find_property(G_OBJECT_GET_CLASS(source), "timeout");
        timeout && timeout->value_type == G_TYPE_UINT) {
        const auto seconds = (2 * engine.options_.noDataTimeout.count() + 999) / 1000;
        g_object_set(source, "timeout", static_cast<guint>(std::max<std::int64_t>(seconds, 1)),
                     nullptr);
    }
    if (GstPad* pad = gst_element_get_static_pad(source, "src")) {
        gst_pad_add_probe(pad,
                          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                       GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                                       GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                          &Engine::onSourceData, self, nullptr);
        gst_object_unref(pad);
    }
}

GstPadProbeReturn Engine::onSourceData(GstPad*, GstPadProbeInfo* info, gpointer self) {
    auto& engine = *static_cast<Engine*>(self);
    const StreamingCall call(self);
    if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
        if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS)
            engine.sourceDone_.store(true, std::memory_order_relaxed);
        return GST_PAD_PROBE_OK;
    }
    // Pulled data came for a read asked of the source just now; in pull mode the
    // source never waits for the network on its own.
    if (info->type & GST_PAD_PROBE_TYPE_PULL)
        engine.pulled_.store(true, std::memory_order_relaxed);
    engine.lastData_.store(g_get_monotonic_time(), std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

// From now on the source has noDataTimeout to deliver.
void Engine::expectData() {
    lastData_.store(g_get_monotonic_time(), std::memory_order_relaxed);
}

// Silence is time in which the source was asked for data and delivered none. A
// source that waits in a push, on a full buffer or an output that keeps pace, is
// not silent; nor is one in pull mode, or one of a paused player.
gboolean Engine::onWatchdog(gpointer self) {
    auto& engine = *static_cast<Engine*>(self);
    if (engine.closed() || !engine.loaded_)
        return G_SOURCE_CONTINUE;
    const gint64 bound = engine.options_.noDataTimeout.count() * 1000;
    const gint64 now = g_get_monotonic_time();
    if (engine.refusedAt_ != 0 && now - engine.refusedAt_ >= bound) {
        engine.fail(engine.currentSongId(), "the pipeline refused to start");
        return G_SOURCE_CONTINUE;
    }
    // Only while the player waits for the song: playing, or cueing it.
    if (!(engine.wantPlaying_ || engine.cueing_) ||
        engine.sourceDone_.load(std::memory_order_relaxed) ||
        engine.pulled_.load(std::memory_order_relaxed))
        return G_SOURCE_CONTINUE;
    const gint64 silent = now - engine.lastData_.load(std::memory_order_relaxed);
    if (silent >= bound && !engine.sourceWaits())
        engine.fail(engine.currentSongId(),
                    "no data for " + std::to_string(silent / 1000) + " ms (the bound is " +
                        std::to_string(engine.options_.noDataTimeout.count()) + " ms)");
    return G_SOURCE_CONTINUE;
}

// A WAV file written as fast as the audio comes has nothing to wait for.
bool Engine::followsBuffering() const {
    return options_.output.kind != Output::Kind::wavFile || options_.output.realTime;
}

void Engine::handleBuffering(GstMessage* message) {
    if (!loaded_ || !followsBuffering())
        return;
    gint percent = 100;
    gst_message_parse_buffering(message, &percent);
    if (percent < 100 || buffering_) {
        if (options_.log && !closed())
            options_.log->buffering(currentSongId(), percent);
    }
    if (percent < 100 && !buffering_) {
        buffering_ = true;
        if (wantPlaying_)
            setState(GST_STATE_PAUSED);
    } else if (percent >= 100 && buffering_) {
        buffering_ = false;
        if (wantPlaying_)
            setState(GST_STATE_PLAYING);
    }
}

void Engine::handle(GstMessage* message) {
    if (handleSourceMessage(message))
        return;
    switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_BUFFERING:
            handleBuffering(message);
            break;
        case GST_MESSAGE_ERROR: {
            GError* error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            const bool missingPlugin = error && error->domain == GST_CORE_ERROR &&
                                       error->code == GST_CORE_ERROR_MISSING_PLUGIN;
            g_clear_error(&error);
            // "missing a plug-in" for an HTML page misleads: say what came.
            if (missingPlugin && !missingType_.empty())
                fail(currentSongId(), "nothing here decodes " + missingType_ +
                                          ", so it is no song (" + errorText(message) + ")");
            else
                fail(currentSongId(), errorText(message));
            break;
        }
        case GST_MESSAGE_ELEMENT:
            if (const GstStructure* structure = gst_message_get_structure(message);
                structure && gst_structure_has_name(structure, "missing-plugin")) {
                GstCaps* caps = nullptr;
                if (gst_structure_get(structure, "detail", GST_TYPE_CAPS, &caps, nullptr) && caps) {
                    gchar* text = gst_caps_to_string(caps);
                    missingType_ = text;
                    g_free(text);
                    gst_caps_unref(caps);
                }
            }
            break;
        case GST_MESSAGE_EOS:
            if (loaded_)
                endOfSong();
            break;
        case GST_MESSAGE_TAG:
            if (loaded_)
                onTags(message);
            break;
        case GST_MESSAGE_ASYNC_DONE:
            if (loaded_)
                onSettled();
            break;
        case GST_MESSAGE_DURATION_CHANGED:
            if (loaded_)
                learnLength();
            break;
        case GST_MESSAGE_STATE_CHANGED: {
            if (GST_MESSAGE_SRC(message) != GST_OBJECT(playbin_) || !loaded_)
                break;
            GstState previous, current, pending;
            gst_message_parse_state_changed(message, &previous, &current, &pending);
            if (previous == GST_STATE_READY && current == GST_STATE_PAUSED) {
                learnControls();  // prerolled: known before the state it brings
                if (!loaded_)
                    break;  // an observer of the tags' length finished meanwhile
            }
            // A cued queue is paused once prerolled, also when play() came meanwhile,
            // so that a queue always answers with paused.
            const std::uint64_t finishes = finishes_;
            const auto on = [&] { return !closed() && loaded_ && finishes_ == finishes; };
            if (cueing_ && current == GST_STATE_PAUSED) {
                cueing_ = false;
                publish(PlayerState::paused);
                // A play() that came while the buffer fills: to the user it plays
                // from here, as play() says during a wait.
                if (on() && wantPlaying_ && buffering_ && std::exchange(playingOwed_, false))
                    publish(PlayerState::playing);
            } else if (pending == GST_STATE_VOID_PENDING) {
                // Only where a change comes to rest, and only the one asked for: a
                // pause asked for while PLAYING was on its way makes it stale. A
                // wait for the buffer pauses and plays the pipeline; the user hears
                // of it only what they or the song asked for.
                if (current == GST_STATE_PLAYING && wantPlaying_) {
                    if (std::exchange(playingOwed_, false) ||
                        state_.value() != PlayerState::playing)
                        publish(PlayerState::playing);
                } else if (current == GST_STATE_PAUSED && !wantPlaying_)
                    publish(PlayerState::paused);
            }
            if (pending == GST_STATE_VOID_PENDING && on())
                applyWantedState();
            break;
        }
        default:
            break;
    }
}

void Engine::load(GstState target) {
    mirrorQueue();
    const Song& song = queue_.current();
    if (!song.refusal.empty()) {
        fail(song.id, song.refusal);
        return;
    }
    if (writer_ && !writer_->isOpen()) {
        std::string error;
        if (!writer_->open(error)) {
            fail(song.id, error);
            return;
        }
    }
    if (!openSource(song))
        return;
    if (options_.log && !closed())
        options_.log->songOpened(song.id, song.uri);
    // On this song from here on (a retry after a failure says so again).
    const std::uint64_t finishes = finishes_;
    report(QueuePosition{queue_.number, queue_.index});
    if (finishes_ != finishes)
        return;  // an observer finished meanwhile: the song is gone
    startTags();
    if (finishes_ != finishes)
        return;
    g_object_set(playbin_, "uri", song.uri.c_str(), nullptr);
    loaded_ = true;
    playingOwed_ = target == GST_STATE_PLAYING;
    sourceDone_.store(false, std::memory_order_relaxed);
    expectData();
    setState(target);
}

// GStreamer can lose a state asked of a pipeline that is completing a change by
// itself (prerolled, it goes on to PLAYING): then it stays busy for ever. So the
// pipeline is asked only while it rests; the message that says it came to rest
// asks it again.
void Engine::setState(GstState target) {
    wanted_ = target;
    applyWantedState();
}

void Engine::applyWantedState() {
    GstState current = GST_STATE_VOID_PENDING, pending = GST_STATE_VOID_PENDING;
    const GstStateChangeReturn now = gst_element_get_state(playbin_, &current, &pending, 0);
    if (now == GST_STATE_CHANGE_ASYNC || (now != GST_STATE_CHANGE_FAILURE && current == wanted_))
        return;
    if (now != GST_STATE_CHANGE_FAILURE &&
        gst_element_set_state(playbin_, wanted_) != GST_STATE_CHANGE_FAILURE)
        return;
    // The element that failed posts why on the bus, behind what came before it (a
    // decoder's note of what the stream is, say), and perhaps from a streaming
    // thread that has not got that far yet. Taken from the bus here, it would pass
    // those by; the bus watch hands it to handle() in its order, which fails the
    // song. Should none come, the watchdog does.
    if (refusedAt_ == 0)
        refusedAt_ = g_get_monotonic_time();
}

// Going to NULL also drops what the bus still holds, so no message of the song
// that was loaded reaches handle() afterwards.
void Engine::reset() {
    gst_element_set_state(playbin_, GST_STATE_NULL);
    forgetSong();
    loaded_ = false;
    cueing_ = false;
    buffering_ = false;
    playingOwed_ = false;
    wanted_ = GST_STATE_NULL;
    refusedAt_ = 0;
    missingType_.clear();
    closeSource();
}

}  // namespace OrvoPlayback::GStreamer::detail
