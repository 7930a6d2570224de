// The smallest player the coordinator can drive: a published state and nothing
// else, so the figures are the library's own.
#pragma once

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "OrvoPlayback/Player.hpp"

namespace OrvoBench {

class BenchPlayer final : public OrvoPlayback::Player {
  public:
    BenchPlayer() { newest() = this; }
    ~BenchPlayer() override {
        if (newest() == this)
            newest() = nullptr;
    }

    // The player the coordinator made last; valid while the coordinator keeps it.
    static BenchPlayer*& newest() {
        static BenchPlayer* player = nullptr;
        return player;
    }

    OrvoPlayback::PlayerState state() const override { return state_.value(); }
    OrvoPlayback::Published<OrvoPlayback::PlayerState>::Publisher statePublisher() const override {
        return state_.projectedValue();
    }
    void play() override {}
    void pause() override {}
    void finish() override {}
    void updateQueue(std::vector<std::string> songId) override {
        benchmark::DoNotOptimize(songId.data());
    }

    void publish(OrvoPlayback::PlayerState state) { state_.set(state); }

  private:
    OrvoPlayback::Published<OrvoPlayback::PlayerState> state_{OrvoPlayback::PlayerState::paused};
};

}  // namespace OrvoBench
