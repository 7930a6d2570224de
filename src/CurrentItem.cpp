#include "CurrentItem.hpp"

#include <exception>
#include <utility>

namespace OrvoPlayback::detail {

void CurrentItemFollower::resetChanged() {
    std::lock_guard lock(mutex_);
    exact_ = false;
    queue_.clear();
    queueNumber_ = 0;
    on_.reset();
    next_ = 0;
    decide(std::nullopt);
    updateMoving();
    // The next number, with the bit clear now that nothing is left to forget.
    const auto word = word_.load(std::memory_order_relaxed);
    word_.store((word | kChanged) + 1, std::memory_order_release);
}

// Under the lock, before a change for `session`: false when a later session has
// opened. Once the bit is set, no reset can pass without the lock.
bool CurrentItemFollower::change(std::uint64_t session) {
    auto word = word_.load(std::memory_order_relaxed);
    do {
        if ((word >> 1) != session)
            return false;
        if ((word & kChanged) != 0)
            return true;
    } while (!word_.compare_exchange_weak(word, word | kChanged, std::memory_order_acq_rel));
    return true;
}

void CurrentItemFollower::followingPositions(std::uint64_t session) {
    std::lock_guard lock(mutex_);
    if (!change(session))
        return;
    exact_ = true;
    updateMoving();
}

void CurrentItemFollower::queued(std::span<const PlaybackItem> items) {
    std::lock_guard lock(mutex_);
    word_.fetch_or(kChanged, std::memory_order_acq_rel);  // for whichever session is open
    queue_.assign(items.begin(), items.end());
    ++queueNumber_;
    on_.reset();
    next_ = 0;
    updateMoving();
}

void CurrentItemFollower::followMovingState(std::uint64_t session, PlayerState state) {
    std::unique_lock lock(mutex_);
    if (!change(session))
        return;  // a player of an earlier session
    if (endsPlayback(state)) {
        // A player that reports its position says where it resumes; for one that
        // does not, nothing tells which song of the queue a later playing would be.
        if (!exact_) {
            queue_.clear();
            on_.reset();
            next_ = 0;
        }
        decide(std::nullopt);
    } else if (exact_) {
        return;  // its position says which song it is on
    } else if (state == PlayerState::playing) {
        // A playing while on a song is that song resumed.
        if (on_ || next_ >= queue_.size())
            return;
        on_ = next_;
        decide(queue_[*on_]);
    } else if (state == PlayerState::songFinished) {
        if (!on_)
            return;
        next_ = *on_ + 1;
        on_.reset();
        // Between two songs the finished one stays current, so that an observer
        // sees each song once; after the last one there is none.
        if (next_ >= queue_.size())
            decide(std::nullopt);
    }
    updateMoving();
    deliver(lock);
}

void CurrentItemFollower::followPosition(std::uint64_t session,
                                         const std::optional<QueuePosition>& position) {
    std::unique_lock lock(mutex_);
    if (!change(session))
        return;
    if (!position)
        decide(std::nullopt);
    else if (position->queue < queueNumber_)
        return;  // about a queue that a newer one has replaced on the way
    else if (position->queue == queueNumber_ && position->index < queue_.size())
        decide(queue_[position->index]);
    else
        decide(std::nullopt);  // on no song of the queues it was given
    updateMoving();
    deliver(lock);
}

void CurrentItemFollower::decide(Item item) {
    std::optional<UUID> identifier;
    if (item)
        identifier = item->customIdentifier();
    if (identifier == decided_)
        return;
    decided_ = identifier;
    pending_.push_back(std::move(item));
    undelivered_.store(true, std::memory_order_relaxed);
}

void CurrentItemFollower::updateMoving() {
    std::uint8_t moving = 0;
    if (decided_ || !queue_.empty())
        moving |= bit(PlayerState::noSong) | bit(PlayerState::invalidSubscription) |
                  bit(PlayerState::failure);
    // For a player that reports its position, the position alone moves the item.
    if (!exact_ && on_)
        moving |= bit(PlayerState::songFinished);
    else if (!exact_ && next_ < queue_.size())
        moving |= bit(PlayerState::playing);
    moving_.store(moving, std::memory_order_relaxed);
}

void CurrentItemFollower::deliverLocked() {
    std::unique_lock lock(mutex_);
    deliver(lock);
}

void CurrentItemFollower::deliver(std::unique_lock<std::mutex>& lock) {
    // A write from an observer of this one, on this thread, is left to the loop
    // below too: every observer sees both items, in order.
    if (writing_ || written_ == pending_.size())
        return;
    writing_ = true;
    std::exception_ptr failed;
    while (written_ < pending_.size()) {
        Item item = std::move(pending_[written_++]);
        lock.unlock();
        try {
            target_.set(std::move(item));
        } catch (...) {
            if (!failed)
                failed = std::current_exception();
        }
        lock.lock();
    }
    pending_.clear();  // keeps its capacity: no allocation in steady state
    undelivered_.store(false, std::memory_order_relaxed);
    written_ = 0;
    writing_ = false;
    lock.unlock();
    if (failed)
        std::rethrow_exception(failed);
}

}  // namespace OrvoPlayback::detail
