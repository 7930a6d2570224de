#include "BackgroundPlayer.hpp"

using OrvoPlayback::PlayerState;

BackgroundPlayer::BackgroundPlayer(Connection connection)
    : connection_(connection), thread_(serve, service_, this) {}

BackgroundPlayer::~BackgroundPlayer() {
    {
        std::lock_guard lock(service_->mutex);
        service_->stopping = true;
    }
    service_->wake.notify_one();
    // An observer on the player's thread released it from inside its own
    // publication: a thread cannot join itself. It ends once the publication
    // returns, and touches nothing of the player on the way.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

void BackgroundPlayer::serve(std::shared_ptr<Service> service, BackgroundPlayer* player) {
    std::unique_lock lock(service->mutex);
    for (;;) {
        service->wake.wait(lock, [&] { return service->stopping || !service->reports.empty(); });
        if (service->stopping)
            return;  // the player may be gone already
        const PlayerState state = service->reports.front();
        service->reports.pop_front();
        lock.unlock();
        // Never publish with the lock held: an observer on this thread may call
        // back into the player, or release it, and the destructor takes the lock.
        player->state_ = state;
        lock.lock();
    }
}

void BackgroundPlayer::report(PlayerState state) {
    {
        std::lock_guard lock(service_->mutex);
        service_->reports.push_back(state);
    }
    service_->wake.notify_one();
}

void BackgroundPlayer::play() {
    if (queue_.empty())
        report(PlayerState::noSong);
    else
        report(connection_ == Connection::up ? PlayerState::playing : PlayerState::failure);
}

void BackgroundPlayer::pause() {
    report(PlayerState::paused);
}

void BackgroundPlayer::finish() {
    queue_.clear();
    report(PlayerState::noSong);
}

void BackgroundPlayer::updateQueue(std::vector<std::string> songId) {
    queue_ = std::move(songId);
}
