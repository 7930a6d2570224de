// The coordinator's Transport side: each call routed to the current player's
// optional capabilities, and nothing without them; the container's answer.
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <typeindex>
#include <utility>

#include "CoordinatorSupport.hpp"
#include "OrvoPlayback/DependencyInjection.hpp"

namespace OrvoPlayback::CoordinatorTests {
namespace {

using namespace std::chrono_literals;
using Testing::StatesOnly;
using Capable = FakePlayerOf<struct CapableRoutingTag>;
using Plain = StatesOnly<FakePlayerOf<struct PlainRoutingTag>>;
using PlainFake = FakePlayerOf<struct PlainRoutingTag>;

using TransportCapabilities = CoordinatorTest;

// Who is current when the application calls.
enum class Setup { capable, statesOnly, noPlayer, finished };

// GoogleTest prints a parameter with this operator, and PrintToStringParamName turns the same text
// into the test name's suffix. Each word must therefore be unique and contain no spaces or
// punctuation.
std::ostream& operator<<(std::ostream& out, Setup setup) {
    switch (setup) {
        case Setup::capable:
            return out << "capable";
        case Setup::statesOnly:
            return out << "statesOnly";
        case Setup::noPlayer:
            return out << "noPlayer";
        case Setup::finished:
            return out << "finished";
    }
    return out;
}

// The transport member's initialiser needs playback, so the base fixture has to create the
// coordinator in its constructor, not in a SetUp, which this class overrides without calling the
// base one.
class TransportRouting : public CoordinatorTest, public ::testing::WithParamInterface<Setup> {
  protected:
    // Both services get a player type in each setup, so noPlayer differs by never opening a
    // session, not by what is registered.
    void SetUp() override {
        playback->registerPlayer(ServiceType::spotify, PlayerType::of<Capable>());
        playback->registerPlayer(ServiceType::appleMusic, PlayerType::of<Plain>());
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can
        // dereference transport without checking it.
        ASSERT_TRUE(transport);
        switch (GetParam()) {
            case Setup::capable:
            case Setup::finished:
                playback->registerSession(ServiceType::spotify);
                // Taken after registerSession, because opening the session is what creates the
                // player.
                fake = Capable::family().last();
                break;
            case Setup::statesOnly:
                playback->registerSession(ServiceType::appleMusic);
                // PlainFake shares its tag with the fake inside Plain, so this is the object
                // behind the states-only wrapper. A command that slipped through the wrapper would
                // show up in its calls.
                fake = PlainFake::family().last();
                break;
            case Setup::noPlayer:
                // fake stays null here, so the shared preparation below, which dereferences it,
                // has to be skipped.
                return;
        }
        // On the second of three songs, 30 s into 200, so that every query has
        // something to say.
        playback->setQueue({PlaybackItem("a"), PlaybackItem("b"), PlaybackItem("c")});
        // Index 1 has "a" before it and "c" after it, so canGoNext and canGoPrevious can both be
        // true for the capable player.
        fake->moveTo(1);
        fake->setElapsed(30s);
        fake->setLength(200s);
        if (GetParam() == Setup::finished) {
            kept = fake;  // alive after finish(), still answering
            // Finishing comes last, when the player already has a song, a position and a length.
            // Empty answers then show that the coordinator stopped asking it, not that it had
            // nothing to tell.
            playback->finish();
        }
    }

    // The expected outcome for both tests. A finished session's player has the capabilities too,
    // but it is no longer the current one.
    bool routes() const { return GetParam() == Setup::capable; }
    // The calls of the optional capabilities that reached the fake.
    std::vector<PlayerCall> transportCalls() const {
        // Other kinds of call are filtered out, so what SetUp causes through setQueue or finish
        // can't disturb the counts. Without a player the list is empty.
        std::vector<PlayerCall> calls;
        if (!fake)
            return calls;
        for (auto& call : fake->calls())
            if (call.kind == Kind::next || call.kind == Kind::previous || call.kind == Kind::seek ||
                call.kind == Kind::setVolume)
                calls.push_back(call);
        return calls;
    }

