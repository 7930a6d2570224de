#include "StreamingPlayer.hpp"

using OrvoPlayback::PlayerState;

void StreamingPlayer::play() {
    // The SDK says whether it could start; the player says so as a state.
    state_ = client_->startPlayback(queue_) ? PlayerState::playing : PlayerState::failure;
}

void StreamingPlayer::pause() {
    client_->stopPlayback();
    state_ = PlayerState::paused;
}

void StreamingPlayer::finish() {
    client_->stopPlayback();
    queue_.clear();
    state_ = PlayerState::noSong;
}

void StreamingPlayer::updateQueue(std::vector<std::string> songId) {
    queue_ = std::move(songId);
}
