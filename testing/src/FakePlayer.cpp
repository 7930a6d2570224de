/*
 * Stands in for a real player in tests: it logs the calls it gets and publishes whatever states,
 * queue positions, tags and failure reasons the test asks for. A family holds the settings for new
 * players and lists the living ones, which enter in their constructor and leave in their
 * destructor. With auto-advance on, play() walks the queue on the caller's thread, one song after
 * another. Hooks and publishing run outside the player's mutex_, so an observer may call straight
 * back in; runs_ and queues_ then tell the interrupted walk whether it still applies.
 */
#include "OrvoPlayback/Testing/FakePlayer.hpp"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <sstream>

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
        case PlayerCall::Kind::next:
            return "next";
        case PlayerCall::Kind::previous:
            return "previous";
        case PlayerCall::Kind::seek:
            return "seek";
        case PlayerCall::Kind::setVolume:
            return "setVolume";
    }
    // Reached only by a value outside the enumeration: 42 prints as PlayerCall::Kind(42).
    return "PlayerCall::Kind(" + std::to_string(static_cast<int>(kind)) + ")";
}

// Always prints the argument that belongs to the kind, even when empty or zero: an empty
// updateQueue gives updateQueue([]), a seek to zero gives seek(0us). A plain play has nothing to
// show and gives play, without parentheses.
std::string to_string(const PlayerCall& call) {
    using Kind = PlayerCall::Kind;
    // An argument on another kind is shown too: it is what makes two calls differ.
    std::ostringstream arguments;
    const auto separate = [&arguments] {
        if (arguments.tellp() > 0)
            arguments << ", ";
    };
    if (call.kind == Kind::updateQueue || !call.queue.empty()) {
        arguments << "[";
        for (std::size_t i = 0; i < call.queue.size(); ++i)
            arguments << (i ? ", " : "") << "\"" << call.queue[i] << "\"";
        arguments << "]";
    }
    if (call.kind == Kind::seek || call.position.count() != 0) {
        separate();
        arguments << call.position.count() << "us";
    }
    if (call.kind == Kind::setVolume || call.volume != 0) {
        separate();
        arguments << call.volume;
    }
    if (arguments.tellp() <= 0)
        return to_string(call.kind);
    return to_string(call.kind) + "(" + arguments.str() + ")";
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

void FakePlayerFamily::setAutoAdvance(bool on) {
    std::lock_guard lock(mutex_);
    autoAdvance_ = on;
}

bool FakePlayerFamily::autoAdvance() const {
    std::lock_guard lock(mutex_);
    return autoAdvance_;
}

// Living players stay listed and keep the settings they were created with. Serials start again at
// 1, so a new player can share one with a player from before the reset.
void FakePlayerFamily::reset() {
    std::lock_guard lock(mutex_);
    initialState_ = defaultInitialState;
    onCreate_ = nullptr;
    autoAdvance_ = false;
    created_ = 0;
}

std::size_t FakePlayerFamily::createdCount() const {
    std::lock_guard lock(mutex_);
    return created_;
}

// The raw pointers are good while the mutex is held, because a dying player must take it in
// leave() first. A player whose last owner is already gone, or that no shared_ptr owns yet, fails
// to lock and is skipped.
std::vector<std::shared_ptr<FakePlayer>> FakePlayerFamily::alive() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<FakePlayer>> players;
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

// Runs inside the player's constructor: the action gets a player that no shared_ptr owns yet, so
// alive() and last() don't return it at that point, and the parts of a derived class aren't built.
void FakePlayerFamily::enlist(FakePlayer& player) {
    std::function<void(FakePlayer&)> action;
    {
        std::lock_guard lock(mutex_);
        player.serial_ = ++created_;
        player.state_.set(initialState_);
        player.published_ = initialState_;
        player.autoAdvance_ = autoAdvance_;  // not shared yet: alive_ lists it below
        alive_.push_back(&player);
        // Copied out and run after the lock is released, so the action can call the family's own
        // methods, which take the same mutex.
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
    family_.enlist(*this);
}

FakePlayer::~FakePlayer() {
    family_.leave(*this);
}

PlayerState FakePlayer::state() const {
    return state_.value();
}

// The hook runs before the publisher is handed out, so a test can change the state between the
// request for the publisher and the subscription to it.
Published<PlayerState>::Publisher FakePlayer::statePublisher() const {
    std::function<void(FakePlayer&)> action;
    {
        std::lock_guard lock(mutex_);
        action = onStatePublisher_;
    }
    if (action)
        action(const_cast<FakePlayer&>(*this));
    return state_.projectedValue();
}

void FakePlayer::play() {
    received({PlayerCall::Kind::play, {}});
    bool acts = false;
    {
        std::lock_guard lock(mutex_);
        acts = autoAdvance_;
    }
    if (acts)
        playQueue();
}

// An observer that pauses on playing raises runs_, so the walk stops before songFinished and
// cursor_ stays: the next play() repeats that song. In any other state, songFinished included, the
// call is only logged.
void FakePlayer::pause() {
    received({PlayerCall::Kind::pause, {}});
    {
        std::lock_guard lock(mutex_);
        if (!autoAdvance_ || published_ != PlayerState::playing)
            return;
        ++runs_;
    }
    publish(PlayerState::paused);
}

void FakePlayer::finish() {
    received({PlayerCall::Kind::finish, {}});
    bool publishes = false;
    {
        std::lock_guard lock(mutex_);
        if (!autoAdvance_)
            return;
        ++runs_;
        // Past the last song, so a play() straight after finds nothing left and publishes noSong.
        cursor_ = songs_.size();
        publishes = published_ != PlayerState::noSong;
    }
    if (position_.value())
        leaveQueue();
    if (publishes)
        publish(PlayerState::noSong);
}

// The queue is stored before the call is logged, so a hook on updateQueue already sees it. Each
// call counts as a new queue, even with the same songs, which makes the current position stale and
// stops a running walk. It doesn't start playback.
void FakePlayer::updateQueue(std::vector<std::string> songId) {
    {
        std::lock_guard lock(mutex_);
        ++queues_;
        songs_ = songId;
        cursor_ = 0;
        ++runs_;
    }
    received({PlayerCall::Kind::updateQueue, std::move(songId)});
}

// For songs a and b from the start: position 0, playing, songFinished, position 1, playing,
// songFinished, no position, noSong. A song that starts with kFailingSong publishes failure
// instead of playing, with the rest of its name as the reason.
void FakePlayer::playQueue() {
    std::uint64_t run = 0;
    {
        std::lock_guard lock(mutex_);
        // A nested play() from an observer takes a higher number, which ends this walk at its next
        // check.
        run = ++runs_;
    }
    for (;;) {
        std::optional<QueuePosition> song;
        std::optional<std::string> failure;
        {
            std::lock_guard lock(mutex_);
            if (runs_ != run)
                return;
            if (cursor_ < songs_.size()) {
                song = QueuePosition{queues_, cursor_};
                if (songs_[cursor_].starts_with(kFailingSong))
                    failure = songs_[cursor_].substr(kFailingSong.size());
            }
        }
        if (!song) {
            if (position_.value())
                leaveQueue();
            publish(PlayerState::noSong);
            return;
        }
        // Resuming a paused song finds the position unchanged, so its elapsed time is kept and the
        // position isn't published twice.
        if (position_.value() != song) {
            {
                std::lock_guard lock(mutex_);
                elapsed_ = std::chrono::microseconds(0);
            }
            publishPosition(song);
        }
        if (failure) {
            fail(std::move(*failure));
            return;  // stays on the song that failed
        }
        publish(PlayerState::playing);
        {
            std::lock_guard lock(mutex_);
            if (runs_ != run)
                return;  // an observer paused, finished or moved it
        }
        publish(PlayerState::songFinished);
        // If an observer of songFinished on song 0 called next(), cursor_ is already 1, and
        // another step would skip song 1. The lock ends with the loop body, before the next round
        // takes it again.
        std::lock_guard lock(mutex_);
        // Past the finished song, unless an observer gave it another queue or song.
        if (queues_ == song->queue && cursor_ == song->index)
            ++cursor_;
    }
}

// The caller holds mutex_. A position from an earlier queue counts as no song: with queue 2
// received and the position still at queue 1, index 0, the result is empty.
std::optional<std::size_t> FakePlayer::onSongLocked() const {
    const auto at = position_.value();
    if (!at || at->queue != queues_ || at->index >= songs_.size())
        return std::nullopt;
    return at->index;
}

bool FakePlayer::canGoNext() const {
    std::lock_guard lock(mutex_);
    const auto on = onSongLocked();
    return on && *on + 1 < songs_.size();
}

bool FakePlayer::canGoPrevious() const {
    std::lock_guard lock(mutex_);
    const auto on = onSongLocked();
    return on && *on > 0;
}

void FakePlayer::next() {
    received({PlayerCall::Kind::next, {}});
    moveBy(1);
}

void FakePlayer::previous() {
    received({PlayerCall::Kind::previous, {}});
    moveBy(-1);
}

// Only the sign of step counts, and callers pass 1 or -1. Off the queue or at its end nothing
// moves. Otherwise a running walk stops, and a later play() goes on from the new song; no state is
// published here.
void FakePlayer::moveBy(int step) {
    QueuePosition target;
    {
        std::lock_guard lock(mutex_);
        const auto on = onSongLocked();
        if (!on || (step > 0 && *on + 1 >= songs_.size()) || (step < 0 && *on == 0))
            return;
        target = QueuePosition{queues_, step > 0 ? *on + 1 : *on - 1};
        elapsed_ = std::chrono::microseconds(0);
        cursor_ = target.index;
        ++runs_;
    }
    publishPosition(target);
}

bool FakePlayer::canSeek() const {
    std::lock_guard lock(mutex_);
    // Tests whether there is a song, not its index, so song 0 counts.
    return seekable_ && onSongLocked();
}

void FakePlayer::seek(std::chrono::microseconds position) {
    received({PlayerCall::Kind::seek, {}, position});
    std::lock_guard lock(mutex_);
    if (!seekable_ || !onSongLocked())
        return;
    // The log keeps the position as asked; only the stored one is limited. With a length of 180 s,
    // 200 s becomes 180 s and -5 s becomes 0. Without a length there is no upper limit.
    position = std::max(position, std::chrono::microseconds(0));
    if (length_)
        position = std::min(position, *length_);
    elapsed_ = position;
}

std::optional<std::chrono::microseconds> FakePlayer::position() const {
    std::lock_guard lock(mutex_);
    if (!onSongLocked())
        return std::nullopt;
    return elapsed_;
}

std::optional<std::chrono::microseconds> FakePlayer::length() const {
    std::lock_guard lock(mutex_);
    if (!onSongLocked())
        return std::nullopt;
    return length_;
}

double FakePlayer::volume() const {
    std::lock_guard lock(mutex_);
    return volume_;
}

void FakePlayer::setVolume(double volume) {
    received({PlayerCall::Kind::setVolume, {}, {}, volume});
    // std::clamp would let NaN through, since its comparisons are all false. The call is still
    // logged.
    if (std::isnan(volume))
        return;
    std::lock_guard lock(mutex_);
    volume_ = std::clamp(volume, 0.0, 1.0);
}

Published<std::optional<SongTags>>::Publisher FakePlayer::tagsPublisher() const {
    return tags_.projectedValue();
}

Published<std::string>::Publisher FakePlayer::failureReasonPublisher() const {
    return failureReason_.projectedValue();
}

void FakePlayer::publishTags(std::optional<SongTags> tags) {
    tags_.set(std::move(tags));
}

void FakePlayer::publishFailureReason(std::string reason) {
    failureReason_.set(std::move(reason));
}

// The reason goes out first, so an observer of failure can already read it.
void FakePlayer::fail(std::string reason) {
    publishFailureReason(std::move(reason));
    publish(PlayerState::failure);
}

// Not limited to the length, unlike seek().
void FakePlayer::setElapsed(std::chrono::microseconds elapsed) {
    std::lock_guard lock(mutex_);
    elapsed_ = elapsed;
}

void FakePlayer::setLength(std::optional<std::chrono::microseconds> length) {
    std::lock_guard lock(mutex_);
    length_ = length;
}

void FakePlayer::setSeekable(bool seekable) {
    std::lock_guard lock(mutex_);
    seekable_ = seekable;
}

Published<std::optional<QueuePosition>>::Publisher FakePlayer::positionPublisher() const {
    return position_.projectedValue();
}

void FakePlayer::publish(PlayerState state) {
    {
        std::lock_guard lock(mutex_);
        // Set before observers hear of the state: a pause() called from an observer of playing
        // must find playing here, or it would do nothing.
        published_ = state;
    }
    state_.set(state);
}

// The index isn't checked: one past the queue is published, but the player then counts as on no
// song. cursor_ stays, so play() still starts from its old place.
void FakePlayer::moveTo(std::size_t index) {
    publishPosition(QueuePosition{queuesReceived(), index});
}

void FakePlayer::leaveQueue() {
    publishPosition(std::nullopt);
}

void FakePlayer::publishPosition(std::optional<QueuePosition> position) {
    position_.set(position);
}

std::optional<QueuePosition> FakePlayer::queuePosition() const {
    return position_.value();
}

std::uint64_t FakePlayer::queuesReceived() const {
    std::lock_guard lock(mutex_);
    return queues_;
}

// Replaces the earlier action for this kind; an empty one removes it.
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

// The call is logged before the action runs, so the action finds it in calls().
void FakePlayer::received(PlayerCall call) {
    std::function<void(FakePlayer&)> action;
    {
        std::lock_guard lock(mutex_);
        action = actions_[static_cast<int>(call.kind)];
        calls_.push_back(std::move(call));
    }
    // A copy: the action may replace itself, or drop this player's last owner.
    if (action) {
        // Null for a player that no shared_ptr owns; the action runs all the same.
        const auto keepAlive = weak_from_this().lock();
        action(*this);
    }
}

}  // namespace OrvoPlayback::Testing
