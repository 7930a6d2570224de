// The value model: states, services, queue items, identifiers and player types.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "OrvoPlayback/PlaybackItem.hpp"
#include "OrvoPlayback/Player.hpp"
#include "OrvoPlayback/PlayerState.hpp"
#include "OrvoPlayback/ServiceType.hpp"
#include "OrvoPlayback/Testing/FakePlayer.hpp"
#include "OrvoPlayback/UUID.hpp"

using namespace OrvoPlayback;

namespace {

// One row of a hand-written table: an enumerator, the number it must have and the text it must
// read as. The helpers below walk such tables, so one set of checks serves both enums.
template <class Enum>
struct Case {
    Enum value;
    unsigned index;
    const char* name;
};

// The numbers are spelled out rather than derived, so reordering the enumerators makes the tests
// fail. Indices must stay distinct, because expectEqualityAndHashingByIndex expects as many
// different values as there are rows.
const Case<PlayerState> kStates[] = {
    {PlayerState::playing, 0, "playing"},
    {PlayerState::paused, 1, "paused"},
    {PlayerState::noSong, 2, "noSong"},
    {PlayerState::songFinished, 3, "songFinished"},
    {PlayerState::invalidSubscription, 4, "invalidSubscription"},
    {PlayerState::failure, 5, "failure"},
};

const Case<ServiceType> kServices[] = {
    {ServiceType::appleMusic, 0, "appleMusic"},
    {ServiceType::spotify, 1, "spotify"},
};

// Goes through operator<<, which the tests check apart from to_string() and string(). Despite the
// parameter's name it takes whatever can be streamed, and is also used for PlaybackItem and UUID.
template <class Enum>
std::string printed(Enum value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// Taking the array by reference lets N be deduced and keeps a table from decaying to a pointer,
// which the range-for could not walk.
template <class Enum, std::size_t N>
void expectIndicesAndNames(const Case<Enum> (&cases)[N]) {
    static_assert(sizeof(Enum) == 1);
    // The fixed one-byte type is what makes the casts in the other helpers well defined: each
    // number from 0 to 255 is then a valid value of the enum, even where no enumerator has it.
    static_assert(std::is_same_v<std::underlying_type_t<Enum>, std::uint8_t>);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(static_cast<unsigned>(c.value), c.index);
        EXPECT_EQ(to_string(c.value), c.name);
        EXPECT_EQ(printed(c.value), c.name);
    }
}

// Compares each enumerator with a value rebuilt from its number alone, then with each row of the
// table, itself included. For six states that is 36 comparisons, so two enumerators sharing a
// number would show up.
template <class Enum, std::size_t N>
void expectEqualityAndHashingByIndex(const Case<Enum> (&cases)[N]) {
    const std::hash<Enum> hash;
    std::unordered_set<Enum> all;
    for (const auto& a : cases) {
        const auto sameIndex = static_cast<Enum>(static_cast<std::uint8_t>(a.index));
        EXPECT_TRUE(a.value == sameIndex);
        EXPECT_EQ(hash(a.value), hash(sameIndex));
        for (const auto& b : cases)
            EXPECT_EQ(a.value == b.value, a.index == b.index);
        all.insert(a.value);
        all.insert(sameIndex);
    }
    // Each row was inserted twice, once by name and once by number. Twelve inserts for the states
    // must leave six entries: equal values collapse and different ones stay apart.
    EXPECT_EQ(all.size(), N);
}

// Texts for values outside the cases, which must not read past any table.
template <class Enum>
void expectFallbacks(const char* typeName, std::initializer_list<unsigned> indices) {
    // Indices must fit in a byte: 256 would wrap to 0 in the cast below and name a real case. For
    // PlayerState, 42 must read as "PlayerState(42)" by both routes.
    for (unsigned index : indices) {
        const auto value = static_cast<Enum>(static_cast<std::uint8_t>(index));
        const std::string expected = std::string(typeName) + "(" + std::to_string(index) + ")";
        EXPECT_EQ(to_string(value), expected);
        EXPECT_EQ(printed(value), expected);
    }
}

}  // namespace

TEST(PlayerStateValues, IndicesAndTextFormsAreTheCaseNames) {
    expectIndicesAndNames(kStates);
}

TEST(PlayerStateValues, EqualityAndHashingByIndex) {
    expectEqualityAndHashingByIndex(kStates);
}

