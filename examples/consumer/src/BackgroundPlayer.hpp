// A player whose music service answers on a thread of its own, as streaming SDKs
// do: play() and pause() only ask, and return at once; the player's thread then
// publishes the state the service reports. finish() waits for its noSong: the
// coordinator releases the player when finish() returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OrvoPlayback/OrvoPlayback.hpp"

class BackgroundPlayer : public OrvoPlayback::Player {
  public:
    enum class Connection { up, down };

    // Stops and joins the player's thread; on that very thread, lets it end by itself.
    ~BackgroundPlayer() override;

    // Waits until every player's thread has ended, those left to end by
    // themselves included; false if some still run after `timeout`. Call it at
    // shutdown, once the coordinator is released: a thread that is still running
    // when main returns may reach what the process's exit is destroying.
    static bool awaitAllThreads(std::chrono::milliseconds timeout);

    OrvoPlayback::PlayerState state() const override { return state_.value(); }
    OrvoPlayback::Published<OrvoPlayback::PlayerState>::Publisher statePublisher() const override {
        return state_.projectedValue();
    }

    void play() override;
    void pause() override;
    void finish() override;
    void updateQueue(std::vector<std::string> songId) override;

  protected:
    // With the connection down, the service answers a request to play with failure.
    explicit BackgroundPlayer(Connection connection);

  private:
    // What the player's thread uses, shared with it: when the player is destroyed
    // on its own thread, the thread still needs these to end.
    struct Service {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<OrvoPlayback::PlayerState> reports;
        bool stopping = false;
        // How many reports were asked for, and how many the thread has published:
        // finish() waits for its own.
        std::uint64_t asked = 0;
        std::uint64_t published = 0;
        std::condition_variable publishedOne;
    };

    static void serve(std::shared_ptr<Service> service, BackgroundPlayer* player);
    // Returns the report's number, for a wait on its publication.
    std::uint64_t report(OrvoPlayback::PlayerState state);

    const Connection connection_;
    std::vector<std::string> queue_;  // the coordinator's calls come one at a time
    OrvoPlayback::Published<OrvoPlayback::PlayerState> state_{OrvoPlayback::PlayerState::paused};
    const std::shared_ptr<Service> service_ = std::make_shared<Service>();
    std::thread thread_;  // last: starts once the rest exists
};

// The examples' two services: Spotify cannot be reached today, Apple Music can.
class UnreachableSpotifyPlayer final : public BackgroundPlayer {
  public:
    UnreachableSpotifyPlayer() : BackgroundPlayer(Connection::down) {}
};

class AppleMusicPlayer final : public BackgroundPlayer {
  public:
    AppleMusicPlayer() : BackgroundPlayer(Connection::up) {}
};
