// The registry of player types and the opening of sessions.
#include <gmock/gmock.h>

#include <fstream>
#include <string>

#include "CoordinatorSupport.hpp"

namespace OrvoPlayback::CoordinatorTests {
namespace {

// Everything that happens during one registerSession, in order.
std::vector<std::string>* timeline = nullptr;
// Does nothing while no timeline is set, so set-up and tear-down around the measured call leave no
// entries.
void log(std::string event) {
    if (timeline)
        timeline->push_back(std::move(event));
}

struct TimelineTag;
// The destructor body runs before the base is destroyed, so serial() can still be read there.
class TimelinePlayer : public FakePlayerOf<TimelineTag> {
  public:
    ~TimelinePlayer() override { log("destroy player " + std::to_string(serial())); }
};

// Logs each call and reports success, so the coordinator's steps are not cut short by an audio
// error.
class TimelineAudioBackend final : public platform::AudioSessionBackend {
  public:
    void sharedInstanceRequested() override { log("audio sharedInstance"); }
    bool setCategory(platform::AudioSessionCategory category, platform::AudioSessionMode mode,
                     platform::AudioSessionOptions options, platform::AudioSessionError&) override {
        log("audio setCategory " + std::string(category.name) + " " + std::string(mode.name) +
            " options " + std::to_string(static_cast<std::uint64_t>(options)));
        return true;
    }
    bool setActive(bool active, platform::AudioSessionOptions options,
                   platform::AudioSessionError&) override {
        log(std::string("audio setActive ") + (active ? "true" : "false") + " options " +
            std::to_string(static_cast<std::uint64_t>(options)));
        return true;
    }
};

// Compares the whole log of one registerSession with a fixed list, so an extra, missing or moved
// step fails the test. Only the steps after the new player's stream is read depend on its state:
// playing just reaches the observer, while failure also deactivates the audio session.
TEST(SessionSteps, RegisterSessionRunsItsStepsInExactlyThisOrder) {
    struct Case {
        PlayerState newPlayerState;
        std::vector<std::string> tail;  // after the new player's stream is read
    };
    const std::vector<Case> cases = {
        {PlayerState::playing, {"observer playing"}},
        {PlayerState::failure,
         {"observer failure", "audio sharedInstance", "audio setActive false options 0"}},
    };
    // The new player is created before the old one is released, observers hear the reset before
    // the audio session is touched, and the new stream is read only after activation. The shared
    // instance is requested anew for each audio call, hence its two entries here and a third in
    // the failure tail.
    const std::vector<std::string> head = {
        "create player 2",
        "destroy player 1",
        "observer noSong",
        "audio sharedInstance",
        "audio setCategory AVAudioSessionCategoryPlayback AVAudioSessionModeDefault options 0",
        "audio sharedInstance",
        "audio setActive true options 0",
        "statePublisher player 2",
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_string(c.newPlayerState));
        // Restarts the family's numbering for each case; the expected entries name players 1 and 2
        // in both rounds.
        TimelinePlayer::family().reset();
        TimelinePlayer::family().onCreate([](FakePlayer& player) {
            log("create player " + std::to_string(player.serial()));
            player.onStatePublisher(
                [](FakePlayer& p) { log("statePublisher player " + std::to_string(p.serial())); });
        });
        Testing::ScopedAudioSessionBackend installed(std::make_shared<TimelineAudioBackend>());
        auto playback = Testing::makeCoordinator();
        playback->registerPlayer(ServiceType::spotify, PlayerType::of<TimelinePlayer>());
        // Applies to player 1 only. The state under test is set further down, before player 2 is
        // created.
        TimelinePlayer::family().setInitialState(PlayerState::paused);
        playback->registerSession(ServiceType::spotify);  // player 1, held by the coordinator only
        // Subscribed while the timeline is off, so the paused delivered on subscription is not
        // logged.
        const auto token = playback->playbackStatePublisher().sink(
            [](PlayerState state) { log("observer " + std::string(to_string(state))); });
        TimelinePlayer::family().setInitialState(c.newPlayerState);

        std::vector<std::string> events;
        timeline = &events;
        playback->registerSession(ServiceType::spotify);
        // Switched off before events goes out of scope. Player 2 is destroyed later, with the
        // coordinator, and its destructor would otherwise write to a vector that no longer exists.
        timeline = nullptr;

        EXPECT_EQ(events, head + c.tail);
        EXPECT_EQ(playback->playbackState(), c.newPlayerState);
    }
}

// Having no type for the service does not make registerSession a no-op: it still releases the old
// player, resets the state and activates the audio session. Only the steps that need a new player
// drop out.
TEST(SessionSteps, SessionWithoutAPlayerTypeStillResetsAndActivates) {
    using P = FakePlayerOf<struct NoTypeTag>;
    Testing::ScopedFakePlayerFamily family{P::family()};
    auto audio = std::make_shared<Testing::RecordingAudioSessionBackend>();
    Testing::ScopedAudioSessionBackend installed(audio);
    auto playback = Testing::makeCoordinator();
    P::family().setInitialState(PlayerState::playing);
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    playback->registerSession(ServiceType::spotify);
    // Keeps the old player alive past its session, so its empty call record can be checked at the
    // end.
    const auto previous = P::family().last();
    Recorder<PlayerState> states(playback->playbackStatePublisher());
    audio->clear();

    playback->registerSession(ServiceType::appleMusic);

    // The recorder receives playing on subscription; noSong is the only state the new session
    // adds.
    EXPECT_EQ(states.values(), (States{PlayerState::playing, PlayerState::noSong}));
    EXPECT_EQ(audio->calls(), activationCalls());
    // The previous player is released without a call and no player took its place.
    const std::vector<PlaybackItem> queue{PlaybackItem("x")};
    // These four calls find no current player. None may fail or reach the previous one.
    playback->setQueue(queue);
    playback->play();
    playback->pause();
    playback->finish();
    EXPECT_TRUE(previous->calls().empty());
    EXPECT_EQ(P::family().createdCount(), 1u);
    EXPECT_EQ(P::family().alive().size(), 1u);  // only the test holds it now
}

// Creation counts per type show which registration a session used. The spotify session raises B to
// 1 and leaves A at 0, and the two appleMusic sessions then raise A to 2 while B stays at 1.
TEST(PlayerRegistry, EachServiceCreatesPlayersOfItsOwnType) {
    using A = FakePlayerOf<struct RegistryATag>;
    using B = FakePlayerOf<struct RegistryBTag>;
    Testing::ScopedFakePlayerFamily familyA{A::family()};
    Testing::ScopedFakePlayerFamily familyB{B::family()};
    auto playback = Testing::makeCoordinator();
    playback->registerPlayer(ServiceType::appleMusic, PlayerType::of<A>());
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<B>());

