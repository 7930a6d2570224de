// The test kit's conveniences: what gtest prints for its values, the scoped
// family reset, the audio-session events and the fakes' initial state.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "OrvoPlayback/OrvoPlayback.hpp"
#include "OrvoPlayback/Testing/Coordinator.hpp"
#include "OrvoPlayback/Testing/FakePlayer.hpp"
#include "OrvoPlayback/Testing/Recorder.hpp"
#include "OrvoPlayback/Testing/RecordingAudioSessionBackend.hpp"

using namespace OrvoPlayback;
using namespace OrvoPlayback::Testing;
using ::testing::PrintToString;

namespace {

// The strings are made while the table is built, so the loop only compares. The value 9 has no
// name among the kinds and must print as a number. The last row cuts the text at 22 characters,
// just after the comma that follows the name, so the rest of the item's fields are left unchecked.
TEST(TestKitPrinting, EveryKitValuePrintsReadably) {
    using Kind = PlayerCall::Kind;
    using Event = AudioSessionEvent;
    const struct {
        std::string printed;
        std::string expected;
    } cases[] = {
        {PrintToString(PlayerCall{Kind::play, {}}), "play"},
        {PrintToString(PlayerCall{Kind::finish, {}}), "finish"},
        {PrintToString(PlayerCall{Kind::updateQueue, {"a", "b"}}), "updateQueue([\"a\", \"b\"])"},
        {PrintToString(PlayerCall{Kind::updateQueue, {}}), "updateQueue([])"},
        // A queue on a call of another kind is what makes it differ: shown too.
        {PrintToString(PlayerCall{Kind::pause, {"x"}}), "pause([\"x\"])"},
        {PrintToString(Kind::updateQueue), "updateQueue"},
        {PrintToString(static_cast<Kind>(9)), "PlayerCall::Kind(9)"},
        {PrintToString(AudioSessionCall::setActive(true, false)),
         "setActive(true, options 0) -> failed"},
        {PrintToString(AudioSessionCall::Kind::setCategory), "setCategory"},
        {PrintToString(Event::activationFailed), "activationFailed"},
        {PrintToString(AudioSessionEvents{Event::activated, Event::deactivated}),
         "{ activated, deactivated }"},
        {PrintToString(PlaybackItem("intro")).substr(0, 22), "PlaybackItem(\"intro\", "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.printed, c.expected);
}

// The message a newcomer reads when an expectation on calls fails: the calls by
// name, not their bytes.
TEST(TestKitPrinting, AFailedExpectationOnCallsNamesThem) {
    const std::vector<PlayerCall> got = {{PlayerCall::Kind::updateQueue, {"intro"}},
                                         {PlayerCall::Kind::play, {}}};
    const std::vector<PlayerCall> wanted = {{PlayerCall::Kind::play, {}}};
    // The macro passes only if the inner statement fails exactly once, without being fatal, and
    // its message contains the given text. The lists differ in length, so the inner comparison is
    // sure to fail.
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(got, wanted), "{ updateQueue([\"intro\"]), play }");
    EXPECT_NONFATAL_FAILURE(
        EXPECT_EQ(AudioSessionEvents{AudioSessionEvent::activated}, AudioSessionEvents{}),
        "{ activated }");
}

// The family a guard holds is reset when the guard is made and when it goes, so
// neither an earlier test's configuration nor this one's leaks.
TEST(ScopedFakePlayerFamily, ResetsTheFamilyOnEntryAndOnExit) {
    using P = FakePlayerOf<struct ScopedFamilyTag>;
    P::family().setInitialState(PlayerState::failure);  // left over by an earlier test
    P::family().onCreate([](FakePlayer& player) { player.publish(PlayerState::playing); });
    // Made before the guard, so it starts in failure and the hook moves it to playing. The pointer
    // keeps it alive to the end, where its state shows that a reset does not reach players already
    // made.
    const auto leftover = std::make_shared<P>();

    {
        // From here the count is 0 again although leftover was already made, and the hook above is
        // gone: had it stayed, fresh would be playing.
        ScopedFakePlayerFamily guard{P::family()};
        EXPECT_EQ(&guard.family(), &P::family());
        EXPECT_EQ(P::family().initialState(), FakePlayerFamily::defaultInitialState);
        EXPECT_EQ(P::family().createdCount(), 0u);
        const auto fresh = std::make_shared<P>();
        EXPECT_EQ(fresh->state(), FakePlayerFamily::defaultInitialState) << "no onCreate";
        // The serials start over with the reset as well, so the first player made under the guard
        // is number 1.
        EXPECT_EQ(fresh->serial(), 1u);

        guard->setInitialState(PlayerState::noSong);
        // The hook's state wins over the initial one: the next player starts in noSong, the hook
        // publishes failure, and failure is what state() gives as soon as make_shared returns.
        guard->onCreate([](FakePlayer& player) { player.publish(PlayerState::failure); });
        EXPECT_EQ(std::make_shared<P>()->state(), PlayerState::failure);
    }

    EXPECT_EQ(P::family().initialState(), FakePlayerFamily::defaultInitialState);
    // Checked before the next make_shared, which adds to the count.
    EXPECT_EQ(P::family().createdCount(), 0u);
    EXPECT_EQ(std::make_shared<P>()->state(), FakePlayerFamily::defaultInitialState);
    // Live players are left as they are.
    EXPECT_EQ(leftover->state(), PlayerState::playing);
    // No guard is left to clear up after the player made just above.
    P::family().reset();
}

// Every row is checked in two ways: eventsOf folds the written list directly, then the same calls
// are replayed on a recording backend, whose own events must come out the same.
TEST(AudioSessionEvents, FoldEachStepOfTheRecordedCalls) {
    using Call = AudioSessionCall;
    using enum AudioSessionEvent;
    // Category and mode are the same in all rows; only whether the call succeeds matters here.
    const auto category = [](bool ok) {
        return Call::setCategory(platform::AudioSessionCategoryPlayback,
                                 platform::AudioSessionModeDefault, ok);
    };
    // A category that is set shows as an event of its own only when no activation follows it. With
    // setActive(true) next, the pair folds into one activated or activationFailed; with
    // setActive(false) or nothing next, categorySet stands. Asking for the shared instance adds no
    // event, even between the two.
    const struct {
        const char* name;
        std::vector<Call> calls;
        AudioSessionEvents events;
    } cases[] = {
        {"nothing", {}, {}},
        {"one activation",
         {Call::sharedInstance(), category(true), Call::sharedInstance(), Call::setActive(true)},
         {activated}},
        {"activated, then deactivated",
         {category(true), Call::setActive(true), Call::setActive(false)},
         {activated, deactivated}},
        {"activation refused", {category(true), Call::setActive(true, false)}, {activationFailed}},
        {"category refused: no activation attempted", {category(false)}, {categoryRefused}},
        {"deactivation refused", {Call::setActive(false, false)}, {deactivationFailed}},
        {"a category set alone",
         {category(true), Call::setActive(false)},
         {categorySet, deactivated}},
        {"an activation without a category", {Call::setActive(true)}, {activated}},
        {"two sessions",
         {category(true), Call::setActive(true), category(true), Call::setActive(true),
          Call::setActive(false)},
         {activated, activated, deactivated}},
        {"a trailing category", {category(true)}, {categorySet}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(eventsOf(c.calls), c.events) << c.name;
        // A new backend for each row, so no calls or failure switches carry over from the row
        // before.
        auto backend = std::make_shared<RecordingAudioSessionBackend>();
        for (const auto& call : c.calls) {
            platform::AudioSessionError error;
            if (call.kind == Call::Kind::sharedInstance) {
                // This call has no outcome to arrange, so it skips the switches below.
                backend->sharedInstanceRequested();
                continue;
            }
            // All three switches follow the call about to be made, since only the one for its kind
            // bears on it. They are set again each time because a row can mix outcomes: in
            // "activation refused" the category must succeed and the activation after it must
            // fail.
            backend->failSetCategory(!call.succeeded);
            backend->failActivation(!call.succeeded);
            backend->failDeactivation(!call.succeeded);
            if (call.kind == Call::Kind::setCategory)
                backend->setCategory(call.category, call.mode, call.options, error);
            else
                backend->setActive(call.active, call.options, error);
        }
        EXPECT_EQ(backend->events(), c.events) << c.name;
    }
}

// A newcomer's first audio test: with the fakes' default start, a session that
// opens leaves the audio session active; an empty player (noSong) deactivates it
// at once, and saying so reads as the sentence it is.
class FirstAudioTest : public ::testing::Test {
  protected:
    using SpotifyFake = FakePlayerOf<struct FirstAudioTestTag>;
    // The order of these members matters. Each is built after what it relies on: the backend
    // before its installation, and the installation before the coordinator. They go in reverse, so
    // the coordinator's pointer is released while the backend is still installed, and the family
    // is reset last.
    ScopedFakePlayerFamily spotify{SpotifyFake::family()};
    std::shared_ptr<RecordingAudioSessionBackend> audio =
        std::make_shared<RecordingAudioSessionBackend>();
    ScopedAudioSessionBackend installed{audio};
    std::shared_ptr<PlaybackContract> playback = makeCoordinator();

    // Registering the type does not yet fix how the fake starts, so a test can still configure the
    // family before it calls registerSession.
    void SetUp() override {
        playback->registerPlayer(ServiceType::spotify, PlayerType::of<SpotifyFake>());
    }
};

TEST_F(FirstAudioTest, ADefaultFakeLeavesTheOpenedSessionActive) {
    playback->registerSession(ServiceType::spotify);
    EXPECT_EQ(playback->playbackState(), PlayerState::paused);
    // Setting the category and activating fold into this single event.
    EXPECT_EQ(audio->events(), AudioSessionEvents{AudioSessionEvent::activated});
    EXPECT_TRUE(audio->isActive());
}

TEST_F(FirstAudioTest, ActivatedOnceThenDeactivatedAfterFailure) {
    using enum AudioSessionEvent;
    playback->registerSession(ServiceType::spotify);
    // Must follow registerSession, which makes the fake that last() returns.
    SpotifyFake::family().last()->publish(PlayerState::failure);
    EXPECT_EQ(audio->events(), (AudioSessionEvents{activated, deactivated}));
    EXPECT_EQ(audio->count(activated), 1u);
}

TEST_F(FirstAudioTest, AFakeChosenToStartInNoSongDeactivatesAtOnce) {
    using enum AudioSessionEvent;
    // Has to come before registerSession, because the initial state is taken when the fake is
    // made.
    spotify->setInitialState(PlayerState::noSong);
    playback->registerSession(ServiceType::spotify);
    EXPECT_EQ(audio->events(), (AudioSessionEvents{activated, deactivated}));
    // A later playing does not activate it again; the next session does.
    SpotifyFake::family().last()->publish(PlayerState::playing);
    EXPECT_FALSE(audio->isActive());
    // The family still holds noSong as its initial state, so the second fake deactivates at once
    // too: two sessions of two events each make the four below.
    playback->registerSession(ServiceType::spotify);
    EXPECT_EQ(audio->events(),
              (AudioSessionEvents{activated, deactivated, activated, deactivated}));
}

}  // namespace

// --- Recorder's bounded waits --------------------------------------------------------

TEST(RecorderThreads, ForValuesFromAnotherThreadAndGivesUpAfterTheTimeout) {
    // The recorder receives the current 0 on subscribing, so the writer's 100 values bring the
    // total to 101.
    Published<int> value(0);
    Recorder<int> got(value.projectedValue());
    std::thread writer([&] {
        for (int i = 1; i <= 100; ++i)
            value.set(i);
    });
    EXPECT_TRUE(got.waitFor(101, std::chrono::seconds(30)));
    writer.join();
    // With no time to wait, this passes only because the condition already holds when it is first
    // tested. Calling back() is allowed since the wait above has seen 101 values.
    EXPECT_TRUE(got.waitFor([](const std::vector<int>& v) { return v.back() == 100; },
                            std::chrono::seconds(0)));
    // This wait has to run out for the test to pass, so it is kept to a millisecond.
    EXPECT_FALSE(got.waitFor(102, std::chrono::milliseconds(1))) << "nothing more comes";
}

TEST(RecorderThreads, ForAStreamReceivedOnALoopThatTheWaitRuns) {
    Published<int> value(0);
    // Declared before the recorder, so it outlives the subscription that delivers on it.
    RunLoop loop;
    Recorder<int> got(value.projectedValue().receive(loop));
    std::thread writer([&] { value.set(1); });
    // Values sent to the loop are delivered only while something runs it, and here the waiting
    // thread does so itself. The count of 2 is the starting 0 and the writer's 1.
    EXPECT_TRUE(got.waitFor(2, std::chrono::seconds(30), loop));
    writer.join();
    EXPECT_EQ(got.values(), (std::vector{0, 1}));
}
