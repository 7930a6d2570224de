/*
 * Runs simulated players on a virtual clock: advance() moves time from one song end to the next
 * and ticks the players, whose states go through publish() to the transcript and then to the
 * observers. The simulation's mutex guards the clock, the player list and the players' queues.
 * Transport calls lock it themselves, while publish(), timeLeft(), tick() and songLengthLocked()
 * expect it held, as it is not recursive. A simulation must be installed before a player is
 * constructed. The audio-session backend stands apart, with its own mutex.
 */
#include "Simulation.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace Demo {

using OrvoPlayback::PlayerState;
using OrvoPlayback::ServiceType;
using namespace std::chrono_literals;

namespace {

std::mutex installedMutex;
std::shared_ptr<Simulation> installedSimulation;

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

}  // namespace

Simulation::Simulation(std::shared_ptr<Transcript> transcript)
    : transcript_(std::move(transcript)) {}

void Simulation::install(std::shared_ptr<Simulation> simulation) {
    std::lock_guard lock(installedMutex);
    // Players already made keep their own pointer, so replacing or clearing the installed
    // simulation affects only players constructed later.
    installedSimulation = std::move(simulation);
}

std::shared_ptr<Simulation> Simulation::installed() {
    std::lock_guard lock(installedMutex);
    return installedSimulation;
}

Millis Simulation::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void Simulation::advance(Millis step) {
    std::lock_guard lock(mutex_);
    // The request is cleared even when no player is left, so a failure meant for a released player
    // cannot strike one created later.
    if (const auto failure = std::exchange(failure_, std::nullopt); failure && !players_.empty())
        players_.back()->publish(*failure, "as told");
    const Millis target = now_ + step;
    // Each round goes to the nearest song end or to the target. With 45 s left of a song and a
    // step of 60 s, the first round moves 45 s and starts the next song; the second moves the
    // remaining 15 s if that song is longer.
    for (;;) {
        Millis next = target;
        for (const auto* player : players_)
            if (const auto left = player->timeLeft())
                next = std::min(next, now_ + *left);
        const Millis moved = next - now_;
        now_ = next;
        // Set before the ticks, so that what they publish is stamped with the moment the song
        // ends, not with the previous stop.
        transcript_->setTime(now_);
        // No observer that opens or ends sessions runs inside a publication (with
        // the clock on its own thread, they run on the main thread's loop), so no
        // player comes or goes while this runs.
        for (auto* player : std::vector(players_))
            player->tick(moved);
        if (now_ >= target)
            break;
    }
}

void Simulation::setSongLength(const std::string& songId, Millis length) {
    std::lock_guard lock(mutex_);
    songLengths_[songId] = length;
}

Millis Simulation::songLengthLocked(const std::string& songId) const {
    const auto found = songLengths_.find(songId);
    return found == songLengths_.end() ? Millis(3min) : found->second;
}

bool Simulation::requestFailure(PlayerState state) {
    std::lock_guard lock(mutex_);
    if (players_.empty())
        return false;
    // A second request before the next advance() replaces the first.
    failure_ = state;
    return true;
}

// advance() holds the lock from taking the request to its end, so once this returns false the
// failure has been published or dropped, not merely picked up.
bool Simulation::failurePending() const {
    std::lock_guard lock(mutex_);
    return failure_.has_value();
}

// Publishes on the caller's thread. Queue and position stay as they are, so a later play() resumes
// the song where it failed.
bool Simulation::failCurrentPlayer(PlayerState state) {
    std::lock_guard lock(mutex_);
    if (players_.empty())
        return false;
    players_.back()->publish(state, "as told");
    return true;
}

std::string Simulation::describeCurrentPlayer() const {
    std::lock_guard lock(mutex_);
    if (players_.empty())
        return "no player";
    const auto& player = *players_.back();
    std::string text = player.name_ + " " + std::string(to_string(player.current_));
    // An empty or used-up queue has no song to describe. Otherwise the text continues like:
    // "intro" at 00:30.0 of 00:45.0, song 1 of 3, where index_ counts from 0.
    if (player.index_ < player.queue_.size())
        text += ", " + quoted(player.song()) + " at " + formatTime(player.position_) + " of " +
                formatTime(songLengthLocked(player.song())) + ", song " +
                std::to_string(player.index_ + 1) + " of " + std::to_string(player.queue_.size());
    return text;
}

SimulatedPlayer::SimulatedPlayer(ServiceType service) : simulation_(Simulation::installed()) {
    if (!simulation_) {
        std::fputs("SimulatedPlayer made without a simulation\n", stderr);
        std::abort();
    }
    // Name and registration share one lock, so numbers follow the order of players_. A service's
    // count starts at 0 in the map, which makes its first player #1.
    std::lock_guard lock(simulation_->mutex_);
    name_ =
        std::string(to_string(service)) + "#" + std::to_string(++simulation_->created_[service]);
    simulation_->players_.push_back(this);
    simulation_->transcript_->event(name_, "created, state paused");
}

// Waits for a running advance() and leaves the list before the members go, so the clock never
// ticks a destroyed player. simulation_ keeps the mutex alive even after another simulation is
// installed.
SimulatedPlayer::~SimulatedPlayer() {
    std::lock_guard lock(simulation_->mutex_);
    std::erase(simulation_->players_, this);
    simulation_->transcript_->event(name_, "released");
}

// Does not take the simulation's lock, unlike the transport calls, which would lock it a second
// time if called during a publication on the same thread.
PlayerState SimulatedPlayer::state() const {
    return state_.value();
}

