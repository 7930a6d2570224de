// Which item of its queue the session's player is on, decided from the player's
// reports, and the writes of the coordinator's published current item. Internal.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "OrvoPlayback/PlaybackItem.hpp"
#include "OrvoPlayback/PlayerState.hpp"
#include "OrvoPlayback/QueuePosition.hpp"
#include "OrvoPlayback/platform/Published.hpp"
#include "SingleThreaded.hpp"

namespace OrvoPlayback::detail {

// The states after which nothing plays: they deactivate the audio session and
// leave no current item.
inline bool endsPlayback(PlayerState state) {
    return state == PlayerState::noSong || state == PlayerState::invalidSubscription ||
           state == PlayerState::failure;
}

class CurrentItemFollower {
  public:
    using Item = std::optional<PlaybackItem>;
    explicit CurrentItemFollower(Published<Item>& target) : target_(target) {}
    CurrentItemFollower(const CurrentItemFollower&) = delete;
    CurrentItemFollower& operator=(const CurrentItemFollower&) = delete;

    // On the application's calls. None of these runs application code.
    //
    // A session opens, or ends with finish(): reports of earlier players are
    // ignored from here on, the queue is forgotten and the item becomes absent.
    void resetSession() {
        // Nothing to forget: the number moves on with one compare-and-swap, no lock;
        // with no other thread in the process, nobody can set the bit meanwhile,
        // and a store does.
        auto word = word_.load(std::memory_order_relaxed);
        if ((word & kChanged) != 0) [[unlikely]]
            return resetChanged();
        if (processIsSingleThreaded())
            word_.store(word + 2, std::memory_order_release);
        else if (!word_.compare_exchange_strong(word, word + 2, std::memory_order_acq_rel))
            resetChanged();
    }
    // The number that a subscription step hands back with the player's reports.
    std::uint64_t session() const noexcept { return word_.load(std::memory_order_acquire) >> 1; }
    // The session's player reports its position: then only its positions and the
    // states that leave no song move the item. A session starts as one whose
    // player reports only its states.
    void followingPositions(std::uint64_t session);
    // The queue that setQueue is about to hand to the session's player.
    void queued(std::span<const PlaybackItem> items);

    // Writes what this thread has decided and not yet written; may run
    // application code (the observers). When another thread is writing, that
    // thread writes it. A thread that decides always delivers afterwards, so with
    // nothing undecided on this thread the call takes no lock.
    // Throws: the first exception an observer threw meanwhile.
    void deliver() {
        if (undelivered_.load(std::memory_order_relaxed))
            deliverLocked();
    }

    // A state of the player subscribed in `session`.
    void followState(std::uint64_t session, PlayerState state) {
        // The event path, when the state cannot move the item: one load, no lock.
        if ((moving_.load(std::memory_order_relaxed) & bit(state)) == 0)
            return;
        followMovingState(session, state);
    }
    // A position that the player subscribed in `session` reported.
    void followPosition(std::uint64_t session, const std::optional<QueuePosition>& position);

    static std::uint8_t bit(PlayerState state) {
        return static_cast<std::uint8_t>(1u << static_cast<unsigned>(state));
    }

  private:
    static constexpr std::uint64_t kChanged = 1;

    void resetChanged();
    bool change(std::uint64_t session);
    void followMovingState(std::uint64_t session, PlayerState state);
    void decide(Item item);
    void updateMoving();
    void deliverLocked();
    void deliver(std::unique_lock<std::mutex>& lock);

    Published<Item>& target_;
    // The states that may move the item now, one bit each (see bit()); kept by
    // updateMoving() under the lock, and read without it: a hint, checked again
    // under the lock.
    std::atomic<std::uint8_t> moving_{0};

    // Set under the lock with every decision, cleared once all are written.
    std::atomic<bool> undelivered_{false};

    // The session number, shifted, and kChanged: set (under the lock, by
    // change() or queued()) before anything below moves from what a reset leaves.
    // A reset that finds it clear has nothing to forget: it moves the number on
    // with one compare-and-swap and takes no lock. Otherwise it resets under the
    // lock and clears the bit.
    std::atomic<std::uint64_t> word_{0};

    std::mutex mutex_;  // guards everything below
    std::vector<PlaybackItem> queue_;
    std::uint64_t queueNumber_ = 0;  // setQueue calls in this session
    bool exact_ = false;             // the session's player reports its position
    // For a player that reports only states: the song it is on, or else the one
    // that its next playing starts.
    std::optional<std::size_t> on_;
    std::size_t next_ = 0;
    // The last item decided (by identifier), and the decisions not yet written,
    // oldest first: a thread decides under the lock and writes without it, so
    // the writes keep the order of the decisions.
    std::optional<UUID> decided_;
    std::vector<Item> pending_;
    std::size_t written_ = 0;  // of pending_
    bool writing_ = false;
};

}  // namespace OrvoPlayback::detail
