#include "Playback.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/AudioSessionInternal.hpp"

namespace OrvoPlayback {
namespace {

// Reports a broken caller contract and ends the process.
[[noreturn]] void fatalError(const char* file, int line, const std::string& message) {
    std::fprintf(stderr, "%s:%d: Fatal error: %s\n", file, line, message.c_str());
    std::fflush(stderr);
    std::abort();
}

// Stops the process naming the line of the check itself.
#define ORVO_REQUIRE(condition, message) \
    ((condition) ? void() : fatalError(__FILE_NAME__, __LINE__, message))

std::string duplicatePlayers(ServiceType serviceType) {
    return "Multiple players for the same service type (" + std::string(to_string(serviceType));
}

// The subscription step running on this thread, if any: a state handler inside it
// leaves an observer's exception there, for registerSession to let go once its
// steps are done. Read only when an observer throws.
struct SubscriptionStep {
    const void* coordinator;
    std::exception_ptr* pending;
    // The coordinator, when its registerSession keeps it alive through the step
    // (null while it is being destroyed).
    Playback* kept;
};
[[gnu::tls_model("initial-exec")]] thread_local const SubscriptionStep* subscriptionStep = nullptr;

class StepScope {
  public:
    explicit StepScope(const SubscriptionStep& step) noexcept
        : outer_(std::exchange(subscriptionStep, &step)) {}
    ~StepScope() { subscriptionStep = outer_; }
    StepScope(const StepScope&) = delete;
    StepScope& operator=(const StepScope&) = delete;

  private:
    const SubscriptionStep* outer_;
};

// The player's current state, as a new subscription would deliver it first.
PlayerState currentStateOf(const Player& player) {
    auto state = PlayerState::noSong;
    player.statePublisher().sink([&state](PlayerState current) { state = current; }).cancel();
    return state;
}

// An observer's exception, once the handler's steps are done: kept for the
// subscription step of the same coordinator, or thrown on to the publisher.
[[gnu::cold]] void letGo(const void* coordinator, std::exception_ptr thrown) {
    if (const auto* step = subscriptionStep; step && step->coordinator == coordinator) {
        if (!*step->pending)
            *step->pending = std::move(thrown);
        return;
    }
    std::rethrow_exception(std::move(thrown));
}

}  // namespace

Playback::Playback(std::shared_ptr<detail::Lifeline> lifeline) noexcept
    : lifeline_(std::move(lifeline)) {}

std::shared_ptr<Playback> Playback::make() {
    auto* coordinator = new Playback(std::make_shared<detail::Lifeline>());
    return std::shared_ptr<Playback>(coordinator, &Playback::orphan);
}

void Playback::orphan(Playback* coordinator) noexcept {
    if (coordinator->lifeline_->orphan())
        delete coordinator;
}

// Releasing the fields ends every state subscription; the player receives no
// call and the audio session is left as it is. Its sides are gone before it is.
Playback::~Playback() {
    currentSides = {};
}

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
    ORVO_REQUIRE(!supportedPlayers.contains(serviceType), duplicatePlayers(serviceType));
    supportedPlayers.add(serviceType, std::move(player));
}

void Playback::registerSession(ServiceType serviceType) {
    // Application code runs below (the player's constructor and destructor,
    // observers): whoever drops the last outside reference meanwhile, the
    // coordinator lives until this call has finished its steps.
    const CallScope scope(*this);
    const ReportsPosition* reporter = nullptr;
    PlayerType::SidesOf sidesOf = nullptr;
    const auto* entry = supportedPlayers.find(serviceType);
    PlayerType::Reporter reporterOf = nullptr;
    if (entry) {
        reporterOf = entry->reporter_;
        sidesOf = entry->sides_;
    }
    // The initializer may register more types, which may move the entries but
    // not the state their make_ reads (it lives as long as the coordinator).
    std::shared_ptr<Player> player = entry ? entry->make_(entry->state_.get()) : nullptr;
    if (player)
        reporter = reporterOf(*player);
    // The previous player is released here, with no call on it (its destructor
    // may open a session of its own, which then is the current one).
    auto previous = std::exchange(currentPlayer, std::move(player));
    const auto previousSerial = std::exchange(currentSerial, ++serials);
    currentReporter = reporter;
    currentSides = sidesOf ? sidesOf(*currentPlayer) : PlayerType::Sides{};
    dropPlayer(std::move(previous), previousSerial);
    const auto reset = ++resets;
    // An observer that throws does not stop the steps: the first exception leaves
    // once they are done.
    std::exception_ptr pending;
    // The item, the tags and the reason are absent before the reset's observers
    // run, which may read them or open a session.
    itemFollower.resetSession();
    resetSides(pending);
    try {
        itemFollower.deliver();
    } catch (...) {
        if (!pending)
            pending = std::current_exception();
    }
    // A session that an observer of the item opened has made its own reset and
    // published its player's state since: this reset would hide that state.
    if (resets == reset) {
        try {
            setPlaybackState(PlayerState::noSong);
        } catch (...) {
            if (!pending)
                pending = std::current_exception();
        }
    }
    // A state handler deactivating on a player's thread meanwhile is not waited
    // for: this activation makes its deactivation stale, and if the backend takes
    // that one after this one, its caller makes this activation again.
    const auto generation = platform::detail::activateSharedSession();
    subscribeToCurrentPlayer(generation, pending, scope.kept());
    if (pending)
        std::rethrow_exception(pending);
}