    Testing::ScopedFakePlayerFamily capableFamily{Capable::family()};
    Testing::ScopedFakePlayerFamily plainFamily{PlainFake::family()};
    std::shared_ptr<Transport> transport = transportOf(playback);
    // The player the setup made current, or null for noPlayer. For statesOnly it is the inner
    // fake, not the wrapper the coordinator sees.
    std::shared_ptr<FakePlayer> fake;
    std::shared_ptr<FakePlayer> kept;
};

// Each command, and the call it becomes on a player that has the capability.
struct Command {
    const char* name;
    // Takes the Transport as an argument, so the table can be built before a coordinator exists
    // and be shared by the setups.
    std::function<void(Transport&)> call;
    PlayerCall forwarded;
};

// The expected call includes its argument: seek(12s) must arrive as a seek with 12 s in the third
// field, setVolume(0.25) as a setVolume with 0.25 in the fourth. Fields a command doesn't use stay
// empty.
const Command kCommands[] = {
    {"next", [](Transport& t) { t.next(); }, {Kind::next, {}}},
    {"previous", [](Transport& t) { t.previous(); }, {Kind::previous, {}}},
    {"seek", [](Transport& t) { t.seek(12s); }, {Kind::seek, {}, 12s}},
    {"setVolume", [](Transport& t) { t.setVolume(0.25); }, {Kind::setVolume, {}, {}, 0.25}},
};

TEST_P(TransportRouting, EachCommandReachesOnlyAPlayerWithTheCapability) {
    for (const auto& command : kCommands) {
        SCOPED_TRACE(command.name);
        // The commands run one after another on the same player and its log keeps growing, so each
        // is judged by the difference it makes. If the log starts with no such calls, the third
        // command sees 2 before and expects 3 after.
        const auto before = transportCalls().size();
        command.call(*transport);
        const auto calls = transportCalls();
        if (routes()) {
            // Must be fatal: calling back() on an empty vector would be undefined behaviour.
            ASSERT_EQ(calls.size(), before + 1);
            EXPECT_EQ(calls.back(), command.forwarded);
        } else {
            EXPECT_EQ(calls.size(), before);
        }
    }
}

TEST_P(TransportRouting, QueriesAnswerThePlayersOwnValuesOrNothing) {
    EXPECT_EQ(transport->canGoNext(), routes());
    EXPECT_EQ(transport->canGoPrevious(), routes());
    EXPECT_EQ(transport->canSeek(), routes());
    EXPECT_EQ(transport->canControlVolume(), routes());
    if (routes()) {
        // The queries answer in microseconds, so 30 s is compared as 30,000,000.
        EXPECT_EQ(transport->position(), std::chrono::microseconds(30s));
        EXPECT_EQ(transport->length(), std::chrono::microseconds(200s));
        // Neither SetUp nor this test sets a volume, so 1.0 is the value the fake starts with.
        EXPECT_EQ(transport->volume(), 1.0);
    } else {
        // An absent value, not zero: a caller can tell "nobody to ask" from a song at its very
        // beginning.
        EXPECT_EQ(transport->position(), std::nullopt);
        EXPECT_EQ(transport->length(), std::nullopt);
        EXPECT_EQ(transport->volume(), std::nullopt);
    }
    // Nothing reports tags or a failure here.
    EXPECT_EQ(transport->tags(), std::nullopt);
    EXPECT_EQ(transport->failureReason(), "");
}

INSTANTIATE_TEST_SUITE_P(Setups, TransportRouting,
                         ::testing::Values(Setup::capable, Setup::statesOnly, Setup::noPlayer,
                                           Setup::finished),
                         ::testing::PrintToStringParamName());

// The routing follows whichever player is current after each way the current one
// changes, also from inside the previous player's destructor; a call never
// reaches a player that is no longer current (nor one that is gone).
class Departing : public FakePlayerOf<struct DepartingTag> {
  public:
    // Static because the coordinator creates the players itself, leaving the test no constructor
    // to pass a hook to. It is shared by all Departing players, so the next one destroyed takes
    // it.
    static inline std::function<void()> onDestroy;
    ~Departing() override {
        // The hook is emptied before it runs. It may open a session with another Departing player,
        // whose own destructor must not run it again.
        if (onDestroy)
            std::exchange(onDestroy, nullptr)();
    }
};

// The last two changes are re-entrant: the old player's destructor opens a new session while
// finish() is still letting that player go.
enum class Change {
    statesOnlySession,
    unregisteredService,
    finish,
    capableSession,
    finishWhoseDestructorOpensStatesOnly,
    finishWhoseDestructorOpensCapable,
};

struct ChangeCase {
    const char* name;
    Change change;
    bool routes;  // to the newest capable player
};

// Routing is expected where the change ends with a new Departing player. The other cases end with
// a states-only player or with none.
const ChangeCase kChanges[] = {
    {"statesOnlySession", Change::statesOnlySession, false},
    {"unregisteredService", Change::unregisteredService, false},
    {"finish", Change::finish, false},
    {"capableSession", Change::capableSession, true},
    {"finishWhoseDestructorOpensStatesOnly", Change::finishWhoseDestructorOpensStatesOnly, false},
    {"finishWhoseDestructorOpensCapable", Change::finishWhoseDestructorOpensCapable, true},
};

// Gives failure messages a readable case instead of the struct's raw bytes. The test names come
// from the lambda passed at instantiation.
std::ostream& operator<<(std::ostream& out, const ChangeCase& c) {
    return out << c.name;
}

class RoutingFollowsTheCurrentPlayer : public CoordinatorTest,
                                       public ::testing::WithParamInterface<ChangeCase> {
  protected:
    Testing::ScopedFakePlayerFamily departing{Departing::family()};
    Testing::ScopedFakePlayerFamily plain{PlainFake::family()};
};

// Each case starts from a working session with a Departing player, applies one change, then checks
// who answers queries and who receives commands.
TEST_P(RoutingFollowsTheCurrentPlayer, AfterEachChange) {
    const auto change = GetParam().change;
    const auto transport = transportOf(playback);
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<Departing>());
    // Leaving this registration out is all that separates unregisteredService from
    // statesOnlySession; both make the same registerSession call below.
    if (change != Change::unregisteredService)
        playback->registerPlayer(ServiceType::appleMusic, PlayerType::of<Plain>());
    playback->registerSession(ServiceType::spotify);
    // Weak on purpose: a shared pointer here would keep the player alive, so its destructor, and
    // with it the hook, would not run during the change.
    const std::weak_ptr<FakePlayer> first = Departing::family().last();
    // Confirms that routing works before the change, so a false answer afterwards is the change's
    // doing.
    ASSERT_TRUE(transport->canControlVolume());

