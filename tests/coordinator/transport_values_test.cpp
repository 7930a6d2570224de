// The tags and the failure reason that the coordinator republishes from the
// current session's player: followed, cleared when a session opens, ignored from
// a player that is no longer current, race-free from the player's own thread.
#include <atomic>
#include <cstring>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "CoordinatorSupport.hpp"

namespace OrvoPlayback::CoordinatorTests {
namespace {

using Testing::StatesOnly;
using Capable = FakePlayerOf<struct CapableValuesTag>;
using PlainFake = FakePlayerOf<struct PlainValuesTag>;

using TransportValues = CoordinatorTest;

// One republished value, as a typed test sees it.
struct TagsValue {
    using Value = std::optional<SongTags>;
    static Value cleared() { return std::nullopt; }
    static Value sample(const std::string& name) {
        SongTags tags;
        tags.title = name;
        tags.artists = {"Orvo Band"};
        tags.album = "Daybreak";
        tags.trackNumber = 3;
        tags.length = std::chrono::seconds(200);
        tags.cover = std::make_shared<CoverArt>(CoverArt{"image/png", {std::byte{0x89}}});
        return tags;
    }
    static void publish(FakePlayer& player, const Value& value) { player.publishTags(value); }
    static auto ofPlayer(const FakePlayer& player) { return player.tagsPublisher(); }
    static Value read(const Transport& transport) { return transport.tags(); }
    static auto publisher(const Transport& transport) { return transport.tagsPublisher(); }
    static constexpr bool keptAfterFinish = false;  // no song after finish()
};

struct ReasonValue {
    using Value = std::string;
    static Value cleared() { return ""; }
    static Value sample(const std::string& name) { return "could not play " + name + ": 404"; }
    static void publish(FakePlayer& player, const Value& value) {
        player.publishFailureReason(value);
    }
    static auto ofPlayer(const FakePlayer& player) { return player.failureReasonPublisher(); }
    static Value read(const Transport& transport) { return transport.failureReason(); }
    static auto publisher(const Transport& transport) { return transport.failureReasonPublisher(); }
    static constexpr bool keptAfterFinish = true;  // the last failure's, until a session opens
};

template <class Traits>
class TransportRepublished : public CoordinatorTest {
  protected:
    using Value = typename Traits::Value;
    void SetUp() override {
        playback->registerPlayer(ServiceType::spotify, PlayerType::of<Capable>());
        playback->registerPlayer(ServiceType::appleMusic, PlayerType::of<StatesOnly<PlainFake>>());
    }
    std::shared_ptr<FakePlayer> openCapable() {
        playback->registerSession(ServiceType::spotify);
        return Capable::family().last();
    }

