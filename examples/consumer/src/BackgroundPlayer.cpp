#include "BackgroundPlayer.hpp"

using OrvoPlayback::PlayerState;

namespace {

// The players' threads still running. Never destroyed: a thread left to end by
// itself reaches it last, possibly while the process exits.
struct Running {
    std::mutex mutex;
    std::condition_variable ended;
    int threads = 0;
};

Running& running() {
    static auto* instance = new Running;
    return *instance;
}

}  // namespace

BackgroundPlayer::BackgroundPlayer(Connection connection) : connection_(connection) {
    {
        std::lock_guard lock(running().mutex);
        ++running().threads;
    }
    try {
        thread_ = std::thread(serve, service_, this);
    } catch (...) {
        std::lock_guard lock(running().mutex);
        --running().threads;
        throw;
    }
}

bool BackgroundPlayer::awaitAllThreads(std::chrono::milliseconds timeout) {
    std::unique_lock lock(running().mutex);
    return running().ended.wait_for(lock, timeout, [] { return running().threads == 0; });
}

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
            break;  // the player may be gone already
        const PlayerState state = service->reports.front();
        service->reports.pop_front();
        lock.unlock();
        // Never publish with the lock held: an observer on this thread may call
        // back into the player, or release it, and the destructor takes the lock.
        player->state_ = state;
        lock.lock();
        ++service->published;
        service->publishedOne.notify_all();
    }
    lock.unlock();
    // Notified under the lock: once a waiter sees the count reach 0, this thread
    // touches nothing that the waiter's side may destroy.
    std::lock_guard count(running().mutex);
    --running().threads;
    running().ended.notify_all();
}

std::uint64_t BackgroundPlayer::report(PlayerState state) {
    std::uint64_t number = 0;
    {
        std::lock_guard lock(service_->mutex);
        service_->reports.push_back(state);
        number = ++service_->asked;
    }
    service_->wake.notify_one();
    return number;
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
    // The coordinator releases the player when finish() returns and follows
    // nothing it publishes later, so its noSong is out before that.
    if (thread_.get_id() == std::this_thread::get_id()) {
        // An observer on the player's own thread, which cannot wait for itself:
        // what was asked before is dropped, as finish() would undo it anyway.
        {
            std::lock_guard lock(service_->mutex);
            service_->published += service_->reports.size();
            service_->reports.clear();
        }
        state_ = PlayerState::noSong;
        return;
    }
    const auto number = report(PlayerState::noSong);
    std::unique_lock lock(service_->mutex);
    // Bounded: a thread held by an observer for longer gives up the wait, not
    // the report.
    service_->publishedOne.wait_for(lock, std::chrono::seconds(5), [&] {
        return service_->stopping || service_->published >= number;
    });
}

void BackgroundPlayer::updateQueue(std::vector<std::string> songId) {
    queue_ = std::move(songId);
}