    switch (change) {
        case Change::statesOnlySession:
        case Change::unregisteredService:
            playback->registerSession(ServiceType::appleMusic);
            break;
        case Change::finish:
            playback->finish();
            break;
        case Change::capableSession:
            playback->registerSession(ServiceType::spotify);
            break;
        case Change::finishWhoseDestructorOpensStatesOnly:
            Departing::onDestroy = [this] { playback->registerSession(ServiceType::appleMusic); };
            playback->finish();
            break;
        case Change::finishWhoseDestructorOpensCapable:
            Departing::onDestroy = [this] { playback->registerSession(ServiceType::spotify); };
            playback->finish();
            break;
    }
    // If the destructor did not run, the hook would still be set. It captures this fixture, so it
    // must not survive into a later test.
    Departing::onDestroy = nullptr;

    EXPECT_TRUE(first.expired()) << "the first player was kept";
    const auto newest = Departing::family().last();
    // The family is expected to return null once its last player is gone, so a non-null result
    // means the change itself created a new one.
    EXPECT_EQ(newest != nullptr, GetParam().routes);
    // Without a queue the fake is on no song: only its volume answers.
    EXPECT_EQ(transport->canControlVolume(), GetParam().routes);
    EXPECT_EQ(transport->volume().has_value(), GetParam().routes);
    EXPECT_EQ(transport->length(), std::nullopt);
    // Sent in each case, including those without a capable player, where the commands must simply
    // do nothing.
    transport->seek(7s);
    transport->setVolume(0.5);
    if (newest) {
        // The whole log is compared, so the new player must have received these two commands in
        // this order and no other recorded call.
        EXPECT_EQ(newest->calls(),
                  (std::vector<PlayerCall>{{Kind::seek, {}, 7s}, {Kind::setVolume, {}, {}, 0.5}}));
    }
    // Exists in the cases that end on the states-only player, whose inner fake must have seen
    // neither command.
    if (const auto other = PlainFake::family().last()) {
        EXPECT_TRUE(other->calls().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, RoutingFollowsTheCurrentPlayer, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) {
                             return std::string(info.param.name);
                         });

// A player with some of the capabilities: each is found on its own.
class SeekingOnly final : public Player, public Seeks, public ReportsFailure {
  public:
    PlayerState state() const override { return state_.value(); }
    Published<PlayerState>::Publisher statePublisher() const override {
        return state_.projectedValue();
    }
    void play() override {}
    void pause() override {}
    void finish() override {}
    void updateQueue(std::vector<std::string>) override {}
    bool canSeek() const override { return true; }
    // Stores what position() returns, so reading 90 s back proves that the command and the query
    // reached the same player.
    void seek(std::chrono::microseconds position) override { sought = position; }
    std::optional<std::chrono::microseconds> position() const override { return sought; }
    std::optional<std::chrono::microseconds> length() const override { return 3min; }
    Published<std::string>::Publisher failureReasonPublisher() const override {
        return reason_.projectedValue();
    }

