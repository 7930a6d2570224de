// Forwarding of setQueue, play, pause and finish to the current player.
#include <array>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <thread>

#include "CoordinatorSupport.hpp"

namespace OrvoPlayback::CoordinatorTests {
namespace {

using Transport = CoordinatorTest;
using Queue = std::vector<std::string>;

// Makes transport calls on the coordinator and reads the player's own call log to see what
// arrived. registerSession creates the player, so a test takes it from last() afterwards; calls
// made before that, or after finish, reach nobody and are not stored for later. While a session
// lasts, calls pass through unchanged, in order and on the caller's thread. finish forwards first
// and lets go of the player afterwards, so a state published from within the player's finish()
// still arrives. The last test replaces the fake with a bare player to show that the coordinator
// itself keeps a player alive for the length of a call.
std::vector<PlaybackItem> itemsOf(const Queue& songIds) {
    std::vector<PlaybackItem> items;
    for (const auto& id : songIds)
        items.emplace_back(id);
    return items;
}

TEST_F(Transport, WithoutAPlayerNothingIsCalledAndALostQueueStaysLost) {
    using P = FakePlayerOf<struct NoPlayerTag>;
    // Registering only names the type to use; no player exists until a session is opened.
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    const auto items = itemsOf({"lost"});
    playback->setQueue(items);
    playback->play();
    playback->pause();
    playback->finish();
    playback->finish();
    EXPECT_EQ(playback->playbackState(), PlayerState::noSong);
    EXPECT_TRUE(audio->calls().empty());

    playback->registerSession(ServiceType::spotify);
    // An empty log on the new player shows that the queue set earlier was not kept and replayed.
    EXPECT_TRUE(P::family().last()->calls().empty());
}

TEST_F(Transport, SetQueuePassesExactlyTheSongIdsInOrder) {
    using P = FakePlayerOf<struct QueueTag>;
    P::family().setInitialState(PlayerState::paused);
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    playback->registerSession(ServiceType::spotify);
    const auto player = P::family().last();
    // Chosen so that tidying up would show: an empty queue must still arrive as a call, a repeated
    // id must arrive twice, empty ids must stay, and 3, 1, 2 must not be sorted.
    const std::vector<Queue> queues = {{}, {"a", "a", ""}, {"3", "1", "2"}, {"", ""}, {"only"}};
    std::vector<PlayerCall> expected;
    for (const auto& queue : queues) {
        playback->setQueue(itemsOf(queue));
        expected.push_back({Kind::updateQueue, queue});
    }
    EXPECT_EQ(player->calls(), expected);
    EXPECT_EQ(playback->playbackState(), PlayerState::paused);
}

// What callers write first: a braced list; and any contiguous range of items.
TEST_F(Transport, SetQueueTakesABracedListAndAnyContiguousRange) {
    using P = FakePlayerOf<struct QueueFormsTag>;
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    playback->registerSession(ServiceType::spotify);
    const auto player = P::family().last();

    playback->setQueue({PlaybackItem("a"), PlaybackItem("b")});
    playback->setQueue({PlaybackItem("only")});
    // An empty braced list has to compile without ambiguity and still reach the player as an
    // updateQueue with no ids.
    playback->setQueue({});
    const std::array<PlaybackItem, 2> array{PlaybackItem("x"), PlaybackItem("y")};
    playback->setQueue(array);
    const PlaybackItem plain[] = {PlaybackItem("c1"), PlaybackItem("c2"), PlaybackItem("c3")};
    playback->setQueue(plain);
    const auto vector = itemsOf({"v1", "v2", "v3", "v4"});
    // Starts at index 1 and takes two items, so v2 and v3 arrive; v1 and v4 would show that the
    // bounds of the span were ignored.
    playback->setQueue(std::span(vector).subspan(1, 2));

    EXPECT_EQ(player->calls(), (std::vector<PlayerCall>{
                                   {Kind::updateQueue, {"a", "b"}},
                                   {Kind::updateQueue, {"only"}},
                                   {Kind::updateQueue, {}},
                                   {Kind::updateQueue, {"x", "y"}},
                                   {Kind::updateQueue, {"c1", "c2", "c3"}},
                                   {Kind::updateQueue, {"v2", "v3"}},
                               }));
}

TEST_F(Transport, PlayAndPauseAreForwardedOnTheCallersThread) {
    using P = FakePlayerOf<struct PlayPauseTag>;
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    playback->registerSession(ServiceType::spotify);
    const auto player = P::family().last();
    std::vector<std::thread::id> threads;
    // The hook runs inside the player's call, so it notes the thread on which the coordinator made
    // that call.
    for (const auto kind : {Kind::play, Kind::pause})
        player->onCall(kind, [&](FakePlayer&) { threads.push_back(std::this_thread::get_id()); });
    audio->clear();

    playback->play();
    playback->pause();
    playback->play();

    EXPECT_EQ(player->calls(),
              (std::vector<PlayerCall>{{Kind::play, {}}, {Kind::pause, {}}, {Kind::play, {}}}));
    // Three transport calls, three ids, all equal to this thread's: a hand-over to some other
    // thread would break the match.
    EXPECT_EQ(threads, std::vector<std::thread::id>(3, std::this_thread::get_id()));
    // The fake publishes nothing by itself: the state is still its initial one.
    EXPECT_EQ(playback->playbackState(), FakePlayerFamily::defaultInitialState);
    EXPECT_TRUE(audio->calls().empty());
}

TEST_F(Transport, FinishForwardsOnceThenNoPlayerIsReached) {
    using P = FakePlayerOf<struct FinishTag>;
    P::family().setInitialState(PlayerState::playing);
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    playback->registerSession(ServiceType::spotify);
    const auto player = P::family().last();
    audio->clear();

    playback->finish();
    // By now the player has been let go, so this call and the three after it must leave no trace
    // in its log.
    playback->finish();
    playback->play();
    playback->pause();
    playback->setQueue(itemsOf({"a"}));

    EXPECT_EQ(player->calls(), (std::vector<PlayerCall>{{Kind::finish, {}}}));
    // Ending the session does not reset the state; the last one the player delivered stays.
    EXPECT_EQ(playback->playbackState(), PlayerState::playing);
    EXPECT_TRUE(audio->calls().empty());
    // Only the test holds the dropped player now.
    EXPECT_EQ(player.use_count(), 1);
}

TEST_F(Transport, StatePublishedDuringFinishReachesTheCoordinator) {
    using P = FakePlayerOf<struct FinishPublishesTag>;
    P::family().setInitialState(PlayerState::playing);
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<P>());
    for (const auto state : {PlayerState::songFinished, PlayerState::failure}) {
        SCOPED_TRACE(to_string(state));
        playback->registerSession(ServiceType::spotify);
        // Set anew in each round, because every registerSession creates another player and the
        // hook belongs to the player.
        P::family().last()->onCall(Kind::finish, [state](FakePlayer& p) { p.publish(state); });
        audio->clear();
        playback->finish();
        EXPECT_EQ(playback->playbackState(), state);
        // finish makes no audio call of its own, so songFinished leaves the log empty and failure
        // leaves just the deactivation.
        EXPECT_EQ(audio->calls(), deactivates(state) ? deactivationCalls() : Calls{});
    }
}

// A player that does not keep itself alive: whether it survives its own play()
// depends on the coordinator alone.
std::set<const void*> liveProbes;
std::function<void()> onProbePlay;
// Kept outside the player so that the test can still read it after the player is destroyed.
bool probeAliveAtEndOfPlay = false;

class ProbePlayer final : public Player {
  public:
    // Tracks addresses from construction to destruction, so whether a probe is alive can be asked
    // without holding a reference, which would itself keep it alive.
    ProbePlayer() { liveProbes.insert(this); }
    ~ProbePlayer() override { liveProbes.erase(this); }
    PlayerState state() const override { return state_.value(); }
    Published<PlayerState>::Publisher statePublisher() const override {
        return state_.projectedValue();
    }
    void play() override {
        if (onProbePlay)
            onProbePlay();
        ++plays_;  // touches the object after the callback
        probeAliveAtEndOfPlay = liveProbes.contains(this);
    }
    void pause() override {}
    void finish() override {}
    void updateQueue(std::vector<std::string>) override {}

  private:
    Published<PlayerState> state_{PlayerState::playing};
    int plays_ = 0;
};

TEST_F(Transport, PlayerWhosePlayFinishesTheSessionRunsToItsEndAlive) {
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<ProbePlayer>());
    playback->registerSession(ServiceType::spotify);
    // Exactly one probe, held by the coordinator; the test takes no pointer to it on purpose.
    ASSERT_EQ(liveProbes.size(), 1u);
    // Runs in the middle of the player's play(): finish makes the coordinator give up the
    // session's player while that player is still executing.
    onProbePlay = [this] { playback->finish(); };
    // Cleared first, so that a true below can only come from the play() that follows.
    probeAliveAtEndOfPlay = false;

    playback->play();
    // The callback captures this test, so it must not stay behind in a variable that outlives it.
    onProbePlay = nullptr;

    EXPECT_TRUE(probeAliveAtEndOfPlay);
    EXPECT_TRUE(liveProbes.empty());  // dropped once the call returned
    EXPECT_EQ(playback->playbackState(), PlayerState::playing);
}

}  // namespace
}  // namespace OrvoPlayback::CoordinatorTests
