// A controllable Player for tests.
//
// The coordinator creates players itself, so a test reaches the ones it made
// through their family: FakePlayer::family() for FakePlayer, or
// FakePlayerOf<Tag>::family() for a distinct type per tag (one per service, say).
//
//   using SpotifyPlayer = OrvoPlayback::Testing::FakePlayerOf<struct Spotify>;
//   playback->registerPlayer(ServiceType::spotify, PlayerType::of<SpotifyPlayer>());
//   playback->registerSession(ServiceType::spotify);
//   auto player = SpotifyPlayer::family().last();
//   player->publish(PlayerState::playing);
//   EXPECT_EQ(player->calls(), ...);
#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OrvoPlayback/Player.hpp"

namespace OrvoPlayback::Testing {

class FakePlayer;

// One call a fake player received.
struct PlayerCall {
    enum class Kind { play, pause, finish, updateQueue };
    Kind kind;
    std::vector<std::string> queue;  // updateQueue only

    friend bool operator==(const PlayerCall&, const PlayerCall&) = default;
};
std::string to_string(const PlayerCall& call);

// The players of one fake type: their configuration and the live instances.
class FakePlayerFamily {
  public:
    // The state each new player starts in (noSong unless set).
    void setInitialState(PlayerState state);
    // Runs inside each new player's constructor (as a player's initializer would).
    void onCreate(std::function<void(FakePlayer&)> action);
    // Clears configuration and counters; live players stay as they are.
    void reset();

    std::size_t createdCount() const;
    // The players of this family that still exist, oldest first.
    std::vector<std::shared_ptr<FakePlayer>> alive() const;
    // The newest player that still exists, or nullptr.
    std::shared_ptr<FakePlayer> last() const;

  private:
    friend class FakePlayer;
    void enlist(FakePlayer& player);
    void leave(FakePlayer& player) noexcept;

    mutable std::mutex mutex_;
    PlayerState initialState_ = PlayerState::noSong;
    std::function<void(FakePlayer&)> onCreate_;
    std::size_t created_ = 0;
    std::vector<FakePlayer*> alive_;
};

class FakePlayer : public Player, public std::enable_shared_from_this<FakePlayer> {
  public:
    FakePlayer();
    ~FakePlayer() override;

    static FakePlayerFamily& family();

    // Player
    PlayerState state() const override;
    Published<PlayerState>::Publisher statePublisher() const override;
    void play() override;
    void pause() override;
    void finish() override;
    void updateQueue(std::vector<std::string> songId) override;

    // Publishes a state, on the calling thread.
    void publish(PlayerState state);

    // Runs `action` inside every later call of that kind, after recording it.
    void onCall(PlayerCall::Kind kind, std::function<void(FakePlayer&)> action);
    // Runs `action` inside every later statePublisher() call.
    void onStatePublisher(std::function<void(FakePlayer&)> action);

    std::vector<PlayerCall> calls() const;
    std::size_t callCount(PlayerCall::Kind kind) const;
    // The creation number within its family, from 1.
    std::size_t serial() const noexcept { return serial_; }
    FakePlayerFamily& owningFamily() const noexcept { return family_; }

  protected:
    explicit FakePlayer(FakePlayerFamily& family);

  private:
    friend class FakePlayerFamily;
    void received(PlayerCall call);

    FakePlayerFamily& family_;
    std::size_t serial_ = 0;
    Published<PlayerState> state_;
    mutable std::mutex mutex_;
    std::vector<PlayerCall> calls_;
    std::function<void(FakePlayer&)> actions_[4];
    std::function<void(FakePlayer&)> onStatePublisher_;
};

// A distinct fake player type per tag, with a family of its own.
template <class Tag>
class FakePlayerOf : public FakePlayer {
  public:
    FakePlayerOf() : FakePlayer(family()) {}
    static FakePlayerFamily& family() {
        static FakePlayerFamily instance;
        return instance;
    }
};

}  // namespace OrvoPlayback::Testing
