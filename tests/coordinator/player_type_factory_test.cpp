// PlayerType made from a factory: two services use one player class with options
// of their own, the type compares by how it makes players, and the coordinator
// still follows a factory-made player's position.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <utility>

#include "CoordinatorSupport.hpp"

namespace OrvoPlayback::CoordinatorTests {
namespace {

// A fake that needs its options: only a factory can make it.
class OptionedPlayer final : public FakePlayer {
  public:
    struct Options {
        std::string library;
    };
    // Every player registers with the one static family, whichever service's factory made it, so
    // `last()` and `createdCount()` span both services.
    explicit OptionedPlayer(Options options) : FakePlayer(family()), options(std::move(options)) {}
    static FakePlayerFamily& family() {
        static FakePlayerFamily instance;
        return instance;
    }
    const Options options;
};
static_assert(!PlayerImplementation<OptionedPlayer>, "no default constructor: a factory it is");

PlayerType optionedType(std::string library) {
    // The closure owns its options and copies them into each player, so one type can make any
    // number of players. Each call here builds a separate factory, which is why two types made
    // with "local" still compare unequal below.
    return PlayerType::of([options = OptionedPlayer::Options{std::move(library)}] {
        return std::make_shared<OptionedPlayer>(options);
    });
}

class PlayerTypeFactory : public CoordinatorTest {
  protected:
    // The family is a static that outlives each test, and the count of 3 below holds only if
    // players made by other tests are not in it.
    Testing::ScopedFakePlayerFamily family{OptionedPlayer::family()};
};

TEST_F(PlayerTypeFactory, EachServiceMakesItsPlayersWithItsOwnOptions) {
    playback->registerPlayer(ServiceType::appleMusic, optionedType("local"));
    playback->registerPlayer(ServiceType::spotify, optionedType("stream"));

    // Sessions open in the reverse of the registration order and then return to spotify: stream,
    // local, stream. A coordinator that kept only the last registered factory, or could use one
    // just once, would fail here.
    for (const auto& [service, library] :
         {std::pair{ServiceType::spotify, "stream"}, std::pair{ServiceType::appleMusic, "local"},
          std::pair{ServiceType::spotify, "stream"}}) {
        playback->registerSession(service);
        // The family hands out the base fake, and the options exist only on the derived class. The
        // cast gives null for no player as well as for one of another class, so the assertion must
        // come before the first use.
        const auto player = std::dynamic_pointer_cast<OptionedPlayer>(family->last());
        ASSERT_NE(player, nullptr);
        EXPECT_EQ(player->options.library, library) << to_string(service);
        playback->play();
        EXPECT_EQ(player->callCount(Kind::play), 1u);
    }
    // Three sessions make three players; registering the two types added none.
    EXPECT_EQ(family->createdCount(), 3u);
}

// The coordinator learns the ReportsPosition side from the type, for a factory's
// players too: the current item follows the player.
TEST_F(PlayerTypeFactory, TheCurrentItemFollowsAFactoryMadePlayer) {
    playback->registerPlayer(ServiceType::spotify, optionedType("stream"));
    playback->registerSession(ServiceType::spotify);
    const std::vector<PlaybackItem> items{PlaybackItem("one"), PlaybackItem("two")};
    playback->setQueue(items);
    auto player = family->last();
    // Position 1 is the second item, "two", so a current item stuck at the head of the queue would
    // not pass.
    player->moveTo(1);
    ASSERT_TRUE(playback->currentItem().has_value());
    EXPECT_EQ(playback->currentItem()->customIdentifier(), items[1].customIdentifier());
    player->leaveQueue();
    EXPECT_FALSE(playback->currentItem().has_value());
}

TEST_F(PlayerTypeFactory, AFactoryThatMakesNoPlayerIsRefusedBeforeTheSessionChanges) {
    playback->registerPlayer(ServiceType::appleMusic, optionedType("local"));
    // The explicit `std::function` names the player class in its return type, while the call
    // itself gives a null pointer. Registering accepts it; the throw comes when a session asks for
    // a player.
    playback->registerPlayer(ServiceType::spotify,
                             PlayerType::of(std::function<std::shared_ptr<OptionedPlayer>()>(
                                 [] { return std::shared_ptr<OptionedPlayer>(); })));
    playback->registerSession(ServiceType::appleMusic);
    const auto current = family->last();
    // Playing differs from the noSong that a session's reset publishes, so a reset made before the
    // refusal would show in the state checked below.
    current->publish(PlayerState::playing);

    EXPECT_THROW(playback->registerSession(ServiceType::spotify), std::logic_error);
    EXPECT_EQ(playback->playbackState(), PlayerState::playing);
    // The state alone could be left over; a pause that arrives at the earlier player shows that it
    // is still the one receiving calls.
    playback->pause();
    EXPECT_EQ(current->callCount(Kind::pause), 1u);
}

using Plain = FakePlayerOf<struct PlainTag>;

struct Equality {
    const char* what;
    // Functions rather than values, so each side is made separately while the test runs.
    std::function<PlayerType()> a;
    std::function<PlayerType()> b;
    bool equal;
    // By name: gtest would print the bytes, padding and all.
    friend void PrintTo(const Equality& equality, std::ostream* out) { *out << equality.what; }
};

class PlayerTypeEquality : public testing::TestWithParam<Equality> {};

TEST_P(PlayerTypeEquality, ComparesByHowThePlayersAreMade) {
    const PlayerType a = GetParam().a();
    const PlayerType b = GetParam().b();
    EXPECT_EQ(a == b, GetParam().equal);
    EXPECT_EQ(b == a, GetParam().equal);
}

// At namespace scope, both lambdas of the copy case can reach it without a capture. Each returns a
// copy of this one type, and so shares its single factory.
const PlayerType kShared = optionedType("local");

INSTANTIATE_TEST_SUITE_P(
    Cases, PlayerTypeEquality,
    testing::Values(Equality{"defaultConstructedOfOneClass", [] { return PlayerType::of<Plain>(); },
                             [] { return PlayerType::of<Plain>(); }, true},
                    Equality{"aFactoryAndItsCopy", [] { return kShared; },
                             [] { return PlayerType(kShared); }, true},
                    Equality{"twoFactoriesOfOneClass", [] { return optionedType("local"); },
                             [] { return optionedType("local"); }, false},
                    Equality{
                        "aFactoryAndTheDefaultConstructor",
                        [] { return PlayerType::of([] { return std::make_shared<Plain>(); }); },
                        [] { return PlayerType::of<Plain>(); }, false}),
    [](const testing::TestParamInfo<Equality>& info) { return std::string(info.param.what); });

TEST(PlayerTypeFactoryType, NamesTheClassTheFactoryMakes) {
    EXPECT_EQ(optionedType("x").implementationType(), std::type_index(typeid(OptionedPlayer)));
    // The same pair compares unequal in the cases above: the class made is equal, the way of
    // making it is not.
    EXPECT_EQ(PlayerType::of([] { return std::make_shared<Plain>(); }).implementationType(),
              PlayerType::of<Plain>().implementationType());
}

}  // namespace
}  // namespace OrvoPlayback::CoordinatorTests
