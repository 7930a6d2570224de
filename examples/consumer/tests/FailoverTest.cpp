// The fall-back pattern with players that publish from their own threads: the
// observer on the application's thread through a RunLoop, and a player that
// survives the arrangement where it is released on its own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "BackgroundPlayer.hpp"
#include "Failover.hpp"
#include "OrvoPlayback/Testing/Coordinator.hpp"
#include "OrvoPlayback/Testing/Recorder.hpp"

using namespace OrvoPlayback;
using namespace OrvoPlayback::Testing;
using namespace std::chrono_literals;

namespace {

// A background player that counts its instances and notes the thread that
// destroys each one. One tag per kind, so each kind counts for itself.
template <class Tag, BackgroundPlayer::Connection connection>
class Traced final : public BackgroundPlayer {
  public:
    Traced() : BackgroundPlayer(connection) { made.fetch_add(1); }
    ~Traced() override {
        std::lock_guard lock(mutex);
        destroyedOn.push_back(std::this_thread::get_id());
    }

    static void reset() {
        std::lock_guard lock(mutex);
        made.store(0);
        destroyedOn.clear();
    }
    static std::vector<std::thread::id> destroyers() {
        std::lock_guard lock(mutex);
        return destroyedOn;
    }

    static inline std::atomic<int> made{0};

  private:
    static inline std::mutex mutex;
    static inline std::vector<std::thread::id> destroyedOn;
};

using Down = Traced<struct DownTag, BackgroundPlayer::Connection::down>;
using AlsoDown = Traced<struct AlsoDownTag, BackgroundPlayer::Connection::down>;
using Up = Traced<struct UpTag, BackgroundPlayer::Connection::up>;

// Which thread wrote each state: an observer inside the writes.
class Writers {
  public:
    explicit Writers(const std::shared_ptr<PlaybackContract>& playback)
        : token_(playback->playbackStatePublisher().sink([log = log_](PlayerState state) {
              std::lock_guard lock(log->mutex);
              log->writes.emplace_back(state, std::this_thread::get_id());
          })) {}

    std::thread::id of(PlayerState state) const {
        std::lock_guard lock(log_->mutex);
        for (const auto& [written, thread] : log_->writes)
            if (written == state)
                return thread;
        return {};
    }

  private:
    struct Log {
        std::mutex mutex;
        std::vector<std::pair<PlayerState, std::thread::id>> writes;
    };
    std::shared_ptr<Log> log_ = std::make_shared<Log>();
    AnyCancellable token_;
};

class FailoverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Down::reset();
        AlsoDown::reset();
        Up::reset();
    }
    // The coordinator's last reference may go on a player's thread, inside a
    // state on its way, and its current player with it: that thread then ends
    // by itself. None may outlive the test.
    void TearDown() override {
        playback.reset();
        EXPECT_TRUE(BackgroundPlayer::awaitAllThreads(10s)) << "a player's thread still runs";
    }

    RunLoop loop;  // drained by the test's thread, the application's thread here
    std::shared_ptr<PlaybackContract> playback = makeCoordinator();
};

TEST_F(FailoverTest, FallsBackOnTheApplicationsThreadAndReleasesTheFailedPlayerThere) {
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<Down>());
    playback->registerPlayer(ServiceType::appleMusic, PlayerType::of<Up>());
    Writers writers(playback);
    Recorder<PlayerState> seen(playback->playbackStatePublisher().receive(loop));
    Failover failover(playback, loop);

    failover.start(ServiceType::spotify, {PlaybackItem("intro")});
    ASSERT_TRUE(loop.runUntil([&] { return failover.state() == PlayerState::playing; }, 10s));
    loop.poll();  // the recorder's job for the same states may still be queued

    EXPECT_TRUE(failover.fellBack());
    EXPECT_EQ(failover.service(), ServiceType::appleMusic);
    // Both answers came from the players' threads ...
    const auto self = std::this_thread::get_id();
    EXPECT_NE(writers.of(PlayerState::failure), std::thread::id{});
    EXPECT_NE(writers.of(PlayerState::failure), self);
    EXPECT_NE(writers.of(PlayerState::playing), self);
    // ... and the observer opened the new session here: the failed player was
    // released on this thread, where its destructor could join its own.
    EXPECT_EQ(Down::destroyers(), std::vector{self});
    EXPECT_EQ(Up::made.load(), 1);
    // Every state, in the order written: the subscription's, then each session's
    // reset and its player's states.
    EXPECT_EQ(seen.values(),
              (std::vector{PlayerState::noSong, PlayerState::noSong, PlayerState::paused,
                           PlayerState::failure, PlayerState::noSong, PlayerState::paused,
                           PlayerState::playing}));
}

TEST_F(FailoverTest, FallsBackOnceWhenBothServicesFail) {
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<Down>());
    playback->registerPlayer(ServiceType::appleMusic, PlayerType::of<AlsoDown>());
    Recorder<PlayerState> seen(playback->playbackStatePublisher().receive(loop));
    Failover failover(playback, loop);

    failover.start(ServiceType::spotify, {PlaybackItem("intro")});
    // The second failure, as the recorder and the failover's observer saw it.
    ASSERT_TRUE(loop.runUntil(
        [&] { return seen.count() == 7 && failover.state() == PlayerState::failure; }, 10s));

    EXPECT_EQ(seen.values(),
              (std::vector{PlayerState::noSong, PlayerState::noSong, PlayerState::paused,
                           PlayerState::failure, PlayerState::noSong, PlayerState::paused,
                           PlayerState::failure}));
    EXPECT_EQ(failover.service(), ServiceType::appleMusic);
    EXPECT_EQ(failover.state(), PlayerState::failure);
    EXPECT_EQ(Down::made.load(), 1);
    EXPECT_EQ(AlsoDown::made.load(), 1);
}

