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

// The queries run no code that may call back in: no reference of their own.
bool Playback::canGoNext() const {
    const auto* queue = currentSides.queue;
    return queue && queue->canGoNext();
}

bool Playback::canGoPrevious() const {
    const auto* queue = currentSides.queue;
    return queue && queue->canGoPrevious();
}

// Without the side nothing is called, so nothing needs keeping alive.
void Playback::next() {
    if (auto* queue = currentSides.queue)
        commandKeepingAlive([queue] { queue->next(); });
}

void Playback::previous() {
    if (auto* queue = currentSides.queue)
        commandKeepingAlive([queue] { queue->previous(); });
}

bool Playback::canSeek() const {
    const auto* seeks = currentSides.seeks;
    return seeks && seeks->canSeek();
}

void Playback::seek(std::chrono::microseconds position) {
    if (auto* seeks = currentSides.seeks)
        commandKeepingAlive([seeks, position] { seeks->seek(position); });
}

// Two returns, not one conditional: g++ then makes the player's call a jump,
// with no copy of the result through the stack.
std::optional<std::chrono::microseconds> Playback::position() const {
    if (const auto* seeks = currentSides.seeks)
        return seeks->position();
    return std::nullopt;
}

std::optional<std::chrono::microseconds> Playback::length() const {
    if (const auto* seeks = currentSides.seeks)
        return seeks->length();
    return std::nullopt;
}

bool Playback::canControlVolume() const {
    return currentSides.volume != nullptr;
}

std::optional<double> Playback::volume() const {
    if (const auto* volume = currentSides.volume)
        return volume->volume();
    return std::nullopt;
}

void Playback::setVolume(double volume) {
    if (auto* control = currentSides.volume)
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
