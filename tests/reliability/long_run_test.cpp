// A million sessions in a row, with players of both services publishing states
// and taking queues: the live heap must stay flat. Its own executable, because it
// replaces the global allocation functions to count live bytes.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "OrvoPlayback/OrvoPlayback.hpp"
#include "OrvoPlayback/Testing/Coordinator.hpp"
#include "OrvoPlayback/Testing/FakePlayer.hpp"

#ifndef ORVO_LONG_RUN_SESSIONS
#define ORVO_LONG_RUN_SESSIONS 1000000
#endif

namespace {

std::atomic<std::int64_t> liveBytes{0};

void* counted(void* p) {
    if (!p)
        throw std::bad_alloc();
    liveBytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)),
                        std::memory_order_relaxed);
    return p;
}
void release(void* p) noexcept {
    if (!p)
        return;
    liveBytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)),
                        std::memory_order_relaxed);
    std::free(p);
}
void* alignedAlloc(std::size_t size, std::align_val_t align) {
    const auto a = static_cast<std::size_t>(align);
    return std::aligned_alloc(a, (std::max<std::size_t>(size, 1) + a - 1) / a * a);
}

}  // namespace

void* operator new(std::size_t size) {
    return counted(std::malloc(std::max<std::size_t>(size, 1)));
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    void* p = std::malloc(std::max<std::size_t>(size, 1));
    if (p)
        liveBytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)));
    return p;
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void* operator new(std::size_t size, std::align_val_t align) {
    return counted(alignedAlloc(size, align));
}
void* operator new[](std::size_t size, std::align_val_t align) {
    return operator new(size, align);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    release(p);
}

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
    const std::int64_t baseline = liveBytes.load();
    std::int64_t peak = baseline;
    for (long i = 0; i < sessions; ++i) {
        session(i);
        peak = std::max(peak, liveBytes.load());
    }
    const std::int64_t after = liveBytes.load();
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