TEST(PlayerStateValues, OutOfRangeValueReadsAFallback) {
    // 6 is the first number past failure, 255 the last a byte holds, and 128 the first that would
    // turn negative if the value were read as a signed byte.
    expectFallbacks<PlayerState>("PlayerState", {6, 7, 42, 128, 255});
}

// The forms users write first: the name kept as a std::string, or joined to text.
TEST(CaseNames, ConvertToStdStringWhereOneIsAskedFor) {
    static_assert(std::is_convertible_v<CaseName, std::string_view>);
    // Not implied by the line above: std::string has no implicit conversion from a string_view, so
    // CaseName has to offer this one itself.
    static_assert(std::is_convertible_v<CaseName, std::string>);
    static_assert(noexcept(to_string(PlayerState::paused)));
    for (const auto& c : kStates) {
        const std::string kept = to_string(c.value);
        EXPECT_EQ(kept, c.name);
        // This and the next line put the name on either side of the +, since each operand order
        // needs its own overload or conversion.
        EXPECT_EQ("state: " + to_string(c.value), std::string("state: ") + c.name);
        EXPECT_EQ(to_string(c.value) + "!", std::string(c.name) + "!");
    }
    const std::string service = to_string(ServiceType::spotify);
    EXPECT_EQ(service, "spotify");
    EXPECT_EQ(to_string(ServiceType::appleMusic) + "/" + to_string(PlayerState::failure),
              "appleMusic/failure");
    // The view still points at the library's static storage, not at a temporary.
    const std::string_view first = to_string(PlayerState::noSong);
    // Compares addresses, not text: two calls must give the same buffer, and equal text in
    // separate buffers would fail here.
    EXPECT_EQ(first.data(), to_string(PlayerState::noSong).data());
}

TEST(ServiceTypeValues, IndicesAndTextFormsAreTheCaseNames) {
    expectIndicesAndNames(kServices);
}

TEST(ServiceTypeValues, EqualityAndHashingByIndex) {
    expectEqualityAndHashingByIndex(kServices);
}

TEST(ServiceTypeValues, OutOfRangeValueReadsAFallback) {
    expectFallbacks<ServiceType>("ServiceType", {2, 9, 100, 255});
}

TEST(PlaybackItemSongId, KeptExactlyAsGiven) {
    // The explicit length of 10 keeps the nul and the six characters after it; built from the bare
    // literal, the string would end after three.
    const std::string cases[] = {
        "",
        "1440857781",
        "  spaced  out  ",
        "ünïcödé 🎵 曲",
        std::string("nul\0inside", 10),
        "\n\t\r",
        std::string(10'000, 'x'),
    };
    for (const auto& songId : cases) {
        const PlaybackItem item(songId);
        EXPECT_EQ(item.songId(), songId);
        EXPECT_EQ(item.songId().size(), songId.size());
    }
}

TEST(PlaybackItemIdentifier, TwoItemsForOneSongDiffer) {
    const PlaybackItem a("same"), b("same");
    EXPECT_EQ(a.songId(), b.songId());
    EXPECT_NE(a.customIdentifier(), b.customIdentifier());
}

TEST(PlaybackItemIdentifier, EveryItemGetsAFreshVersion4Identifier) {
    // A std::set finds duplicates through operator<, so a repeated identifier would leave fewer
    // than 1000 entries. With 122 random bits in each, a chance collision is negligible.
    std::set<UUID> seen;
    for (int i = 0; i < 1000; ++i) {
        const PlaybackItem item("song");
        EXPECT_EQ(item.customIdentifier().version(), 4u);
        EXPECT_TRUE(item.customIdentifier().isRFC4122());
        seen.insert(item.customIdentifier());
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(PlaybackItemCopy, KeepsBothFields) {
    const PlaybackItem source("ünïcödé 🎵");
    const PlaybackItem copy = source;
    EXPECT_EQ(copy.songId(), source.songId());
    EXPECT_EQ(copy.customIdentifier(), source.customIdentifier());

    // This item already has an identifier of its own, so the checks show that assignment replaces
    // it along with the song id.
    PlaybackItem assigned("other");
    assigned = source;
    EXPECT_EQ(assigned.songId(), source.songId());
    EXPECT_EQ(assigned.customIdentifier(), source.customIdentifier());
}

TEST(PlaybackItemPrinting, ShowsTheSongIdAndTheIdentifier) {
    const PlaybackItem item("intro");
    EXPECT_EQ(printed(item), "PlaybackItem(\"intro\", " + item.customIdentifier().string() + ")");
    // What a failing gtest assertion shows for an item.
    EXPECT_EQ(::testing::PrintToString(item), printed(item));
}

TEST(UUIDText, KnownBytesGiveTheUsualLowercaseForm) {
    struct TextCase {
        UUID::Bytes bytes;
        const char* text;
    };
    // Bytes stand in the order of the text, two digits each, with hyphens after bytes 4, 6, 8 and
    // 10. Leading zeros stay: 0x00, 0x16 reads "0016".
    const TextCase cases[] = {
        {{0x1b, 0x4e, 0x28, 0xba, 0x2f, 0xa1, 0x41, 0xd2, 0x88, 0x3f, 0x00, 0x16, 0xd3, 0xcc, 0xa4,
          0x27},
         "1b4e28ba-2fa1-41d2-883f-0016d3cca427"},
        {{}, "00000000-0000-0000-0000-000000000000"},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
          0xff},
         "ffffffff-ffff-ffff-ffff-ffffffffffff"},
        {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32,
          0x10},
         "01234567-89ab-cdef-fedc-ba9876543210"},
    };
    for (const auto& c : cases) {
        const UUID uuid(c.bytes);
        EXPECT_EQ(uuid.string(), c.text);
        EXPECT_EQ(printed(uuid), c.text);
    }
    EXPECT_EQ(UUID().string(), "00000000-0000-0000-0000-000000000000");
}

