// The coordinator's calls on the shared audio session.
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CoordinatorSupport.hpp"
#include "Gate.hpp"

namespace OrvoPlayback::CoordinatorTests {
namespace {

using AudioSessionControl = CoordinatorTest;
using Backend = Testing::RecordingAudioSessionBackend;
using Testing::AudioSessionEvent;
using Testing::AudioSessionEvents;

TEST_F(AudioSessionControl, EachSessionSetsTheCategoryThenActivates) {
    using P = FakePlayerOf<struct ActivationTag>;
    P::family().setInitialState(PlayerState::playing);
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    // The counter is static and may already be above zero, so the test compares differences: two
    // requests per activation times three sessions gives 6.
    const auto requests = platform::AudioSession::sharedInstanceRequests();

    playback->registerSession(ServiceType::spotify);
    EXPECT_EQ(audio->calls(), activationCalls());
    playback->registerSession(ServiceType::appleMusic);  // no player type: activates all the same
    // A repeated session for the same service is not skipped; it sets the category and activates
    // again although the session is already active.
    playback->registerSession(ServiceType::spotify);

    EXPECT_EQ(audio->calls(), activationCalls() + activationCalls() + activationCalls());
    EXPECT_EQ(platform::AudioSession::sharedInstanceRequests() - requests, 6u);
    EXPECT_TRUE(audio->isActive());
}

TEST_F(AudioSessionControl, TransportAndNonEndingStatesLeaveTheSessionAlone) {
    using P = FakePlayerOf<struct LeftAloneTag>;
    P::family().setInitialState(PlayerState::paused);
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    playback->registerSession(ServiceType::spotify);
    const auto player = P::family().last();
    // Drops the activation's own calls, so an empty log at the end means that nothing after this
    // point reached the backend. The active flag survives the clear.
    audio->clear();

    for (const auto state : {PlayerState::playing, PlayerState::songFinished, PlayerState::paused})
        player->publish(state);
    const std::vector<PlaybackItem> queue{PlaybackItem("a")};
    playback->setQueue(queue);
    playback->play();
    playback->pause();
    playback->finish();

    EXPECT_TRUE(audio->calls().empty());
    EXPECT_TRUE(audio->isActive());
}

TEST_F(AudioSessionControl, FailuresAreDroppedAndTheOperationCarriesOn) {
    // A refusal to inject, the state the new player starts in, and the calls expected from a
    // single registerSession.
    struct Case {
        const char* name;
        std::function<void(Backend&)> inject;
        PlayerState newPlayerState;
        Calls expected;
        // Equals the number of sharedInstance entries in expected, checked separately against the
        // platform's own counter.
        std::uint64_t sharedInstanceRequests;
    };
    const auto category = AudioSessionCall::setCategory(platform::AudioSessionCategoryPlayback,
                                                        platform::AudioSessionModeDefault);
    const auto refusedCategory = AudioSessionCall::setCategory(
        platform::AudioSessionCategoryPlayback, platform::AudioSessionModeDefault, false);
    const auto sharedInstance = AudioSessionCall::sharedInstance();
    // A refused category ends the activation before setActive, after 1 request; a refused
    // activation comes one step later, after 2. A starting state that deactivates adds one request
    // and a setActive(false), giving 1 + 1 = 2 in the second case and 2 + 1 = 3 in the last. The
    // second case shows that this happens even though the session was not activated.
    const std::vector<Case> cases = {
        {"category refused",
         [](Backend& b) { b.failSetCategory(true); },
         PlayerState::playing,
         {sharedInstance, refusedCategory},
         1},
        {"category refused, then a failure deactivates",
         [](Backend& b) { b.failSetCategory(true); }, PlayerState::failure,
         Calls{sharedInstance, refusedCategory} + deactivationCalls(), 2},
        {"activation refused",
         [](Backend& b) { b.failActivation(true); },
         PlayerState::playing,
         {sharedInstance, category, sharedInstance, AudioSessionCall::setActive(true, false)},
         2},
        {"deactivation refused", [](Backend& b) { b.failDeactivation(true); },
         PlayerState::invalidSubscription,
         activationCalls() + Calls{sharedInstance, AudioSessionCall::setActive(false, false)}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = std::make_shared<Backend>();
        // Installed before the coordinator is built, and fresh for each case, so neither fail
        // flags nor logged calls carry over.
        Testing::ScopedAudioSessionBackend scoped(backend);
        c.inject(*backend);
        auto coordinator = Testing::makeCoordinator();
        using P = FakePlayerOf<struct FailureTag>;
        // The cases share one player type and so one family. The reset has to come before
        // setInitialState, since it would overwrite the state.
        P::family().reset();
        P::family().setInitialState(c.newPlayerState);
        coordinator->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
        // Subscribed before the session, so three values are due: noSong on subscribing, noSong
        // from the session's reset, then the new player's state.
        Recorder<PlayerState> states(coordinator->playbackStatePublisher());
        const auto requests = platform::AudioSession::sharedInstanceRequests();

        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        coordinator->registerSession(ServiceType::spotify);
        // Capturing ends right after registerSession, so only its output is checked, and the next
        // case can start a capture of its own.
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(backend->calls(), c.expected);
        EXPECT_EQ(platform::AudioSession::sharedInstanceRequests() - requests,
                  c.sharedInstanceRequests);
        // The subscription step ran and the state was stored as usual; no trace.
        EXPECT_EQ(states.values(),
                  (States{PlayerState::noSong, PlayerState::noSong, c.newPlayerState}));
        EXPECT_EQ(coordinator->playbackState(), c.newPlayerState);
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, "");
        // And the session works.
        coordinator->play();
        // Exactly one play and nothing before it: the refused audio step sent no command to the
        // player.
        EXPECT_EQ(P::family().last()->calls(), (std::vector<PlayerCall>{{Kind::play, {}}}));
    }
}

// An observer of failure falls back to the other service, whose category or
// activation the backend refuses: no activation happened after the failure, so its
// deactivation is made and the session ends inactive.
enum class Refused { category, activation };

class RefusedFallbackBase : public CoordinatorTest {
  protected:
    explicit RefusedFallbackBase(Refused refused) : refused_(refused) {}
    using Failing = FakePlayerOf<struct RefusedFallbackFailingTag>;
    using Fallback = FakePlayerOf<struct RefusedFallbackOtherTag>;
    Testing::ScopedFakePlayerFamily failing{Failing::family()};
    Testing::ScopedFakePlayerFamily fallback{Fallback::family()};

