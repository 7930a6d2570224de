// currentItem follows the song that the session's player is on: exactly for a
// player that reports its position, by its states for one that does not.
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "CoordinatorSupport.hpp"

namespace OrvoPlayback::CoordinatorTests {
namespace {

using Testing::StatesOnly;
using Exact = FakePlayerOf<struct ExactItemTag>;
using RuleFake = FakePlayerOf<struct RuleItemTag>;
using Rule = StatesOnly<RuleFake>;

// One step of a case, on the coordinator or on the session's player.
struct Step {
    enum class Kind { queue, state, moveTo, leave, position, finish, session, earlierMoveTo };
    Kind kind;
    std::vector<std::string> songs = {};
    PlayerState state = PlayerState::playing;
    std::size_t index = 0;
    std::uint64_t queue = 0;
};
Step Queue(std::vector<std::string> songs) {
    return {Step::Kind::queue, std::move(songs)};
}
Step State(PlayerState state) {
    return {Step::Kind::state, {}, state};
}
Step MoveTo(std::size_t index) {
    return {Step::Kind::moveTo, {}, PlayerState::playing, index};
}
Step Leave() {
    return {Step::Kind::leave};
}
// A raw report: the song at `index` of the player's `queue`-th queue.
Step Position(std::uint64_t queue, std::size_t index) {
    return {Step::Kind::position, {}, PlayerState::playing, index, queue};
}
Step Finish() {
    return {Step::Kind::finish};
}
Step Session() {
    return {Step::Kind::session};
}
// The player of the session before the last one reports a position.
Step EarlierMoveTo(std::size_t index) {
    return {Step::Kind::earlierMoveTo, {}, PlayerState::playing, index};
}

constexpr auto playing = PlayerState::playing;
constexpr auto paused = PlayerState::paused;
constexpr auto songFinished = PlayerState::songFinished;

struct Case {
    const char* name;
    bool exact;  // a player that reports its position, or one of states only
    std::vector<Step> steps;
    // The songs of the items written after the initial absent one; "-" is absent.
    std::vector<std::string> seen;
    // What observers of a new session's reset to noSong read as the current item.
    std::vector<std::string> readOnReset = {};
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
    return out << c.name;
}

const Case kCases[] = {
    // Exact players.
    {"ExactQueueAloneWritesNothing", true, {Queue({"a", "b", "c"})}, {}},
    {"ExactFollowsThreeSongsThenNone",
     true,
     {Queue({"a", "b", "c"}), MoveTo(0), State(playing), MoveTo(1), MoveTo(2), Leave()},
     {"a", "b", "c", "-"}},
    {"ExactSamePositionTwiceIsOneChange", true, {Queue({"a", "b"}), MoveTo(0), MoveTo(0)}, {"a"}},
    {"ExactPauseAndResumeKeepTheItem",
     true,
     {Queue({"a", "b"}), MoveTo(0), State(playing), State(paused), State(playing)},
     {"a"}},
    {"ExactStatesAloneMoveNothing",
     true,
     {Queue({"a", "b"}), State(playing), State(songFinished), State(playing)},
     {}},
    {"ExactFailureClearsUntilTheNextReport",
     true,
     {Queue({"a", "b"}), MoveTo(1), State(PlayerState::failure), State(playing), MoveTo(1)},
     {"b", "-", "b"}},
    {"ExactNoSongClears", true, {Queue({"a"}), MoveTo(0), State(PlayerState::noSong)}, {"a", "-"}},
    {"ExactInvalidSubscriptionClears",
     true,
     {Queue({"a"}), MoveTo(0), State(PlayerState::invalidSubscription)},
     {"a", "-"}},
    {"ExactReportAboutAnOlderQueueIsIgnored",
     true,
     {Queue({"a", "b"}), MoveTo(1), Queue({"c", "d"}), Position(1, 0), MoveTo(0)},
     {"b", "c"}},
    {"ExactNewQueueWritesNothingUntilReported",
     true,
     {Queue({"a"}), MoveTo(0), Queue({"c"})},
     {"a"}},
    {"ExactIndexPastTheQueueIsNone", true, {Queue({"a"}), MoveTo(0), Position(1, 5)}, {"a", "-"}},
    {"ExactFinishClears", true, {Queue({"a"}), MoveTo(0), Finish(), MoveTo(0)}, {"a", "-"}},
    {"ExactNewSessionClearsAndIgnoresTheEarlierPlayer",
     true,
     {Queue({"a"}), MoveTo(0), Session(), EarlierMoveTo(0), MoveTo(0)},
     {"a", "-"},
     {"-"}},
    {"ExactItemIsAbsentForTheResetsObservers",
     true,
     {Queue({"a"}), MoveTo(0), State(playing), Session(), Session()},
     {"a", "-"},
     {"-", "-"}},
    // Players of states only.
    {"RuleQueueAloneWritesNothing", false, {Queue({"a", "b"})}, {}},
    {"RuleFollowsThreeSongsThenNone",
     false,
     {Queue({"a", "b", "c"}), State(playing), State(songFinished), State(playing),
      State(songFinished), State(playing), State(songFinished)},
     {"a", "b", "c", "-"}},
    {"RulePauseAndResumeKeepTheSong",
     false,
     {Queue({"a", "b"}), State(playing), State(paused), State(playing)},
     {"a"}},
    {"RuleFinishedSongStaysUntilTheNextPlaying",
     false,
     {Queue({"a", "b"}), State(playing), State(songFinished), State(paused)},
     {"a"}},
    {"RulePlayingBeforeTheQueueCountsNot",
     false,
     {State(playing), Queue({"a"}), State(paused), State(playing)},
     {"a"}},
    {"RuleNewQueueStartsAtItsFirstSong",
     false,
     {Queue({"a", "b"}), State(playing), Queue({"c", "d"}), State(paused), State(playing)},
     {"a", "c"}},
    {"RuleFailureClearsAndDropsTheQueue",
     false,
     {Queue({"a", "b"}), State(playing), State(PlayerState::failure), State(playing)},
     {"a", "-"}},
    {"RuleNoSongClearsAndDropsTheQueue",
     false,
     {Queue({"a", "b"}), State(playing), State(PlayerState::noSong), State(paused), State(playing)},
     {"a", "-"}},
    {"RuleEmptyQueueKeepsTheItemUntilReported",
     false,
     {Queue({"a"}), State(playing), Queue({}), State(paused), State(playing),
      State(PlayerState::invalidSubscription)},
     {"a", "-"}},
    {"RuleFinishClears", false, {Queue({"a"}), State(playing), Finish()}, {"a", "-"}},
    {"RuleNewSessionClears",
     false,
     {Queue({"a"}), State(playing), Session(), State(songFinished), State(playing)},
     {"a", "-"},
     {"-"}},
    {"RuleItemIsAbsentForTheResetsObservers",
     false,
     {Queue({"a", "b"}), State(playing), State(songFinished), State(playing), Session()},
     {"a", "b", "-"},
     {"-"}},
};

class CurrentItemRule : public CoordinatorTest, public ::testing::WithParamInterface<Case> {
  protected:
    Testing::ScopedFakePlayerFamily exactFamily{Exact::family()};
    Testing::ScopedFakePlayerFamily ruleFamily{RuleFake::family()};
};

std::vector<std::string> songsOf(const std::vector<std::optional<PlaybackItem>>& items) {
    std::vector<std::string> songs;
    for (const auto& item : items)
        songs.push_back(item ? item->songId() : "-");
    return songs;
}

TEST_P(CurrentItemRule, ItemsWrittenAreTheSongsThePlayerIsOn) {
    const Case& c = GetParam();
    const auto service = c.exact ? ServiceType::spotify : ServiceType::appleMusic;
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<Exact>());
    playback->registerPlayer(ServiceType::appleMusic, PlayerType::of<Rule>());
    Recorder<std::optional<PlaybackItem>> items(playback->currentItemPublisher());
    playback->registerSession(service);
    FakePlayerFamily& family = c.exact ? Exact::family() : RuleFake::family();
    auto player = family.last();
    std::shared_ptr<FakePlayer> earlier;
    std::vector<PlaybackItem> handed;  // every item handed over, to check identities
    bool resetting = false;            // a Session step runs
    std::vector<std::string> readOnReset;
    const auto resetObserver = playback->playbackStatePublisher().sink([&](PlayerState state) {
        if (resetting && state == PlayerState::noSong) {
            const auto item = playback->currentItem();
            readOnReset.push_back(item ? item->songId() : "-");
        }
    });