    Testing::ScopedFakePlayerFamily capableFamily{Capable::family()};
    Testing::ScopedFakePlayerFamily plainFamily{PlainFake::family()};
    std::shared_ptr<Transport> transport = transportOf(playback);
    Recorder<Value> values{Traits::publisher(*transport)};
};

using Values = ::testing::Types<TagsValue, ReasonValue>;
class ValueNames {
  public:
    template <class T>
    static std::string GetName(int) {
        return std::is_same_v<T, TagsValue> ? "tags" : "failureReason";
    }
};
TYPED_TEST_SUITE(TransportRepublished, Values, ValueNames);

TYPED_TEST(TransportRepublished, FollowsWhatTheSessionsPlayerPublishes) {
    const auto player = this->openCapable();
    EXPECT_EQ(TypeParam::read(*this->transport), TypeParam::cleared());
    TypeParam::publish(*player, TypeParam::sample("Morning"));
    EXPECT_EQ(TypeParam::read(*this->transport), TypeParam::sample("Morning"));
    TypeParam::publish(*player, TypeParam::sample("Noon"));
    TypeParam::publish(*player, TypeParam::cleared());
    // The initial value, then each one as published; the session opening wrote
    // nothing, since nothing was there to clear.
    EXPECT_EQ(this->values.values(),
              (std::vector{TypeParam::cleared(), TypeParam::sample("Morning"),
                           TypeParam::sample("Noon"), TypeParam::cleared()}));
}

// Its observers see the cleared value before the reset to noSong, and a read
// from an observer of the reset finds it cleared, as currentItem is.
TYPED_TEST(TransportRepublished, ClearedWhenASessionOpensBeforeTheResetIsDelivered) {
    TypeParam::publish(*this->openCapable(), TypeParam::sample("Morning"));
    std::mutex mutex;
    std::vector<std::string> log;
    const auto note = [&](std::string entry) {
        std::lock_guard lock(mutex);
        log.push_back(std::move(entry));
    };
    const auto valueToken =
        TypeParam::publisher(*this->transport).sink([&](const typename TypeParam::Value& value) {
            note(value == TypeParam::cleared() ? "cleared" : "value");
        });
    const auto stateToken = this->playback->playbackStatePublisher().sink([&](PlayerState state) {
        if (state == PlayerState::noSong)
            note(TypeParam::read(*this->transport) == TypeParam::cleared() ? "noSong, reads cleared"
                                                                           : "noSong, reads value");
    });
    log.clear();

    this->openCapable();
    EXPECT_EQ(log, (std::vector<std::string>{"cleared", "noSong, reads cleared"}));
}

TYPED_TEST(TransportRepublished, AReplacedOrReleasedPlayersValuesAreIgnored) {
    const auto first = this->openCapable();
    TypeParam::publish(*first, TypeParam::sample("first"));
    const auto second = this->openCapable();  // `first` lives on, with the test
    TypeParam::publish(*first, TypeParam::sample("first, later"));
    EXPECT_EQ(TypeParam::read(*this->transport), TypeParam::cleared());
    TypeParam::publish(*second, TypeParam::sample("second"));
    EXPECT_EQ(TypeParam::read(*this->transport), TypeParam::sample("second"));

    this->playback->finish();  // `second` lives on too
    const auto afterFinish =
        TypeParam::keptAfterFinish ? TypeParam::sample("second") : TypeParam::cleared();
    EXPECT_EQ(TypeParam::read(*this->transport), afterFinish);
    TypeParam::publish(*second, TypeParam::sample("second, after finish"));
    TypeParam::publish(*first, TypeParam::sample("first, after finish"));
    EXPECT_EQ(TypeParam::read(*this->transport), afterFinish);
    EXPECT_EQ(this->values.values().back(), afterFinish);

    // The next session clears what finish() kept.
    this->openCapable();
    EXPECT_EQ(TypeParam::read(*this->transport), TypeParam::cleared());
}

// A player without the capability: cleared once, then sessions write nothing.
TYPED_TEST(TransportRepublished, APlayerWithoutTheCapabilityLeavesItClearedWithNoWrites) {
    TypeParam::publish(*this->openCapable(), TypeParam::sample("Morning"));
    for (int i = 0; i < 3; ++i) {
        this->playback->registerSession(ServiceType::appleMusic);
        EXPECT_EQ(TypeParam::read(*this->transport), TypeParam::cleared());
    }
    this->playback->finish();
    EXPECT_EQ(
        this->values.values(),
        (std::vector{TypeParam::cleared(), TypeParam::sample("Morning"), TypeParam::cleared()}));
}

// What a new player holds already (from its constructor) is there for the
// observers of its first state.
TYPED_TEST(TransportRepublished, ANewPlayersValueIsReadableByTheObserversOfItsFirstState) {
    Capable::family().setInitialState(PlayerState::playing);
    Capable::family().onCreate(
        [](FakePlayer& player) { TypeParam::publish(player, TypeParam::sample("at once")); });
    std::vector<typename TypeParam::Value> readAtPlaying;
    const auto token = this->playback->playbackStatePublisher().sink([&](PlayerState state) {
        if (state == PlayerState::playing)
            readAtPlaying.push_back(TypeParam::read(*this->transport));
    });
    this->openCapable();
    EXPECT_EQ(readAtPlaying, (std::vector{TypeParam::sample("at once")}));
    EXPECT_EQ(this->values.values().back(), TypeParam::sample("at once"));
}

// An observer of the cleared value that throws: the session still opens and
// follows its player, and the exception leaves registerSession afterwards.
TYPED_TEST(TransportRepublished, AnObserverThrowingOnTheClearedValueDoesNotCostTheSession) {
    TypeParam::publish(*this->openCapable(), TypeParam::sample("Morning"));
    const auto thrower =
        TypeParam::publisher(*this->transport).sink([](const typename TypeParam::Value& value) {
            if (value == TypeParam::cleared())
                throw std::runtime_error("observer");
        });
    EXPECT_THROW(this->openCapable(), std::runtime_error);
    const auto player = Capable::family().last();
    player->publish(PlayerState::playing);
    EXPECT_EQ(this->playback->playbackState(), PlayerState::playing);
    TypeParam::publish(*player, TypeParam::sample("Noon"));
    EXPECT_EQ(TypeParam::read(*this->transport), TypeParam::sample("Noon"));
}

// While the application's thread subscribes to the coordinator's value (its
// observer holding the first delivery), the player's thread publishes a value:
// the coordinator's write of it is handed over to the subscribing thread, and yet
// the player's next observer, on the player's thread, reads the new value from
// the coordinator. Gated by latches, so the write surely meets the held delivery.
TYPED_TEST(TransportRepublished, AValueHandedOverToASubscribingThreadIsReadableAtOnce) {
    const auto player = this->openCapable();
    using Value = typename TypeParam::Value;
    std::latch holding(1);
    std::latch read(1);
    std::vector<Value> readOnThePlayersThread;
    // Subscribed after the coordinator: told after it, with the write handed over.
    const auto playerToken = TypeParam::ofPlayer(*player).sink([&](const Value& value) {
        if (value == TypeParam::cleared())
            return;  // its current value
        readOnThePlayersThread.push_back(TypeParam::read(*this->transport));
        read.count_down();
    });
    std::thread playerThread([&] {
        holding.wait();
        TypeParam::publish(*player, TypeParam::sample("handed over"));
    });
    std::vector<Value> seen;
    const auto token = TypeParam::publisher(*this->transport).sink([&](const Value& value) {
        seen.push_back(value);
        if (seen.size() == 1) {  // the current value, with the delivery held
            holding.count_down();
            read.wait();
        }
    });
    playerThread.join();
    EXPECT_EQ(readOnThePlayersThread, (std::vector{TypeParam::sample("handed over")}));
    EXPECT_EQ(TypeParam::read(*this->transport), TypeParam::sample("handed over"));
    // Delivered by the subscribing thread after its own, and stored.
    EXPECT_EQ(seen, (std::vector{TypeParam::cleared(), TypeParam::sample("handed over")}));
    EXPECT_EQ(this->values.values().back(), TypeParam::sample("handed over"));
}

// An observer of the coordinator's value drops the last reference to the
// coordinator while the player's write of it runs: the write finishes on what it
// holds, and the coordinator goes (meant for AddressSanitizer too). The player
// lives on, and its later values reach nobody.
TYPED_TEST(TransportRepublished, AnObserverDroppingTheCoordinatorLetsTheWriteFinish) {
    auto coordinator = Testing::makeCoordinator();
    const std::weak_ptr<PlaybackContract> watch = coordinator;
    coordinator->registerPlayer(ServiceType::spotify, PlayerType::of<Capable>());
    coordinator->registerSession(ServiceType::spotify);
    const auto player = Capable::family().last();
    const auto publisher = TypeParam::publisher(*transportOf(coordinator));
    std::vector<typename TypeParam::Value> seen;
    const auto token = publisher.sink([&](const typename TypeParam::Value& value) {
        seen.push_back(value);
        if (value != TypeParam::cleared())
            coordinator.reset();
    });
    TypeParam::publish(*player, TypeParam::sample("last"));
    EXPECT_TRUE(watch.expired());
    TypeParam::publish(*player, TypeParam::sample("after"));
    EXPECT_EQ(seen, (std::vector{TypeParam::cleared(), TypeParam::sample("last")}));
}

TEST_F(TransportValues, AnObserverOfAFailureReadsItsReason) {
    using P = FakePlayerOf<struct FailureReasonTag>;
    Testing::ScopedFakePlayerFamily family{P::family()};
    const auto transport = transportOf(playback);
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    playback->registerSession(ServiceType::spotify);
    std::vector<std::string> reasons;
    const auto token = playback->playbackStatePublisher().sink([&](PlayerState state) {
        if (state == PlayerState::failure)
            reasons.push_back(transport->failureReason());
    });
    const auto player = P::family().last();
    player->fail("could not play: 404");
    player->publish(PlayerState::playing);
    player->fail("could not play: 500");
    EXPECT_EQ(reasons, (std::vector<std::string>{"could not play: 404", "could not play: 500"}));
}

// The player publishes on its own thread while the application opens sessions
// and reads. Bounded by counts; meant for ThreadSanitizer.
constexpr int kSessions = 200;
constexpr int kAhead = 8;  // the writes the thread may make per session, at most

TEST(TransportValuesThreads, ValuesFromThePlayersThreadNeverOutliveItsSession) {
    Testing::ScopedFakePlayerFamily family{Capable::family()};
    const auto playback = Testing::makeCoordinator();
    const auto transport = transportOf(playback);
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<Capable>());
    Recorder<std::optional<SongTags>> tags(transport->tagsPublisher());

