// The republished tags and failure reason: no allocation per reason in steady
// state, one copy per tags write, and a live heap that stays flat over sessions
// of players that report both. Part of the counting allocator's program.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "CoordinatorSupport.hpp"
#include "CountingAllocator.hpp"

namespace OrvoPlayback::CoordinatorTests {
namespace {

constexpr const char* kNotCounting =
    "the allocation functions of this program are replaced by the tool running it";
constexpr int kWrites = 20000;

class TransportAllocations : public ::testing::Test {
  protected:
    using P = FakePlayerOf<struct TransportAllocationsTag>;
    void SetUp() override {
        if (!TestSupport::countingAllocatorInForce())
            GTEST_SKIP() << kNotCounting;
        playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
        playback->registerSession(ServiceType::spotify);
        player = P::family().last();
    }
    Testing::ScopedFakePlayerFamily family{P::family()};
    std::shared_ptr<PlaybackContract> playback = Testing::makeCoordinator();
    std::shared_ptr<Transport> transport = transportOf(playback);
    std::shared_ptr<FakePlayer> player;
    std::uint64_t seen = 0;
};

// Reasons within the small-string size, as "404" and "timeout" are.
TEST_F(TransportAllocations, AFailureReasonThroughTheCoordinatorAllocatesNothing) {
    const auto token =
        transport->failureReasonPublisher().sink([&](const std::string&) { ++seen; });
    const std::string reasons[] = {"http 404", "timeout"};
    for (int i = 0; i < 16; ++i)
        player->publishFailureReason(reasons[i % 2]);  // settle
    const auto start = TestSupport::allocations();
    for (int i = 0; i < kWrites; ++i)
        player->publishFailureReason(reasons[i % 2]);
    const auto made = static_cast<std::int64_t>(TestSupport::allocations() - start);
    std::printf("%lld allocations over %d failure reasons\n", static_cast<long long>(made),
                kWrites);
    EXPECT_EQ(made, 0);
    EXPECT_EQ(seen, 1u + 16u + kWrites);
}

// The player's stream hands out a const value, which the coordinator's own
// value must copy: one block for the artists' list, none for short strings or
// the shared cover. The test's own copy, made to publish, is the other one.
TEST_F(TransportAllocations, ATagsWriteAllocatesOnlyTheCopiesOfItsLists) {
    const auto token =
        transport->tagsPublisher().sink([&](const std::optional<SongTags>&) { ++seen; });
    SongTags tags[2];
    tags[0].title = "Morning";
    tags[1].title = "Noon";
    for (auto& song : tags) {
        song.artists = {"Orvo Band"};
        song.cover = std::make_shared<CoverArt>(CoverArt{"image/png", {std::byte{0x89}}});
    }
    for (int i = 0; i < 16; ++i)
        player->publishTags(tags[i % 2]);
    const auto start = TestSupport::allocations();
    for (int i = 0; i < kWrites; ++i)
        player->publishTags(tags[i % 2]);
    const auto made = static_cast<std::int64_t>(TestSupport::allocations() - start);
    std::printf("%lld allocations over %d tags writes (%.2f per write, one the test's)\n",
                static_cast<long long>(made), kWrites, static_cast<double>(made) / kWrites);
    EXPECT_LE(made, 2 * kWrites);
    EXPECT_EQ(seen, 1u + 16u + kWrites);
}

TEST(TransportMemory, LiveHeapStaysFlatOverSessionsOfPlayersThatReportTagsAndReasons) {
    if (!TestSupport::countingAllocatorInForce())
        GTEST_SKIP() << kNotCounting;
    using P = FakePlayerOf<struct TransportSessionsTag>;
    Testing::ScopedFakePlayerFamily family{P::family()};
    family->onCreate([](FakePlayer& player) {
        SongTags tags;
        tags.title = "Morning";
        player.publishTags(tags);
        player.publishFailureReason("http 404");
    });
    auto playback = Testing::makeCoordinator();
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    constexpr int kWarmUp = 1000;
    constexpr int kSessions = 50000;
    for (int i = 0; i < kWarmUp; ++i)
        playback->registerSession(ServiceType::spotify);
    const auto bytes = TestSupport::liveBytes();
    const auto blocks = TestSupport::liveBlocks();
    for (int i = 0; i < kSessions; ++i)
        playback->registerSession(ServiceType::spotify);
    std::printf("%+lld bytes, %+lld blocks over %d sessions\n",
                static_cast<long long>(TestSupport::liveBytes() - bytes),
                static_cast<long long>(TestSupport::liveBlocks() - blocks), kSessions);
    EXPECT_LE(std::llabs(TestSupport::liveBlocks() - blocks), 8);
    EXPECT_LE(std::llabs(TestSupport::liveBytes() - bytes), 1024);
    EXPECT_EQ(transportOf(playback)->tags()->title, "Morning");
}

}  // namespace
}  // namespace OrvoPlayback::CoordinatorTests
