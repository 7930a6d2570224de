#include "Playback.hpp"

#include "DistinctStates.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "OrvoPlayback/platform/AudioSession.hpp"
#include "platform/AudioSessionInternal.hpp"

namespace OrvoPlayback {
namespace {

// Reports a broken caller contract and ends the process.
[[noreturn]] void fatalError(const char* file, int line, const std::string& message) {
    std::fprintf(stderr, "%s:%d: Fatal error: %s\n", file, line, message.c_str());
    std::fflush(stderr);
    std::abort();
}

bool deactivates(PlayerState state) {
    return state == PlayerState::noSong || state == PlayerState::invalidSubscription ||
           state == PlayerState::failure;
}

}  // namespace

Playback::Playback() = default;

// Releasing the fields ends every state subscription; the player receives no
// call and the audio session is left as it is.
Playback::~Playback() = default;

PlayerState Playback::playbackState() const {
    return _playbackState.value();
}

std::optional<PlaybackItem> Playback::currentItem() const {
    return _currentItem.value();
}

Published<PlayerState>::Publisher Playback::playbackStatePublisher() const {
    return _playbackState.projectedValue();
}

Published<std::optional<PlaybackItem>>::Publisher Playback::currentItemPublisher() const {
    return _currentItem.projectedValue();
}

void Playback::setPlaybackState(PlayerState state) {
    _playbackState.set(state);
}

void Playback::registerPlayer(ServiceType serviceType, PlayerType player) {
    if (supportedPlayers.contains(serviceType))
        fatalError(
            __FILE_NAME__, __LINE__,
            "Multiple players for the same service type (" + std::string(to_string(serviceType)));
    supportedPlayers.emplace(serviceType, player);
}

void Playback::registerSession(ServiceType serviceType) {
    // Application code runs below (the player's constructor and destructor,
    // observers): whoever drops the last outside reference meanwhile, the
    // coordinator lives until this call has finished its steps.
    const auto self = weak_from_this().lock();
    sessionsOpened.fetch_add(1);
    std::shared_ptr<Player> player;
    if (auto entry = supportedPlayers.find(serviceType); entry != supportedPlayers.end()) {
        const PlayerType type = entry->second;  // the initializer may register more types
        player = type.make();
    }
    // The previous player is released here, with no call on it.
    auto previous = std::exchange(currentPlayer, std::move(player));
    previous.reset();
    ++resets;
    itemFollower.resetSession();  // before the reset's observers, which may open a session
    setPlaybackState(PlayerState::noSong);
    itemFollower.deliver();
    // A state handler on a player's thread that checked the session count before
    // the increment above may be deactivating right now: let it finish, so that it
    // cannot switch off the activation below. One that checks after it sees the
    // new session and deactivates nothing. Each is one backend call long.
    while (deactivating.load() != 0)
        std::this_thread::yield();
    activateAudioSession();
    subscribeToCurrentPlayer();
}

void Playback::subscribeToCurrentPlayer() {
    // Whatever is current now: a session opened from the player's initializer has
    // been replaced by this one, and an observer of the reset may have ended the
    // session.
    const auto player = currentPlayer;
    if (!player)
        return;
    // Same owner, same player: the weak reference keeps its control block, so no
    // later player can share it.
    const bool subscribedAlready =
        !lastSubscribed.owner_before(player) && !player.owner_before(lastSubscribed);
    if (subscribedAlready) {
        // A session opened during the reset has subscribed its own player after
        // it: a second subscription would deliver its every state twice.
        if (lastSubscribedAfterReset == resets)
            return;
        // One opened from the previous player's destructor subscribed it before
        // this call's reset: subscribe it afresh, so that its current state
        // follows the reset instead of being hidden behind it.
        cancellables.back().cancel();
        cancellables.pop_back();
    }
    // A token whose player is gone can never deliver again.
    std::erase_if(cancellables, [](const AnyCancellable& token) { return !token.isActive(); });
    lastSubscribed = player;
    lastSubscribedAfterReset = resets;
    const auto session = itemFollower.session();
    itemFollower.following(session, dynamic_cast<const ReportsPosition*>(player.get()) != nullptr);
    // The same stream as player->distinctStatePublisher(), unerased.
    detail::distinctStates(*player)
        .sink([coordinator = weak_from_this(), session](PlayerState state) {
            handleState(coordinator, state, session);
        })
        .store(cancellables);
    followPosition(player, session);
}

void Playback::followPosition(const std::shared_ptr<Player>& player, std::uint64_t session) {
    const auto* reporter = dynamic_cast<const ReportsPosition*>(player.get());
    // An observer of the first state may have ended the session already.
    if (!reporter || currentPlayer != player)
        return;
    positionSubscription = reporter->positionPublisher().sink(
        [coordinator = weak_from_this(), session](const std::optional<QueuePosition>& position) {
            if (const auto self = coordinator.lock())
                self->itemFollower.followPosition(session, position);
        });
}

void Playback::endItemSession() {
    positionSubscription.cancel();
    itemFollower.resetSession();
    itemFollower.deliver();
}

void Playback::handleState(const std::weak_ptr<Playback>& coordinator, PlayerState state,
                           std::uint64_t session) {
    const auto self = coordinator.lock();
    if (!self)
        return;
    const auto sessions = self->sessionsOpened.load(std::memory_order_relaxed);
    self->setPlaybackState(state);
    self->itemFollower.followState(session, state);  // one load unless it moves the item
    if (!deactivates(state))
        return;
    // An observer of this state that dropped the application's last reference
    // has ended the coordinator: it deactivates nothing. One that opened a new
    // session has just activated the audio session for that session's player:
    // the older state must not undo it.
    if (self.use_count() <= 1)
        return;
    // Announced before the check, so that registerSession on another thread either
    // is seen here or waits for this deactivation before it activates.
    self->deactivating.fetch_add(1);
    if (self->sessionsOpened.load() == sessions)
        self->deactivateAudioSession();
    self->deactivating.fetch_sub(1, std::memory_order_release);
}

void Playback::setQueue(std::span<const PlaybackItem> items) {
    const auto self = weak_from_this().lock();  // the player may drop the last reference
    const auto player = currentPlayer;          // kept alive for the whole call
    if (!player)
        return;
    std::vector<std::string> songId;
    songId.reserve(items.size());
    for (const auto& item : items)
        songId.push_back(item.songId());
    // Kept before the call: the player may report its place in the queue from
    // inside it.
    itemFollower.queued(items);
    player->updateQueue(std::move(songId));
}

void Playback::play() {
    const auto self = weak_from_this().lock();
    if (const auto player = currentPlayer)
        player->play();
}

void Playback::pause() {
    const auto self = weak_from_this().lock();
    if (const auto player = currentPlayer)
        player->pause();
}

void Playback::finish() {
    const auto self = weak_from_this().lock();
    if (const auto player = currentPlayer)
        player->finish();
    // Also drops a player that a callback made current during the call.
    currentPlayer.reset();
    // Unless the dropped player's destructor opened a session, which follows the
    // item itself.
    if (!currentPlayer)
        endItemSession();
}

void Playback::activateAudioSession() {
    platform::detail::activateSharedSession();
}

void Playback::deactivateAudioSession() {
    platform::detail::deactivateSharedSession();  // errors are discarded
}

}  // namespace OrvoPlayback
