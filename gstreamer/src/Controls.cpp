#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

#include "Engine.hpp"

namespace OrvoPlayback::GStreamer::detail {
namespace {

using std::chrono::microseconds;

std::int64_t toMicroseconds(gint64 nanoseconds) {
    return nanoseconds / 1000;
}

}  // namespace

void Engine::announceSeek(microseconds target) noexcept {
    pendingSeek_.store(target.count(), std::memory_order_release);
}

void Engine::seekTo(microseconds target) {
    if (!playbin_ || !loaded_ || !canSeek()) {
        std::int64_t expected = target.count();
        pendingSeek_.compare_exchange_strong(expected, -1, std::memory_order_acq_rel);
        return;
    }
    appliedSeek_ = target.count();
    // Accurate: a seek lands where it was asked, not on the nearest key frame.
    const auto flags = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE);
    if (!gst_element_seek_simple(playbin_, GST_FORMAT_TIME, flags, target.count() * 1000)) {
        std::int64_t expected = target.count();
        pendingSeek_.compare_exchange_strong(expected, -1, std::memory_order_acq_rel);
        appliedSeek_ = -1;
        return;
    }
    expectData();  // a stream reads anew from there
}

std::optional<microseconds> Engine::playingPosition() const {
    if (const auto pending = pendingSeek_.load(std::memory_order_acquire); pending >= 0)
        return microseconds(pending);
    // GStreamer answers a position query on any thread; playbin_ changes only in
    // the constructor and in the teardown after the player is gone.
    gint64 nanoseconds = 0;
    if (!playbin_ || !gst_element_query_position(playbin_, GST_FORMAT_TIME, &nanoseconds) ||
        nanoseconds < 0)
        return std::nullopt;
    return microseconds(toMicroseconds(nanoseconds));
}

std::optional<microseconds> Engine::length() const noexcept {
    const auto known = length_.load(std::memory_order_acquire);
    if (known < 0)
        return std::nullopt;
    return microseconds(known);
}

void Engine::setVolume(double volume) {
    if (std::isnan(volume))
        return;  // no volume at all: nothing to clamp it to
    volume = std::clamp(volume, 0.0, 1.0);
    volume_.store(volume, std::memory_order_release);
    // A GObject property: playbin applies it on whatever thread sets it.
    if (playbin_)
        g_object_set(playbin_, "volume", volume, nullptr);
}

void Engine::onSettled() {
    learnControls();
    if (appliedSeek_ >= 0) {
        // Settled where the last seek went: the pipeline's own position holds from
        // here, unless another seek was asked for meanwhile.
        pendingSeek_.compare_exchange_strong(appliedSeek_, -1, std::memory_order_acq_rel);
        appliedSeek_ = -1;
    }
}

void Engine::learnControls() {
    GstQuery* query = gst_query_new_seeking(GST_FORMAT_TIME);
    gboolean seekable = FALSE;
    if (gst_element_query(playbin_, query))
        gst_query_parse_seeking(query, nullptr, &seekable, nullptr, nullptr);
    gst_query_unref(query);
    seekable_.store(seekable != FALSE, std::memory_order_release);
    learnLength();
}

void Engine::learnLength() {
    gint64 nanoseconds = 0;
    if (!gst_element_query_duration(playbin_, GST_FORMAT_TIME, &nanoseconds) || nanoseconds <= 0)
        return;
    const auto known = microseconds(toMicroseconds(nanoseconds));
    length_.store(known.count(), std::memory_order_release);
    if (auto tags = tags_.value(); tags && tags->length != known) {
        tags->length = known;
        publishTags(std::move(tags));
    }
}

void Engine::forgetSong() noexcept {
    seekable_.store(false, std::memory_order_release);
    length_.store(-1, std::memory_order_release);
    pendingSeek_.store(-1, std::memory_order_release);
    appliedSeek_ = -1;
}

}  // namespace OrvoPlayback::GStreamer::detail
