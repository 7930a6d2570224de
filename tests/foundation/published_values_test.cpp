// What a published value delivers, and when.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "OrvoPlayback/PlaybackItem.hpp"
#include "OrvoPlayback/PlayerState.hpp"
#include "OrvoPlayback/platform/Published.hpp"

using OrvoPlayback::AnyCancellable;
using OrvoPlayback::AnyPublisher;
using OrvoPlayback::Cancellables;
using OrvoPlayback::PlaybackItem;
using OrvoPlayback::PlayerState;
using OrvoPlayback::Published;

namespace {

// Records what a subscription delivers, in order. There is no lock, so deliveries have to come on
// one thread at a time.
template <class Value>
struct Log {
    std::vector<Value> values;
    auto sink() {
        // The function keeps a pointer to this log, so the log must stay in place for as long as
        // the subscription lives. Declaring it before the token gets that right, since the token
        // is then destroyed first.
        return [this](const Value& value) { values.push_back(value); };
    }
};

}  // namespace

TEST(PublishedSubscription, GivesTheCurrentValueInsideTheSubscribeCall) {
    Published<int> value(7);
    // Makes the current value differ from the constructor's, so an arriving 7 would show that the
    // wrong one was delivered.
    value.set(8);
    std::vector<int> got;
    auto token = value.projectedValue().sink([&](int v) { got.push_back(v); });
    // Nothing was written since subscribing: what arrived came with the call itself.
    EXPECT_EQ(got, std::vector<int>{8});
    EXPECT_TRUE(token.isActive());
}

// An empty optional is a value like any other: it is delivered on subscribing and recorded as
// false.
TEST(PublishedSubscription, InitialValueIsWhatTheConstructorGot) {
    Published<std::optional<PlaybackItem>> currentItem(std::nullopt);
    EXPECT_FALSE(currentItem.value().has_value());
    std::vector<bool> present;
    auto token = currentItem.projectedValue().sink(
        [&](const std::optional<PlaybackItem>& item) { present.push_back(item.has_value()); });
    EXPECT_EQ(present, std::vector<bool>{false});

    PlaybackItem item("song");
    currentItem.set(item);
    ASSERT_EQ(present, (std::vector<bool>{false, true}));
    // Stops the test here if the optional is empty, because the next line dereferences it.
    ASSERT_TRUE(currentItem.value().has_value());
    EXPECT_EQ(currentItem.value()->customIdentifier(), item.customIdentifier());
}

TEST(PublishedDelivery, EveryWriteReachesEverySubscriberInOrderEqualValuesIncluded) {
    Published<PlayerState> state(PlayerState::noSong);
    Log<PlayerState> a, b, c;
    auto ta = state.projectedValue().sink(a.sink());
    auto tb = state.projectedValue().sink(b.sink());
    auto tc = state.projectedValue().sink(c.sink());

    // The first write repeats the initial noSong, and playing and paused repeat too. With the
    // initial value each log must hold eight entries; a stream that dropped equal values would
    // hold fewer.
    const std::vector writes{PlayerState::noSong, PlayerState::playing, PlayerState::playing,
                             PlayerState::paused, PlayerState::paused,  PlayerState::paused,
                             PlayerState::failure};
    for (auto s : writes)
        state.set(s);

    std::vector expected{PlayerState::noSong};
    expected.insert(expected.end(), writes.begin(), writes.end());
    EXPECT_EQ(a.values, expected);
    EXPECT_EQ(b.values, expected);
    EXPECT_EQ(c.values, expected);
    EXPECT_EQ(state.value(), PlayerState::failure);
}

// The second assignment stores an equal value and must still be delivered.
TEST(PublishedDelivery, AssignmentDeliversLikeSet) {
    Published<int> value(0);
    Log<int> log;
    auto token = value.projectedValue().sink(log.sink());
    value = 1;
    value = 1;
    EXPECT_EQ(log.values, (std::vector{0, 1, 1}));
    EXPECT_EQ(value.value(), 1);
}

TEST(PublishedDelivery, RunsOnTheWritingThread) {
    Published<int> value(0);
    std::vector<std::thread::id> threads;
    auto token =
        value.projectedValue().sink([&](int) { threads.push_back(std::this_thread::get_id()); });
    value.set(1);
    // Guards the two index reads below. The first entry comes from the sink call, the second from
    // set().
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_EQ(threads[0], std::this_thread::get_id());
    EXPECT_EQ(threads[1], std::this_thread::get_id());
}

