// The contract every Player keeps, as a typed GoogleTest suite for player authors.
//
// It checks what the coordinator relies on: play → playing and pause → paused;
// finish() publishes noSong before it returns (the coordinator releases a player
// when finish() returns, so anything published later reaches no one), also when
// an observer calls it from inside a delivery; the end of the queue gives one
// songFinished per song, then noSong; an empty queue is noSong; a bad song ends
// in failure (with its reason already written, for a ReportsFailure); states
// reach subscribers on any thread, race-free; an observer may destroy the player
// from inside a delivery, and nothing arrives after that. A ReportsPosition's
// position is absent after finish() and at the end of the queue.
//
// Instantiate it in a test file of your own with your player type and a small
// traits struct:
//
//   #include <OrvoPlayback/Testing/PlayerConformance.hpp>
//
//   struct MyPlayerTraits {
//       // One per test, made before the test's players and destroyed after them:
//       // what the songs need (files, a server), and a check that the players'
//       // threads are gone, if you like.
//       MyPlayerTraits();
//       // A fresh player, ready for the songs below.
//       std::shared_ptr<MyPlayer> make();
//       // `count` distinct songs that play to their end by themselves (a fake may
//       // play them through inside play()), each long enough that a pause() from
//       // an observer of `playing` lands in it (half a second for a real player),
//       // and short enough that a queue of two plays out well within `timeout`.
//       std::vector<std::string> songs(std::size_t count);
//       // A song that ends in failure, whether it is first or after a good one.
//       std::string failingSong();
//       // The longest any one wait of the suite lasts before the test fails.
//       static constexpr std::chrono::milliseconds timeout{std::chrono::seconds(30)};
//   };
//
//   namespace OrvoPlayback::Testing {
//   using MyPlayerCases = ::testing::Types<ConformanceCase<MyPlayer, MyPlayerTraits>>;
//   INSTANTIATE_TYPED_TEST_SUITE_P(MyPlayer, PlayerConformance, MyPlayerCases);
//   }
//
// and link the test with GoogleTest and OrvoPlayback::Testing. The suite needs no
// more of the player than Player (and ReportsPosition, ReportsFailure when it
// implements them). Include this header only where you instantiate the suite.
//
// Waits: every wait is on a condition variable, bounded by Traits::timeout; none
// sleeps. The only threads the suite makes are its own subscribers'.
#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "OrvoPlayback/Player.hpp"
#include "OrvoPlayback/PlayerCapabilities.hpp"
#include "OrvoPlayback/QueuePosition.hpp"
#include "OrvoPlayback/Testing/Recorder.hpp"

namespace OrvoPlayback::Testing {

// The type the suite is instantiated with: a player type and its traits.
template <class PlayerT, class TraitsT>
struct ConformanceCase {
    using PlayerType = PlayerT;
    using Traits = TraitsT;
};

namespace conformance {

using States = std::vector<PlayerState>;

inline std::string describe(const States& states) {
    std::ostringstream out;
    out << "states:";
    for (const PlayerState state : states)
        out << ' ' << to_string(state);
    return out.str();
}

inline bool contains(const States& states, PlayerState state) {
    return std::find(states.begin(), states.end(), state) != states.end();
}

// Whether `then` comes somewhere after the first `first`.
inline bool comesAfter(const States& states, PlayerState first, PlayerState then) {
    const auto at = std::find(states.begin(), states.end(), first);
    return at != states.end() && std::find(at + 1, states.end(), then) != states.end();
}

// The states with repeats in a row collapsed, as the coordinator's distinct
// stream sees them.
inline States distinct(const States& states) {
    States out;
    for (const PlayerState state : states)
        if (out.empty() || out.back() != state)
            out.push_back(state);
    return out;
}

// What a test hands to a thread that may finish the job: a flag and its signal.
class Signal {
  public:
    void raise() {
        std::lock_guard lock(mutex_);
        raised_ = true;
        changed_.notify_all();
    }
    bool waitFor(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return raised_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool raised_ = false;
};

// A subscription whose end waits for a call running on another thread: its
// function refers to the test's locals.
class Subscription {
  public:
    explicit Subscription(AnyCancellable token) : token_(std::move(token)) {}
    ~Subscription() { token_.cancelAndWait(); }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

