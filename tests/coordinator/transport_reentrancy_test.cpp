// A call into the player (a transport command, play, pause, setQueue, finish)
// during which the player reports a state whose observer ends the session, opens
// another or drops the application's last reference to the coordinator: the
// player lives until its call returns, the coordinator too, and nothing touches
// freed memory (the asan preset runs these).
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "CoordinatorSupport.hpp"
#include "Gate.hpp"

namespace OrvoPlayback::CoordinatorTests {
namespace {

using namespace std::chrono_literals;

// A player of every command that does not keep itself alive: whether it survives
// its own call depends on the coordinator alone. Each call reports a state from
// inside it, then touches the player and notes what is alive as it returns.
class CommandProbe final : public Player,
                           public NavigatesQueue,
                           public Seeks,
                           public ControlsVolume {
  public:
    struct AtReturn {
        bool player = false;
        bool coordinator = false;
    };
    static inline std::set<const CommandProbe*> live;
    // A subscription to the coordinator's state stream, which ends with it.
    static inline std::optional<AnyCancellable> coordinatorStream;
    static inline std::optional<AtReturn> lastReturn;  // of the call that returned last
    static inline std::function<void()> insideNext;    // run once, inside next()

    CommandProbe() { live.insert(this); }
    ~CommandProbe() override { live.erase(this); }

    PlayerState state() const override { return state_.value(); }
    Published<PlayerState>::Publisher statePublisher() const override {
        return state_.projectedValue();
    }
    void play() override { reportFromInside(); }
    void pause() override { reportFromInside(); }
    void finish() override { reportFromInside(); }
    void updateQueue(std::vector<std::string>) override { reportFromInside(); }

    bool canGoNext() const override { return true; }
    bool canGoPrevious() const override { return true; }
    void next() override {
        if (insideNext)
            std::exchange(insideNext, nullptr)();
        reportFromInside();
    }
    void previous() override { reportFromInside(); }

    bool canSeek() const override { return true; }
    void seek(std::chrono::microseconds) override { reportFromInside(); }
    std::optional<std::chrono::microseconds> position() const override { return 0us; }
    std::optional<std::chrono::microseconds> length() const override { return 1min; }

    double volume() const override { return 1; }
    void setVolume(double) override { reportFromInside(); }

  private:
    void reportFromInside() {
        state_.set(state_.value() == PlayerState::playing ? PlayerState::paused
                                                          : PlayerState::playing);
        ++calls_;  // the player after its observers
        lastReturn = AtReturn{live.contains(this), coordinatorStream->isActive()};
    }

    Published<PlayerState> state_{PlayerState::paused};
    int calls_ = 0;
};

class ProbeTest : public CoordinatorTest {
  protected:
    void SetUp() override {
        CommandProbe::live.clear();
        CommandProbe::lastReturn.reset();
        CommandProbe::insideNext = nullptr;
        CommandProbe::coordinatorStream =
            playback->playbackStatePublisher().sink([](PlayerState) {});
        playback->registerPlayer(ServiceType::spotify, PlayerType::of<CommandProbe>());
        playback->registerPlayer(ServiceType::appleMusic, PlayerType::of<CommandProbe>());
        playback->registerSession(ServiceType::spotify);
        ASSERT_EQ(CommandProbe::live.size(), 1u);
        first = *CommandProbe::live.begin();
    }
    void TearDown() override { CommandProbe::coordinatorStream.reset(); }