// A subscriber reading the value while it is told of a write still reads the
// previous one; once the write returns, the new one is stored.
TEST(PublishedDelivery, DeliversBeforeStoring) {
    Published<int> value(0);
    std::vector<std::pair<int, int>> firstSeen, secondSeen;  // (delivered, read during delivery)
    auto first =
        value.projectedValue().sink([&](int v) { firstSeen.emplace_back(v, value.value()); });
    // Runs for the same writes as the first subscriber and must also read the old value, so
    // storing waits until every subscriber has been called.
    auto second =
        value.projectedValue().sink([&](int v) { secondSeen.emplace_back(v, value.value()); });

    for (int v : {1, 2, 2, 3}) {
        value.set(v);
        EXPECT_EQ(value.value(), v);
    }
    // Writing 1 is seen as {1, 0}: 1 is delivered while 0 is still stored. The second write of 2
    // gives {2, 2}, because the earlier 2 is stored by then. The leading {0, 0} is the call made
    // on subscribing, when nothing is being written.
    const std::vector<std::pair<int, int>> expected{{0, 0}, {1, 0}, {2, 1}, {2, 2}, {3, 2}};
    EXPECT_EQ(firstSeen, expected);
    EXPECT_EQ(secondSeen, expected);
}

TEST(PublishedDelivery, EveryProjectedValueIsTiedToTheSameStorage) {
    Published<int> value(0);
    auto one = value.projectedValue();
    auto other = value.projectedValue();
    Log<int> a, b;
    auto ta = one.sink(a.sink());
    value.set(1);
    // `other` was made while the value was 0, yet its subscriber starts with 1: a stream takes the
    // current value when it is subscribed to, not when it is created.
    auto tb = other.sink(b.sink());
    value.set(2);
    EXPECT_EQ(a.values, (std::vector{0, 1, 2}));
    EXPECT_EQ(b.values, (std::vector{1, 2}));
}

// The empty string is delivered like any other text, both as the initial value and as the last
// write.
TEST(PublishedDelivery, NonTrivialValuesArriveIntact) {
    Published<std::string> text("");
    Log<std::string> log;
    auto token = text.projectedValue().sink(log.sink());
    // Long enough that the string has to keep its text on the heap instead of inside the object.
    const std::string longText(1000, 'x');
    text.set("ünïcödé 🎵");
    text.set(longText);
    text.set("");
    EXPECT_EQ(log.values, (std::vector<std::string>{"", "ünïcödé 🎵", longText, ""}));
    EXPECT_EQ(text.value(), "");
}

TEST(PublishedScan, NeverEmitsTheInitialAccumulator) {
    Published<int> value(1);
    Log<int> log;
    auto token =
        value.projectedValue().scan(100, [](int sum, int v) { return sum + v; }).sink(log.sink());
    // The subscription's first value is the initial accumulator folded with the
    // current value, never the bare 100.
    EXPECT_EQ(log.values, std::vector{101});
    value.set(2);
    value.set(3);
    value.set(3);
    // Each value is added to the last sum: 100 + 1 = 101, then 103, 106 and 109. The repeated 3 is
    // folded in again.
    EXPECT_EQ(log.values, (std::vector{101, 103, 106, 109}));
}

TEST(PublishedScan, EachSubscriptionFoldsFromTheInitialAccumulator) {
    Published<int> value(1);
    // Only describes the computation. The running sum belongs to each subscription, so both sinks
    // below start from 0.
    auto sums = value.projectedValue().scan(0, [](int sum, int v) { return sum + v; });
    Log<int> early, late;
    auto te = sums.sink(early.sink());
    value.set(10);
    // Joins when the current value is 10, so its first sum is 0 + 10 = 10, while the early
    // subscriber is already at 11. Writing 100 then gives 110 and 111.
    auto tl = sums.sink(late.sink());
    value.set(100);
    EXPECT_EQ(early.values, (std::vector{1, 11, 111}));
    EXPECT_EQ(late.values, (std::vector{10, 110}));
}

// The stream takes on the accumulator's type: integers go in and strings come out, each one the
// previous text with the new number appended.
TEST(PublishedScan, AccumulatorMayHaveItsOwnType) {
    Published<int> value(1);
    Log<std::string> log;
    auto token = value.projectedValue()
                     .scan(std::string(">"),
                           [](const std::string& acc, int v) { return acc + std::to_string(v); })
                     .sink(log.sink());
    value.set(2);
    value.set(3);
    EXPECT_EQ(log.values, (std::vector<std::string>{">1", ">12", ">123"}));
}

// A value that fails the test leaves no trace downstream, not even on subscribing, while both 4s
// pass because repeats are not the filter's concern.
TEST(PublishedFilter, PassesExactlyTheValuesForWhichThePredicateHolds) {
    Published<int> value(1);
    Log<int> log;
    auto token = value.projectedValue().filter([](int v) { return v % 2 == 0; }).sink(log.sink());
    EXPECT_TRUE(log.values.empty());  // the current value 1 does not pass
    for (int v : {2, 3, 4, 4, 5, 6})
        value.set(v);
    EXPECT_EQ(log.values, (std::vector{2, 4, 4, 6}));
}

