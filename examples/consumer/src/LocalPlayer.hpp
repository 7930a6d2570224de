// A Player for songs stored on the device. A music service's player has the same
// shape: it forwards each call to the service's SDK and publishes the states
// that the SDK reports.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "OrvoPlayback/OrvoPlayback.hpp"

class LocalPlayer final : public OrvoPlayback::Player {
  public:
    OrvoPlayback::PlayerState state() const override { return state_.value(); }
    OrvoPlayback::Published<OrvoPlayback::PlayerState>::Publisher statePublisher() const override {
        return state_.projectedValue();
    }

    void play() override;
    void pause() override;
    void finish() override;
    void updateQueue(std::vector<std::string> songId) override;

    // Called by the audio engine when a song has played out, on whatever thread
    // the engine reports on.
    void songEnded();

  private:
    std::mutex mutex_;
    std::vector<std::string> queue_;
    std::size_t current_ = 0;
    // Ready, not playing: a player that starts in noSong switches the audio session
    // off again right after its session opens it.
    OrvoPlayback::Published<OrvoPlayback::PlayerState> state_{OrvoPlayback::PlayerState::paused};
};