  private:
    AnyCancellable token_;
};

// An observer that, inside the delivery of the player's first `playing`, calls
// `action` on the player, then raises `done`: a user's call while the song plays.
template <class P, class Action>
AnyCancellable onFirstPlaying(P& player, Signal& done, Action action) {
    return player.statePublisher().sink(
        [&done, action, raw = &player,
         once = std::make_shared<std::atomic<bool>>(false)](PlayerState state) {
            if (state != PlayerState::playing || once->exchange(true))
                return;
            action(*raw);
            done.raise();
        });
}

}  // namespace conformance

template <class Case>
class PlayerConformance : public ::testing::Test {
  protected:
    using PlayerType = typename Case::PlayerType;
    using Traits = typename Case::Traits;
    using States = conformance::States;
    static constexpr std::chrono::milliseconds timeout = Traits::timeout;
    static constexpr bool reportsPosition = std::is_base_of_v<ReportsPosition, PlayerType>;
    static constexpr bool reportsFailure = std::is_base_of_v<ReportsFailure, PlayerType>;

    static_assert(std::is_base_of_v<Player, PlayerType>, "the suite checks a Player");

    std::shared_ptr<PlayerType> make() {
        auto player = traits.make();
        if (!player)
            ADD_FAILURE() << "the traits made no player";
        return player;
    }

    // Waits until `done` holds of the states `recorder` received.
    template <class Done>
    static bool waitUntil(const Recorder<PlayerState>& recorder, Done done) {
        return recorder.waitFor([&](const States& states) { return done(states); }, timeout);
    }
    static bool waitFor(const Recorder<PlayerState>& recorder, PlayerState state) {
        return waitUntil(
            recorder, [&](const States& states) { return conformance::contains(states, state); });
    }

    Traits traits;
};

TYPED_TEST_SUITE_P(PlayerConformance);

// The pause comes from an observer of playing, as a user's would come while
// the song plays: a player that plays its songs through on the caller's thread
// (a fake) is paused inside that run, a threaded one soon after.
TYPED_TEST_P(PlayerConformance, PlayIsPlayingAndPauseIsPaused) {
    using enum PlayerState;
    auto player = this->make();
    ASSERT_TRUE(player);
    Recorder<PlayerState> states(player->statePublisher());
    conformance::Signal pauseCalled;
    conformance::Subscription token(
        conformance::onFirstPlaying(*player, pauseCalled, [](auto& raw) { raw.pause(); }));
    player->updateQueue(this->traits.songs(1));
    player->play();
    ASSERT_TRUE(pauseCalled.waitFor(this->timeout)) << conformance::describe(states.values());
    ASSERT_TRUE(this->waitUntil(states, [](const conformance::States& s) {
        return !s.empty() && s.back() == paused && conformance::contains(s, playing);
    })) << conformance::describe(states.values());

    // Paused in the middle of the song: it neither ended nor failed on the way.
    const conformance::States seen = states.values();
    EXPECT_FALSE(conformance::contains(seen, songFinished)) << conformance::describe(seen);
    EXPECT_FALSE(conformance::contains(seen, failure)) << conformance::describe(seen);
    EXPECT_FALSE(conformance::contains(seen, noSong)) << conformance::describe(seen);
}

// Without a queue, with one being cued, and while playing.
TYPED_TEST_P(PlayerConformance, FinishPublishesNoSongBeforeItReturns) {
    using enum PlayerState;
    enum class Situation { noQueue, cueing, playing };
    for (const Situation situation : {Situation::noQueue, Situation::cueing, Situation::playing}) {
        SCOPED_TRACE(situation == Situation::noQueue  ? "no queue"
                     : situation == Situation::cueing ? "a queue being cued"
                                                      : "playing");
        auto player = this->make();
        ASSERT_TRUE(player);
        Recorder<PlayerState> states(player->statePublisher());
        std::optional<Recorder<std::optional<QueuePosition>>> positions;
        if constexpr (TestFixture::reportsPosition)
            positions.emplace(player->positionPublisher());
        if (situation != Situation::noQueue)
            player->updateQueue(this->traits.songs(1));
        if (situation == Situation::playing) {
            player->play();
            ASSERT_TRUE(this->waitFor(states, playing)) << conformance::describe(states.values());
        }

        player->finish();
        // No wait: by now it has been published.
        EXPECT_EQ(states.last(), std::optional(noSong)) << conformance::describe(states.values());
        EXPECT_EQ(player->state(), noSong);
        if (positions) {
            EXPECT_EQ(positions->last(), std::make_optional(std::optional<QueuePosition>()));
        }
    }
}

// An observer that ends the session from inside the delivery of `playing`, on
// whatever thread the player publishes from.
TYPED_TEST_P(PlayerConformance, FinishFromInsideADeliveryPublishesNoSong) {
    using enum PlayerState;
    auto player = this->make();
    ASSERT_TRUE(player);
    Recorder<PlayerState> states(player->statePublisher());
    conformance::Signal returned;
    conformance::Subscription token(
        conformance::onFirstPlaying(*player, returned, [](auto& raw) { raw.finish(); }));
    player->updateQueue(this->traits.songs(1));
    player->play();
    ASSERT_TRUE(returned.waitFor(this->timeout));
    // Delivered once the delivery that called it has ended, before anything else.
    ASSERT_TRUE(this->waitUntil(states, [](const conformance::States& s) {
        return !s.empty() && s.back() == noSong;
    })) << conformance::describe(states.values());
}

TYPED_TEST_P(PlayerConformance, TheEndOfTheQueueIsSongFinishedPerSongThenNoSong) {
    using enum PlayerState;
    auto player = this->make();
    ASSERT_TRUE(player);
    Recorder<PlayerState> states(player->statePublisher());
    std::optional<Recorder<std::optional<QueuePosition>>> positions;
    if constexpr (TestFixture::reportsPosition)
        positions.emplace(player->positionPublisher());
    player->updateQueue(this->traits.songs(2));
    player->play();
    ASSERT_TRUE(this->waitUntil(states, [](const conformance::States& s) {
        return conformance::comesAfter(s, playing, noSong);
    })) << conformance::describe(states.values());

    const conformance::States seen = conformance::distinct(states.values());
    EXPECT_EQ(std::count(seen.begin(), seen.end(), songFinished), 2) << conformance::describe(seen);
    EXPECT_FALSE(conformance::contains(seen, failure)) << conformance::describe(seen);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2], songFinished) << conformance::describe(seen);
    EXPECT_EQ(seen.back(), noSong);
    if (positions) {
        EXPECT_EQ(positions->last(), std::make_optional(std::optional<QueuePosition>()));
    }
}

