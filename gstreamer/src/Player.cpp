/*
 * Turns the player's calls into work for the engine it shares with the engine's thread. Control
 * calls are wrapped in lambdas and queued with post(), so they return before they take effect and
 * run in the order posted. State, position and the last error are read straight from the engine,
 * so a read just after a control call may still show the old value.
 */
#include "OrvoPlayback/GStreamer/Player.hpp"

#include <typeindex>
#include <utility>

#include "Engine.hpp"
#include "OrvoPlayback/DependencyInjection.hpp"

namespace OrvoPlayback::GStreamer {

Player::Player() : Player(optionsFromContainer()) {}

Player::Player(Options options) : engine_(detail::Engine::start(std::move(options))) {}

Player::~Player() {
    // Releasing engine_ alone would not stop the thread, which holds the engine alive itself.
    engine_->close();
}

Player::Options Player::optionsFromContainer() {
    auto& container = DependencyInjection::Container::shared();
    Options options;
    // resolve() throws for an unregistered contract, so each one is checked first and a missing
    // one leaves its option at the default.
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
    engine_->post([](detail::Engine& engine) { engine.finish(); });
}

void Player::updateQueue(std::vector<std::string> songId) {
    // `mutable` lets the command move its captured list out; a const capture would be copied
    // instead.
    engine_->post([songs = std::move(songId)](detail::Engine& engine) mutable {
        engine.cue(std::move(songs));
    });
}

bool Player::waitForStoppedThreads(std::chrono::milliseconds timeout) {
    return detail::Engine::waitForStoppedThreads(timeout);
}

std::string Player::lastError() const {
    return engine_->lastError();
}

}  // namespace OrvoPlayback::GStreamer
