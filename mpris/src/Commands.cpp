/*
 * Turns each request into calls on the coordinator or its transport, and reports back only what
 * the caller must show itself: a stop, or the place a seek reached. Both objects are held weakly,
 * so the readers here lock the transport anew and fall back to zero or nothing once it has gone.
 * The item ended by a Stop links the commands: Stop stores it, Play and PlayPause consume it, and
 * sessionMoved() drops it, from another thread if need be, hence the mutex.
 */
#include "Commands.hpp"

#include <algorithm>

namespace OrvoPlayback::Mpris::detail {

using std::chrono::microseconds;

// hasTransport_ is settled once and stays true after the transport expires; it reads transport_,
// so that member must be declared first. `options` is kept by reference and must outlive this
// object.
Controls::Controls(const std::shared_ptr<PlaybackContract>& playback, const Options& options)
    : playback_(playback),
      transport_(transportOf(playback)),
      hasTransport_(!transport_.expired()),
      options_(options) {}

Outcome Controls::perform(const Request& request, PlaybackContract& playback,
                          Transport* transport) {
    switch (request.command) {
        case Command::play:
            playOrReplay(playback);
            return {};
        case Command::pause:
            playback.pause();
            return {};
        case Command::playPause:
            // The stored Stop is checked first: a released player may still report playing, and
            // pausing it would leave the user's PlayPause without effect.
            if (!stoppedByUs() && playback.playbackState() == PlayerState::playing)
                playback.pause();
            else
                playOrReplay(playback);
            return {};
        case Command::stop: {
            // Read before finish(), which may clear it. The lock comes only after finish(): if
            // that publishes on this thread, sessionMoved() takes the same non-recursive mutex.
            std::optional<PlaybackItem> item = playback.currentItem();
            playback.finish();
            std::lock_guard lock(stoppedMutex_);
            // A second Stop with no current item keeps the one stored earlier.
            if (item)
                stopped_ = std::move(item);
            return {.stopped = true, .seeked = std::nullopt};
        }
        case Command::next:
            if (transport && transport->canGoNext())
                transport->next();
            return {};
        case Command::previous:
            if (transport && transport->canGoPrevious())
                transport->previous();
            return {};
        case Command::seek:
            if (transport && transport->canSeek())
                return {.stopped = false, .seeked = seek(request, playback, *transport)};
            return {};
        case Command::setVolume:
            if (transport && transport->canControlVolume())
                transport->setVolume(std::clamp(request.volume, 0.0, 1.0));
            return {};
        case Command::quit:
            return {};
    }
    return {};
}

// MPRIS's rules: Seek is relative, clamped at 0, and past the end acts as Next;
// SetPosition is ignored for another track or a position outside the song.
std::optional<microseconds> Controls::seek(const Request& request, PlaybackContract& playback,
                                           Transport& transport) {
    const auto length = transport.length();
    microseconds target = request.position;
    if (request.absolute) {
        const auto item = playback.currentItem();
        if (!item || trackIdOf(*item) != request.track || target.count() < 0 ||
            (length && target > *length))
            return std::nullopt;
    } else {
        // With a length of 200 s, +15 s from 190 s gives 205 s and goes to Next, while -15 s from
        // 10 s gives 0. Landing exactly on 200 s is still a seek.
        target = std::max(transport.position().value_or(microseconds(0)) + request.offset,
                          microseconds(0));
        if (length && target > *length) {
            if (transport.canGoNext())
                transport.next();
            return std::nullopt;
        }
    }
    transport.seek(target);
    // Read back, as the player may land elsewhere than asked; the target stands in when it reports
    // no position.
    return transport.position().value_or(target);
}

microseconds Controls::position() const {
    auto transport = transport_.lock();
    return transport ? transport->position().value_or(microseconds(0)) : microseconds(0);
}

std::optional<TransportView> Controls::view() const {
    auto transport = transport_.lock();
    if (!transport)
        return std::nullopt;
    TransportView view;
    view.canGoNext = transport->canGoNext();
    view.canGoPrevious = transport->canGoPrevious();
    view.canSeek = transport->canSeek();
    // Volume stays unset when it can't be controlled, and is 1.0 when it can but isn't known.
    if (transport->canControlVolume())
        view.volume = transport->volume().value_or(1.0);
    view.length = transport->length();
    view.position = transport->position();
    return view;
}

void Controls::sessionMoved() {
    std::lock_guard lock(stoppedMutex_);
    stopped_.reset();
}

bool Controls::stoppedByUs() {
    std::lock_guard lock(stoppedMutex_);
    return stopped_.has_value();
}

// Kept from the Stop until the coordinator shows a session again, not judged by
// its state now: a player may have left its last state as playing when it was
// released.
void Controls::playOrReplay(PlaybackContract& playback) {
    std::optional<PlaybackItem> stopped;
    {
        std::lock_guard lock(stoppedMutex_);
        // Swapped out so that one Stop is replayed at most once, and unlocked before the hook or
        // play() runs, since either may lead back to sessionMoved().
        stopped.swap(stopped_);
    }
    if (stopped && options_.onPlayAfterStop)
        return options_.onPlayAfterStop(*stopped);
    playback.play();
}

}  // namespace OrvoPlayback::Mpris::detail
