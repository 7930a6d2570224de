// The contract's shape, a new coordinator's state, its two streams, and what
// destroying it does.
#include <cstddef>
#include <cstring>

#include "CoordinatorSupport.hpp"

namespace OrvoPlayback::CoordinatorTests {
namespace {

// The vtable slot of a virtual member: under the Itanium ABI a pointer to a
// virtual member function holds 1 + the slot's byte offset.
template <class Member>
std::ptrdiff_t vtableSlot(Member member) {
    struct Representation {
        std::ptrdiff_t ptr;
        std::ptrdiff_t adj;
    };
    static_assert(sizeof(Member) == sizeof(Representation));
    Representation r;
    std::memcpy(&r, &member, sizeof r);
    EXPECT_EQ(r.ptr & 1, 1) << "not a virtual member";
    return (r.ptr - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

TEST(ContractShape, MembersAreDeclaredInTheOrderOfTheTable) {
    const std::vector<std::ptrdiff_t> slots = {
        vtableSlot(&PlaybackContract::playbackState),
        vtableSlot(&PlaybackContract::currentItem),
        vtableSlot(&PlaybackContract::playbackStatePublisher),
        vtableSlot(&PlaybackContract::currentItemPublisher),
        vtableSlot(static_cast<void (PlaybackContract::*)(std::span<const PlaybackItem>)>(
            &PlaybackContract::setQueue)),
        vtableSlot(&PlaybackContract::play),
        vtableSlot(&PlaybackContract::pause),
        vtableSlot(&PlaybackContract::finish),
        vtableSlot(&PlaybackContract::registerPlayer),
        vtableSlot(&PlaybackContract::registerSession),
    };
    // The two destructor slots come first.
    for (std::size_t i = 0; i < slots.size(); ++i)
        EXPECT_EQ(slots[i], static_cast<std::ptrdiff_t>(i) + 2) << "member " << i + 1;
}

using ContractState = CoordinatorTest;

TEST_F(ContractState, NewCoordinatorHasNoSongNoItemAndTouchesNothing) {
    EXPECT_EQ(playback->playbackState(), PlayerState::noSong);
    EXPECT_FALSE(playback->currentItem().has_value());
    EXPECT_TRUE(audio->calls().empty());
    // No player types: a session for either service has no player, so nothing
    // follows the reset.
    for (const auto service : {ServiceType::spotify, ServiceType::appleMusic}) {
        Recorder<PlayerState> states(playback->playbackStatePublisher());
        playback->registerSession(service);
        EXPECT_EQ(states.values(), (States{PlayerState::noSong, PlayerState::noSong}));
    }
}

TEST_F(ContractState, StateStreamGivesTheCurrentValueAtOnceThenEveryWrite) {
    Recorder<PlayerState> first(playback->playbackStatePublisher());
    EXPECT_EQ(first.values(), States{PlayerState::noSong});  // inside the subscribe call

    using P = FakePlayerOf<struct StateStreamTag>;
    P::family().setInitialState(PlayerState::playing);
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    playback->registerSession(ServiceType::spotify);

    // A later subscriber, through a second read of the member, starts at the value
    // current then.
    Recorder<PlayerState> second(playback->playbackStatePublisher());
    EXPECT_EQ(second.values(), States{PlayerState::playing});

    P::family().last()->publish(PlayerState::paused);
    // Equal values are written again: two sessions without a player, two noSongs.
    playback->registerSession(ServiceType::appleMusic);
    playback->registerSession(ServiceType::appleMusic);

    EXPECT_EQ(first.values(),
              (States{PlayerState::noSong, PlayerState::noSong, PlayerState::playing,
                      PlayerState::paused, PlayerState::noSong, PlayerState::noSong}));
    EXPECT_EQ(second.values(), (States{PlayerState::playing, PlayerState::paused,
                                       PlayerState::noSong, PlayerState::noSong}));
}

TEST_F(ContractState, CurrentItemStreamGivesTheAbsentItemAndNothingMore) {
    Recorder<std::optional<PlaybackItem>> items(playback->currentItemPublisher());
    ASSERT_EQ(items.count(), 1u);  // inside the subscribe call
    EXPECT_FALSE(items.last()->has_value());

    using P = FakePlayerOf<struct CurrentItemTag>;
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    playback->registerSession(ServiceType::spotify);
    const std::vector<PlaybackItem> queue{PlaybackItem("a"), PlaybackItem("b")};
    playback->setQueue(queue);
    playback->play();
    playback->finish();

    EXPECT_EQ(items.count(), 1u);
    EXPECT_FALSE(playback->currentItem().has_value());
}

TEST_F(ContractState, DestroyingTheCoordinatorCallsNothingAndEndsItsSubscriptions) {
    using P = FakePlayerOf<struct DestroyTag>;
    P::family().setInitialState(PlayerState::playing);
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    playback->registerSession(ServiceType::spotify);
    const auto earlier = P::family().last();  // an earlier player, still subscribed
    playback->registerSession(ServiceType::spotify);
    const auto current = P::family().last();
    ASSERT_NE(earlier, current);

    Recorder<PlayerState> states(playback->playbackStatePublisher());
    audio->clear();
    const std::weak_ptr<PlaybackContract> watch = playback;
    playback.reset();

    // Its subscriptions held it only weakly.
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(current->calls().empty());
    EXPECT_TRUE(earlier->calls().empty());
    EXPECT_TRUE(audio->calls().empty());
    EXPECT_FALSE(states.isActive());

    const auto seen = states.count();
    for (auto* player : {current.get(), earlier.get()}) {
        player->publish(PlayerState::paused);
        player->publish(PlayerState::failure);
    }
    EXPECT_EQ(states.count(), seen);
    EXPECT_TRUE(audio->calls().empty());
}

}  // namespace
}  // namespace OrvoPlayback::CoordinatorTests