void Playback::StateHandler::operator()(PlayerState state) const {
    // Told apart before either call, so that the common states never set up the
    // deactivating step's frame.
    if (detail::endsPlayback(state))
        handleDeactivatingState(*this, state);
    else
        handleState(*this, state);
}

void Playback::StateHandler::first(PlayerState state) const {
    // Delivered inside this coordinator's own subscription step on this thread, the
    // state finds the coordinator kept alive by registerSession: nothing to
    // enter. Elsewhere (another thread delivers it, or the coordinator is being
    // destroyed) it goes the common way.
    if (const auto* step = subscriptionStep;
        step && step->kept == coordinator && !detail::endsPlayback(state)) {
        coordinator->publishFirstState(state, session);
        return;
    }
    (*this)(state);
}

// A state that leaves the audio session as it is, on a coordinator kept alive:
// the observers, then the item.
[[gnu::always_inline]] inline void Playback::publishState(PlayerState state,
                                                          std::uint64_t session) {
    try {
        setPlaybackState(state);
    } catch (...) {
        return followAfterThrow(state, session, std::current_exception());
    }
    try {
        itemFollower.followState(session, state);
    } catch (...) {
        letGo(this, std::current_exception());
    }
}

void Playback::publishFirstState(PlayerState state, std::uint64_t session) {
    publishState(state, session);
}

void Playback::subscribeToCurrentPlayer(std::uint64_t generation, std::exception_ptr& pending,
                                        bool kept) {
    // Whatever is current now: a session opened from the player's initializer has
    // been replaced by this one, and an observer of the reset may have ended the
    // session.
    Player* const player = currentPlayer.get();
    const auto serial = currentSerial;
    const auto* reporter = currentReporter;
    if (!player)
        return;
    // Its own statePublisher(), or an observer, may end the session: the player
    // then waits here until this step is done.
    const PlayerHold hold(*this, serial);
    // Every make() returns a new player, and each gets the next serial when it
    // becomes current: the same serial is the same player.
    const bool subscribedAlready = lastSubscribedSerial == serial;
    if (subscribedAlready) {
        // A session opened during the reset has subscribed its own player after
        // it: a second subscription would deliver its every state twice. But the
        // activation of this call came after that session's states: if the
        // player's current state deactivates, deactivate again, as the second
        // subscription's first state would have.
        if (lastSubscribedAfterReset == resets) {
            if (detail::endsPlayback(currentStateOf(*player)))
                platform::detail::deactivateSharedSession(generation);
            return;
        }
        // One opened from the previous player's destructor subscribed it before
        // this call's reset: subscribe it afresh, so that its current state
        // follows the reset instead of being hidden behind it.
        stateSubscriptions.back().cancel();
        stateSubscriptions.pop_back();
    }
    // A token whose player is gone can never deliver again. Most often there is
    // one, the previous session's.
    if (stateSubscriptions.size() == 1) {
        if (stateSubscriptions.back().ended())
            stateSubscriptions.pop_back();
    } else {
        std::erase_if(stateSubscriptions, [](const auto& held) { return held.ended(); });
    }
    lastSubscribedSerial = serial;
    lastSubscribedAfterReset = resets;
    const auto session = itemFollower.session();
    if (reporter)
        itemFollower.followingPositions(session);
    // The first state is handled inside sink(): an observer's exception there must
    // not cost the subscription, so the handler leaves it in `pending`.
    const SubscriptionStep step{this, &pending, kept ? this : nullptr};
    const StepScope scope(step);
    if (currentSides.tags || currentSides.failure)
        followSides(PlayerType::Sides(currentSides));  // a copy: the player's code runs there
    // The same stream as player->distinctStatePublisher(), unerased.
    stateSubscriptions.push_back(
        detail::distinctStates(*player).subscribeHeld(StateHandler{lifeline_, this, session}));
    if (sidesFollowed)
        deliverSides(pending);
    if (reporter)
        followPosition(*reporter, serial, session);
}