    // The player the publishing thread writes to, and its session's number.
    std::mutex mutex;
    std::shared_ptr<FakePlayer> target;
    int targetSession = 0;
    std::atomic<bool> done{false};
    std::atomic<int> published{0};
    std::atomic<int> allowed{0};
    const auto titleOf = [](int session, int i) {
        return "session " + std::to_string(session) + ", " + std::to_string(i);
    };
    // Each session lets the thread make kAhead more writes, waits for two of them
    // (the second one surely to the new player), and opens the next session while
    // the thread may still be writing: the thread never runs ahead by more.
    const auto publish = [&] {
        for (int i = 0; !done.load(); ++i) {
            if (published.load() >= allowed.load()) {
                std::this_thread::yield();
                continue;
            }
            std::shared_ptr<FakePlayer> player;
            int session = 0;
            {
                std::lock_guard lock(mutex);
                player = target;
                session = targetSession;
            }
            SongTags song;
            song.title = titleOf(session, i);
            player->publishTags(song);
            player->fail(song.title);
            player->publish(PlayerState::playing);
            published.fetch_add(1);
        }
    };
    std::thread publisher;  // started once it has a player

    for (int session = 1; session <= kSessions; ++session) {
        playback->registerSession(ServiceType::spotify);
        // Whatever the previous player still publishes is ignored from here on.
        EXPECT_EQ(transport->tags(), std::nullopt)
            << "nothing of the replaced player, session " << session;
        EXPECT_EQ(transport->failureReason(), "");
        {
            std::lock_guard lock(mutex);
            target = Capable::family().last();
            targetSession = session;
        }
        if (!publisher.joinable())
            publisher = std::thread(publish);
        const int before = published.load();
        allowed.store(before + kAhead);
        while (published.load() < before + 2)
            std::this_thread::yield();
        // Now the current player's own values, whole.
        const auto current = transport->tags();
        const auto prefix = "session " + std::to_string(session) + ", ";
        ASSERT_TRUE(current.has_value());
        EXPECT_TRUE(current->title.starts_with(prefix)) << current->title;
        EXPECT_TRUE(transport->failureReason().starts_with(prefix));
    }
    done = true;
    publisher.join();
    {
        std::lock_guard lock(mutex);
        target.reset();
    }
    // Observers get the values in the order decided: sessions never go back, and
    // after a session's clearing nothing of the sessions before it.
    int last = 0;
    int stale = 0;  // the sessions at or below it are over
    for (const auto& value : tags.values()) {
        if (!value) {
            stale = last;
            continue;
        }
        ASSERT_TRUE(value->title.starts_with("session ")) << "a torn value";
        const int session = std::stoi(value->title.substr(std::strlen("session ")));
        EXPECT_GT(session, stale) << value->title << ", written after its session was cleared";
        EXPECT_GE(session, last) << value->title << ", written after a later session's";
        last = session;
    }
}

// The current player's thread writes in a tight loop while the application's
// thread reads without pause, and a replaced player's thread writes too: every
// read is whole and the current player's, and the observers get each of its
// values once, in order. Bounded by counts.
TEST(TransportValuesThreads, ReadsDuringATightLoopOfWritesSeeTheCurrentPlayersValuesInOrder) {
    Testing::ScopedFakePlayerFamily family{Capable::family()};
    const auto playback = Testing::makeCoordinator();
    const auto transport = transportOf(playback);
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<Capable>());
    playback->registerSession(ServiceType::spotify);
    const auto replaced = Capable::family().last();
    playback->registerSession(ServiceType::spotify);
    const auto current = Capable::family().last();
    Recorder<std::optional<SongTags>> tags(transport->tagsPublisher());

