#include "Engine.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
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

void Engine::cue(std::uint64_t number, std::vector<std::string> songIds) {
    queue_.number = number;  // one per updateQueue, also when there is nothing to play it with
    if (!playbin_)
        return;
    reset();
    queue_.replace(std::move(songIds), *options_.resolver);
    if (queue_.empty()) {
        mirrorQueue();
        endTags();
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
        // Plays on by itself once the buffer is full; to the user it plays, once a
        // queue being cued has said paused.
        playingOwed_ = cueing_;
        if (!cueing_)
            publish(PlayerState::playing);
        return;
    }
    GstState current, pending;
    gst_element_get_state(playbin_, &current, &pending, 0);
    const bool there = current == GST_STATE_PLAYING && pending == GST_STATE_VOID_PENDING;
    playingOwed_ = !there;
    setState(GST_STATE_PLAYING);
    if (there)
        publish(PlayerState::playing);  // nothing will change: answer the call
}

void Engine::pause() {
    wantPlaying_ = false;
    if (!playbin_ || !loaded_)
        return;
    GstState current, pending;
    gst_element_get_state(playbin_, &current, &pending, 0);
    setState(GST_STATE_PAUSED);
    if (current == GST_STATE_PAUSED && pending == GST_STATE_VOID_PENDING)
        publish(PlayerState::paused);  // nothing will change: answer the call
}

void Engine::finish() {
    ++finishes_;
    // Also without a pipeline: finish() promises noSong.
    if (playbin_)
        reset();
    queue_.clear();
    mirrorQueue();
    wantPlaying_ = false;
    if (writer_)
        writer_->update();
    endTags();
    report(std::nullopt);
    publish(PlayerState::noSong);
}

void Engine::endOfSong() {
    // The writer buffers: the song's last audio and its header reach the file here,
    // and a write that fails now fails the song, as one during the song does.
    if (std::string error; writer_ && !writer_->update(&error)) {
        fail(currentSongId(), error);
        return;
    }
    reset();
    const std::uint64_t finishes = finishes_;
    publish(PlayerState::songFinished);
    if (closed() || finishes_ != finishes)
        return;
    if (++queue_.index < queue_.songs.size()) {
        wantPlaying_ = true;
        load(GST_STATE_PLAYING);
    } else {
        queue_.clear();
        mirrorQueue();
        wantPlaying_ = false;
        endTags();
        report(std::nullopt);
        publish(PlayerState::noSong);
    }
}

// finish() before it returns. Anything it published later would not arrive: the
// coordinator releases a player as soon as finish() returns.
bool Engine::finishBefore(std::chrono::milliseconds bound) {
    if (onEngineThread()) {
        // An observer's call, inside a delivery: waiting for the queue would wait
        // for this very delivery to end.
        // The calls dropped go only after the noSong: a finish() among them, from
        // another thread, returns once it is published.
        std::deque<Command> undone;
        {
            std::lock_guard lock(mutex_);
            undone.swap(commands_);
        }
        finish();
        return true;
    }
    struct Done {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    // Signals when the command is gone: run, or dropped by a closing engine.
    struct Signal {
        explicit Signal(std::shared_ptr<Done> d) : done(std::move(d)) {}
        Signal(const Signal&) = delete;
        Signal& operator=(const Signal&) = delete;
        std::shared_ptr<Done> done;
        ~Signal() {
            std::lock_guard lock(done->mutex);
            done->done = true;
            done->changed.notify_all();
        }
    };
    auto done = std::make_shared<Done>();
    post([signal = std::make_shared<Signal>(done)](Engine& engine) { engine.finish(); });
    std::unique_lock lock(done->mutex);
    return done->changed.wait_for(lock, bound, [&] { return done->done; });
}

void Engine::next() {
    if (playbin_ && queue_.index + 1 < queue_.songs.size())
        moveTo(queue_.index + 1);
}

void Engine::previous() {
    if (playbin_ && queue_.index > 0 && !queue_.atEnd())
        moveTo(queue_.index - 1);
}

// Playing goes on playing the new song; otherwise it is cued as a queue is.
void Engine::moveTo(std::size_t index) {
    if (writer_)
        writer_->update();
    reset();
    queue_.index = index;
    cueing_ = !wantPlaying_;
    load(wantPlaying_ ? GST_STATE_PLAYING : GST_STATE_PAUSED);
}

void Engine::mirrorQueue() noexcept {
    const bool on = !queue_.atEnd();
    canGoNext_.store(on && queue_.index + 1 < queue_.songs.size(), std::memory_order_release);
    canGoPrevious_.store(on && queue_.index > 0, std::memory_order_release);
}

}  // namespace OrvoPlayback::GStreamer::detail
