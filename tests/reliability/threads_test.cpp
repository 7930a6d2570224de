// Players publishing from their own threads while the application opens sessions,
// reads state, subscribes and cancels observers, and finally drops the
// coordinator. Bounded by iteration counts; TSan reports any race.
//
// Each publisher thread publishes states of its own alphabet, so an observer's
// values can be traced back to the thread that published them: restricted to
// one thread's alphabet, what an observer received must be a contiguous run of
// what that thread published (a prefix of it for an observer that was there from
// the start), in that thread's order.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <latch>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "OrvoPlayback/OrvoPlayback.hpp"
#include "OrvoPlayback/Testing/Coordinator.hpp"
#include "OrvoPlayback/Testing/FakePlayer.hpp"
#include "OrvoPlayback/Testing/Recorder.hpp"
#include "OrvoPlayback/Testing/RecordingAudioSessionBackend.hpp"

namespace OrvoPlayback {
namespace {

using Testing::FakePlayer;
using Testing::PlayerCall;
using Testing::Recorder;
using PS = PlayerState;

using ApplePlayer = Testing::FakePlayerOf<struct ThreadsApplePlayer>;
using SpotifyPlayer = Testing::FakePlayerOf<struct ThreadsSpotifyPlayer>;

constexpr int kPublishers = 3;
constexpr int kSessions = 400;
constexpr int kPerSession = 8;  // publishes each thread may make per session opened
constexpr int kBeforeDrop = 300;
constexpr int kAfterDrop = 300;
constexpr std::size_t kPoolSize = 4;

// The two states each thread alternates per player; only the first of thread 2
// is traced (its noSong cannot be told apart from the resets).
constexpr std::array<std::array<PS, 2>, kPublishers> kAlphabet = {{
    {PS::playing, PS::paused},
    {PS::songFinished, PS::invalidSubscription},
    {PS::failure, PS::noSong},
}};
bool traced(int thread, PS state) {
    return state == kAlphabet[thread][0] || (thread < 2 && state == kAlphabet[thread][1]);
}

std::vector<PS> restricted(const std::vector<PS>& values, int thread) {
    std::vector<PS> out;
    std::copy_if(values.begin(), values.end(), std::back_inserter(out),
                 [thread](PS s) { return traced(thread, s); });
    return out;
}

// Hands the application's new players to a publisher thread.
struct Mailbox {
    std::mutex mutex;
    std::vector<std::shared_ptr<FakePlayer>> players;
};

class Publisher {
  public:
    explicit Publisher(int thread) : thread_(thread) {}

    // Publishes to one of its players, current or earlier, alternating per player.
    void step(Mailbox& mailbox, int i) {
        {
            std::lock_guard lock(mailbox.mutex);
            for (auto& p : mailbox.players)
                pool_.push_back({std::move(p), PS::noSong});
            mailbox.players.clear();
        }
        // Dropping the oldest destroys it here, on this thread.
        while (pool_.size() > kPoolSize)
            pool_.erase(pool_.begin());
        if (pool_.empty()) {
            std::this_thread::yield();
            return;
        }
        auto& entry = pool_[static_cast<std::size_t>(i) % pool_.size()];
        const PS next =
            entry.last == kAlphabet[thread_][0] ? kAlphabet[thread_][1] : kAlphabet[thread_][0];
        entry.player->publish(next);
        entry.last = next;  // differs from the last one, so it passes the distinct stream
        if (traced(thread_, next))
            published_.push_back(next);
    }

    void releasePlayers() { pool_.clear(); }
    const std::vector<PS>& published() const { return published_; }

