// The coordinator's heap: flat over any number of sessions, and nothing allocated
// per state event. The counting allocator this program links replaces the global
// allocation functions to count live blocks and bytes, so it is a test binary of
// its own.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "CoordinatorSupport.hpp"
#include "CountingAllocator.hpp"

namespace OrvoPlayback::CoordinatorTests {
namespace {

// A tool such as valgrind puts its own allocation functions in place of the
// counting ones.
constexpr const char* kNotCounting =
    "the allocation functions of this program are replaced by the tool running it";

struct Heap {
    std::int64_t bytes;
    std::int64_t blocks;
    static Heap now() { return {TestSupport::liveBytes(), TestSupport::liveBlocks()}; }
};

constexpr int kWarmUp = 1000;
constexpr int kSessions = 100000;
// A constant, whatever the number of sessions: a few blocks of slack for containers
// that settle at a different capacity.
constexpr std::int64_t kBlockBound = 8;
constexpr std::int64_t kByteBound = 1024;

TEST(CoordinatorMemory, LiveHeapStaysFlatOverAHundredThousandSessions) {
    if (!TestSupport::countingAllocatorInForce())
        GTEST_SKIP() << kNotCounting;
    using Kept = FakePlayerOf<struct KeptTag>;
    using P = FakePlayerOf<struct SessionTag>;
    Kept::family().setInitialState(PlayerState::paused);
    P::family().setInitialState(PlayerState::playing);
    auto playback = Testing::makeCoordinator();
    playback->registerPlayer(ServiceType::appleMusic, PlayerType::of<Kept>());
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    playback->registerSession(ServiceType::appleMusic);
    const auto kept = Kept::family().last();  // stays alive, so its subscription stays
    std::uint64_t notified = 0;
    const auto token = playback->playbackStatePublisher().sink([&](PlayerState) { ++notified; });

    // Each session replaces, and so destroys, the previous player.
    for (int i = 0; i < kWarmUp; ++i)
        playback->registerSession(ServiceType::spotify);
    const auto before = Heap::now();
    for (int i = 0; i < kSessions; ++i)
        playback->registerSession(ServiceType::spotify);
    const auto after = Heap::now();

    std::printf("live heap after %d warm-up sessions: %lld bytes in %lld blocks\n", kWarmUp,
                static_cast<long long>(before.bytes), static_cast<long long>(before.blocks));
    std::printf(
        "live heap after %d more sessions: %lld bytes in %lld blocks (%+lld bytes, %+lld "
        "blocks)\n",
        kSessions, static_cast<long long>(after.bytes), static_cast<long long>(after.blocks),
        static_cast<long long>(after.bytes - before.bytes),
        static_cast<long long>(after.blocks - before.blocks));
    EXPECT_LE(std::llabs(after.blocks - before.blocks), kBlockBound);
    EXPECT_LE(std::llabs(after.bytes - before.bytes), kByteBound);
    EXPECT_EQ(P::family().alive().size(), 1u);
    EXPECT_EQ(notified, 1u + 2u * (kWarmUp + kSessions));

    // The player kept alive through all of them still reaches the state.
    kept->publish(PlayerState::songFinished);
    EXPECT_EQ(playback->playbackState(), PlayerState::songFinished);
}

// A player with a state and nothing else, whose calls allocate nothing.
class PlainPlayer final : public Player {
  public:
    PlayerState state() const override { return state_.value(); }
    Published<PlayerState>::Publisher statePublisher() const override {
        return state_.projectedValue();
    }
    void play() override {}
    void pause() override {}
    void finish() override {}
    void updateQueue(std::vector<std::string>) override {}
    void publish(PlayerState state) { state_.set(state); }

  private:
    Published<PlayerState> state_{PlayerState::paused};
};

// A player that outlives the coordinator keeps nothing of it: destroying the
// coordinator ends its subscription to the player's states, whose node and
// function (with the reference they hold to the coordinator's memory) go with it,
// also once the player is no longer the current one.
TEST(CoordinatorMemory, PlayerOutlivingTheCoordinatorKeepsNothingOfIt) {
    if (!TestSupport::countingAllocatorInForce())
        GTEST_SKIP() << kNotCounting;
    using Other = FakePlayerOf<struct OutlivingOtherTag>;
    enum class After { nothing, finish, anotherSession };
    // The heap that a coordinator which used `player` leaves behind.
    const auto left = [](const std::shared_ptr<PlainPlayer>& player, After after) {
        const auto before = Heap::now();
        {
            auto playback = Testing::makeCoordinator();
            playback->registerPlayer(ServiceType::spotify,
                                     PlayerType::of([player] { return player; }));
            playback->registerPlayer(ServiceType::appleMusic, PlayerType::of<Other>());
            playback->registerSession(ServiceType::spotify);
            if (after == After::finish)
                playback->finish();
            if (after == After::anotherSession)
                playback->registerSession(ServiceType::appleMusic);
            player->publish(PlayerState::playing);
            player->publish(PlayerState::paused);
        }
        const auto now = Heap::now();
        return Heap{now.bytes - before.bytes, now.blocks - before.blocks};
    };
    const std::vector<After> cases = {After::nothing, After::finish, After::anotherSession};
    for (const auto after : cases)  // what the first coordinators set up for the process
        (void)left(std::make_shared<PlainPlayer>(), after);
    for (const auto after : cases) {
        SCOPED_TRACE(static_cast<int>(after));
        const auto player = std::make_shared<PlainPlayer>();
        const auto kept = left(player, after);
        EXPECT_EQ(kept.blocks, 0);
        EXPECT_EQ(kept.bytes, 0);
    }
}

TEST(CoordinatorAllocations, StateEventThroughTheCoordinatorAllocatesNothing) {
    if (!TestSupport::countingAllocatorInForce())
        GTEST_SKIP() << kNotCounting;
    using P = FakePlayerOf<struct EventTag>;
    P::family().setInitialState(PlayerState::paused);
    auto playback = Testing::makeCoordinator();
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    playback->registerSession(ServiceType::spotify);
    const auto player = P::family().last();
    std::uint64_t first = 0, second = 0;
    const auto a = playback->playbackStatePublisher().sink([&](PlayerState) { ++first; });
    const auto b = playback->playbackStatePublisher().sink([&](PlayerState) { ++second; });

    struct Case {
        const char* name;
        PlayerState one, other;
    };
    constexpr int kEvents = 20000;
    for (const Case& c :
         {Case{"playing/paused", PlayerState::playing, PlayerState::paused},
          Case{"failure/playing, deactivating", PlayerState::failure, PlayerState::playing}}) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 16; ++i)
            player->publish(i % 2 ? c.one : c.other);  // settle
        const auto received = first;
        const auto start = TestSupport::allocations();
        for (int i = 0; i < kEvents; ++i)
            player->publish(i % 2 ? c.one : c.other);
        const auto made = static_cast<std::int64_t>(TestSupport::allocations() - start);
        std::printf("%s: %lld allocations over %d state events (%.3f per event)\n", c.name,
                    static_cast<long long>(made), kEvents, static_cast<double>(made) / kEvents);
        EXPECT_EQ(first - received, static_cast<std::uint64_t>(kEvents));
        EXPECT_EQ(made, 0);
    }
    EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace OrvoPlayback::CoordinatorTests