OrvoPlayback::Published<PlayerState>::Publisher SimulatedPlayer::statePublisher() const {
    return state_.projectedValue();
}

void SimulatedPlayer::play() {
    std::lock_guard lock(simulation_->mutex_);
    simulation_->transcript_->event(name_, "<- play()");
    if (index_ >= queue_.size())
        publish(PlayerState::noSong, "nothing to play");
    else
        publish(PlayerState::playing, quoted(song()) + " from " + formatTime(position_));
}

void SimulatedPlayer::pause() {
    std::lock_guard lock(simulation_->mutex_);
    simulation_->transcript_->event(name_, "<- pause()");
    // The call is logged in any state, but only a playing player changes: pausing a failed one
    // leaves its failure state standing.
    if (current_ == PlayerState::playing)
        publish(PlayerState::paused, quoted(song()) + " at " + formatTime(position_));
}

void SimulatedPlayer::finish() {
    std::lock_guard lock(simulation_->mutex_);
    simulation_->transcript_->event(name_, "<- finish()");
    queue_.clear();
    index_ = 0;
    position_ = Millis(0);
    publish(PlayerState::noSong, "stopped");
}

// Replaces the queue and rewinds. A playing player goes straight on with the new first song; one
// in any other state, a failure included, becomes paused.
void SimulatedPlayer::updateQueue(std::vector<std::string> songId) {
    std::lock_guard lock(simulation_->mutex_);
    std::string list;
    for (const auto& id : songId)
        list += (list.empty() ? "" : ", ") + quoted(id);
    simulation_->transcript_->event(name_, "<- updateQueue([" + list + "])");
    queue_ = std::move(songId);
    index_ = 0;
    position_ = Millis(0);
    if (queue_.empty())
        publish(PlayerState::noSong, "empty queue");
    else if (current_ == PlayerState::playing)
        publish(PlayerState::playing, quoted(song()) + " from the start");
    else
        publish(PlayerState::paused, quoted(song()) + " cued");
}

void SimulatedPlayer::publish(PlayerState state, const std::string& why) {
    // current_ is what the clock and the transport calls consult. The transcript line comes before
    // state_.set(), so it precedes whatever observers print in response.
    current_ = state;
    simulation_->transcript_->event(name_, "publishes " + std::string(to_string(state)) +
                                               (why.empty() ? "" : "  (" + why + ")"));
    state_.set(state);
}

std::optional<Millis> SimulatedPlayer::timeLeft() const {
    if (current_ != PlayerState::playing || index_ >= queue_.size())
        return std::nullopt;
    return simulation_->songLengthLocked(song()) - position_;
}

void SimulatedPlayer::tick(Millis step) {
    if (current_ != PlayerState::playing || index_ >= queue_.size())
        return;
    position_ += step;
    const Millis length = simulation_->songLengthLocked(song());
    if (position_ < length)
        return;
    const std::string ended = song();
    // Nothing is carried over into the next song, because advance() stops at the song's end and
    // hands out the rest of its step in a later round.
    position_ = Millis(0);
    publish(PlayerState::songFinished, quoted(ended) + " ended");
    if (++index_ < queue_.size()) {
        publish(PlayerState::playing, "next: " + quoted(song()));
    } else {
        // With the queue emptied, a later play() publishes noSong instead of replaying the songs.
        queue_.clear();
        index_ = 0;
        publish(PlayerState::noSong, "end of the queue");
    }
}

bool PrintingAudioSessionBackend::setCategory(OrvoPlayback::platform::AudioSessionCategory category,
                                              OrvoPlayback::platform::AudioSessionMode mode,
                                              OrvoPlayback::platform::AudioSessionOptions options,
                                              OrvoPlayback::platform::AudioSessionError& error) {
    std::lock_guard lock(mutex_);
    const bool ok = refusal_ != Refusal::category;
    // The error is written only on refusal; a successful call leaves the caller's value alone.
    if (!ok)
        error = {1, "category refused"};
    transcript_->event("audio session",
                       "setCategory(" + std::string(category.name) + ", " + std::string(mode.name) +
                           ", options " + std::to_string(static_cast<unsigned long long>(options)) +
                           ") -> " + (ok ? "ok" : "failed: " + error.message));
    return ok;
}

bool PrintingAudioSessionBackend::setActive(bool active,
                                            OrvoPlayback::platform::AudioSessionOptions options,
                                            OrvoPlayback::platform::AudioSessionError& error) {
    std::lock_guard lock(mutex_);
    // Each refusal blocks one direction only: with activation refused, deactivating still
    // succeeds.
    const bool ok = active ? refusal_ != Refusal::activation : refusal_ != Refusal::deactivation;
    // active_ follows successful calls only, so the line ends with the state still in force: a
    // refused deactivation of an active session reports "session active".
    if (ok)
        active_ = active;
    else
        error = {2, active ? "activation refused" : "deactivation refused"};
    transcript_->event("audio session",
                       std::string("setActive(") + (active ? "true" : "false") + ", options " +
                           std::to_string(static_cast<unsigned long long>(options)) + ") -> " +
                           (ok ? "ok" : "failed: " + error.message) + ", session " +
                           (active_ ? "active" : "inactive"));
    return ok;
}

void PrintingAudioSessionBackend::refuse(Refusal refusal) {
    std::lock_guard lock(mutex_);
    // Holds for later calls until replaced; Refusal::nothing lifts it.
    refusal_ = refusal;
}

}  // namespace Demo
