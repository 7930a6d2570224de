// What the MPRIS tests share: a private D-Bus daemon per test, the clients run
// against it, an in-process listener for PropertiesChanged, and a coordinator
// whose state and current item a test writes itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "OrvoPlayback/OrvoPlayback.hpp"
#include "OrvoPlayback/Transport.hpp"

namespace OrvoMprisTest {

using namespace std::chrono_literals;
using OrvoPlayback::PlaybackItem;
using OrvoPlayback::PlayerState;

// Every wait of these tests gives up after this, so a fault fails instead of
// hanging the suite.
inline constexpr auto kTimeout = 10s;

// A session bus of the test's own (dbus-daemon --session --fork), exported as
// DBUS_SESSION_BUS_ADDRESS for the bridge and the clients; killed at the end.
class PrivateBus {
  public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const noexcept { return address_; }
    // Kills the daemon now: the bus goes away under its clients.
    void stop();

  private:
    std::string address_;
    int pid_ = 0;
};

struct Output {
    int status = -1;  // the exit status; -1 if it could not run
    std::string out;
    std::string err;
    bool ok() const { return status == 0; }
};

// Runs a client (playerctl, gdbus) to its end, bounded by kTimeout.
Output run(std::vector<std::string> argv);
// playerctl -p NAME ARGS..., its standard output without the final line feed.
std::string playerctl(const std::string& name, std::vector<std::string> args);

// The properties that PropertiesChanged announced, as "Name=value" in GVariant's
// text form (PlaybackStatus='Paused'), and the Seeked signals, as
// "Seeked=<position>", in the order they came.
class ChangeListener {
  public:
    // keepAll false: keeps only each property's latest change, and the count
    // (for floods).
    explicit ChangeListener(const std::string& address, bool keepAll = true);
    ~ChangeListener();
    ChangeListener(const ChangeListener&) = delete;
    ChangeListener& operator=(const ChangeListener&) = delete;

    std::vector<std::string> changes() const;
    std::size_t count() const;
    // Waits until `count` changes have come; false after kTimeout.
    bool waitFor(std::size_t count) const;
    // Called on the listener's thread after each arrival (e.g. to wake a loop
    // that waits for one); set before the changes it should see.
    void onArrival(std::function<void()> wake);
    // Waits until `done` holds for the changes so far; false after kTimeout.
    bool waitUntil(const std::function<bool(const std::vector<std::string>&)>& done) const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// A coordinator whose published values the test writes; records the transport
// calls and the threads they came on. play/pause/finish write playing, paused
// and noSong, as a coordinator with a player would.
class DrivenPlayback final : public OrvoPlayback::PlaybackContract {
  public:
    struct Call {
        std::string name;
        std::thread::id thread;
    };

    void publish(PlayerState state) { state_.set(state); }
    void publishItem(const std::optional<PlaybackItem>& item) { item_.set(item); }
    std::vector<Call> calls() const;

    PlayerState playbackState() const override { return state_.value(); }
    std::optional<PlaybackItem> currentItem() const override { return item_.value(); }
    OrvoPlayback::Published<PlayerState>::Publisher playbackStatePublisher() const override {
        return state_.projectedValue();
    }
    OrvoPlayback::Published<std::optional<PlaybackItem>>::Publisher currentItemPublisher()
        const override {
        return item_.projectedValue();
    }
    void setQueue(std::span<const PlaybackItem>) override { record("setQueue"); }
    void play() override;
    void pause() override;
    void finish() override;
    void registerPlayer(OrvoPlayback::ServiceType, OrvoPlayback::PlayerType) override {}
    void registerSession(OrvoPlayback::ServiceType) override { record("registerSession"); }

  private:
    void record(std::string name);

    OrvoPlayback::Published<PlayerState> state_{PlayerState::noSong};
    OrvoPlayback::Published<std::optional<PlaybackItem>> item_{std::nullopt};
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

// A coordinator with a transport, scripted by the test: setQueue cues the queue
// (paused on its first item), next and previous move within it, seek moves the
// position within the length, the volume is kept; each capability can be
// switched off. Records every call (e.g. "next", "seek 5000000", "volume 0.5").
class TransportPlayback final : public OrvoPlayback::PlaybackContract,
                                public OrvoPlayback::Transport {
  public:
    using microseconds = std::chrono::microseconds;
    struct Capabilities {
        bool navigates = true;
        bool seeks = true;
        bool volume = true;
    };
    explicit TransportPlayback(Capabilities capabilities) : capabilities_(capabilities) {}
    TransportPlayback() : TransportPlayback(Capabilities{}) {}

    void setLength(std::optional<microseconds> length);
    void setPositionNow(microseconds position);
    void publishTags(const std::optional<OrvoPlayback::SongTags>& tags) { tags_.set(tags); }
    std::vector<std::string> calls() const;
    std::size_t index() const;

    // PlaybackContract
    PlayerState playbackState() const override { return state_.value(); }
    std::optional<PlaybackItem> currentItem() const override { return item_.value(); }
    OrvoPlayback::Published<PlayerState>::Publisher playbackStatePublisher() const override {
        return state_.projectedValue();
    }
    OrvoPlayback::Published<std::optional<PlaybackItem>>::Publisher currentItemPublisher()
        const override {
        return item_.projectedValue();
    }
    using PlaybackContract::setQueue;
    void setQueue(std::span<const PlaybackItem> items) override;
    void play() override;
    void pause() override;
    void finish() override;
    void registerPlayer(OrvoPlayback::ServiceType, OrvoPlayback::PlayerType) override {}
    void registerSession(OrvoPlayback::ServiceType) override;

    // Transport
    bool canGoNext() const override;
    bool canGoPrevious() const override;
    void next() override;
    void previous() override;
    bool canSeek() const override;
    void seek(microseconds position) override;
    std::optional<microseconds> position() const override;
    std::optional<microseconds> length() const override;
    bool canControlVolume() const override { return capabilities_.volume; }
    std::optional<double> volume() const override;
    void setVolume(double volume) override;
    std::optional<OrvoPlayback::SongTags> tags() const override { return tags_.value(); }
    OrvoPlayback::Published<std::optional<OrvoPlayback::SongTags>>::Publisher tagsPublisher()
        const override {
        return tags_.projectedValue();
    }
    std::string failureReason() const override { return ""; }
    OrvoPlayback::Published<std::string>::Publisher failureReasonPublisher() const override {
        return failure_.projectedValue();
    }

  private:
    void record(std::string call);
    void moveTo(std::size_t index);

    const Capabilities capabilities_;
    OrvoPlayback::Published<PlayerState> state_{PlayerState::noSong};
    OrvoPlayback::Published<std::optional<PlaybackItem>> item_{std::nullopt};
    OrvoPlayback::Published<std::optional<OrvoPlayback::SongTags>> tags_{std::nullopt};
    OrvoPlayback::Published<std::string> failure_{std::string()};
    mutable std::mutex mutex_;
    std::vector<PlaybackItem> queue_;
    std::size_t index_ = 0;
    microseconds position_{0};
    std::optional<microseconds> length_;
    double volume_ = 1.0;
    std::vector<std::string> calls_;
};

// Runs `client` on a thread of its own while this thread, the application's,
// drains `loop`.
Output whileLooping(OrvoPlayback::RunLoop& loop, const std::function<Output()>& client);

// The track id the bridge shows for an item.
std::string trackIdOf(const PlaybackItem& item);

}  // namespace OrvoMprisTest