    for (const Step& step : c.steps) {
        switch (step.kind) {
            case Step::Kind::queue: {
                std::vector<PlaybackItem> queue;
                for (const auto& song : step.songs)
                    queue.emplace_back(song);
                handed.insert(handed.end(), queue.begin(), queue.end());
                playback->setQueue(queue);
                break;
            }
            case Step::Kind::state:
                player->publish(step.state);
                break;
            case Step::Kind::moveTo:
                player->moveTo(step.index);
                break;
            case Step::Kind::leave:
                player->leaveQueue();
                break;
            case Step::Kind::position:
                player->publishPosition(QueuePosition{step.queue, step.index});
                break;
            case Step::Kind::finish:
                playback->finish();
                break;
            case Step::Kind::session:
                earlier = player;
                resetting = true;
                playback->registerSession(service);
                resetting = false;
                player = family.last();
                break;
            case Step::Kind::earlierMoveTo:
                earlier->moveTo(step.index);
                break;
        }
    }

    EXPECT_EQ(readOnReset, c.readOnReset);
    auto written = items.values();
    ASSERT_FALSE(written.empty());
    EXPECT_FALSE(written.front().has_value());  // the subscription's first value
    written.erase(written.begin());
    EXPECT_EQ(songsOf(written), c.seen);
    // Each item written is one of those handed over, by its own identifier.
    for (const auto& item : written) {
        if (!item)
            continue;
        const bool handedOver =
            std::any_of(handed.begin(), handed.end(), [&](const PlaybackItem& h) {
                return h.customIdentifier() == item->customIdentifier();
            });
        EXPECT_TRUE(handedOver) << *item;
    }
    // The value read agrees with the last one written.
    const auto now = playback->currentItem();
    ASSERT_EQ(now.has_value(), !written.empty() && written.back().has_value());
    if (now) {
        EXPECT_EQ(now->customIdentifier(), written.back()->customIdentifier());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CurrentItemRule, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

class CurrentItem : public CoordinatorTest {
  protected:
    Testing::ScopedFakePlayerFamily exactFamily{Exact::family()};
    void SetUp() override {
        playback->registerPlayer(ServiceType::spotify, PlayerType::of<Exact>());
        playback->registerSession(ServiceType::spotify);
        player = Exact::family().last();
    }
    std::shared_ptr<FakePlayer> player;
};

// Two items of the same song are two items: each is written, with its own identifier.
TEST_F(CurrentItem, ItemsOfTheSameSongAreDistinct) {
    const std::vector<PlaybackItem> queue{PlaybackItem("x"), PlaybackItem("x")};
    playback->setQueue(queue);
    Recorder<std::optional<PlaybackItem>> items(playback->currentItemPublisher());
    player->moveTo(0);
    player->moveTo(1);
    const auto written = items.values();
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[1]->customIdentifier(), queue[0].customIdentifier());
    EXPECT_EQ(written[2]->customIdentifier(), queue[1].customIdentifier());
}

// The item is cleared before the state's reset: an observer of the absent item that
// opens a session of its own leaves that session's player state published, with no
// reset of the outer call after it.
TEST_F(CurrentItem, ObserverOfTheClearedItemThatOpensASessionKeepsItsPlayersState) {
    Exact::family().setInitialState(PlayerState::playing);
    playback->setQueue({PlaybackItem("a")});
    player->moveTo(0);
    bool armed = true;
    auto opener = playback->currentItemPublisher().sink([&](const std::optional<PlaybackItem>& i) {
        if (armed && !i) {
            armed = false;
            playback->registerSession(ServiceType::spotify);
        }
    });
    Recorder<PlayerState> states(playback->playbackStatePublisher());
    states.take();
    playback->registerSession(ServiceType::spotify);
    EXPECT_EQ(states.values(), (States{PlayerState::noSong, PlayerState::playing}));
    EXPECT_EQ(playback->playbackState(), PlayerState::playing);
    EXPECT_FALSE(playback->currentItem().has_value());
}

// The player may report from inside updateQueue: the queue is the coordinator's by then.
TEST_F(CurrentItem, PlayerReportsTheNewQueueFromInsideUpdateQueue) {
    player->onCall(Kind::updateQueue, [](FakePlayer& self) { self.moveTo(0); });
    const std::vector<PlaybackItem> queue{PlaybackItem("a")};
    playback->setQueue(queue);
    ASSERT_TRUE(playback->currentItem().has_value());
    EXPECT_EQ(playback->currentItem()->customIdentifier(), queue[0].customIdentifier());
}

// An observer that ends the session while told of an item: every observer sees the
// item and then the absent one, in that order, none of them superseded.
TEST_F(CurrentItem, ObserverThatFinishesLetsEveryObserverSeeBothInOrder) {
    playback->setQueue({PlaybackItem("a")});
    std::vector<std::string> first, second;
    auto record = [](std::vector<std::string>& into) {
        return [&into](const std::optional<PlaybackItem>& item) {
            into.push_back(item ? item->songId() : "-");
        };
    };
    auto finisher = playback->currentItemPublisher().sink(
        [this, log = record(first)](const std::optional<PlaybackItem>& item) {
            log(item);
            if (item)
                playback->finish();
        });
    auto other = playback->currentItemPublisher().sink(record(second));
    player->moveTo(0);
    EXPECT_EQ(first, (std::vector<std::string>{"-", "a", "-"}));
    EXPECT_EQ(second, (std::vector<std::string>{"-", "a", "-"}));
    EXPECT_FALSE(playback->currentItem().has_value());
}

// An observer's exception leaves the report's call; the item is written all the
// same and the next report is followed.
TEST_F(CurrentItem, ThrowingObserverStopsNeitherTheWriteNorTheNextOne) {
    playback->setQueue({PlaybackItem("a"), PlaybackItem("b")});
    auto thrower = playback->currentItemPublisher().sink([](const std::optional<PlaybackItem>& i) {
        if (i && i->songId() == "a")
            throw std::runtime_error("observer");
    });
    EXPECT_THROW(player->moveTo(0), std::runtime_error);
    EXPECT_EQ(playback->currentItem()->songId(), "a");
    player->moveTo(1);
    EXPECT_EQ(playback->currentItem()->songId(), "b");
}

// The item is written on the thread that reported the position.
TEST_F(CurrentItem, WrittenOnTheReportingThread) {
    playback->setQueue({PlaybackItem("a")});
    std::thread::id wroteOn;
    auto token =
        playback->currentItemPublisher().sink([&](const std::optional<PlaybackItem>& item) {
            if (item)
                wroteOn = std::this_thread::get_id();
        });
    std::thread::id reporter;
    std::thread thread([&] {
        reporter = std::this_thread::get_id();
        player->moveTo(0);
    });
    thread.join();
    EXPECT_EQ(wroteOn, reporter);
}

// A player on its own thread moves through its queues while the application hands
// it new ones: every item written is one that was handed over, no item is written
// twice in a row, and the last report settles on the last queue. Bounded by
// kQueues queues and kMoves reports; meant for ThreadSanitizer.
TEST_F(CurrentItem, ReportsFromAPlayerThreadWhileTheApplicationQueues) {
    constexpr int kQueues = 200;
    constexpr int kMoves = 2000;
    std::vector<std::vector<PlaybackItem>> queues;
    for (int q = 0; q < kQueues; ++q)
        queues.push_back(
            {PlaybackItem(std::string("a").append(std::to_string(q))), PlaybackItem("b")});
    Recorder<std::optional<PlaybackItem>> items(playback->currentItemPublisher());
    std::thread thread([&] {
        for (int i = 0; i < kMoves; ++i)
            player->moveTo(static_cast<std::size_t>(i % 2));
    });
    for (const auto& queue : queues)
        playback->setQueue(queue);
    thread.join();
    player->moveTo(0);

    const auto written = items.values();
    for (std::size_t i = 1; i < written.size(); ++i) {
        if (written[i] && written[i - 1]) {
            EXPECT_NE(written[i]->customIdentifier(), written[i - 1]->customIdentifier());
        }
        if (!written[i])
            continue;
        bool known = false;
        for (const auto& queue : queues)
            for (const auto& item : queue)
                known = known || item.customIdentifier() == written[i]->customIdentifier();
        EXPECT_TRUE(known);
    }
    ASSERT_TRUE(playback->currentItem().has_value());
    EXPECT_EQ(playback->currentItem()->customIdentifier(), queues.back()[0].customIdentifier());
}

// The player of an earlier session reports from its own thread, over and over,
// while the application opens sessions with a player of states only and hands
// every other one a queue like the earlier one's: no item is written, since none
// of the new players plays. Bounded by kRounds sessions; meant for
// ThreadSanitizer.
TEST_F(CurrentItem, AnEarlierPlayerReportingFromItsThreadNeverMovesALaterItem) {
    constexpr int kRounds = 2000;
    Testing::ScopedFakePlayerFamily ruleFamily{RuleFake::family()};
    playback->registerPlayer(ServiceType::appleMusic, PlayerType::of<Rule>());
    playback->setQueue({PlaybackItem("old")});
    player->moveTo(0);
    ASSERT_TRUE(playback->currentItem().has_value());
    const auto earlier = player;  // kept after its session ends

    std::atomic<bool> stop{false};
    std::atomic<int> reports{0};
    std::thread thread([&] {
        while (!stop.load()) {
            earlier->moveTo(0);  // the first song of its first queue, as below
            reports.fetch_add(1);
        }
    });
    while (reports.load() == 0)
        std::this_thread::yield();
    playback->registerSession(ServiceType::appleMusic);
    Recorder<std::optional<PlaybackItem>> items(playback->currentItemPublisher());
    for (int i = 0; i < kRounds; ++i) {
        playback->registerSession(ServiceType::appleMusic);
        if (i % 2 == 0)
            playback->setQueue({PlaybackItem("new")});
    }
    stop.store(true);
    thread.join();

    for (const auto& item : items.values())
        EXPECT_FALSE(item.has_value()) << *item;
    EXPECT_FALSE(playback->currentItem().has_value());
}

}  // namespace
}  // namespace OrvoPlayback::CoordinatorTests
