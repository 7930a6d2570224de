// A player that needs more than a default constructor can give it: a client of
// the music service's SDK, logged in with the application's credentials. The
// library makes players with their default constructor, so the player asks the
// container for its client; the application registered the client at start-up.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "OrvoPlayback/OrvoPlayback.hpp"

// The application's own contract for the SDK client.
class StreamingClient {
  public:
    virtual ~StreamingClient() = default;
    virtual bool startPlayback(const std::vector<std::string>& songIds) = 0;
    virtual void stopPlayback() = 0;
};

class StreamingPlayer final : public OrvoPlayback::Player {
  public:
    // The client comes from the container, as one shared instance.
    StreamingPlayer() : client_(DependencyInjection::resolve<StreamingClient>()) {}

    OrvoPlayback::PlayerState state() const override { return state_.value(); }
    OrvoPlayback::Published<OrvoPlayback::PlayerState>::Publisher statePublisher() const override {
        return state_.projectedValue();
    }

    void play() override;
    void pause() override;
    void finish() override;
    void updateQueue(std::vector<std::string> songId) override;

  private:
    std::shared_ptr<StreamingClient> client_;
    std::vector<std::string> queue_;
    OrvoPlayback::Published<OrvoPlayback::PlayerState> state_{OrvoPlayback::PlayerState::paused};
};

// The client the application registers. The container makes it with its default
// constructor on first request; a real one would log in there, with credentials
// from the application's settings.
class DeviceStreamingClient final : public StreamingClient {
  public:
    bool startPlayback(const std::vector<std::string>& songIds) override {
        return !songIds.empty();
    }
    void stopPlayback() override {}
};
