// Lifetimes of published values, subscriptions and tokens when subscriber code
// destroys, cancels, subscribes or writes while it is being notified. Meant to run
// under AddressSanitizer too: a freed function or storage shows up there.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvoPlayback/PlayerState.hpp"
#include "OrvoPlayback/Testing/FakePlayer.hpp"
#include "OrvoPlayback/platform/Published.hpp"

using OrvoPlayback::AnyCancellable;
using OrvoPlayback::Cancellables;
using OrvoPlayback::PlayerState;
using OrvoPlayback::Published;

namespace {

// Holds the published value behind one pointer, so that a subscriber resetting that pointer
// destroys the value while its own delivery is still running.
struct Owner {
    Published<int> value{0};
};

// Counts the subscribers whose whole history equals the given list. Tests compare these counts
// rather than fixed indexes, so they don't depend on the order in which subscribers are reached:
// for {0, 1}, {0}, {0}, asking for {0} gives 2.
std::size_t countEqual(const std::vector<std::vector<int>>& lists, const std::vector<int>& list) {
    return static_cast<std::size_t>(std::count(lists.begin(), lists.end(), list));
}

}  // namespace

// --- The owner destroyed by a subscriber during delivery ---------------------------

TEST(PublishedOwnerDestroyedDuringDelivery, WriteCompletesAndTheEndedStreamReachesNoOneElse) {
    auto owner = std::make_unique<Owner>();
    // Each subscriber function captures its own copy, so the use count falls back to 1 only when
    // all of those functions have been destroyed.
    auto marker = std::make_shared<int>(0);
    std::vector<std::vector<int>> got(3);
    Cancellables tokens;
    // Subscribing delivers the current value before sink returns, so every list already begins
    // with 0 when the write starts.
    for (std::size_t i = 0; i < got.size(); ++i)
        owner->value.projectedValue()
            .sink([&, i, marker](int v) {
                got[i].push_back(v);
                if (v == 1)
                    owner.reset();  // the first subscriber reached drops the owner
            })
            .store(tokens);

    // The object whose set() is running is destroyed inside this call, so after the callback
    // returns the write must not touch any member of it.
    owner->value.set(1);

    EXPECT_EQ(owner, nullptr);
    // Destroying the owner ended the stream: the subscribers the write had not
    // reached yet get nothing of it.
    EXPECT_EQ(countEqual(got, {0, 1}), 1u);
    EXPECT_EQ(countEqual(got, {0}), 2u);
    // The tokens are still in the collection and nobody cancelled them; they can only be inactive
    // because the stream ended.
    for (const auto& token : tokens)
        EXPECT_FALSE(token.isActive());
    EXPECT_EQ(marker.use_count(), 1) << "every function released, the running one included";
}

TEST(PublishedOwnerDestroyedDuringDelivery, DroppedWhileANewSubscriberGetsTheCurrentValue) {
    auto owner = std::make_unique<Owner>();
    owner->value.set(3);
    std::vector<int> earlier, got;
    auto earlierToken = owner->value.projectedValue().sink([&](int v) { earlier.push_back(v); });
    // The delivery of 3 happens inside sink, so the owner is gone before this token is even
    // initialised. The call must still return a usable token, one that is already inactive.
    auto token = owner->value.projectedValue().sink([&](int v) {
        got.push_back(v);
        owner.reset();
    });
    EXPECT_EQ(owner, nullptr);
    EXPECT_EQ(got, std::vector{3});
    EXPECT_EQ(earlier, std::vector{3});
    EXPECT_FALSE(token.isActive());
    EXPECT_FALSE(earlierToken.isActive());
}