    constexpr int kWrites = 2000;
    const auto song = [](const std::string& title) {
        SongTags tags;
        tags.title = title;
        return tags;
    };
    std::atomic<int> written{0};
    std::thread old([&] {
        for (int i = 0; i < kWrites; ++i)
            replaced->publishTags(song("replaced"));
    });
    std::thread now([&] {
        for (int i = 0; i < kWrites; ++i) {
            current->publishTags(song(std::to_string(i)));
            written.fetch_add(1);
        }
    });
    int lastRead = -1;
    while (written.load() < kWrites) {
        const auto read = transport->tags();
        if (!read)
            continue;  // the cleared value, before the first write
        ASSERT_NE(read->title, "replaced");
        const int i = std::stoi(read->title);
        EXPECT_GE(i, lastRead) << "a read went back";
        lastRead = i;
    }
    old.join();
    now.join();
    EXPECT_EQ(transport->tags(), song(std::to_string(kWrites - 1)));
    const auto values = tags.values();
    ASSERT_EQ(values.size(), static_cast<std::size_t>(kWrites) + 1);  // with the cleared one
    EXPECT_EQ(values.front(), std::nullopt);
    for (int i = 0; i < kWrites; ++i)
        ASSERT_EQ(values[static_cast<std::size_t>(i) + 1], song(std::to_string(i)));
}