// The initial 0 maps to an empty string, which is still emitted.
TEST(PublishedMap, EmitsTheResultForEveryValueRepeatsIncluded) {
    Published<int> value(0);
    Log<std::string> log;
    auto token = value.projectedValue()
                     .map([](int v) { return std::string(static_cast<std::size_t>(v), '*'); })
                     .sink(log.sink());
    for (int v : {2, 1, 1})
        value.set(v);
    EXPECT_EQ(log.values, (std::vector<std::string>{"", "**", "*", "*"}));
}

// A function that returns a reference hands on a copy of what it refers to.
TEST(PublishedMap, AReferenceResultIsPassedOnAsAValue) {
    Published<std::pair<int, std::string>> value({1, "one"});
    Log<std::string> log;
    // The explicit return type is what makes this case: without it the lambda would return a copy
    // and no reference would reach the operator.
    auto token = value.projectedValue()
                     .map([](const std::pair<int, std::string>& p) -> const std::string& {
                         return p.second;
                     })
                     .sink(log.sink());
    value.set({2, "two"});
    EXPECT_EQ(log.values, (std::vector<std::string>{"one", "two"}));
}

// What counts is whether the optional holds something, not what it holds: 0 gives a present but
// empty string, which is emitted, while -1 and -5 give none.
TEST(PublishedCompactMap, EmitsPresentResultsAndDropsAbsentOnes) {
    Published<int> value(0);
    Log<std::string> log;
    auto token = value.projectedValue()
                     .compactMap([](int v) -> std::optional<std::string> {
                         // Must come before the conversion below, where a negative number would
                         // become a huge unsigned length.
                         if (v < 0)
                             return std::nullopt;
                         return std::string(static_cast<std::size_t>(v), '*');
                     })
                     .sink(log.sink());
    for (int v : {-1, 2, -5, 1, 1})
        value.set(v);
    EXPECT_EQ(log.values, (std::vector<std::string>{"", "**", "*", "*"}));
}

// Copies of an erased stream, and an erased stream erased again, still lead to the same value.
// Each sink gets its own subscription, so the filter on the last one does not affect the other
// two.
TEST(PublishedEraseToAnyPublisher, PassesTheSameValues) {
    Published<int> value(5);
    AnyPublisher<int> erased = value.projectedValue().eraseToAnyPublisher();
    AnyPublisher<int> copy = erased;
    AnyPublisher<int> again = copy.eraseToAnyPublisher();
    Log<int> a, b, c;
    auto ta = erased.sink(a.sink());
    auto tb = copy.sink(b.sink());
    auto tc = again.filter([](int v) { return v != 6; }).sink(c.sink());
    value.set(6);
    value.set(6);
    value.set(7);
    EXPECT_EQ(a.values, (std::vector{5, 6, 6, 7}));
    EXPECT_EQ(b.values, (std::vector{5, 6, 6, 7}));
    EXPECT_EQ(c.values, (std::vector{5, 7}));
}

// The chain a player's distinct state stream is made of: repeats dropped.
TEST(PublishedOperatorChain, ScanFilterCompactMapErasedDropImmediateRepeats) {
    // Both members start empty, so the first state always differs from what came before it and
    // passes the filter.
    struct History {
        std::optional<PlayerState> previous, latest;
    };
    Published<PlayerState> state(PlayerState::noSong);
    Log<PlayerState> log;
    auto token = state.projectedValue()
                     .scan(History{},
                           [](const History& h, PlayerState s) {
                               // Shifts the pair along by one: after noSong and then playing it
                               // holds {noSong, playing}, which passes; a second playing makes it
                               // {playing, playing}, which the filter drops.
                               return History{h.latest, s};
                           })
                     .filter([](const History& h) { return h.previous != h.latest; })
                     .compactMap([](const History& h) { return h.latest; })
                     .eraseToAnyPublisher()
                     .sink(log.sink());
    for (auto s : {PlayerState::noSong, PlayerState::playing, PlayerState::playing,
                   PlayerState::paused, PlayerState::playing, PlayerState::playing})
        state.set(s);
    // The first write repeats the initial noSong and is dropped. Playing appears twice because
    // paused came between; only a state equal to the one just before it is left out.
    EXPECT_EQ(log.values, (std::vector{PlayerState::noSong, PlayerState::playing,
                                       PlayerState::paused, PlayerState::playing}));
}