  private:
    struct Entry {
        std::shared_ptr<FakePlayer> player;
        PS last;  // a new player starts in noSong
    };
    int thread_;
    std::vector<Entry> pool_;
    std::vector<PS> published_;
};

TEST(StressThreads, PlayersOnOtherThreadsReachObserversInTheirOwnOrder) {
    // New players start in noSong, which no thread's trace includes.
    Testing::ScopedFakePlayerFamily apple{ApplePlayer::family()};
    Testing::ScopedFakePlayerFamily spotify{SpotifyPlayer::family()};
    apple->setInitialState(PS::noSong);
    spotify->setInitialState(PS::noSong);
    auto backend = std::make_shared<Testing::RecordingAudioSessionBackend>();
    Testing::ScopedAudioSessionBackend installed(backend);

    auto coordinator = Testing::makeCoordinator();
    std::weak_ptr<PlaybackContract> weakCoordinator = coordinator;
    coordinator->registerPlayer(ServiceType::appleMusic, PlayerType::of<ApplePlayer>());
    coordinator->registerPlayer(ServiceType::spotify, PlayerType::of<SpotifyPlayer>());
    Recorder<PS> fromStart(coordinator->playbackStatePublisher());

    std::array<Mailbox, kPublishers> mailboxes;
    std::vector<std::unique_ptr<Publisher>> publishers;
    for (int t = 0; t < kPublishers; ++t)
        publishers.push_back(std::make_unique<Publisher>(t));
    // Paces the publishers by the sessions, without a wall-clock bound.
    std::vector<std::unique_ptr<std::counting_semaphore<>>> permits;
    for (int t = 0; t < kPublishers; ++t)
        permits.push_back(std::make_unique<std::counting_semaphore<>>(0));
    std::latch readyToDrop(kPublishers);

    std::vector<std::thread> threads;
    for (int t = 0; t < kPublishers; ++t) {
        threads.emplace_back([&, t] {
            auto& publisher = *publishers[t];
            int i = 0;
            for (; i < kSessions * kPerSession; ++i) {
                permits[t]->acquire();
                publisher.step(mailboxes[t], i);
            }
            for (int n = 0; n < kBeforeDrop; ++n, ++i)
                publisher.step(mailboxes[t], i);
            readyToDrop.count_down();
            for (int n = 0; n < kAfterDrop; ++n, ++i)
                publisher.step(mailboxes[t], i);
            publisher.releasePlayers();
        });
    }

    // The application thread.
    std::vector<std::unique_ptr<Recorder<PS>>> windows;
    const std::vector<PlaybackItem> queue{PlaybackItem("song-1"), PlaybackItem("song-2")};
    for (int i = 0; i < kSessions; ++i) {
        const bool apple = i % 2 == 0;
        coordinator->registerSession(apple ? ServiceType::appleMusic : ServiceType::spotify);
        auto player = apple ? ApplePlayer::family().last() : SpotifyPlayer::family().last();
        ASSERT_TRUE(player);
        coordinator->play();
        coordinator->setQueue(queue);
        coordinator->pause();
        EXPECT_EQ(player->calls(),
                  (std::vector<PlayerCall>{{PlayerCall::Kind::play, {}},
                                           {PlayerCall::Kind::updateQueue, {"song-1", "song-2"}},
                                           {PlayerCall::Kind::pause, {}}}));
        {
            auto& mailbox = mailboxes[i % kPublishers];
            std::lock_guard lock(mailbox.mutex);
            mailbox.players.push_back(std::move(player));
        }
        (void)coordinator->playbackState();
        EXPECT_FALSE(coordinator->currentItem());
        if (i % 5 == 0)
            windows.push_back(
                std::make_unique<Recorder<PS>>(coordinator->playbackStatePublisher()));
        if (i % 5 == 3)
            windows[windows.size() / 2]->cancel();
        for (auto& p : permits)
            p->release(kPerSession);
    }
    readyToDrop.wait();
    coordinator.reset();  // while the players still publish
    for (auto& thread : threads)
        thread.join();

    EXPECT_TRUE(weakCoordinator.expired());
    EXPECT_TRUE(ApplePlayer::family().alive().empty());
    EXPECT_TRUE(SpotifyPlayer::family().alive().empty());
    EXPECT_EQ(backend->count(Testing::AudioSessionCall::Kind::setCategory),
              static_cast<std::size_t>(kSessions));

    for (int t = 0; t < kPublishers; ++t) {
        const auto& published = publishers[t]->published();
        const auto received = restricted(fromStart.values(), t);
        // Every publisher reached the observer before the drop, in its own order.
        EXPECT_GE(received.size(), 1u) << "thread " << t;
        EXPECT_LE(received.size(), published.size()) << "thread " << t;
        EXPECT_TRUE(std::equal(received.begin(), received.end(), published.begin()))
            << "thread " << t << ": the observer's values are not a prefix of the thread's";
        for (std::size_t w = 0; w < windows.size(); ++w) {
            const auto window = restricted(windows[w]->values(), t);
            EXPECT_TRUE(window.empty() ||
                        std::search(published.begin(), published.end(), window.begin(),
                                    window.end()) != published.end())
                << "thread " << t << ", observer " << w
                << ": not a contiguous run of the thread's values";
        }
    }
}

}  // namespace
}  // namespace OrvoPlayback