    void SetUp() override {
        Failing::family().setInitialState(PlayerState::playing);
        Fallback::family().setInitialState(PlayerState::paused);
        playback->registerPlayer(ServiceType::spotify, PlayerType::of<Failing>());
        playback->registerPlayer(ServiceType::appleMusic, PlayerType::of<Fallback>());
        playback->registerSession(ServiceType::spotify);
        ASSERT_TRUE(audio->isActive());
        audio->clear();
    }
    void refuse() {
        if (refused_ == Refused::category)
            audio->failSetCategory(true);
        else
            audio->failActivation(true);
    }
    AudioSessionEvent refusal() const {
        return refused_ == Refused::category ? AudioSessionEvent::categoryRefused
                                             : AudioSessionEvent::activationFailed;
    }
    const Refused refused_;
};

class RefusedFallback : public RefusedFallbackBase, public ::testing::WithParamInterface<Refused> {
  protected:
    RefusedFallback() : RefusedFallbackBase(GetParam()) {}
};

// A refused category is known before any deactivation is stale: only a refused
// activation has a flight.
class RefusedActivation : public RefusedFallbackBase {
  protected:
    RefusedActivation() : RefusedFallbackBase(Refused::activation) {}
};

TEST_P(RefusedFallback, TheFailuresDeactivationIsMadeAndTheSessionEndsInactive) {
    refuse();
    bool fellBack = false;
    const auto observer = playback->playbackStatePublisher().sink([&](PlayerState state) {
        if (state == PlayerState::failure && !fellBack) {
            fellBack = true;
            playback->registerSession(ServiceType::appleMusic);
        }
    });
    Failing::family().last()->publish(PlayerState::failure);

    EXPECT_TRUE(fellBack);
    EXPECT_EQ(audio->events(), (AudioSessionEvents{refusal(), AudioSessionEvent::deactivated}));
    EXPECT_FALSE(audio->isActive());
    EXPECT_EQ(playback->playbackState(), PlayerState::paused);  // the fallback's player
}

// The same on two threads: the failure is stored on the player's thread before
// the fallback opens on the application's thread, and its deactivation comes
// while the refused activation is in flight there. It is dropped as stale then;
// the refusal makes it.
TEST_F(RefusedActivation, ADeactivationDroppedWhileItIsInFlightIsMadeByIt) {
    refuse();
    OrvoTest::Gate stored, inFlight, goOn, answered;
    // On the player's thread, between the failure's store and its deactivation.
    bool armed = true;  // the player's thread alone reads and writes it
    const auto observer = playback->playbackStatePublisher().sink([&](PlayerState state) {
        if (state == PlayerState::failure && armed) {
            armed = false;
            stored.open();
            goOn.wait();
        }
    });
    audio->onSetActive([&](bool active) {
        if (!active)
            return;
        inFlight.open();
        answered.wait();
    });
    const auto failed = Failing::family().last();  // kept: it publishes from its thread
    std::thread player([&] { failed->publish(PlayerState::failure); });
    stored.wait();
    std::thread application([&] { playback->registerSession(ServiceType::appleMusic); });
    inFlight.wait();
    goOn.open();
    player.join();  // its deactivation found the activation in flight, and returned
    const auto whileInFlight = audio->events();
    answered.open();
    application.join();
    audio->onSetActive(nullptr);

    EXPECT_EQ(whileInFlight, (AudioSessionEvents{AudioSessionEvent::categorySet}))
        << "dropped while the activation was in flight";
    EXPECT_EQ(audio->events(), (AudioSessionEvents{refusal(), AudioSessionEvent::deactivated}));
    EXPECT_FALSE(audio->isActive());
}

// An activation that the backend takes still makes the failure's deactivation
// stale, as before.
TEST_F(AudioSessionControl, AFallbackThatActivatesLeavesTheSessionActive) {
    using P = FakePlayerOf<struct TakenFallbackTag>;
    Testing::ScopedFakePlayerFamily family{P::family()};
    P::family().setInitialState(PlayerState::playing);
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    playback->registerSession(ServiceType::spotify);
    audio->clear();
    bool fellBack = false;
    const auto observer = playback->playbackStatePublisher().sink([&](PlayerState state) {
        if (state == PlayerState::failure && !fellBack) {
            fellBack = true;
            playback->registerSession(ServiceType::spotify);
        }
    });
    const auto failed = P::family().last();
    failed->publish(PlayerState::failure);
    EXPECT_EQ(audio->events(), (AudioSessionEvents{AudioSessionEvent::activated}));
    EXPECT_TRUE(audio->isActive());
}

// What backends heard, and when they died: it outlives them.
class Journal {
  public:
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

// The backend call that JournalBackend refuses, if any.
enum class RefusedCall { none, category, activation, deactivation };

// Writes what it hears into a journal under its name. With gates, its first
// setActive(false) says it has begun, then waits to be let go. Told to refuse a
// call, it fails every such call with a long message, once it has noted whether
// the error place it was given was empty; told to throw as well, it throws once
// it has filled the error place.
class JournalBackend final : public platform::AudioSessionBackend {
  public:
    JournalBackend(Journal& journal, std::string name)
        : journal_(journal), name_(std::move(name)) {}
    ~JournalBackend() override { journal_.add(name_ + " destroyed"); }