    playback->registerSession(ServiceType::spotify);
    EXPECT_EQ(A::family().createdCount(), 0u);
    EXPECT_EQ(B::family().createdCount(), 1u);
    playback->registerSession(ServiceType::appleMusic);
    EXPECT_EQ(A::family().createdCount(), 1u);
    EXPECT_EQ(B::family().createdCount(), 1u);
    // Each session makes a fresh player; the replaced one is gone.
    playback->registerSession(ServiceType::appleMusic);
    EXPECT_EQ(A::family().createdCount(), 2u);
    ASSERT_EQ(A::family().alive().size(), 1u);
    // Serials count within one type: this is the second A, although it is the third player created
    // in the test.
    EXPECT_EQ(A::family().last()->serial(), 2u);
    EXPECT_TRUE(B::family().alive().empty());
}

// The registry is keyed by service, so the same type under two services is not a duplicate. Each
// session still makes its own player, and transport calls go to the newer one.
TEST(PlayerRegistry, OneTypeMayServeBothServices) {
    using P = FakePlayerOf<struct BothServicesTag>;
    Testing::ScopedFakePlayerFamily family{P::family()};
    auto playback = Testing::makeCoordinator();
    playback->registerPlayer(ServiceType::appleMusic, PlayerType::of<P>());
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    playback->registerSession(ServiceType::appleMusic);
    const auto first = P::family().last();
    playback->registerSession(ServiceType::spotify);
    const auto second = P::family().last();
    EXPECT_EQ(P::family().createdCount(), 2u);
    EXPECT_NE(first, second);
    playback->play();
    EXPECT_TRUE(first->calls().empty());
    EXPECT_EQ(second->calls(), (std::vector<PlayerCall>{{Kind::play, {}}}));
}

