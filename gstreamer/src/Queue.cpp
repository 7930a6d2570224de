#include "Engine.hpp"

#include <exception>
#include <utility>

namespace OrvoPlayback::GStreamer::detail {

void SongQueue::replace(std::vector<std::string> songIds, const SongResolver& resolver) {
    clear();
    songs.reserve(songIds.size());
    for (auto& id : songIds) {
        Song song{std::move(id), {}, {}};
        try {
            song.uri = resolver.uri(song.id);
            if (song.uri.empty())
                song.refusal = "the resolver gave no URI";
        } catch (...) {
            song.refusal = "the resolver refused it: " + describe(std::current_exception());
        }
        songs.push_back(std::move(song));
    }
}

const std::string& Engine::currentSongId() const {
    static const std::string none;
    return loaded_ && !queue_.atEnd() ? queue_.current().id : none;
}

void Engine::cue(std::vector<std::string> songIds) {
    ++queue_.number;  // one per updateQueue, also when there is nothing to play it with
    if (!playbin_)
        return;
    reset();
    queue_.replace(std::move(songIds), *options_.resolver);
    if (queue_.empty()) {
        report(std::nullopt);
        publish(PlayerState::noSong);
        return;
    }
    // A queue handed over while playing plays at once, as a new song would.
    cueing_ = !wantPlaying_;
    load(wantPlaying_ ? GST_STATE_PLAYING : GST_STATE_PAUSED);
}

void Engine::play() {
    if (!playbin_)
        return;
    wantPlaying_ = true;
    if (queue_.atEnd()) {
        wantPlaying_ = false;
        publish(PlayerState::noSong);
        return;
    }
    if (!loaded_) {
        load(GST_STATE_PLAYING);
        return;
    }
    expectData();
    if (buffering_) {
        // Plays on by itself once the buffer is full; to the user it plays.
        publish(PlayerState::playing);
        return;
    }
    GstState current, pending;
    gst_element_get_state(playbin_, &current, &pending, 0);
    if (current == GST_STATE_PLAYING && pending == GST_STATE_VOID_PENDING)
        publish(PlayerState::playing);  // nothing will change: answer the call
    else
        setState(GST_STATE_PLAYING);
}

void Engine::pause() {
    wantPlaying_ = false;
    if (!playbin_ || !loaded_)
        return;
    GstState current, pending;
    gst_element_get_state(playbin_, &current, &pending, 0);
    if (current == GST_STATE_PAUSED && pending == GST_STATE_VOID_PENDING)
        publish(PlayerState::paused);
    else
        setState(GST_STATE_PAUSED);
}

void Engine::finish() {
    if (!playbin_)
        return;
    reset();
    queue_.clear();
    wantPlaying_ = false;
    if (writer_)
        writer_->update();
    report(std::nullopt);
    publish(PlayerState::noSong);
}

void Engine::endOfSong() {
    if (writer_)
        writer_->update();
    reset();
    publish(PlayerState::songFinished);
    if (closed())
        return;
    if (++queue_.index < queue_.songs.size()) {
        wantPlaying_ = true;
        load(GST_STATE_PLAYING);
    } else {
        queue_.clear();
        wantPlaying_ = false;
        report(std::nullopt);
        publish(PlayerState::noSong);
    }
}

}  // namespace OrvoPlayback::GStreamer::detail