// The user switches service while the old session's failure still waits on the
// loop: that failure belongs to the session the user left, and must not send the
// application back to it.
TEST_F(FailoverTest, AFailureQueuedBeforeTheUserSwitchesServiceSetsOffNoFallBack) {
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<Down>());
    playback->registerPlayer(ServiceType::appleMusic, PlayerType::of<Up>());
    Failover failover(playback, loop);
    failover.start(ServiceType::spotify, {PlaybackItem("intro")});
    // Subscribed after the failover's observer, so its write comes after the
    // failure was queued for that observer. It may first see the failure as the
    // current value, on this thread, or on the player's.
    std::promise<void> failed;
    std::atomic<bool> once{false};
    auto gate = playback->playbackStatePublisher().sink([&](PlayerState state) {
        if (state == PlayerState::failure && !once.exchange(true))
            failed.set_value();
    });
    ASSERT_EQ(failed.get_future().wait_for(10s), std::future_status::ready);
    gate.cancelAndWait();
    ASSERT_GT(loop.pending(), 0u);  // the failure, not yet run

    failover.start(ServiceType::appleMusic, {PlaybackItem("intro")});
    ASSERT_TRUE(loop.runUntil([&] { return failover.state() == PlayerState::playing; }, 10s));
    loop.poll();

    EXPECT_FALSE(failover.fellBack());
    EXPECT_EQ(failover.service(), ServiceType::appleMusic);
    EXPECT_EQ(failover.state(), PlayerState::playing);
    EXPECT_EQ(Down::made.load(), 1);  // no second Spotify session
    EXPECT_EQ(Up::made.load(), 1);
}

TEST_F(FailoverTest, AStateQueuedForADestroyedFailoverReachesNothing) {
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<Down>());
    playback->registerPlayer(ServiceType::appleMusic, PlayerType::of<Up>());
    auto failover = std::make_unique<Failover>(playback, loop);
    failover->start(ServiceType::spotify, {PlaybackItem("intro")});
    // Subscribed after the failover's observer, which start() made, so its write
    // comes after the failure was queued for that observer. It may first see the
    // failure as the current value, on this thread, or on the player's.
    std::promise<void> failed;
    std::atomic<bool> once{false};
    auto gate = playback->playbackStatePublisher().sink([&](PlayerState state) {
        if (state == PlayerState::failure && !once.exchange(true))
            failed.set_value();
    });
    ASSERT_EQ(failed.get_future().wait_for(10s), std::future_status::ready);
    gate.cancelAndWait();
    failover.reset();  // on the loop's thread, with the failure still queued
    loop.poll();

    EXPECT_EQ(Up::made.load(), 0);  // nothing fell back
}

// The arrangement the pattern avoids: an observer on the player's thread opens
// the other session, so the failed player is released on its own thread, inside
// its own publication. Its destructor must not join there.
TEST_F(FailoverTest, APlayerReleasedOnItsOwnThreadLetsThatThreadEnd) {
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<Down>());
    playback->registerPlayer(ServiceType::appleMusic, PlayerType::of<Up>());
    // The observer waits until play() has returned here, so that the coordinator
    // holds the failed player's last reference when the observer releases it.
    std::promise<void> played;
    auto playedGate = played.get_future();
    std::promise<std::thread::id> fellBack;
    auto token = playback->playbackStatePublisher().sink(
        [&, coordinator = playback.get()](PlayerState state) {
            if (state != PlayerState::failure)
                return;
            playedGate.wait();
            coordinator->registerSession(ServiceType::appleMusic);
            fellBack.set_value(std::this_thread::get_id());
        });

    playback->registerSession(ServiceType::spotify);
    playback->setQueue({PlaybackItem("intro")});
    playback->play();
    played.set_value();
    auto done = fellBack.get_future();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    token.cancelAndWait();

    const auto observerThread = done.get();
    EXPECT_NE(observerThread, std::this_thread::get_id());
    EXPECT_EQ(Down::destroyers(), std::vector{observerThread});
    EXPECT_EQ(Up::made.load(), 1);
}

// Stop stops: the coordinator releases the player when finish() returns, so the
// player's noSong, published on its own thread, must be out by then; and from an
// observer on that thread, where finish() cannot wait for itself.
TEST_F(FailoverTest, FinishLeavesNoSongPublishedWhenItReturns) {
    playback->registerPlayer(ServiceType::appleMusic, PlayerType::of<Up>());
    Recorder<PlayerState> seen(playback->playbackStatePublisher().receive(loop));
    playback->registerSession(ServiceType::appleMusic);
    playback->setQueue({PlaybackItem("intro")});
    playback->play();
    ASSERT_TRUE(
        loop.runUntil([&] { return playback->playbackState() == PlayerState::playing; }, 10s));

    playback->finish();
    EXPECT_EQ(playback->playbackState(), PlayerState::noSong);
}

TEST_F(FailoverTest, FinishFromAnObserverOnThePlayersThreadPublishesNoSongAtOnce) {
    playback->registerPlayer(ServiceType::appleMusic, PlayerType::of<Up>());
    std::promise<PlayerState> afterFinish;
    auto token = playback->playbackStatePublisher().sink(
        [&, coordinator = playback.get()](PlayerState state) {
            if (state != PlayerState::playing)
                return;
            coordinator->finish();
            afterFinish.set_value(coordinator->playbackState());
        });
    playback->registerSession(ServiceType::appleMusic);
    playback->setQueue({PlaybackItem("intro")});
    playback->play();
    auto done = afterFinish.get_future();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    token.cancelAndWait();
    EXPECT_EQ(done.get(), PlayerState::noSong);
}

}  // namespace