    std::shared_ptr<Transport> transport = transportOf(playback);
    const CommandProbe* first = nullptr;
};

struct Command {
    const char* name;
    std::function<void(PlaybackContract&, Transport&)> call;
};

const Command kCommands[] = {
    {"next", [](PlaybackContract&, Transport& t) { t.next(); }},
    {"previous", [](PlaybackContract&, Transport& t) { t.previous(); }},
    {"seek", [](PlaybackContract&, Transport& t) { t.seek(5s); }},
    {"setVolume", [](PlaybackContract&, Transport& t) { t.setVolume(0.5); }},
    {"play", [](PlaybackContract& p, Transport&) { p.play(); }},
    {"pause", [](PlaybackContract& p, Transport&) { p.pause(); }},
    {"setQueue", [](PlaybackContract& p, Transport&) { p.setQueue({PlaybackItem("a")}); }},
    {"finish", [](PlaybackContract& p, Transport&) { p.finish(); }},
};

// What the observer of the state reported from inside the call does.
enum class Action { finish, openSession, dropCoordinator };

std::ostream& operator<<(std::ostream& out, Action action) {
    switch (action) {
        case Action::finish:
            return out << "finish";
        case Action::openSession:
            return out << "openSession";
        case Action::dropCoordinator:
            return out << "dropCoordinator";
    }
    return out;
}

class ObserverInsideACall : public ProbeTest,
                            public ::testing::WithParamInterface<std::tuple<int, Action>> {};

TEST_P(ObserverInsideACall, ThePlayerAndTheCoordinatorLiveUntilTheCallReturns) {
    const auto& command = kCommands[std::get<0>(GetParam())];
    const auto action = std::get<1>(GetParam());
    bool armed = false;
    const auto token = playback->playbackStatePublisher().sink([&](PlayerState state) {
        if (!armed || state == PlayerState::noSong)
            return;
        armed = false;
        switch (action) {
            case Action::finish:
                playback->finish();
                break;
            case Action::openSession:
                playback->registerSession(ServiceType::appleMusic);
                break;
            case Action::dropCoordinator:
                playback.reset();
                transport.reset();
                break;
        }
    });
    PlaybackContract& contract = *playback;
    Transport& side = *transport;
    armed = true;

    command.call(contract, side);

    EXPECT_FALSE(armed) << "the player reported nothing from inside the call";
    ASSERT_TRUE(CommandProbe::lastReturn);
    EXPECT_TRUE(CommandProbe::lastReturn->player) << "the player went before its call returned";
    EXPECT_TRUE(CommandProbe::lastReturn->coordinator)
        << "the coordinator went before its call returned";
    EXPECT_FALSE(CommandProbe::live.contains(first)) << "the dropped player was kept";
    switch (action) {
        case Action::finish:
            EXPECT_FALSE(transport->canSeek());
            break;
        case Action::openSession:
            // finish() ends the session opened inside it, as any current one.
            if (std::string(command.name) == "finish") {
                EXPECT_TRUE(CommandProbe::live.empty());
                EXPECT_FALSE(transport->canSeek());
            } else {
                EXPECT_EQ(CommandProbe::live.size(), 1u);
                EXPECT_TRUE(transport->canSeek()) << "the new session's player is current";
            }
            break;
        case Action::dropCoordinator:
            EXPECT_FALSE(CommandProbe::coordinatorStream->isActive());
            EXPECT_TRUE(CommandProbe::live.empty());
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ObserverInsideACall,
    ::testing::Combine(::testing::Range(0, static_cast<int>(std::size(kCommands))),
                       ::testing::Values(Action::finish, Action::openSession,
                                         Action::dropCoordinator)),
    [](const ::testing::TestParamInfo<std::tuple<int, Action>>& info) {
        std::ostringstream name;
        name << kCommands[std::get<0>(info.param)].name << "_" << std::get<1>(info.param);
        return name.str();
    });

// A call inside another on the same player: an observer of what the player reports
// inside the outer one calls next(), inside which the player runs code that ends
// the session. The player waits for the outer one, not the inner.
enum class Outer { seek, subscriptionStep };

std::ostream& operator<<(std::ostream& out, Outer outer) {
    return out << (outer == Outer::seek ? "seek" : "subscriptionStep");
}

class CallInsideACall : public ProbeTest, public ::testing::WithParamInterface<Outer> {};

TEST_P(CallInsideACall, ThePlayerDroppedInTheInnerOneLivesUntilTheOuterOneReturns) {
    const CommandProbe* player = nullptr;
    bool finished = false;
    std::optional<bool> aliveAfterInnerCall;
    bool armed = false;
    const auto token = playback->playbackStatePublisher().sink([&](PlayerState state) {
        if (!armed || state == PlayerState::noSong)
            return;
        armed = false;
        // The session's player: the first one, or the one the step is for.
        ASSERT_EQ(CommandProbe::live.size(), 1u);
        player = *CommandProbe::live.begin();
        CommandProbe::insideNext = [&] {
            playback->finish();
            finished = true;
        };
        transport->next();
        aliveAfterInnerCall = CommandProbe::live.contains(player);
    });
    armed = true;

    if (GetParam() == Outer::seek)
        transport->seek(1s);
    else
        playback->registerSession(ServiceType::appleMusic);  // its first state, inside the step

    EXPECT_TRUE(finished);
    ASSERT_TRUE(aliveAfterInnerCall);
    EXPECT_TRUE(*aliveAfterInnerCall) << "released when the inner call returned";
    EXPECT_TRUE(CommandProbe::live.empty()) << "kept after the outer one returned";
}

INSTANTIATE_TEST_SUITE_P(Outers, CallInsideACall,
                         ::testing::Values(Outer::seek, Outer::subscriptionStep),
                         ::testing::PrintToStringParamName());

// The application drops its last references inside a call while a handler on
// the player's own thread holds the coordinator; that handler lets go first. The
// coordinator is still the call's until it returns, and is destroyed after, on the
// application's thread.
using CommandLifetime = CoordinatorTest;

TEST_F(CommandLifetime, AHandlerOnThePlayersThreadLettingGoInsideACallLeavesTheCoordinatorToIt) {
    using P = FakePlayerOf<struct HandlerLetsGoTag>;
    Testing::ScopedFakePlayerFamily family{P::family()};
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    playback->registerSession(ServiceType::spotify);
    auto transport = transportOf(playback);
    const std::weak_ptr<PlaybackContract> watch = playback;
    const auto applicationThread = std::this_thread::get_id();
    OrvoTest::Gate handlerEntered;
    OrvoTest::Gate referencesDropped;
    const auto token = playback->playbackStatePublisher().sink([&](PlayerState state) {
        if (std::this_thread::get_id() == applicationThread || state != PlayerState::playing)
            return;
        handlerEntered.open();
        referencesDropped.wait();
    });
    std::optional<bool> aliveAfterTheHandler;
    P::family().last()->onCall(Kind::seek, [&](FakePlayer& player) {
        std::thread reporter([&player] { player.publish(PlayerState::playing); });
        const bool entered = handlerEntered.waitFor(std::chrono::seconds(30));  // a deadlock guard
        playback.reset();
        transport.reset();
        referencesDropped.open();
        reporter.join();  // its handler has let its reference go
        if (entered)
            aliveAfterTheHandler = token.isActive();  // the coordinator's stream ends with it
    });
    Transport& side = *transport;

    side.seek(1s);

    ASSERT_TRUE(aliveAfterTheHandler) << "the handler on the player's thread never ran";
    EXPECT_TRUE(*aliveAfterTheHandler) << "destroyed on the player's thread inside the call";
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(token.isActive());
}

}  // namespace
}  // namespace OrvoPlayback::CoordinatorTests
