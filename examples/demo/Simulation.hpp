// The demo's simulated music services: a virtual clock, a catalogue of song
// lengths, and one simulated player type per service.
//
// The coordinator makes players with their default constructor, so a player
// finds the simulation it belongs to through Simulation::installed().
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OrvoPlayback/OrvoPlayback.hpp"
#include "Transcript.hpp"

namespace Demo {

class SimulatedPlayer;

class Simulation {
  public:
    explicit Simulation(std::shared_ptr<Transcript> transcript);

    static void install(std::shared_ptr<Simulation> simulation);
    static std::shared_ptr<Simulation> installed();

    Transcript& transcript() noexcept { return *transcript_; }
    Millis now() const;

    // Publishes the failure that requestFailure() asked for, if any, then moves
    // the clock on, stopping at every song end on the way, so each state is
    // published at the moment it happens.
    void advance(Millis step);

    // Songs not given a length last three minutes.
    void setSongLength(const std::string& songId, Millis length);

    // Makes the newest player that still exists (the session's player) publish
    // `state`. Returns false if there is none.
    bool failCurrentPlayer(OrvoPlayback::PlayerState state);
    // The same from the clock's thread: the next advance() makes the newest
    // player publish `state`, as a service's SDK reports a failure on its own
    // thread. Returns false if there is no player now.
    bool requestFailure(OrvoPlayback::PlayerState state);
    // Whether a requested failure is still to be published.
    bool failurePending() const;
    // The newest player's song and position, or "no player".
    std::string describeCurrentPlayer() const;

  private:
    friend class SimulatedPlayer;
    Millis songLengthLocked(const std::string& songId) const;

    // Shared with the players, which may outlive main() inside the container.
    const std::shared_ptr<Transcript> transcript_;
    mutable std::mutex mutex_;
    Millis now_{0};
    std::optional<OrvoPlayback::PlayerState> failure_;
    std::map<std::string, Millis> songLengths_;
    std::vector<SimulatedPlayer*> players_;  // live players, oldest first
    std::map<OrvoPlayback::ServiceType, int> created_;
};

// Plays its queue on the simulation's clock and publishes its states as a real
// player would: paused when connected and when a queue is cued, playing, paused,
// songFinished at the end of each song, then the next song, and noSong at the
// end of the queue.
//
// Every change happens with the simulation's lock held, the publication
// included, so a player's states go out in the order they happen even when the
// clock runs on its own thread. That is fine here only because no observer that
// calls back runs inside a publication: with the clock on its own thread the
// observer runs on the main thread's loop. A player whose observers may run
// inside its writes and call back into it must publish without its own lock.
class SimulatedPlayer : public OrvoPlayback::Player {
  public:
    ~SimulatedPlayer() override;

    OrvoPlayback::PlayerState state() const override;
    OrvoPlayback::Published<OrvoPlayback::PlayerState>::Publisher statePublisher() const override;
    void play() override;
    void pause() override;
    void finish() override;
    void updateQueue(std::vector<std::string> songId) override;

  protected:
    explicit SimulatedPlayer(OrvoPlayback::ServiceType service);

  private:
    friend class Simulation;
    // All of these run with the simulation's lock held.
    void publish(OrvoPlayback::PlayerState state, const std::string& why = {});
    std::optional<Millis> timeLeft() const;
    void tick(Millis step);
    const std::string& song() const { return queue_[index_]; }

    const std::shared_ptr<Simulation> simulation_;
    std::string name_;
    std::vector<std::string> queue_;
    std::size_t index_ = 0;
    Millis position_{0};
    OrvoPlayback::PlayerState current_ = OrvoPlayback::PlayerState::paused;
    OrvoPlayback::Published<OrvoPlayback::PlayerState> state_{OrvoPlayback::PlayerState::paused};
};

class AppleMusicPlayer final : public SimulatedPlayer {
  public:
    AppleMusicPlayer() : SimulatedPlayer(OrvoPlayback::ServiceType::appleMusic) {}
};

class SpotifyPlayer final : public SimulatedPlayer {
  public:
    SpotifyPlayer() : SimulatedPlayer(OrvoPlayback::ServiceType::spotify) {}
};

// Prints every audio-session call the library makes, with its outcome, and
// refuses the kinds of call it is told to refuse.
class PrintingAudioSessionBackend final : public OrvoPlayback::platform::AudioSessionBackend {
  public:
    enum class Refusal { nothing, category, activation, deactivation };

    explicit PrintingAudioSessionBackend(std::shared_ptr<Transcript> transcript)
        : transcript_(std::move(transcript)) {}

    bool setCategory(OrvoPlayback::platform::AudioSessionCategory category,
                     OrvoPlayback::platform::AudioSessionMode mode,
                     OrvoPlayback::platform::AudioSessionOptions options,
                     OrvoPlayback::platform::AudioSessionError& error) override;
    bool setActive(bool active, OrvoPlayback::platform::AudioSessionOptions options,
                   OrvoPlayback::platform::AudioSessionError& error) override;

    void refuse(Refusal refusal);

  private:
    const std::shared_ptr<Transcript> transcript_;
    std::mutex mutex_;
    Refusal refusal_ = Refusal::nothing;
    bool active_ = false;
};

}  // namespace Demo