TEST(UUIDRandom, Version4OfTheRFC4122VariantInCanonicalText) {
    for (int i = 0; i < 200; ++i) {
        const UUID uuid = UUID::random();
        EXPECT_EQ(uuid.version(), 4u);
        EXPECT_TRUE(uuid.isRFC4122());
        const std::string text = uuid.string();
        // An ASSERT, because the fixed positions read below would run past a shorter text. 36 is
        // 32 hex digits and four hyphens.
        ASSERT_EQ(text.size(), 36u);
        for (std::size_t k = 0; k < text.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23)
                EXPECT_EQ(text[k], '-') << text;
            else
                EXPECT_TRUE((text[k] >= '0' && text[k] <= '9') ||
                            (text[k] >= 'a' && text[k] <= 'f'))
                    << text;
        }
        // The high digit of byte 6 holds the version. Six bytes give twelve digits, and two
        // hyphens come before it, hence position 14.
        EXPECT_EQ(text[14], '4') << text;
        // The high digit of byte 8, after sixteen digits and three hyphens. The variant fixes its
        // top two bits to 10, which leaves 1000 to 1011, that is 8, 9, a or b.
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    }
    EXPECT_NE(UUID::random(), UUID::random());
}

TEST(UUIDBits, VersionAndVariantAreReadFromTheirBytes) {
    struct BitsCase {
        std::uint8_t byte6, byte8;
        unsigned version;
        bool rfc4122;
    };
    // The version is the high half of byte 6, so 0x40 and 0x4f both give 4. The variant needs byte
    // 8 between 0x80 and 0xbf; 0x7f and 0xc0 are the nearest values outside on either side.
    const BitsCase cases[] = {
        {0x40, 0x80, 4, true},  {0x4f, 0xbf, 4, true},  {0x10, 0x9a, 1, true},
        {0x4a, 0x7f, 4, false}, {0x4a, 0xc0, 4, false}, {0x00, 0x00, 0, false},
    };
    for (const auto& c : cases) {
        UUID::Bytes bytes{};
        bytes[6] = c.byte6;
        bytes[8] = c.byte8;
        const UUID uuid(bytes);
        // The cast to int makes a failure show a number; a std::uint8_t would be streamed as a
        // character.
        EXPECT_EQ(uuid.version(), c.version) << int(c.byte6);
        EXPECT_EQ(uuid.isRFC4122(), c.rfc4122) << int(c.byte8);
    }
}

