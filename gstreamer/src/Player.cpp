/*
 * Hands the player's calls to an engine that the constructor starts and the destructor closes.
 * Playback commands and queue updates travel through post() as closures that receive the engine
 * and capture values, not the player. Queries read the engine directly, and each publisher is the
 * projected value of one of its published properties.
 */
#include "OrvoPlayback/GStreamer/Player.hpp"

#include <algorithm>
#include <typeindex>
#include <utility>

#include "Engine.hpp"
#include "OrvoPlayback/DependencyInjection.hpp"

namespace OrvoPlayback::GStreamer {

Player::Player() : Player(optionsFromContainer()) {}

Player::Player(Options options) : engine_(detail::Engine::start(std::move(options))) {}

Player::~Player() {
    // The engine can outlive the player; once closed() holds, its bus and watchdog callbacks
    // return without acting.
    engine_->close();
}

Player::Options Player::optionsFromContainer() {
    auto& container = DependencyInjection::Container::shared();
    Options options;
    // An unregistered type leaves the default in Options. An empty resolver is not refused here:
    // buildPipeline() fails later with "no song resolver".
    if (container.isRegistered(std::type_index(typeid(SongResolver))))
        options.resolver = container.resolve<SongResolver>();
    if (container.isRegistered(std::type_index(typeid(OutputProvider))))
        options.output = container.resolve<OutputProvider>()->output();
    if (container.isRegistered(std::type_index(typeid(PlayerLog))))
        options.log = container.resolve<PlayerLog>();
    return options;
}

PlayerState Player::state() const {
    return engine_->state().value();
}

Published<PlayerState>::Publisher Player::statePublisher() const {
    return engine_->state().projectedValue();
}

Published<std::optional<QueuePosition>>::Publisher Player::positionPublisher() const {
    return engine_->position().projectedValue();
}

void Player::play() {
    engine_->post([](detail::Engine& engine) { engine.play(); });
}

void Player::pause() {
    engine_->post([](detail::Engine& engine) { engine.pause(); });
}

void Player::finish() {
    // An observer may destroy this player inside the delivery of noSong: from here
    // on only the engine, which its thread keeps alive, is used.
    engine_->finishBefore(finishBound);
}

void Player::updateQueue(std::vector<std::string> songId) {
    // The number is drawn as the closure is made, during the call, not when cue() runs. The
    // closure is mutable because it moves the songs out, so it is good for one run.
    engine_->post([number = engine_->numberQueue(), songs = std::move(songId)](
                      detail::Engine& engine) mutable { engine.cue(number, std::move(songs)); });
}

bool Player::waitForStoppedThreads(std::chrono::milliseconds timeout) {
    return detail::Engine::waitForStoppedThreads(timeout);
}

std::string Player::lastError() const {
    return engine_->lastError();
}

bool Player::canGoNext() const {
    return engine_->canGoNext();
}

bool Player::canGoPrevious() const {
    return engine_->canGoPrevious();
}

void Player::next() {
    engine_->post([](detail::Engine& engine) { engine.next(); });
}

void Player::previous() {
    engine_->post([](detail::Engine& engine) { engine.previous(); });
}

bool Player::canSeek() const {
    return engine_->canSeek();
}

void Player::seek(std::chrono::microseconds position) {
    // Judged at the time of the call: a request that cannot be met is dropped without an error.
    if (!engine_->canSeek())
        return;
    // With a length of 180 s, a seek to 200 s becomes 180 s and one to -5 s becomes 0. While the
    // length is unknown, only the lower bound applies.
    position = std::max(position, std::chrono::microseconds(0));
    if (const auto length = engine_->length())
        position = std::min(position, *length);
    // Announced before the seek is posted, and with the same clamped value, so both name one
    // target.
    engine_->announceSeek(position);
    engine_->post([position](detail::Engine& engine) { engine.seekTo(position); });
}

std::optional<std::chrono::microseconds> Player::position() const {
    return engine_->playingPosition();
}

std::optional<std::chrono::microseconds> Player::length() const {
    return engine_->length();
}

double Player::volume() const {
    return engine_->volume();
}

void Player::setVolume(double volume) {
    engine_->setVolume(volume);
}

Published<std::optional<SongTags>>::Publisher Player::tagsPublisher() const {
    return engine_->tags().projectedValue();
}

Published<std::string>::Publisher Player::failureReasonPublisher() const {
    return engine_->failureReason().projectedValue();
}

}  // namespace OrvoPlayback::GStreamer
