// The coordinator's Transport side: each call routed to the current player's
// optional sides, and the tags and failure reason republished from it.
#include <exception>
#include <utility>

#include "Playback.hpp"

namespace OrvoPlayback {
namespace {

// The coordinator whose subscription step is subscribing on this thread: its
// handlers decide their first values but leave the writing to deliverSides(),
// after the player's first state.
[[gnu::tls_model("initial-exec")]] thread_local const void* holdingBack = nullptr;

class HoldBack {
  public:
    explicit HoldBack(const void* coordinator) noexcept
        : outer_(std::exchange(holdingBack, coordinator)) {}
    ~HoldBack() { holdingBack = outer_; }
    HoldBack(const HoldBack&) = delete;
    HoldBack& operator=(const HoldBack&) = delete;

  private:
    const void* outer_;
};

// Subscribes `value` to a player's stream of it, for the session now open.
template <class Value, class Publisher>
AnyCancellable republish(const Playback* coordinator, const detail::Republished<Value>& value,
                         const Publisher& publisher, std::uint64_t session) {
    return publisher.sink(
        [coordinator, follower = value.follower(), session](const Value& published) {
            follower->offer(session, published, holdingBack == coordinator);
        });
}

}  // namespace

namespace detail {

template <class Value>
Republished<Value>::Republished(Value cleared)
    : shared_(std::make_shared<Shared>(std::move(cleared))) {}

template <class Value>
Republished<Value>::~Republished() {
    shared_->endSession(false);
}

template class Republished<std::optional<SongTags>>;
template class Republished<std::string>;

}  // namespace detail

PlayerType::Sides Playback::currentSidesNow() const noexcept {
    if (!currentPlayer || !currentSides)
        return {};
    return currentSides(*currentPlayer);
}

// The queries run no code that may call back in: no reference of their own.
bool Playback::canGoNext() const {
    const auto* queue = currentSidesNow().queue;
    return queue && queue->canGoNext();
}

bool Playback::canGoPrevious() const {
    const auto* queue = currentSidesNow().queue;
    return queue && queue->canGoPrevious();
}

template <class Command>
void Playback::commandKeepingAlive(Command command) {
    const auto self = keptAlive();
    const auto player = currentPlayer;
    command();
}

// Without the side nothing is called, so nothing needs keeping alive.
void Playback::next() {
    if (auto* queue = currentSidesNow().queue)
        commandKeepingAlive([queue] { queue->next(); });
}

void Playback::previous() {
    if (auto* queue = currentSidesNow().queue)
        commandKeepingAlive([queue] { queue->previous(); });
}

bool Playback::canSeek() const {
    const auto* seeks = currentSidesNow().seeks;
    return seeks && seeks->canSeek();
}

void Playback::seek(std::chrono::microseconds position) {
    if (auto* seeks = currentSidesNow().seeks)
        commandKeepingAlive([seeks, position] { seeks->seek(position); });
}

std::optional<std::chrono::microseconds> Playback::position() const {
    const auto* seeks = currentSidesNow().seeks;
    return seeks ? seeks->position() : std::nullopt;
}

std::optional<std::chrono::microseconds> Playback::length() const {
    const auto* seeks = currentSidesNow().seeks;
    return seeks ? seeks->length() : std::nullopt;
}

bool Playback::canControlVolume() const {
    return currentSidesNow().volume != nullptr;
}

std::optional<double> Playback::volume() const {
    const auto* volume = currentSidesNow().volume;
    return volume ? std::optional(volume->volume()) : std::nullopt;
}

void Playback::setVolume(double volume) {
    if (auto* control = currentSidesNow().volume)
        commandKeepingAlive([control, volume] { control->setVolume(volume); });
}

std::optional<SongTags> Playback::tags() const {
    return _tags.value();
}

Published<std::optional<SongTags>>::Publisher Playback::tagsPublisher() const {
    return _tags.publisher();
}

std::string Playback::failureReason() const {
    return _failureReason.value();
}

Published<std::string>::Publisher Playback::failureReasonPublisher() const {
    return _failureReason.publisher();
}

void Playback::resetFollowedSides(std::exception_ptr& pending) {
    sidesFollowed = false;
    tagsSubscription.cancel();
    failureReasonSubscription.cancel();
    _tags.endSession(true);
    _failureReason.endSession(true);
    deliverSides(pending);
}

void Playback::followSides(const PlayerType::Sides& sides) {
    if (!sides.tags && !sides.failure)
        return;
    sidesFollowed = true;
    const HoldBack hold(this);
    // Before the player's states, so that an observer of its first state reads
    // the reason or tags that came with it.
    if (sides.tags)
        tagsSubscription = republish(this, _tags, sides.tags->tagsPublisher(), _tags.session());
    if (sides.failure)
        failureReasonSubscription =
            republish(this, _failureReason, sides.failure->failureReasonPublisher(),
                      _failureReason.session());
}

void Playback::deliverSides(std::exception_ptr& pending) {
    try {
        _tags.deliver();
    } catch (...) {
        if (!pending)
            pending = std::current_exception();
    }
    try {
        _failureReason.deliver();
    } catch (...) {
        if (!pending)
            pending = std::current_exception();
    }
}

// The reason of a failure stays readable after finish(), until a session opens.
void Playback::endFollowedSides() {
    tagsSubscription.cancel();
    failureReasonSubscription.cancel();
    _tags.endSession(true);
    _failureReason.endSession(false);
    _tags.deliver();
}

}  // namespace OrvoPlayback
