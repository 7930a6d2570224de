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
//
// A family is process-wide: ScopedFakePlayerFamily resets one for a test.
//
// A fake reports its position exactly (ReportsPosition), but only when told:
// moveTo(1) puts it on the second song of the last queue it received, and
// leaveQueue() on none. StatesOnly<SpotifyPlayer> is the same fake as a player
// that reports nothing but its states and has none of the optional capabilities,
// for the coordinator's rules for such players.
//
// It has every optional capability (PlayerCapabilities.hpp), each call recorded:
//  - next()/previous() move it to the following/preceding song of its last queue
//    (publishing the position, at 0 µs), where canGoNext()/canGoPrevious() hold:
//    on a song of that queue, with one after/before it;
//  - seek() sets the playing position, clamped to [0, length]; canSeek() holds on
//    a song unless setSeekable(false) made it a live stream; setElapsed() and
//    setLength() set the position and length it reports while on a song;
//  - setVolume() sets volume() (1 at first), clamped to [0, 1];
//  - publishTags() and publishFailureReason() publish what a test gives, and
//    fail(reason) publishes a reason and then failure.
// Other than next() and previous(), the calls change nothing the fake publishes,
// unless the family is set to autoAdvance:
//
// With setAutoAdvance(true), a new fake acts on its calls as a real player does,
// synchronously, on the calling thread, before each call returns: play() plays
// its queue through from the song it is on, publishing for each song its position
// and playing, then songFinished, and after the last song no position and noSong
// (noSong at once on an empty queue, or with none); pause() publishes paused
// while playing, and finish() noSong unless it is in noSong. An observer that calls
// pause() or finish() while told of playing stops the run there; a later play()
// goes on from that song. updateQueue() puts it before the first song. A song
// whose id starts with "fail:" fails when its turn comes: the fake publishes the
// rest of the id as its failure reason, then failure, and stays on that song.
//
// Fakes start `paused` unless the family says otherwise: a player that exists but
// was not told to play yet, whose first state leaves the audio session that the
// session opening activated as it is. A fake that starts in `noSong` (an empty
// player) makes the coordinator deactivate the audio session right after
// activating it; choose it with setInitialState(PlayerState::noSong) when that is
// what a test is about.
#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvoPlayback/Player.hpp"
#include "OrvoPlayback/PlayerCapabilities.hpp"
#include "OrvoPlayback/QueuePosition.hpp"

namespace OrvoPlayback::Testing {

class FakePlayer;

// One call a fake player received.
struct PlayerCall {
    enum class Kind { play, pause, finish, updateQueue, next, previous, seek, setVolume };
    Kind kind;
    std::vector<std::string> queue;        // updateQueue only
    std::chrono::microseconds position{};  // seek only, as asked
    double volume = 0;                     // setVolume only, as asked

