#include "Failover.hpp"

using OrvoPlayback::PlayerState;
using OrvoPlayback::ServiceType;

Failover::Failover(std::shared_ptr<OrvoPlayback::PlaybackContract> playback,
                   OrvoPlayback::RunLoop& loop)
    : playback_(std::move(playback)) {
    // Players publish on their own threads; this observer runs where `loop` is
    // drained, in the order the states were published.
    playback_->playbackStatePublisher()
        .receive(loop)
        .sink([this](PlayerState state) { onState(state); })
        .store(cancellables_);
}

void Failover::start(ServiceType service, std::vector<OrvoPlayback::PlaybackItem> queue) {
    queue_ = std::move(queue);
    fellBack_ = false;
    open(service);
}

void Failover::onState(PlayerState state) {
    state_ = state;
    if (state != PlayerState::failure || fellBack_)
        return;
    // On the application's thread, between its other calls: opening a session
    // here races with nothing, and the failed player is released on this thread,
    // where its destructor can join the player's own.
    fellBack_ = true;
    open(service_ == ServiceType::spotify ? ServiceType::appleMusic : ServiceType::spotify);
}

void Failover::open(ServiceType service) {
    service_ = service;
    playback_->registerSession(service);
    playback_->setQueue(queue_);
    playback_->play();
}
