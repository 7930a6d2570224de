// A million sessions in a row, with players of both services publishing states
// and taking queues: the live heap must stay flat. Its own executable, because the
// counting allocator it links replaces the global allocation functions to count
// live bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CountingAllocator.hpp"
#include "OrvoPlayback/OrvoPlayback.hpp"
#include "OrvoPlayback/Testing/Coordinator.hpp"
#include "OrvoPlayback/Testing/FakePlayer.hpp"

#ifndef ORVO_LONG_RUN_SESSIONS
#define ORVO_LONG_RUN_SESSIONS 1000000
#endif

namespace OrvoPlayback {
namespace {

using ApplePlayer = Testing::FakePlayerOf<struct LongRunApplePlayer>;
using SpotifyPlayer = Testing::FakePlayerOf<struct LongRunSpotifyPlayer>;

// Room for allocator rounding and the odd container growing to its steady size;
// one token or player kept per session would pass it within a few hundred.
constexpr std::int64_t kGrowthBound = 16 * 1024;

TEST(LongRunMemory, SessionsInARowKeepTheLiveHeapFlat) {
    long sessions = ORVO_LONG_RUN_SESSIONS;
    // The memcheck run asks for fewer: valgrind needs no million to find a leak.
    if (const char* n = std::getenv("ORVO_LONG_RUN_SESSIONS"))
        sessions = std::atol(n);
    auto playback = Testing::makeCoordinator();
    playback->registerPlayer(ServiceType::appleMusic, PlayerType::of<ApplePlayer>());
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<SpotifyPlayer>());
    long delivered = 0;
    Cancellables cancellables;
    playback->playbackStatePublisher()
        .sink([&delivered](PlayerState) { ++delivered; })
        .store(cancellables);
    const std::vector<PlaybackItem> queue{PlaybackItem("song-1"), PlaybackItem("song-2"),
                                          PlaybackItem("")};

    auto session = [&](long i) {
        const bool apple = i % 2 == 0;
        playback->registerSession(apple ? ServiceType::appleMusic : ServiceType::spotify);
        auto player = apple ? ApplePlayer::family().last() : SpotifyPlayer::family().last();
        playback->setQueue(queue);
        playback->play();
        player->publish(PlayerState::playing);
        player->publish(PlayerState::paused);
        player->publish(PlayerState::paused);  // a repeat: not passed on
        player->publish(PlayerState::songFinished);
    };

    constexpr long kWarmUp = 1000;
    for (long i = 0; i < kWarmUp; ++i)
        session(i);
    const std::int64_t baseline = TestSupport::liveBytes();
    std::int64_t peak = baseline;
    for (long i = 0; i < sessions; ++i) {
        session(i);
        peak = std::max(peak, TestSupport::liveBytes());
    }
    const std::int64_t after = TestSupport::liveBytes();
    std::printf(
        "LongRunMemory: %ld sessions; live heap %lld bytes after warm-up, peak %lld, "
        "end %lld (growth %lld, bound %lld)\n",
        sessions, static_cast<long long>(baseline), static_cast<long long>(peak),
        static_cast<long long>(after), static_cast<long long>(peak - baseline),
        static_cast<long long>(kGrowthBound));
    RecordProperty("live_heap_peak_growth_bytes", static_cast<int>(peak - baseline));
    EXPECT_LE(peak - baseline, kGrowthBound);
    // noSong reset, the new player's noSong, playing, paused, songFinished.
    EXPECT_EQ(delivered, 1 + 5 * (kWarmUp + sessions));
    EXPECT_LE(ApplePlayer::family().alive().size() + SpotifyPlayer::family().alive().size(), 1u);
}

}  // namespace
}  // namespace OrvoPlayback
