/*
 * A scripted player that logs the commands it receives and lets a test publish states and queue
 * positions on its behalf. A player enlists with a family when constructed and leaves it when
 * destroyed, which lets a test find players that other code created. The family supplies the
 * starting state and a creation hook, while the player holds hooks for its own commands. Family
 * and player have separate mutexes, and hooks are copied under the lock but run after its release,
 * so they may call back in.
 */
#include "OrvoPlayback/Testing/FakePlayer.hpp"

#include <algorithm>
#include <ostream>

namespace OrvoPlayback::Testing {

std::string to_string(PlayerCall::Kind kind) {
    switch (kind) {
        case PlayerCall::Kind::play:
            return "play";
        case PlayerCall::Kind::pause:
            return "pause";
        case PlayerCall::Kind::finish:
            return "finish";
        case PlayerCall::Kind::updateQueue:
            return "updateQueue";
    }
    return "PlayerCall::Kind(" + std::to_string(static_cast<int>(kind)) + ")";
}

// An updateQueue without songs still prints its brackets, as updateQueue([]), while a play without
// a queue is plain play. Songs a and b give updateQueue(["a", "b"]).
std::string to_string(const PlayerCall& call) {
    if (call.kind != PlayerCall::Kind::updateQueue && call.queue.empty())
        return to_string(call.kind);
    // A queue on another kind is shown too: it is what makes two calls differ.
    std::string text = to_string(call.kind) + "([";
    for (std::size_t i = 0; i < call.queue.size(); ++i) {
        if (i)
            text += ", ";
        text += "\"" + call.queue[i] + "\"";
    }
    return text + "])";
}

std::ostream& operator<<(std::ostream& out, const PlayerCall& call) {
    return out << to_string(call);
}

std::ostream& operator<<(std::ostream& out, PlayerCall::Kind kind) {
    return out << to_string(kind);
}

void FakePlayerFamily::setInitialState(PlayerState state) {
    std::lock_guard lock(mutex_);
    initialState_ = state;
}

PlayerState FakePlayerFamily::initialState() const {
    std::lock_guard lock(mutex_);
    return initialState_;
}

void FakePlayerFamily::onCreate(std::function<void(FakePlayer&)> action) {
    std::lock_guard lock(mutex_);
    onCreate_ = std::move(action);
}

// Players already alive stay enlisted and keep their serials, so the next one created gets serial
// 1 again.
void FakePlayerFamily::reset() {
    std::lock_guard lock(mutex_);
    initialState_ = defaultInitialState;
    onCreate_ = nullptr;
    created_ = 0;
}

std::size_t FakePlayerFamily::createdCount() const {
    std::lock_guard lock(mutex_);
    return created_;
}

std::vector<std::shared_ptr<FakePlayer>> FakePlayerFamily::alive() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<FakePlayer>> players;
    // The raw pointers are valid under the lock because leave() erases an entry before the
    // player's memory goes. Locking the weak pointer skips a player still under construction, one
    // that no shared_ptr owns and one whose last owner is gone.
    for (auto* player : alive_)
        if (auto strong = player->weak_from_this().lock())
            players.push_back(std::move(strong));
    return players;
}

std::shared_ptr<FakePlayer> FakePlayerFamily::last() const {
    std::lock_guard lock(mutex_);
    for (auto it = alive_.rbegin(); it != alive_.rend(); ++it)
        if (auto strong = (*it)->weak_from_this().lock())
            return strong;
    return nullptr;
}

// Serial and starting state are set before the player is listed. The hook runs inside the player's
// constructor, where weak_from_this() is still empty, so alive() and last() do not return the new
// player to it.
void FakePlayerFamily::enlist(FakePlayer& player) {
    std::function<void(FakePlayer&)> action;
    {
        std::lock_guard lock(mutex_);
        player.serial_ = ++created_;
        player.state_.set(initialState_);
        alive_.push_back(&player);
        action = onCreate_;
    }
    if (action)
        action(player);
}