// The death test's child ends at the second registration; this shows the first
// registration is what the registry holds.
TEST(PlayerRegistry, FirstRegistrationIsTheOneSessionsUse) {
    using First = FakePlayerOf<struct FirstTypeTag>;
    Testing::ScopedFakePlayerFamily family{First::family()};
    auto playback = Testing::makeCoordinator();
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<First>());
    playback->registerSession(ServiceType::spotify);
    EXPECT_EQ(First::family().createdCount(), 1u);
}

// The line of the source that holds the registry's check, from 1 (0 if none).
int lineOfTheDuplicateCheck() {
    // The source is read when the test runs. If the file cannot be opened, the loop ends at once
    // and the result is 0, as it is when the text is not found.
    std::ifstream source(ORVOPLAYBACK_TEST_PLAYBACK_SOURCE);
    std::string line;
    // The first matching line wins. The match is on literal text, so renaming or reformatting the
    // check in the source means changing the search string too.
    for (int number = 1; std::getline(source, line); ++number)
        if (line.find("supportedPlayers.contains(serviceType)") != std::string::npos)
            return number;
    return 0;
}

TEST(PlayerRegistryDeathTest, SecondRegistrationForAServiceStopsWithItsReport) {
    // In this style the child process starts the test program afresh and runs this test up to the
    // death statement, so it does not depend on threads of the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The report carries the line number of the check. Looking it up keeps the expectation right
    // when lines are added above the check.
    const int checkLine = lineOfTheDuplicateCheck();
    ASSERT_NE(checkLine, 0) << "no registry check in " << ORVOPLAYBACK_TEST_PLAYBACK_SOURCE;
    using First = FakePlayerOf<struct DeathFirstTag>;
    using Other = FakePlayerOf<struct DeathOtherTag>;
    const std::vector<std::pair<ServiceType, std::string>> services = {
        {ServiceType::appleMusic, "appleMusic"}, {ServiceType::spotify, "spotify"}};
    for (const auto& [service, text] : services) {
        SCOPED_TRACE(text);
        // One whole line of standard error: file and line of the check, the prefix,
        // the message, the service's text and nothing after it.
        const std::string report = "(^|\n)Playback\\.cpp:" + std::to_string(checkLine) +
                                   ": Fatal error: "
                                   "Multiple players for the same service type \\(" +
                                   text + "\n";
        // Each service gets a new, empty registry, so the first registration below succeeds.
        auto playback = Testing::makeCoordinator();
        playback->registerPlayer(service, PlayerType::of<First>());
        // The statement runs in a child process. The parent's registry still holds just the first
        // registration, ready for the next check.
        EXPECT_DEATH(playback->registerPlayer(service, PlayerType::of<First>()),
                     ::testing::ContainsRegex(report));
        // A different type stops just the same, since the check looks only at the service.
        EXPECT_DEATH(playback->registerPlayer(service, PlayerType::of<Other>()),
                     ::testing::ContainsRegex(report));
    }
}

}  // namespace
}  // namespace OrvoPlayback::CoordinatorTests