    void blockFirstDeactivation(OrvoTest::Gate& begun, OrvoTest::Gate& letGo) {
        begun_ = &begun;
        letGo_ = &letGo;
    }
    void refuse(RefusedCall call, bool throws = false) {
        refused_ = call;
        throws_ = throws;
    }

    void sharedInstanceRequested() override { journal_.add(name_ + " request"); }
    bool setCategory(platform::AudioSessionCategory, platform::AudioSessionMode,
                     platform::AudioSessionOptions, platform::AudioSessionError& error) override {
        return answer(RefusedCall::category, "category", error);
    }
    bool setActive(bool active, platform::AudioSessionOptions,
                   platform::AudioSessionError& error) override {
        if (!active && begun_) {
            std::exchange(begun_, nullptr)->open();
            letGo_->wait();
        }
        return active ? answer(RefusedCall::activation, "active", error)
                      : answer(RefusedCall::deactivation, "inactive", error);
    }

  private:
    bool answer(RefusedCall call, const std::string& what, platform::AudioSessionError& error) {
        if (call != refused_) {
            journal_.add(name_ + " " + what);
            return true;
        }
        journal_.add(name_ + " " + what + " refused, given " +
                     (error.code == 0 && error.message.empty() ? "an empty" : "a used") + " error");
        error = {3, std::string(100, 'x')};  // beyond any inline buffer
        if (throws_)
            throw std::runtime_error("backend " + what);
        return false;
    }

