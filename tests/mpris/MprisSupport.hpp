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
#include <string>
#include <thread>
#include <vector>

#include "OrvoPlayback/OrvoPlayback.hpp"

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
// text form (PlaybackStatus='Paused'), in the order they came.
class ChangeListener {
  public:
    // keepAll false: keeps only the last change and the count (for floods).
    explicit ChangeListener(const std::string& address, bool keepAll = true);
    ~ChangeListener();
    ChangeListener(const ChangeListener&) = delete;
    ChangeListener& operator=(const ChangeListener&) = delete;

    std::vector<std::string> changes() const;
    std::size_t count() const;
    // Waits until `count` changes have come; false after kTimeout.
    bool waitFor(std::size_t count) const;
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

// The track id the bridge shows for an item.
std::string trackIdOf(const PlaybackItem& item);

}  // namespace OrvoMprisTest