// A failure published on the player's thread: its observers, on that thread,
// read its reason, while the application reads on its own.
TEST(TransportValuesThreads, AFailuresReasonArrivesBeforeTheFailureOnThePlayersThread) {
    using P = FakePlayerOf<struct ThreadFailureTag>;
    Testing::ScopedFakePlayerFamily family{P::family()};
    const auto playback = Testing::makeCoordinator();
    const auto transport = transportOf(playback);
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    playback->registerSession(ServiceType::spotify);
    const auto player = P::family().last();
    constexpr int kFailures = 2000;
    std::atomic<int> mismatches{0};
    std::atomic<int> failures{0};
    std::string expected;  // written before each failure on the player's thread
    const auto token = playback->playbackStatePublisher().sink([&](PlayerState state) {
        if (state != PlayerState::failure)
            return;
        if (transport->failureReason() != expected)
            mismatches.fetch_add(1);
        failures.fetch_add(1);
    });
    std::thread thread([&] {
        for (int i = 0; i < kFailures; ++i) {
            expected = "reason " + std::to_string(i);
            player->fail(expected);
            player->publish(PlayerState::playing);
        }
    });
    while (failures.load() < kFailures) {
        const auto reason = transport->failureReason();
        EXPECT_TRUE(reason.empty() || reason.starts_with("reason ")) << reason;
    }
    thread.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(transport->failureReason(), "reason " + std::to_string(kFailures - 1));
}

}  // namespace
}  // namespace OrvoPlayback::CoordinatorTests