TYPED_TEST_P(PlayerConformance, AnEmptyQueueIsNoSongAndPlayStartsNothing) {
    using enum PlayerState;
    auto player = this->make();
    ASSERT_TRUE(player);
    Recorder<PlayerState> states(player->statePublisher());
    player->updateQueue({});
    player->play();
    ASSERT_TRUE(this->waitFor(states, noSong)) << conformance::describe(states.values());
    // finish() publishes before it returns, after the work of the calls before it.
    player->finish();
    const conformance::States seen = states.values();
    EXPECT_FALSE(conformance::contains(seen, playing)) << conformance::describe(seen);
    EXPECT_FALSE(conformance::contains(seen, failure)) << conformance::describe(seen);
    EXPECT_EQ(player->state(), noSong);
}

// A bad song first, and after a good one; a ReportsFailure has written its reason
// by the time failure arrives.
TYPED_TEST_P(PlayerConformance, ABadSongEndsInFailure) {
    using enum PlayerState;
    for (const bool afterAGoodOne : {false, true}) {
        SCOPED_TRACE(afterAGoodOne ? "after a good song" : "first");
        auto player = this->make();
        ASSERT_TRUE(player);
        std::optional<Recorder<std::string>> reasons;
        if constexpr (TestFixture::reportsFailure)
            reasons.emplace(player->failureReasonPublisher());
        std::mutex mutex;
        std::optional<std::string> reasonAtFailure;
        conformance::Signal failed;
        Recorder<PlayerState> states(player->statePublisher());
        conformance::Subscription token(player->statePublisher().sink([&](PlayerState state) {
            if (state != failure)
                return;
            {
                std::lock_guard lock(mutex);
                if (reasons && !reasonAtFailure)
                    reasonAtFailure = reasons->last().value_or("");
            }
            failed.raise();
        }));
        std::vector<std::string> queue;
        if (afterAGoodOne)
            queue = this->traits.songs(1);
        queue.push_back(this->traits.failingSong());
        player->updateQueue(queue);
        player->play();
        ASSERT_TRUE(failed.waitFor(this->timeout)) << conformance::describe(states.values());
        ASSERT_TRUE(this->waitFor(states, failure)) << conformance::describe(states.values());

        const conformance::States seen = states.values();
        const auto failedAt = std::find(seen.begin(), seen.end(), failure);
        EXPECT_EQ(std::count(seen.begin(), failedAt, noSong), 0) << conformance::describe(seen);
        if (afterAGoodOne) {
            EXPECT_EQ(std::count(seen.begin(), failedAt, songFinished), 1)
                << conformance::describe(seen);
        }
        if (reasons) {
            std::lock_guard lock(mutex);
            ASSERT_TRUE(reasonAtFailure);
            EXPECT_NE(*reasonAtFailure, "");
        }
    }
}