void Playback::dropPlayer(std::shared_ptr<Player> player, std::uint64_t serial) noexcept {
    // No player to release: finish() leaves the serial of the player it dropped,
    // which may be parked still, and parking nothing over it would destroy it
    // before the step that holds it is done.
    if (!player)
        return;
    // The outermost: a step may run inside another on the same player (a
    // session opened from an observer of its first state), and the player must
    // outlive the outer one.
    PlayerHold* outermost = nullptr;
    for (PlayerHold* hold = holds; hold; hold = hold->outer_) {
        if (hold->serial_ == serial)
            outermost = hold;
    }
    if (outermost)
        outermost->parked_ = std::move(player);
}

void Playback::followPosition(const ReportsPosition& reporter, std::uint64_t serial,
                              std::uint64_t session) {
    // An observer of the first state may have ended the session already (and
    // with it maybe the player that `reporter` is part of).
    if (!currentPlayer || currentSerial != serial)
        return;
    positionSubscription =
        reporter.positionPublisher().sink([lifeline = lifeline_, coordinator = this,
                                           session](const std::optional<QueuePosition>& position) {
            const HandlerScope scope(*lifeline, coordinator);
            if (auto* const self = scope.coordinator())
                self->itemFollower.followPosition(session, position);
        });
}

void Playback::endItemSession() {
    positionSubscription.cancel();
    itemFollower.resetSession();
    itemFollower.deliver();
}

void Playback::handleState(const StateHandler& handler, PlayerState state) {
    // The event path: no local with a destructor beside `scope`, whose address
    // never escapes, so that little stays live across the observers.
    const HandlerScope scope(*handler.lifeline, handler.coordinator);
    if (auto* const self = scope.coordinator())
        self->publishState(state, handler.session);
}

void Playback::handleDeactivatingState(const StateHandler& handler, PlayerState state) {
    const HandlerScope scope(*handler.lifeline, handler.coordinator);
    auto* const self = scope.coordinator();
    if (!self)
        return;
    const auto session = handler.session;
    const auto& lifeline = *handler.lifeline;
    // A session that opens from here on (from an observer of this state, or on
    // the application's thread) makes the deactivation below stale.
    const auto generation = platform::detail::sessionGeneration();
    // An observer of this state that dropped the application's last reference
    // has ended the coordinator: it deactivates nothing.
    try {
        self->setPlaybackState(state);
    } catch (...) {
        if (lifeline.keptByOthers())
            platform::detail::deactivateSharedSessionOutOfLine(generation);  // noexcept
        return self->followAfterThrow(state, session, std::current_exception());
    }
    if (lifeline.keptByOthers())
        platform::detail::deactivateSharedSession(generation);  // inline, noexcept
    try {
        self->itemFollower.followState(session, state);
    } catch (...) {
        letGo(self, std::current_exception());
    }
}

void Playback::followAfterThrow(PlayerState state, std::uint64_t session,
                                std::exception_ptr thrown) {
    // The item follows the state also when an observer of it threw; the first
    // exception is the one that leaves.
    try {
        itemFollower.followState(session, state);
    } catch (...) {
    }
    letGo(this, std::move(thrown));
}

void Playback::setQueue(std::span<const PlaybackItem> items) {
    Player* const player = currentPlayer.get();
    if (!player)
        return;
    std::vector<std::string> songId;
    songId.reserve(items.size());
    for (const auto& item : items)
        songId.push_back(item.songId());
    // Kept before the call: the player may report its place in the queue from
    // inside it.
    itemFollower.queued(items);
    commandKeepingAlive([player, &songId] { player->updateQueue(std::move(songId)); });
}

void Playback::play() {
    if (Player* const player = currentPlayer.get())
        commandKeepingAlive([player] { player->play(); });
}

void Playback::pause() {
    if (Player* const player = currentPlayer.get())
        commandKeepingAlive([player] { player->pause(); });
}

void Playback::finish() {
    // Application code runs below also without a player (the dropped player's
    // destructor, the observers of the item and the tags).
    const CallScope scope(*this);
    if (const auto player = currentPlayer)
        player->finish();
    // Also drops a player that a callback made current during the call.
    currentReporter = nullptr;
    currentSides = {};
    dropPlayer(std::move(currentPlayer), currentSerial);
    // Unless the dropped player's destructor opened a session, which follows the
    // item itself.
    if (!currentPlayer)
        endItemSession();
    if (!currentPlayer)
        endSides();
}

}  // namespace OrvoPlayback