// An operator on a temporary moves the stream into the new stage; on a named
// stream it must copy, so the name stays usable.
TEST(PublishedOperatorChain, ANamedStreamStaysWholeAfterOperatorsOnIt) {
    Published<int> value(1);
    // A const stream cannot be moved from, so the scan on it has to copy.
    const auto stream = value.projectedValue();
    auto named = value.projectedValue();
    Log<int> evens, present, sums, direct;
    auto t1 = named.filter([](int v) { return v % 2 == 0; }).sink(evens.sink());
    auto t2 = named.compactMap([](int v) { return v > 1 ? std::optional(v) : std::nullopt; })
                  .sink(present.sink());
    auto t3 = stream.scan(0, [](int sum, int v) { return sum + v; }).sink(sums.sink());
    Log<int> doubled;
    auto t5 = named.map([](int v) { return 2 * v; }).sink(doubled.sink());
    // Subscribes to the named stream itself after three operators were applied to it. If one of
    // them had moved its contents away, this sink would not get 1, 2, 3.
    auto t4 = named.sink(direct.sink());
    value.set(2);
    value.set(3);
    // The initial 1 is odd and at most 1, so neither `evens` nor `present` records it, while the
    // sum, the doubled and the direct stream all start with it.
    EXPECT_EQ(evens.values, (std::vector{2}));
    EXPECT_EQ(present.values, (std::vector{2, 3}));
    EXPECT_EQ(sums.values, (std::vector{1, 3, 6}));
    EXPECT_EQ(doubled.values, (std::vector{2, 4, 6}));
    EXPECT_EQ(direct.values, (std::vector{1, 2, 3}));
}

// The value itself goes on working after the cancel; 2 is written but no longer reaches this log.
TEST(PublishedToken, CancelStopsDeliveries) {
    Published<int> value(0);
    Log<int> log;
    auto token = value.projectedValue().sink(log.sink());
    value.set(1);
    token.cancel();
    EXPECT_FALSE(token.isActive());
    value.set(2);
    token.cancel();  // a second cancel is harmless
    EXPECT_EQ(log.values, (std::vector{0, 1}));
}

// The inner scope ends the token's life without a call to cancel(), so its destructor alone has to
// end the subscription.
TEST(PublishedToken, DestroyingTheTokenStopsDeliveries) {
    Published<int> value(0);
    Log<int> log;
    {
        auto token = value.projectedValue().sink(log.sink());
        value.set(1);
    }
    value.set(2);
    EXPECT_EQ(log.values, (std::vector{0, 1}));
}

TEST(PublishedToken, MovingKeepsTheSubscription) {
    Published<int> value(0);
    Log<int> log;
    auto token = value.projectedValue().sink(log.sink());
    // The subscription now belongs to `moved`. The old token still exists until the end of the
    // test and must have no hold on it.
    AnyCancellable moved = std::move(token);
    EXPECT_TRUE(moved.isActive());
    value.set(1);
    EXPECT_EQ(log.values, (std::vector{0, 1}));
}

TEST(PublishedToken, MoveAssignmentEndsTheSubscriptionItReplaces) {
    Published<int> value(0);
    Log<int> replaced, kept;
    auto token = value.projectedValue().sink(replaced.sink());
    // The right side is evaluated first, so the new subscription exists before the old one ends.
    // Both logs get the current 0, and the write of 1 reaches only the new one.
    token = value.projectedValue().sink(kept.sink());
    value.set(1);
    EXPECT_EQ(replaced.values, std::vector{0});
    EXPECT_EQ(kept.values, (std::vector{0, 1}));
}

// A token that never had a subscription must also accept cancel() and stay inactive.
TEST(PublishedToken, DefaultTokenIsInactive) {
    AnyCancellable token;
    EXPECT_FALSE(token.isActive());
    token.cancel();
    EXPECT_FALSE(token.isActive());
}

TEST(PublishedStore, TheCollectionKeepsTokensAlive) {
    Published<int> value(0);
    Log<int> a, b;
    Cancellables cancellables;
    {
        // Storing hands the subscription over to the collection, so it outlives this scope
        // although the local token does not.
        auto token = value.projectedValue().sink(a.sink());
        token.store(cancellables);
        EXPECT_FALSE(token.isActive());  // the collection holds it now
        // The token here is a temporary: without store() it would be destroyed at the end of the
        // statement and take the subscription with it.
        value.projectedValue()
            .filter([](int v) { return v > 0; })
            .sink(b.sink())
            .store(cancellables);
    }
    // Stops the test if a token is missing, because the next lines index the collection.
    ASSERT_EQ(cancellables.size(), 2u);
    EXPECT_TRUE(cancellables[0].isActive());
    EXPECT_TRUE(cancellables[1].isActive());
    value.set(1);
    value.set(2);
    EXPECT_EQ(a.values, (std::vector{0, 1, 2}));
    EXPECT_EQ(b.values, (std::vector{1, 2}));

    // Destroys the stored tokens, which ends both subscriptions; the write of 3 must then change
    // neither log.
    cancellables.clear();
    value.set(3);
    EXPECT_EQ(a.values, (std::vector{0, 1, 2}));
    EXPECT_EQ(b.values, (std::vector{1, 2}));
}