// Subscribers on other threads than the one that drives the player: one that
// follows the queue to its end, one that subscribes and cancels meanwhile, and
// reads of state() on the way. Race-free under ThreadSanitizer.
TYPED_TEST_P(PlayerConformance, StatesReachSubscribersOnOtherThreads) {
    using enum PlayerState;
    constexpr int kChurns = 200;
    auto player = this->make();
    ASSERT_TRUE(player);
    std::optional<Recorder<PlayerState>> follower;
    std::latch subscribed(1);
    std::thread following([&] {
        follower.emplace(player->statePublisher());
        subscribed.count_down();
    });
    subscribed.wait();
    following.join();

    std::latch started(2);
    std::atomic<int> seen{0};
    std::thread churning([&] {
        started.arrive_and_wait();
        for (int i = 0; i < kChurns; ++i) {
            conformance::Subscription token(
                player->statePublisher().sink([&](PlayerState) { ++seen; }));
            (void)player->state();
        }
    });
    started.arrive_and_wait();
    player->updateQueue(this->traits.songs(2));
    player->play();
    const bool ended = this->waitUntil(*follower, [](const conformance::States& s) {
        return conformance::comesAfter(s, playing, noSong);
    });
    churning.join();
    ASSERT_TRUE(ended) << conformance::describe(follower->values());

    EXPECT_EQ(conformance::distinct(follower->values()).back(), noSong);
}

// An observer that ends the session mid-queue drops the last reference to the
// player from inside the delivery: a player that publishes on a thread of its own
// is destroyed there, and nothing arrives after. (A player that publishes on the
// caller's thread is kept alive by the suite's call until it returns, and is
// destroyed on the suite's thread then.)
TYPED_TEST_P(PlayerConformance, DestroyedFromInsideItsOwnDelivery) {
    using enum PlayerState;
    std::mutex mutex;
    std::shared_ptr<typename TestFixture::PlayerType> held = this->make();
    ASSERT_TRUE(held);
    const std::weak_ptr<typename TestFixture::PlayerType> weak = held;
    conformance::States seen;
    bool released = false, gone = false;
    int afterGone = 0;
    conformance::Signal done;
    conformance::Subscription token(held->statePublisher().sink([&](PlayerState state) {
        std::shared_ptr<typename TestFixture::PlayerType> last;
        {
            std::lock_guard lock(mutex);
            if (gone)
                ++afterGone;
            seen.push_back(state);
            if (released || state != songFinished)
                return;
            released = true;
            last = std::move(held);
        }
        last.reset();  // the player goes here, unless a call of the suite holds it
        {
            std::lock_guard lock(mutex);
            gone = weak.expired();
        }
        done.raise();
    }));
    std::shared_ptr<typename TestFixture::PlayerType> caller;
    {
        std::lock_guard lock(mutex);
        caller = held;
    }
    caller->updateQueue(this->traits.songs(2));
    caller->play();
    caller.reset();
    ASSERT_TRUE(done.waitFor(this->timeout));
    EXPECT_TRUE(weak.expired());
    std::lock_guard lock(mutex);
    EXPECT_EQ(afterGone, 0) << conformance::describe(seen);
    if (gone) {
        EXPECT_EQ(seen.back(), songFinished) << conformance::describe(seen);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), songFinished), 1)
            << conformance::describe(seen);
    }
}

REGISTER_TYPED_TEST_SUITE_P(PlayerConformance, PlayIsPlayingAndPauseIsPaused,
                            FinishPublishesNoSongBeforeItReturns,
                            FinishFromInsideADeliveryPublishesNoSong,
                            TheEndOfTheQueueIsSongFinishedPerSongThenNoSong,
                            AnEmptyQueueIsNoSongAndPlayStartsNothing, ABadSongEndsInFailure,
                            StatesReachSubscribersOnOtherThreads,
                            DestroyedFromInsideItsOwnDelivery);

}  // namespace OrvoPlayback::Testing
