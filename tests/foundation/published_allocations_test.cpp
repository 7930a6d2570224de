// Heap allocations per write once subscribed. Its own executable: the counting
// allocator it links replaces the global operator new and delete for the whole
// binary.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "CountingAllocator.hpp"
#include "OrvoPlayback/PlayerState.hpp"
#include "OrvoPlayback/Testing/FakePlayer.hpp"
#include "OrvoPlayback/platform/Published.hpp"

using OrvoPlayback::PlayerState;
using OrvoPlayback::Published;

namespace {

// Per thread, so other threads' allocations never leak into a measurement.
using AllocationCount = OrvoPlayback::TestSupport::ThreadAllocationCount;

constexpr int kWrites = 10'000;

PlayerState stateFor(int i) {
    return static_cast<PlayerState>(i % 6);
}

class PublishedAllocations : public ::testing::Test {
  protected:
    void SetUp() override {
        // Valgrind puts its own operator new in place of the counting one, so
        // nothing would be counted; the other builds run these tests.
        if (!OrvoPlayback::TestSupport::countingAllocatorInForce())
            GTEST_SKIP() << "operator new is valgrind's here";
    }
};

}  // namespace

// Without this, a counter that never counts would pass everything below.
TEST_F(PublishedAllocations, CounterSeesAnAllocation) {
    AllocationCount count;
    // Through a volatile pointer: the optimiser may drop a new/delete pair whose
    // result nothing observes.
    std::vector<int>* volatile p = new std::vector<int>(100);
    const auto seen = count.stop();
    delete p;
    EXPECT_GE(seen, 2u);
}

TEST_F(PublishedAllocations, NonePerWriteThroughSink) {
    Published<PlayerState> state(PlayerState::noSong);
    std::size_t received = 0;
    auto token = state.projectedValue().sink([&](PlayerState) { ++received; });

    AllocationCount count;
    for (int i = 0; i < kWrites; ++i)
        state.set(stateFor(i));
    EXPECT_EQ(count.stop(), 0u) << "over " << kWrites << " writes";
    EXPECT_EQ(received, static_cast<std::size_t>(kWrites + 1));
}

TEST_F(PublishedAllocations, NonePerWriteThroughScanFilterCompactMapErasedAndSink) {
    struct History {
        std::optional<PlayerState> previous, latest;
    };
    Published<PlayerState> state(PlayerState::noSong);
    std::size_t received = 0;
    OrvoPlayback::Cancellables tokens;
    // Three subscribers, so the write walks a list rather than a single node.
    for (int s = 0; s < 3; ++s)
        state.projectedValue()
            .scan(History{},
                  [](const History& h, PlayerState v) {
                      return History{h.latest, v};
                  })
            .filter([](const History& h) { return h.previous != h.latest; })
            .compactMap([](const History& h) { return h.latest; })
            .eraseToAnyPublisher()
            .sink([&](PlayerState) { ++received; })
            .store(tokens);
    received = 0;

    AllocationCount count;
    for (int i = 0; i < kWrites; ++i)
        state.set(stateFor(i / 2));  // with repeats
    EXPECT_EQ(count.stop(), 0u) << "over " << kWrites << " writes";
    EXPECT_EQ(received, static_cast<std::size_t>(3 * kWrites / 2));
}

TEST_F(PublishedAllocations, NonePerStateThroughAPlayersDistinctStatePublisher) {
    using Player = OrvoPlayback::Testing::FakePlayerOf<struct AllocationsPlayer>;
    auto player = std::make_shared<Player>();
    std::size_t received = 0;
    auto token = player->distinctStatePublisher().sink([&](PlayerState) { ++received; });

    AllocationCount count;
    for (int i = 0; i < kWrites; ++i)
        player->publish(stateFor(i));
    EXPECT_EQ(count.stop(), 0u) << "over " << kWrites << " writes";
    EXPECT_EQ(received, static_cast<std::size_t>(kWrites + 1));  // noSong, then every change
}

TEST_F(PublishedAllocations, NonePerNestedWrite) {
    Published<int> value(0);
    auto writer = value.projectedValue().sink([&](int v) {
        if (v % 2 == 1)
            value.set(v + 1);  // supersedes every odd value
    });
    std::size_t received = 0;
    auto counter = value.projectedValue().sink([&](int) { ++received; });

    AllocationCount count;
    for (int i = 0; i < kWrites; ++i)
        value.set(2 * i + 1);
    EXPECT_EQ(count.stop(), 0u) << "over " << kWrites << " writes";
    EXPECT_EQ(value.value(), 2 * kWrites);
    EXPECT_GE(received, static_cast<std::size_t>(kWrites));
}