TEST(PublishedOwnerDestroyedDuringDelivery, PlayerDroppedByItsOwnSubscriberWhilePublishing) {
    using Player = OrvoPlayback::Testing::FakePlayerOf<struct DroppedWhilePublishing>;
    auto player = std::make_shared<Player>();
    // Observes the player without keeping it alive, so an expired pointer at the end shows that
    // the reset in the subscriber dropped the last strong reference.
    std::weak_ptr<Player> watch = player;
    std::vector<PlayerState> got;
    auto token = player->distinctStatePublisher().sink([&](PlayerState s) {
        got.push_back(s);
        if (s == PlayerState::failure)
            player.reset();
    });

    player->publish(PlayerState::playing);
    player->publish(PlayerState::failure);

    EXPECT_TRUE(watch.expired());
    // paused is the state delivered on subscribing, before anything was published.
    EXPECT_EQ(got, (std::vector{PlayerState::paused, PlayerState::playing, PlayerState::failure}));
    EXPECT_FALSE(token.isActive());
}

// --- A token destroyed inside its own running function -----------------------------

namespace {

// The ways a subscription can be ended from within its own function. The first two act on a token
// kept in Holder::token, the other two on one stored in Holder::cancellables.
enum class End { cancel, destroyToken, clearCollection, destroyHolder };

const char* name(End end) {
    switch (end) {
        case End::cancel:
            return "cancel()";
        case End::destroyToken:
            return "token destroyed";
        case End::clearCollection:
            return "collection cleared";
        case End::destroyHolder:
            return "holder of the collection destroyed";
    }
    // Reached only for a value outside the enumerators; the switch itself covers all four.
    return "?";
}

// Each run fills just one of the two members, chosen by the End under test, so the token has a
// single home and ending it there really ends the subscription.
struct Holder {
    std::optional<AnyCancellable> token;
    Cancellables cancellables;
};

}  // namespace

TEST(PublishedTokenDestroyedInsideItsFunction, FunctionFinishesIntactAndNothingMoreArrives) {
    for (bool chained : {false, true}) {
        // Two routes times four endings give eight runs, each with its own value, holder and
        // payload, so nothing carries over between them.
        for (End end : {End::cancel, End::destroyToken, End::clearCollection, End::destroyHolder}) {
            SCOPED_TRACE(std::string(name(end)) + (chained ? ", through operators" : ", direct"));
            Published<int> value(0);
            auto holder = std::make_unique<Holder>();
            // This string and the tag below are longer than the usual small-string buffers, so
            // their text lives on the heap and a read after release is visible to
            // AddressSanitizer.
            auto payload = std::make_shared<std::string>(200, 'p');
            std::weak_ptr<std::string> watch = payload;
            std::vector<int> got;
            bool intactAfterEnd = false;
            std::string readAfterEnd;

            // The payload and tag live inside the closure, while the rest is captured by reference
            // and outlives it. Reading both after the token is gone therefore tests the closure's
            // own storage.
            auto function = [&, payload, tag = std::string(100, 't')](int v) {
                got.push_back(v);
                // The 0 delivered on subscribing arrives before the token has been moved into the
                // holder. Acting on it would dereference an empty optional, so only the later
                // write of 1 triggers the ending.
                if (v != 1)
                    return;
                switch (end) {
                    case End::cancel:
                        holder->token->cancel();
                        break;
                    case End::destroyToken:
                        holder->token.reset();
                        break;
                    case End::clearCollection:
                        holder->cancellables.clear();
                        break;
                    case End::destroyHolder:
                        holder.reset();
                        break;
                }
                // The function's own state is still there after its token went.
                intactAfterEnd = !watch.expired();
                readAfterEnd = tag + *payload;
            };
            // The operators pass every value on unchanged: scan returns the new value, filter
            // accepts all, compactMap never yields an empty optional. Both routes must therefore
            // produce the same history.
            AnyCancellable token =
                chained ? value.projectedValue()
                              .scan(0, [](int, int v) { return v; })
                              .filter([](int) { return true; })
                              .compactMap([](int v) { return std::optional<int>(v); })
                              .map([](int v) { return v; })
                              .eraseToAnyPublisher()
                              .sink(std::move(function))
                        : value.projectedValue().sink(std::move(function));
            // Puts the token where the chosen ending will look for it. This has to happen before
            // the write of 1.
            if (end == End::cancel || end == End::destroyToken)
                holder->token.emplace(std::move(token));
            else
                token.store(holder->cancellables);
            payload.reset();  // from here on, only the subscription holds it

            value.set(1);
            EXPECT_TRUE(intactAfterEnd);
            EXPECT_EQ(readAfterEnd, std::string(100, 't') + std::string(200, 'p'));
            EXPECT_TRUE(watch.expired()) << "released once the running call returned";
            // Only cancel() leaves a token to ask. In the other runs the optional is empty or the
            // holder itself is gone.
            if (end == End::cancel) {
                EXPECT_FALSE(holder->token->isActive());
            }

            // A second write shows that the subscription stays ended, so the history remains 0, 1.
            value.set(2);
            EXPECT_EQ(got, (std::vector{0, 1}));
        }
    }
}

