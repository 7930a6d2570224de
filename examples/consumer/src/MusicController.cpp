/*
 * Starts a queue on a service and turns each published state into a line of text. States reach a
 * mutex-guarded Status through a sink, and status() copies the text out under the same lock.
 */
#include "MusicController.hpp"

using OrvoPlayback::PlayerState;

namespace {

std::string describe(PlayerState state) {
    switch (state) {
        case PlayerState::playing:
            return "Playing";
        case PlayerState::paused:
            return "Paused";
        case PlayerState::noSong:
            return "Nothing to play";
        case PlayerState::songFinished:
            return "Song finished";
        case PlayerState::invalidSubscription:
            return "Check your subscription";
        case PlayerState::failure:
            return "Playback failed";
    }
    return "";
}

}  // namespace

// The sink holds its own reference to Status rather than `this`, so a state arriving on a player's
// thread never touches the controller itself.
MusicController::MusicController(std::shared_ptr<OrvoPlayback::PlaybackContract> playback)
    : playback_(std::move(playback)) {
    // The current state arrives at once, inside this call; then every change.
    playback_->playbackStatePublisher()
        .sink([status = status_](PlayerState state) {
            std::lock_guard lock(status->mutex);
            status->text = describe(state);
        })
        .store(cancellables_);
}

void MusicController::start(OrvoPlayback::ServiceType service,
                            const std::vector<std::string>& songIds) {
    std::vector<OrvoPlayback::PlaybackItem> items;
    for (const auto& id : songIds)
        items.emplace_back(id);
    // Order matters: opening the session creates the player, which must then receive the queue
    // before play() reaches it.
    playback_->registerSession(service);
    playback_->setQueue(items);
    playback_->play();
}

std::string MusicController::status() const {
    std::lock_guard lock(status_->mutex);
    return status_->text;
}
