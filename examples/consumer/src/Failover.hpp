// Plays a queue on one music service and, when that service's player fails,
// falls back to the other service. The observer runs on the application's
// thread, from the application's RunLoop, whatever thread the player publishes
// on: its calls into the coordinator never overlap the application's own. It
// follows one session at a time, so a state of a session the user has left
// never counts as the new one's.
#pragma once

#include <memory>
#include <vector>

#include "OrvoPlayback/OrvoPlayback.hpp"

class Failover {
  public:
    // Construct, use and destroy it on the thread that drains `loop`.
    Failover(std::shared_ptr<OrvoPlayback::PlaybackContract> playback, OrvoPlayback::RunLoop& loop);
    Failover(const Failover&) = delete;
    Failover& operator=(const Failover&) = delete;

    // Opens a session with `service` and plays `queue`; on failure, once, the
    // same queue on the other service.
    void start(OrvoPlayback::ServiceType service, std::vector<OrvoPlayback::PlaybackItem> queue);

    // What the observer has seen so far.
    OrvoPlayback::ServiceType service() const noexcept { return service_; }
    OrvoPlayback::PlayerState state() const noexcept { return state_; }
    bool fellBack() const noexcept { return fellBack_; }

  private:
    void onState(OrvoPlayback::PlayerState state);
    void open(OrvoPlayback::ServiceType service);

    std::shared_ptr<OrvoPlayback::PlaybackContract> playback_;
    OrvoPlayback::RunLoop& loop_;
    std::vector<OrvoPlayback::PlaybackItem> queue_;
    OrvoPlayback::ServiceType service_ = OrvoPlayback::ServiceType::spotify;
    OrvoPlayback::PlayerState state_ = OrvoPlayback::PlayerState::noSong;
    bool fellBack_ = false;
    // Last, so destroyed first: cancelled on the loop's thread, no state still
    // queued there reaches the members above.
    OrvoPlayback::AnyCancellable observer_;
};
