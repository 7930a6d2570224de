// Heap allocations per write once subscribed. Its own executable: the global
// operator new and delete below are replaced for the whole binary.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "OrvoPlayback/PlayerState.hpp"
#include "OrvoPlayback/Testing/FakePlayer.hpp"
#include "OrvoPlayback/platform/Published.hpp"

namespace {

// Per thread, so other threads' allocations never leak into a measurement.
thread_local bool counting = false;
thread_local std::size_t allocations = 0;

void* allocate(std::size_t size) {
    if (counting)
        ++allocations;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t align) {
    if (counting)
        ++allocations;
    const auto alignment = static_cast<std::size_t>(align);
    const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
    if (void* p = std::aligned_alloc(alignment, rounded ? rounded : alignment))
        return p;
    throw std::bad_alloc();
}

// Counts the allocations made on this thread while it exists.
class AllocationCount {
  public:
    AllocationCount() {
        allocations = 0;
        counting = true;
    }
    ~AllocationCount() { counting = false; }
    std::size_t stop() {
        counting = false;
        return allocations;
    }
};

}  // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t align) {
    return allocateAligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
    return allocateAligned(size, align);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}

using OrvoPlayback::PlayerState;
using OrvoPlayback::Published;

namespace {

constexpr int kWrites = 10'000;

PlayerState stateFor(int i) {
    return static_cast<PlayerState>(i % 6);
}

class PublishedAllocations : public ::testing::Test {
  protected:
    void SetUp() override {
        // Valgrind puts its own operator new in place of the one above, so nothing
        // would be counted; the other builds run these tests.
        const char* preload = std::getenv("LD_PRELOAD");
        if (preload && std::strstr(preload, "vgpreload"))
            GTEST_SKIP() << "operator new is valgrind's here";
    }
};

}  // namespace

// Without this, a counter that never counts would pass everything below.
TEST_F(PublishedAllocations, CounterSeesAnAllocation) {
    AllocationCount count;
    auto* p = new std::vector<int>(100);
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