// --- Subscribe, cancel and write from inside a delivery ----------------------------

TEST(PublishedReentrancy, SubscriberAddedDuringDeliveryGetsTheCurrentValueAtOnceAndLaterWrites) {
    Published<int> value(0);
    std::vector<int> late;
    std::optional<AnyCancellable> lateToken;
    // A value that is never published, so the later comparison fails if the subscribing branch did
    // not run.
    int storedWhenSubscribing = -1;
    std::size_t gotInsideSubscribe = 0;
    auto first = value.projectedValue().sink([&](int v) {
        if (v != 1 || lateToken)
            return;
        // While 1 is being delivered, value() still returns 0, the value before the write. The new
        // subscriber must receive that same 0 first.
        storedWhenSubscribing = value.value();
        lateToken.emplace(value.projectedValue().sink([&](int w) { late.push_back(w); }));
        // Taken straight after sink returns, so a size of 1 proves that the current value came
        // synchronously and not with a later write.
        gotInsideSubscribe = late.size();
    });

    value.set(1);
    value.set(2);
    value.set(3);

    EXPECT_EQ(gotInsideSubscribe, 1u);
    // Stops the test here if nothing arrived, because front() on an empty vector is undefined.
    ASSERT_FALSE(late.empty());
    EXPECT_EQ(late.front(), storedWhenSubscribing);
    // The write under way when it subscribed may or may not reach it; every later one does.
    EXPECT_TRUE(late == (std::vector{0, 1, 2, 3}) || late == (std::vector{0, 2, 3}))
        << ::testing::PrintToString(late);
    EXPECT_TRUE(lateToken->isActive());
}

TEST(PublishedReentrancy, SubscribeFromInsideTheDeliveryOfASubscribeCall) {
    Published<int> value(4);
    std::vector<int> outer, inner;
    std::optional<AnyCancellable> innerToken;
    auto outerToken = value.projectedValue().sink([&](int v) {
        outer.push_back(v);
        // Allows one inner subscription only. It is made while the outer sink call has not yet
        // returned; without the check, the delivery of 5 would subscribe again.
        if (!innerToken)
            innerToken.emplace(value.projectedValue().sink([&](int w) { inner.push_back(w); }));
    });
    EXPECT_EQ(outer, std::vector{4});
    EXPECT_EQ(inner, std::vector{4});
    value.set(5);
    EXPECT_EQ(outer, (std::vector{4, 5}));
    EXPECT_EQ(inner, (std::vector{4, 5}));
}

TEST(PublishedReentrancy, SubscriberCancelledDuringDeliveryGetsNothingAfterTheCancel) {
    // Each cancels the other when told of 1: whichever is reached first, the other
    // must not be told of 1, nor of anything later.
    Published<int> value(0);
    std::vector<std::vector<int>> got(2);
    // Filled one at a time, so tokens[1] is still empty when the first subscriber gets its 0. The
    // cancelling branch waits for 1, when both exist.
    std::optional<AnyCancellable> tokens[2];
    bool cancelled[2] = {false, false};
    bool deliveredAfterCancel = false;
    for (int i = 0; i < 2; ++i)
        tokens[i].emplace(value.projectedValue().sink([&, i](int v) {
            if (cancelled[i])
                deliveredAfterCancel = true;
            got[static_cast<std::size_t>(i)].push_back(v);
            if (v == 1 && !cancelled[1 - i]) {
                // Set before the cancel so that a delivery to the other subscriber from this point
                // on is caught by the check at the top of its function.
                cancelled[1 - i] = true;
                tokens[1 - i]->cancel();
            }
        }));

    value.set(1);
    value.set(2);

    EXPECT_FALSE(deliveredAfterCancel);
    EXPECT_EQ(countEqual(got, {0, 1, 2}), 1u);
    EXPECT_EQ(countEqual(got, {0}), 1u);
    // Exactly one survives, whichever was reached first.
    EXPECT_NE(tokens[0]->isActive(), tokens[1]->isActive());
}