void FakePlayerFamily::leave(FakePlayer& player) noexcept {
    std::lock_guard lock(mutex_);
    std::erase(alive_, &player);
}

FakePlayerFamily& FakePlayer::family() {
    static FakePlayerFamily instance;
    return instance;
}

FakePlayer::FakePlayer() : FakePlayer(family()) {}

FakePlayer::FakePlayer(FakePlayerFamily& family)
    : family_(family), state_(FakePlayerFamily::defaultInitialState) {
    // Runs after state_ is built, because enlisting writes to it. The family has to outlive the
    // player, whose destructor calls leave().
    family_.enlist(*this);
}

FakePlayer::~FakePlayer() {
    family_.leave(*this);
}

PlayerState FakePlayer::state() const {
    return state_.value();
}

Published<PlayerState>::Publisher FakePlayer::statePublisher() const {
    std::function<void(FakePlayer&)> action;
    {
        std::lock_guard lock(mutex_);
        action = onStatePublisher_;
    }
    // Runs before the publisher is handed out, so a state published by the hook is in place before
    // the caller can subscribe.
    if (action)
        action(const_cast<FakePlayer&>(*this));
    return state_.projectedValue();
}

void FakePlayer::play() {
    received({PlayerCall::Kind::play, {}});
}
void FakePlayer::pause() {
    received({PlayerCall::Kind::pause, {}});
}
void FakePlayer::finish() {
    received({PlayerCall::Kind::finish, {}});
}
void FakePlayer::updateQueue(std::vector<std::string> songId) {
    {
        // Counted before the call is logged and its action runs, so moveTo() inside an updateQueue
        // action already refers to the new queue.
        std::lock_guard lock(mutex_);
        ++queues_;
    }
    received({PlayerCall::Kind::updateQueue, std::move(songId)});
}

Published<std::optional<QueuePosition>>::Publisher FakePlayer::positionPublisher() const {
    return position_.projectedValue();
}

void FakePlayer::publish(PlayerState state) {
    state_.set(state);
}

void FakePlayer::moveTo(std::size_t index) {
    publishPosition(QueuePosition{queuesReceived(), index});
}

void FakePlayer::leaveQueue() {
    publishPosition(std::nullopt);
}

void FakePlayer::publishPosition(std::optional<QueuePosition> position) {
    position_.set(position);
}

std::optional<QueuePosition> FakePlayer::position() const {
    return position_.value();
}

std::uint64_t FakePlayer::queuesReceived() const {
    std::lock_guard lock(mutex_);
    return queues_;
}

void FakePlayer::onCall(PlayerCall::Kind kind, std::function<void(FakePlayer&)> action) {
    std::lock_guard lock(mutex_);
    actions_[static_cast<int>(kind)] = std::move(action);
}

void FakePlayer::onStatePublisher(std::function<void(FakePlayer&)> action) {
    std::lock_guard lock(mutex_);
    onStatePublisher_ = std::move(action);
}

std::vector<PlayerCall> FakePlayer::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::size_t FakePlayer::callCount(PlayerCall::Kind kind) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        calls_.begin(), calls_.end(), [kind](const PlayerCall& c) { return c.kind == kind; }));
}

// The call is logged before its action runs, so the action already finds it in calls().
void FakePlayer::received(PlayerCall call) {
    std::function<void(FakePlayer&)> action;
    {
        std::lock_guard lock(mutex_);
        action = actions_[static_cast<int>(call.kind)];
        calls_.push_back(std::move(call));
    }
    // A copy: the action may replace itself, or drop this player's last owner.
    if (action) {
        // Null when no shared_ptr owns the player; the action runs all the same. Otherwise the
        // player lives at least until the action has returned.
        const auto keepAlive = weak_from_this().lock();
        action(*this);
    }
}

}  // namespace OrvoPlayback::Testing
