#include "Failover.hpp"

using OrvoPlayback::PlayerState;
using OrvoPlayback::ServiceType;

Failover::Failover(std::shared_ptr<OrvoPlayback::PlaybackContract> playback,
                   OrvoPlayback::RunLoop& loop)
    : playback_(std::move(playback)), loop_(loop) {}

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
    // A new observer for each session, made here on the loop's thread: the old
    // session's states still queued on the loop reach nothing, and the new one
    // starts from the state the session opened with. Players publish on their own
    // threads; the observer runs where `loop` is drained, in the order the states
    // were published.
    OrvoPlayback::openSession(*playback_, service, observer_, loop_,
                              [this](PlayerState state) { onState(state); });
    playback_->setQueue(queue_);
    playback_->play();
}
