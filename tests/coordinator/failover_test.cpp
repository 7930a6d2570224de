// The fall-back pattern with players that own threads, as streaming SDKs do: the
// observer is brought to the application's thread with receive(), and opens the
// other service's session there on failure. Meant for ThreadSanitizer.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "CoordinatorSupport.hpp"

namespace OrvoPlayback::CoordinatorTests {
namespace {

// A player with a thread of its own, which it publishes from. Its destructor
// stops and joins that thread, unless it runs on it.
class ThreadedPlayer : public Player {
  public:
    ThreadedPlayer() : thread_([this] { work(); }) {}
    ~ThreadedPlayer() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();  // released inside its own publish: cannot join itself
        else
            thread_.join();
    }

    PlayerState state() const override { return state_.value(); }
    Published<PlayerState>::Publisher statePublisher() const override {
        return state_.projectedValue();
    }
    // Starts, then fails at once: every session ends in a failover.
    void play() override {
        post([this] {
            state_.set(PlayerState::playing);
            state_.set(PlayerState::failure);
        });
    }
    void pause() override {
        post([this] { state_.set(PlayerState::paused); });
    }
    void finish() override {
        post([this] { state_.set(PlayerState::noSong); });
    }
    void updateQueue(std::vector<std::string>) override {}

  private:
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_all();
    }
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
                if (stopping_)
                    return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();  // publishes with no lock of ours held
        }
    }

    Published<PlayerState> state_{PlayerState::paused};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;  // last: starts once the rest exists
};

struct SpotifyThreaded : ThreadedPlayer {};
struct AppleMusicThreaded : ThreadedPlayer {};

TEST(FailoverThreads, AThousandFailoversBetweenThreadOwningPlayersOnTheApplicationsThread) {
    constexpr int kFailovers = 1000;
    auto playback = Testing::makeCoordinator();
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<SpotifyThreaded>());
    playback->registerPlayer(ServiceType::appleMusic, PlayerType::of<AppleMusicThreaded>());
    RunLoop loop;
    const auto main = std::this_thread::get_id();
    int failovers = 0;
    int leftInactive = 0;
    bool allOnMain = true;
    const auto memory = std::dynamic_pointer_cast<platform::InMemoryAudioSessionBackend>(
        platform::AudioSession::backend());
    ASSERT_TRUE(memory) << "runs on the default backend";
    ServiceType current = ServiceType::spotify;
    auto observer = playback->playbackStatePublisher().receive(loop).sink([&](PlayerState state) {
        allOnMain = allOnMain && std::this_thread::get_id() == main;
        if (state != PlayerState::failure || failovers == kFailovers)
            return;
        ++failovers;
        current = current == ServiceType::spotify ? ServiceType::appleMusic : ServiceType::spotify;
        playback->registerSession(current);  // the failed player is released here, on main
        // The failed player's handler, on its own thread, must not have switched
        // off what the new session just switched on.
        leftInactive += memory->snapshot().active ? 0 : 1;
        playback->play();
    });

    playback->registerSession(current);
    playback->play();
    EXPECT_TRUE(loop.runUntil([&] { return failovers == kFailovers; }, std::chrono::minutes(2)));
    EXPECT_TRUE(allOnMain);
    EXPECT_EQ(leftInactive, 0);
    playback->finish();
    observer.cancel();
    playback.reset();  // the last player joins its thread here
}

}  // namespace
}  // namespace OrvoPlayback::CoordinatorTests