TEST(UUIDComparison, ByBytesWithEqualHashesForEqualValues) {
    UUID::Bytes low{}, high{};
    low[15] = 1;
    high[0] = 1;  // the first byte weighs most
    const UUID a(low), sameAsA(low), b(high);
    EXPECT_EQ(a, sameAsA);
    EXPECT_NE(a, b);
    EXPECT_LT(a, b);
    EXPECT_LT(UUID(), a);
    const std::hash<UUID> hash;
    // Only equal values are held to equal hashes. Different values may share one, so nothing is
    // claimed about b.
    EXPECT_EQ(hash(a), hash(sameAsA));

    std::unordered_set<UUID> set{a, sameAsA, b, UUID()};
    EXPECT_EQ(set.size(), 3u);
    const UUID random = UUID::random();
    const UUID copy = random;
    EXPECT_EQ(copy, random);
    EXPECT_EQ(hash(copy), hash(random));
}

namespace {

struct NotAPlayer {};

// A complete player that can be instantiated, so the missing default constructor is the only
// reason left to refuse it.
struct PlayerNeedingAnArgument : Player {
    explicit PlayerNeedingAnArgument(int) {}
    PlayerState state() const override { return state_.value(); }
    Published<PlayerState>::Publisher statePublisher() const override {
        return state_.projectedValue();
    }
    void play() override {}
    void pause() override {}
    void finish() override {}
    void updateQueue(std::vector<std::string>) override {}
    Published<PlayerState> state_{PlayerState::noSong};
};

struct AbstractPlayer : Player {};

// Turns a rejected call into false instead of a compile error. That works only while
// PlayerType::of states its constraint in its declaration; an error inside its body would stop the
// build.
template <class P>
concept AcceptedAsPlayerType = requires {
    PlayerType::of<P>();
};

}  // namespace

// Everything here is settled by the compiler, so the test passes once it builds. The accepted
// fakes are the counterpart: a concept that refused every type would satisfy the other assertions.
TEST(PlayerTypeOf, RefusesAtCompileTimeWhatIsNotADefaultConstructiblePlayer) {
    static_assert(!PlayerImplementation<NotAPlayer>);
    static_assert(!PlayerImplementation<PlayerNeedingAnArgument>);
    static_assert(!PlayerImplementation<AbstractPlayer>);
    static_assert(!PlayerImplementation<int>);
    static_assert(PlayerImplementation<Testing::FakePlayer>);

    static_assert(!AcceptedAsPlayerType<NotAPlayer>);
    static_assert(!AcceptedAsPlayerType<PlayerNeedingAnArgument>);
    static_assert(!AcceptedAsPlayerType<AbstractPlayer>);
    static_assert(AcceptedAsPlayerType<Testing::FakePlayerOf<struct Accepted>>);
}

TEST(PlayerTypeMake, EveryCallMakesAFreshDistinctPlayer) {
    using P = Testing::FakePlayerOf<struct MadeFresh>;
    // The family is reached through the type, not through one player, so its counts are cleared
    // before the totals of two below are taken.
    P::family().reset();
    const PlayerType type = PlayerType::of<P>();
    EXPECT_EQ(type.implementationType(), std::type_index(typeid(P)));

    auto first = type.make();
    // The first player is given a call and a new state before the second is made, so state leaking
    // between them would show in the checks on the second.
    first->play();
    std::dynamic_pointer_cast<P>(first)->publish(PlayerState::playing);
    auto second = type.make();

    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_NE(std::dynamic_pointer_cast<P>(first), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<P>(second), nullptr);
    EXPECT_EQ(P::family().createdCount(), 2u);
    // Both pointers are still held here, so both players count as alive.
    EXPECT_EQ(P::family().alive().size(), 2u);
    // Independent: what happened to the first is not on the second.
    EXPECT_EQ(second->state(), Testing::FakePlayerFamily::defaultInitialState);
    EXPECT_TRUE(std::dynamic_pointer_cast<P>(second)->calls().empty());
    EXPECT_EQ(first->state(), PlayerState::playing);
}

TEST(PlayerTypeMake, CopiesMakePlayersOfTheSameImplementation) {
    using P = Testing::FakePlayerOf<struct CopiedType>;
    using Other = Testing::FakePlayerOf<struct OtherType>;
    const PlayerType type = PlayerType::of<P>();
    const PlayerType copy = type;
    EXPECT_TRUE(copy == type);
    EXPECT_FALSE(PlayerType::of<Other>() == type);

    const std::vector<PlayerType> stored{copy, PlayerType::of<Other>()};
    // Different tags make P and Other unrelated types, so the cast gives null if a stored entry
    // makes the wrong player.
    EXPECT_NE(std::dynamic_pointer_cast<P>(stored[0].make()), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<Other>(stored[1].make()), nullptr);
}