TEST(PublishedReentrancy, NestedWriteSupersedesTheValueBeingDelivered) {
    Published<int> value(0);
    std::vector<std::vector<int>> got(3);
    std::vector<int> readDuringNested;
    bool wrote = false;
    Cancellables tokens;
    for (std::size_t i = 0; i < got.size(); ++i)
        value.projectedValue()
            .sink([&, i](int v) {
                got[i].push_back(v);
                if (v == 2)
                    readDuringNested.push_back(value.value());
                // The flag limits the test to one nested write, even if another subscriber were
                // also told of 1.
                if (v == 1 && !wrote) {
                    wrote = true;
                    value.set(2);
                }
            })
            .store(tokens);

    // The first subscriber reached gets 1 and writes 2. That inner write delivers 2 to all three,
    // the running one included, and the outer delivery then stops, leaving one {0, 1, 2} and two
    // {0, 2}.
    value.set(1);

    // Only the subscriber that wrote saw 1; 2 reached everyone, and no one saw the
    // stale 1 after it.
    EXPECT_EQ(countEqual(got, {0, 1, 2}), 1u);
    EXPECT_EQ(countEqual(got, {0, 2}), 2u);
    // The outer write finishes last but must not store its 1 over the newer 2.
    EXPECT_EQ(value.value(), 2);
    // 1 was never stored, so the nested delivery still reads the value before it.
    EXPECT_EQ(readDuringNested, (std::vector{0, 0, 0}));

    // A superseded write must not leave the value stuck: a later plain write reaches every
    // subscriber again.
    value.set(3);
    for (const auto& list : got)
        EXPECT_EQ(list.back(), 3);
}

TEST(PublishedReentrancy, NestedWriteOfTheSameValueIsDeliveredAgain) {
    Published<int> value(0);
    std::vector<std::vector<int>> got(3);
    bool wrote = false;
    Cancellables tokens;
    for (std::size_t i = 0; i < got.size(); ++i)
        value.projectedValue()
            .sink([&, i](int v) {
                got[i].push_back(v);
                // Here the flag also ends the recursion. The nested write delivers 1 again, so
                // without it each delivery would start another.
                if (v == 1 && !wrote) {
                    wrote = true;
                    value.set(1);
                }
            })
            .store(tokens);

    value.set(1);

    // The writer sees 1 from both writes. The others see it once, from the nested write, because
    // the outer one is superseded even though the values are equal.
    EXPECT_EQ(countEqual(got, {0, 1, 1}), 1u);
    EXPECT_EQ(countEqual(got, {0, 1}), 2u);
    EXPECT_EQ(value.value(), 1);
}

TEST(PublishedReentrancy, WriteFromInsideTheDeliveryOfASubscribeCall) {
    Published<int> value(0);
    std::vector<int> existing, fresh;
    auto existingToken = value.projectedValue().sink([&](int v) { existing.push_back(v); });
    // The write of 5 runs inside this sink call, before the token exists, yet the new subscriber
    // must already be registered to receive it. Reacting only to 0 keeps the 5 from writing again.
    auto freshToken = value.projectedValue().sink([&](int v) {
        fresh.push_back(v);
        if (v == 0)
            value.set(5);
    });
    EXPECT_EQ(fresh, (std::vector{0, 5}));
    EXPECT_EQ(existing, (std::vector{0, 5}));
    EXPECT_EQ(value.value(), 5);
}