    Journal& journal_;
    const std::string name_;
    OrvoTest::Gate* begun_ = nullptr;  // used by the one deactivating thread
    OrvoTest::Gate* letGo_ = nullptr;
    RefusedCall refused_ = RefusedCall::none;
    bool throws_ = false;
};

using Strings = std::vector<std::string>;

// A player's deactivation on its own thread that is in the backend when the
// application installs another: it finishes on the backend it started with,
// which lives until the call returns and is then released by that thread (the
// swap could not); the new backend hears nothing of it. Both on a thread whose
// first call on the session this is, and on one that made calls before.
class SwapDuringDeactivation : public CoordinatorTest,
                               public ::testing::WithParamInterface<bool> {};

TEST_P(SwapDuringDeactivation, FinishesOnItsBackendWhichItThenReleases) {
    const bool calledBefore = GetParam();
    using P = FakePlayerOf<struct SwapDuringDeactivationTag>;
    Testing::ScopedFakePlayerFamily family{P::family()};
    P::family().setInitialState(PlayerState::playing);
    Journal journal;
    OrvoTest::Gate begun, letGo;
    auto first = std::make_shared<JournalBackend>(journal, "first");
    first->blockFirstDeactivation(begun, letGo);
    Testing::ScopedAudioSessionBackend installed{first};
    first.reset();  // the session holds it alone now
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    playback->registerSession(ServiceType::spotify);
    const auto player = P::family().last();
    const auto requests = platform::AudioSession::sharedInstanceRequests();

    std::thread thread([&] {
        if (calledBefore)
            platform::AudioSession::sharedInstance().setActive(true,
                                                               platform::AudioSessionOptions::none);
        player->publish(PlayerState::failure);
    });
    begun.wait();
    platform::AudioSession::setBackend(std::make_shared<JournalBackend>(journal, "second"));
    const auto duringTheCall = journal.entries();
    letGo.open();
    thread.join();

    const Strings opened{"first request", "first category", "first request", "first active"};
    const Strings before = calledBefore ? Strings{"first request", "first active"} : Strings{};
    EXPECT_EQ(duringTheCall, (opened + before + Strings{"first request"}))
        << "the replaced backend stays alive while the call runs";
    EXPECT_EQ(journal.entries(),
              (opened + before + Strings{"first request", "first inactive", "first destroyed"}));
    EXPECT_EQ(platform::AudioSession::sharedInstanceRequests() - requests, calledBefore ? 2u : 1u);
    EXPECT_EQ(playback->playbackState(), PlayerState::failure);
}

INSTANTIATE_TEST_SUITE_P(, SwapDuringDeactivation, ::testing::Bool(), [](const auto& info) {
    return info.param ? "OnAThreadThatCalledBefore" : "OnAThreadsFirstCall";
});

// The error place of a call whose error the coordinator discards is empty for the
// backend every time, also after the backend filled it on the same thread: for
// the activation's two calls (sessions opened one after another on the
// application's thread) and for the deactivation (failures on the player's
// thread, and on the application's). A backend that throws instead counts as
// one that refused: the same calls follow, and nothing leaves the coordinator.
struct EmptyErrorPlaceCase {
    const char* name;
    RefusedCall refused;
    bool throws = false;
    friend void PrintTo(const EmptyErrorPlaceCase& c, std::ostream* out) { *out << c.name; }
};

class EmptyErrorPlace : public CoordinatorTest,
                        public ::testing::WithParamInterface<EmptyErrorPlaceCase> {};

TEST_P(EmptyErrorPlace, EveryCallGivesTheBackendAnEmptyErrorPlace) {
    const auto refused = GetParam().refused;
    using P = FakePlayerOf<struct EmptyErrorPlaceTag>;
    Testing::ScopedFakePlayerFamily family{P::family()};
    P::family().setInitialState(PlayerState::playing);
    Journal journal;
    auto refusing = std::make_shared<JournalBackend>(journal, "backend");
    refusing->refuse(refused, GetParam().throws);
    Testing::ScopedAudioSessionBackend installed{refusing};
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());