    std::chrono::microseconds sought{0};

  private:
    Published<PlayerState> state_{PlayerState::paused};
    Published<std::string> reason_{"offline"};
};

// SeekingOnly lacks navigation, volume and tags. Their absence must not hide seeking or the
// failure reason, nor the other way round.
TEST_F(TransportCapabilities, EachCapabilityIsFoundOnItsOwn) {
    const auto transport = transportOf(playback);
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<SeekingOnly>());
    playback->registerSession(ServiceType::spotify);
    EXPECT_TRUE(transport->canSeek());
    transport->seek(90s);
    EXPECT_EQ(transport->position(), std::chrono::microseconds(90s));
    EXPECT_EQ(transport->length(), std::chrono::microseconds(3min));
    EXPECT_EQ(transport->failureReason(), "offline");
    EXPECT_FALSE(transport->canGoNext());
    EXPECT_FALSE(transport->canGoPrevious());
    EXPECT_FALSE(transport->canControlVolume());
    EXPECT_EQ(transport->volume(), std::nullopt);
    EXPECT_EQ(transport->tags(), std::nullopt);
    transport->next();  // nothing to reach
    transport->setVolume(0.5);
}

// The queries follow the player from call to call, and its moves reach
// currentItem as any report does.
TEST_F(TransportCapabilities, NavigationMovesThePlayerAndTheCurrentItemFollows) {
    using P = FakePlayerOf<struct NavigationTag>;
    Testing::ScopedFakePlayerFamily family{P::family()};
    const auto transport = transportOf(playback);
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    playback->registerSession(ServiceType::spotify);
    EXPECT_FALSE(transport->canGoNext()) << "no queue yet";
    const std::vector<PlaybackItem> items = {PlaybackItem("a"), PlaybackItem("b")};
    playback->setQueue(items);
    const auto player = P::family().last();
    // Puts the player on "a", the first of two songs: there is a next one but no previous one.
    player->moveTo(0);
    EXPECT_TRUE(transport->canGoNext());
    EXPECT_FALSE(transport->canGoPrevious());

    // Falls back to a default UUID when there is no current item, so that case fails the
    // comparison instead of dereferencing an empty optional.
    const auto current = [&] {
        const auto item = playback->currentItem();
        return item ? item->customIdentifier() : UUID();
    };
    transport->next();
    EXPECT_EQ(current(), items[1].customIdentifier());
    EXPECT_FALSE(transport->canGoNext());
    EXPECT_TRUE(transport->canGoPrevious());
    transport->next();  // the player's own rule: nothing past the last song
    EXPECT_EQ(current(), items[1].customIdentifier());
    transport->previous();
    EXPECT_EQ(current(), items[0].customIdentifier());

    // Changed while the session is open: canSeek() has to ask the player again, not repeat an
    // earlier answer.
    player->setSeekable(false);  // a live stream
    EXPECT_FALSE(transport->canSeek());
    transport->setVolume(3);
    EXPECT_EQ(transport->volume(), 1.0) << "clamped by the player";
}

// A callback inside a forwarded call may end the session: the player and the
// coordinator outlive the call, as for play().
TEST_F(TransportCapabilities, ACommandWhosePlayerEndsTheSessionFromInsideRunsToItsEnd) {
    using P = FakePlayerOf<struct EndFromInsideTag>;
    Testing::ScopedFakePlayerFamily family{P::family()};
    std::weak_ptr<PlaybackContract> weak = playback;
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    playback->registerSession(ServiceType::spotify);
    auto transport = transportOf(playback);
    std::weak_ptr<FakePlayer> player = P::family().last();
    // Captures by reference because it must reset the test's own pointers. The temporary from
    // last() is gone after this statement, so the test keeps no owning reference to the player.
    P::family().last()->onCall(Kind::seek, [&](FakePlayer&) {
        playback->finish();
        playback.reset();  // and the application's last reference with it
        // transport shares ownership of the coordinator with playback, so both have to be released
        // for the test to hold no reference to it.
        transport.reset();
    });
    // The pointer this call goes through is reset while the call runs, so the coordinator has to
    // keep itself and the player alive until seek returns.
    transport->seek(1s);
    // Both are gone as soon as the call returns, so whatever kept them alive lasted no longer than
    // the call.
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(player.expired());
}

// What the container and the test kit answer.
TEST(TransportResolution, TheContainersTransportIsTheSharedCoordinator) {
    namespace DI = DependencyInjection;
    // The container is shared by the whole process and another test may have filled it already, so
    // the modules are loaded only if the contract isn't registered.
    auto& container = DI::Container::shared();
    if (!container.isRegistered(std::type_index(typeid(PlaybackContract))))
        DI::loadModules();
    const auto transport = DI::resolve<Transport>();
    const auto contract = DI::resolve<PlaybackContract>();
    ASSERT_TRUE(transport);
    EXPECT_EQ(transportOf(contract), transport);
    // dynamic_cast to void* gives the address of the complete object. The two interface pointers
    // may differ in value even when they belong to one coordinator, so they are compared this way.
    EXPECT_EQ(dynamic_cast<void*>(transport.get()), dynamic_cast<void*>(contract.get()));
    EXPECT_EQ(DI::resolve<Transport>(), transport) << "one instance, every time";
}

TEST(TransportResolution, KitCoordinatorsHaveTheirOwnTransportSide) {
    const auto first = Testing::makeCoordinator();
    const auto second = Testing::makeCoordinator();
    ASSERT_TRUE(transportOf(first));
    ASSERT_TRUE(transportOf(second));
    EXPECT_NE(transportOf(first), transportOf(second));
    EXPECT_EQ(dynamic_cast<void*>(transportOf(first).get()), dynamic_cast<void*>(first.get()));
    // A null contract is accepted and gives a null transport.
    EXPECT_EQ(transportOf(nullptr), nullptr);
}

// An application's own PlaybackContract (a stand-in in its tests) has no
// Transport side.
class OwnContract final : public PlaybackContract {
  public:
    PlayerState playbackState() const override { return PlayerState::noSong; }
    std::optional<PlaybackItem> currentItem() const override { return std::nullopt; }
    Published<PlayerState>::Publisher playbackStatePublisher() const override {
        return state_.projectedValue();
    }
    Published<std::optional<PlaybackItem>>::Publisher currentItemPublisher() const override {
        return item_.projectedValue();
    }
    void setQueue(std::span<const PlaybackItem>) override {}
    void play() override {}
    void pause() override {}
    void finish() override {}
    void registerPlayer(ServiceType, PlayerType) override {}
    void registerSession(ServiceType) override {}

  private:
    // Backs the publisher the interface demands. Nothing changes it, so it agrees with the fixed
    // answer of playbackState().
    Published<PlayerState> state_{PlayerState::noSong};
    Published<std::optional<PlaybackItem>> item_{std::nullopt};
};

TEST(TransportResolution, AContractWithoutTransportHasNone) {
    // The result is null, not a Transport that ignores calls, so code that accepts any
    // PlaybackContract has to check it before use.
    EXPECT_EQ(transportOf(std::make_shared<OwnContract>()), nullptr);
}

}  // namespace
}  // namespace OrvoPlayback::CoordinatorTests
