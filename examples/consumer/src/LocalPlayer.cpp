#include "LocalPlayer.hpp"

using OrvoPlayback::PlayerState;

void LocalPlayer::play() {
    bool hasSong;
    {
        std::lock_guard lock(mutex_);
        hasSong = current_ < queue_.size();
    }
    // Publish with no lock held: observers run inside the write and may call
    // back into the coordinator, and so into this player.
    state_ = hasSong ? PlayerState::playing : PlayerState::noSong;
}

void LocalPlayer::pause() {
    if (state_.value() == PlayerState::playing)
        state_ = PlayerState::paused;
}

void LocalPlayer::finish() {
    {
        std::lock_guard lock(mutex_);
        queue_.clear();
        current_ = 0;
    }
    state_ = PlayerState::noSong;
}

void LocalPlayer::updateQueue(std::vector<std::string> songId) {
    std::lock_guard lock(mutex_);
    queue_ = std::move(songId);
    current_ = 0;
}

void LocalPlayer::songEnded() {
    bool more;
    {
        std::lock_guard lock(mutex_);
        more = ++current_ < queue_.size();
    }
    state_ = PlayerState::songFinished;
    state_ = more ? PlayerState::playing : PlayerState::noSong;
}