    friend bool operator==(const PlayerCall&, const PlayerCall&) = default;
};
// "play", "updateQueue([\"a\", \"b\"])", "seek(1500000us)", "setVolume(0.5)"; what
// gtest prints for a call or a kind.
std::string to_string(const PlayerCall& call);
std::string to_string(PlayerCall::Kind kind);
std::ostream& operator<<(std::ostream& out, const PlayerCall& call);
std::ostream& operator<<(std::ostream& out, PlayerCall::Kind kind);

// The players of one fake type: their configuration and the live instances.
class FakePlayerFamily {
  public:
    // The state each new player starts in: paused unless set (see the top of this
    // file for why).
    static constexpr PlayerState defaultInitialState = PlayerState::paused;
    void setInitialState(PlayerState state);
    PlayerState initialState() const;
    // Runs inside each new player's constructor (as a player's initializer would).
    void onCreate(std::function<void(FakePlayer&)> action);
    // Whether each new player plays its queue by itself (see the top of this file).
    void setAutoAdvance(bool on);
    bool autoAdvance() const;
    // Clears configuration (back to defaultInitialState, no onCreate, no
    // autoAdvance) and counters; live players stay as they are.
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
    PlayerState initialState_ = defaultInitialState;
    std::function<void(FakePlayer&)> onCreate_;
    bool autoAdvance_ = false;
    std::size_t created_ = 0;
    std::vector<FakePlayer*> alive_;
};

// The prefix of a song id that an autoAdvance fake fails to play.
inline constexpr std::string_view kFailingSong = "fail:";

class FakePlayer : public Player,
                   public ReportsPosition,
                   public NavigatesQueue,
                   public Seeks,
                   public ControlsVolume,
                   public ReportsTags,
                   public ReportsFailure,
                   public std::enable_shared_from_this<FakePlayer> {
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

    // ReportsPosition
    Published<std::optional<QueuePosition>>::Publisher positionPublisher() const override;

    // NavigatesQueue
    bool canGoNext() const override;
    bool canGoPrevious() const override;
    void next() override;
    void previous() override;

    // Seeks
    bool canSeek() const override;
    void seek(std::chrono::microseconds position) override;
    std::optional<std::chrono::microseconds> position() const override;
    std::optional<std::chrono::microseconds> length() const override;

    // ControlsVolume
    double volume() const override;
    void setVolume(double volume) override;

    // ReportsTags, ReportsFailure
    Published<std::optional<SongTags>>::Publisher tagsPublisher() const override;
    Published<std::string>::Publisher failureReasonPublisher() const override;

    // Publishes a state, on the calling thread.
    void publish(PlayerState state);
    // Publishes a position, on the calling thread: the song at `index` of the last
    // queue received (index 0 of queue 0 before any) ...
    void moveTo(std::size_t index);
    // ... none ...
    void leaveQueue();
    // ... or any, a stale or a wrong one too.
    void publishPosition(std::optional<QueuePosition> position);
    std::optional<QueuePosition> queuePosition() const;
    // The updateQueue calls received so far.
    std::uint64_t queuesReceived() const;

    // Publishes tags, or a failure's reason, on the calling thread; fail() the
    // reason and then failure, as a player must.
    void publishTags(std::optional<SongTags> tags);
    void publishFailureReason(std::string reason);
    void fail(std::string reason);
    // What position() and length() report while on a song (0 µs and absent at
    // first); false makes the songs unseekable, as a live stream is.
    void setElapsed(std::chrono::microseconds elapsed);
    void setLength(std::optional<std::chrono::microseconds> length);
    void setSeekable(bool seekable);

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
    // The song of the last queue it is on, if any; under mutex_.
    std::optional<std::size_t> onSongLocked() const;
    void moveBy(int step);
    void playQueue();
    // Ends a run of playQueue(), for a call that an observer makes inside it.
    void stopRun();

    FakePlayerFamily& family_;
    std::size_t serial_ = 0;
    Published<PlayerState> state_;
    Published<std::optional<QueuePosition>> position_{std::nullopt};
    Published<std::optional<SongTags>> tags_{std::nullopt};
    Published<std::string> failureReason_{std::string()};
    mutable std::mutex mutex_;
    std::uint64_t queues_ = 0;
    std::vector<std::string> songs_;  // the last queue
    std::vector<PlayerCall> calls_;
    std::function<void(FakePlayer&)> actions_[8];
    std::function<void(FakePlayer&)> onStatePublisher_;
    std::chrono::microseconds elapsed_{0};
    std::optional<std::chrono::microseconds> length_;
    bool seekable_ = true;
    double volume_ = 1;
    bool autoAdvance_ = false;
    // The last state published, also while it is being delivered (state() reads
    // the stored one, which changes once all were told).
    PlayerState published_ = FakePlayerFamily::defaultInitialState;
    std::size_t cursor_ = 0;  // the song a run plays next
    std::uint64_t runs_ = 0;  // each run, and each call that stops one, counts
};

// Resets a family when the scope starts and again when it ends, so no test sees
// another's configuration or counts:
//   ScopedFakePlayerFamily spotify{SpotifyPlayer::family()};
class ScopedFakePlayerFamily {
  public:
    explicit ScopedFakePlayerFamily(FakePlayerFamily& family) : family_(family) { family_.reset(); }
    ~ScopedFakePlayerFamily() { family_.reset(); }
    ScopedFakePlayerFamily(const ScopedFakePlayerFamily&) = delete;
    ScopedFakePlayerFamily& operator=(const ScopedFakePlayerFamily&) = delete;

    FakePlayerFamily& family() const noexcept { return family_; }
    FakePlayerFamily* operator->() const noexcept { return &family_; }

  private:
    FakePlayerFamily& family_;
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

// A player that reports only its states: it forwards every call to a fake of type
// Fake (the one that Fake::family() lists, and that a test drives), but is not a
// ReportsPosition nor has any other optional capability, so the coordinator
// follows the fake's states alone and its Transport routes nothing to it.
//   playback->registerPlayer(ServiceType::spotify, PlayerType::of<StatesOnly<SpotifyPlayer>>());
template <class Fake>
class StatesOnly final : public Player {
  public:
    StatesOnly() : fake_(std::make_shared<Fake>()) {}

    PlayerState state() const override { return fake_->state(); }
    Published<PlayerState>::Publisher statePublisher() const override {
        return fake_->statePublisher();
    }
    void play() override { fake_->play(); }
    void pause() override { fake_->pause(); }
    void finish() override { fake_->finish(); }
    void updateQueue(std::vector<std::string> songId) override {
        fake_->updateQueue(std::move(songId));
    }

  private:
    std::shared_ptr<Fake> fake_;
};

}  // namespace OrvoPlayback::Testing
