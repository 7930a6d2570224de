// The application's use of the playback service: start a service with a queue,
// and keep a status line up to date.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OrvoPlayback/OrvoPlayback.hpp"

class MusicController {
  public:
    explicit MusicController(std::shared_ptr<OrvoPlayback::PlaybackContract> playback);

    void start(OrvoPlayback::ServiceType service, const std::vector<std::string>& songIds);
    std::string status() const;

  private:
    // Shared with the observer, which may run on a player's thread.
    struct Status {
        std::mutex mutex;
        std::string text;
    };

    std::shared_ptr<OrvoPlayback::PlaybackContract> playback_;
    std::shared_ptr<Status> status_ = std::make_shared<Status>();
    OrvoPlayback::Cancellables cancellables_;
};
