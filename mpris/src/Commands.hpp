// What the bus's commands do to the coordinator and its Transport, by MPRIS's
// rules, and what the bridge reads of the transport: all on the application's
// executor, except sessionMoved().
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "OrvoPlayback/Mpris/Bridge.hpp"
#include "OrvoPlayback/Transport.hpp"
#include "Properties.hpp"

namespace OrvoPlayback::Mpris::detail {

// What a call from the bus asks of the coordinator.
struct Request {
    Command command;
    std::chrono::microseconds offset{0};  // Seek
    bool absolute = false;                // SetPosition: `position` within `track`
    std::string track{};
    std::chrono::microseconds position{0};
    double volume = 0;
};

// What a command did that the bridge shows.
struct Outcome {
    bool stopped = false;                               // Stop: shown as Stopped at once
    std::optional<std::chrono::microseconds> seeked{};  // where a seek landed
};

class Controls {
  public:
    Controls(const std::shared_ptr<PlaybackContract>& playback, const Options& options);

    bool hasTransport() const noexcept { return hasTransport_; }
    std::shared_ptr<PlaybackContract> playback() const { return playback_.lock(); }
    std::shared_ptr<Transport> transport() const { return transport_.lock(); }
    bool expired() const noexcept { return playback_.expired(); }

    // Throws what the coordinator throws.
    Outcome perform(const Request& request, PlaybackContract& playback, Transport* transport);
    // 0 without a transport or a song.
    std::chrono::microseconds position() const;
    // Absent without a transport.
    std::optional<TransportView> view() const;

    // On the delivering thread: the coordinator showed a session after a Stop
    // (a state other than noSong, or an item), so Play is play() again.
    void sessionMoved();

  private:
    std::optional<std::chrono::microseconds> seek(const Request& request,
                                                  PlaybackContract& playback, Transport& transport);
    bool stoppedByUs();
    void playOrReplay(PlaybackContract& playback);

    const std::weak_ptr<PlaybackContract> playback_;
    const std::weak_ptr<Transport> transport_;
    const bool hasTransport_;
    const Options& options_;

    // The item a Stop from the bus ended, until the next Play or a session.
    std::mutex stoppedMutex_;
    std::optional<PlaybackItem> stopped_;  // guarded by stoppedMutex_
};

}  // namespace OrvoPlayback::Mpris::detail