    const Strings request{"backend request"};
    Strings expected;
    const auto opened = [&] {
        if (refused == RefusedCall::category)
            return request + Strings{"backend category refused, given an empty error"};
        return request + Strings{"backend category"} + request +
               Strings{refused == RefusedCall::activation
                           ? "backend active refused, given an empty error"
                           : "backend active"};
    }();
    if (refused == RefusedCall::deactivation) {
        playback->registerSession(ServiceType::spotify);
        const auto player = P::family().last();
        std::thread thread([&] {
            for (const auto state :
                 {PlayerState::failure, PlayerState::playing, PlayerState::invalidSubscription,
                  PlayerState::playing, PlayerState::noSong})
                player->publish(state);
        });
        thread.join();
        for (const auto state : {PlayerState::playing, PlayerState::failure})
            player->publish(state);  // and on the application's thread
        const auto deactivation =
            request + Strings{"backend inactive refused, given an empty error"};
        expected = opened + deactivation + deactivation + deactivation + deactivation;
    } else {
        for (int i = 0; i < 3; ++i)
            playback->registerSession(ServiceType::spotify);
        expected = opened + opened + opened;
    }
    EXPECT_EQ(journal.entries(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    , EmptyErrorPlace,
    ::testing::Values(EmptyErrorPlaceCase{"Category", RefusedCall::category},
                      EmptyErrorPlaceCase{"Activation", RefusedCall::activation},
                      EmptyErrorPlaceCase{"Deactivation", RefusedCall::deactivation},
                      EmptyErrorPlaceCase{"CategoryThrows", RefusedCall::category, true},
                      EmptyErrorPlaceCase{"ActivationThrows", RefusedCall::activation, true},
                      EmptyErrorPlaceCase{"DeactivationThrows", RefusedCall::deactivation, true}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(, RefusedFallback,
                         ::testing::Values(Refused::category, Refused::activation),
                         [](const auto& info) {
                             return info.param == Refused::category ? "Category" : "Activation";
                         });

}  // namespace
}  // namespace OrvoPlayback::CoordinatorTests