TEST(PublishedReentrancy, TwoValuesWritingEachOtherFromTheirDeliveries) {
    Published<int> a(0), b(0);
    std::vector<int> gotA, gotB;
    auto ta = a.projectedValue().sink([&](int v) {
        gotA.push_back(v);
        if (v == 1)
            b.set(10);
    });
    auto tb = b.projectedValue().sink([&](int v) {
        gotB.push_back(v);
        if (v == 10)
            a.set(2);
    });

    // Traced: a delivers 1, which writes 10 to b, whose delivery writes 2 to a, nested in the
    // first write. When everything unwinds, a keeps 2 and b keeps 10.
    a.set(1);

    EXPECT_EQ(gotA, (std::vector{0, 1, 2}));
    EXPECT_EQ(gotB, (std::vector{0, 10}));
    EXPECT_EQ(a.value(), 2);
    EXPECT_EQ(b.value(), 10);
}

// --- Destroying a published value ends its stream ----------------------------------

TEST(PublishedDestruction, EndsTheStreamAndReleasesWhatTheSubscriptionsHold) {
    auto value = std::make_unique<Published<int>>(0);
    auto marker = std::make_shared<int>(0);
    std::vector<int> direct, chained;
    auto directToken = value->projectedValue().sink([&, marker](int v) { direct.push_back(v); });
    // Every operator and the final function hold a copy of the marker, so a step that outlived the
    // stream would show in the count. The running sum gives 0, then 0 + 1 = 1, the same history as
    // the direct subscriber.
    auto chainedToken = value->projectedValue()
                            .scan(0, [marker](int sum, int v) { return sum + v; })
                            .filter([marker](int) { return true; })
                            .compactMap([marker](int v) { return std::optional<int>(v); })
                            .map([marker](int v) { return v; })
                            .eraseToAnyPublisher()
                            .sink([&, marker](int v) { chained.push_back(v); });
    value->set(1);
    // Confirms that the subscriptions do hold copies; otherwise the final count of 1 would prove
    // nothing.
    ASSERT_GT(marker.use_count(), 1);
    // Taken while the value is alive and used after it is destroyed.
    auto keptPublisher = value->projectedValue();

    value.reset();

    EXPECT_EQ(marker.use_count(), 1) << "functions and operator steps released";
    EXPECT_FALSE(directToken.isActive());
    EXPECT_FALSE(chainedToken.isActive());

    // A stream kept past its value delivers nothing to a new subscriber.
    std::vector<int> late;
    auto lateToken = keptPublisher.sink([&, marker](int v) { late.push_back(v); });
    EXPECT_TRUE(late.empty());
    EXPECT_FALSE(lateToken.isActive());
    // The late token is still in scope, so the count of 1 shows that its function was released at
    // once and not kept until the token goes.
    EXPECT_EQ(marker.use_count(), 1);

    EXPECT_EQ(direct, (std::vector{0, 1}));
    EXPECT_EQ(chained, (std::vector{0, 1}));
    directToken.cancel();  // ending an ended subscription is harmless
}

TEST(PublishedDestruction, ReleasesTheStorageWhileTokensLiveOn) {
    struct Tracked {
        std::shared_ptr<int> marker;
    };
    auto marker = std::make_shared<int>(0);
    // The temporary is gone after this statement, so the extra references to the marker come from
    // what the published value stores.
    auto value = std::make_unique<Published<Tracked>>(Tracked{marker});
    Cancellables tokens;
    value->projectedValue().sink([](const Tracked&) {}).store(tokens);
    value->projectedValue()
        .filter([](const Tracked&) { return true; })
        .eraseToAnyPublisher()
        .sink([](const Tracked&) {})
        .store(tokens);
    ASSERT_GT(marker.use_count(), 1);

    value.reset();

    EXPECT_EQ(marker.use_count(), 1) << "the stored value went with its storage";
    // Ended tokens stay in the collection until it is cleared or destroyed. Checking the size also
    // keeps the loop below from passing on an empty collection.
    ASSERT_EQ(tokens.size(), 2u);
    for (const auto& token : tokens)
        EXPECT_FALSE(token.isActive());
}
