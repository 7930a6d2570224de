// Interleavings that the model of the delivery claim (src/platform/claim.pml)
// found, replayed on the real code. Each is ordered with gates, not timing.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "Gate.hpp"
#include "OrvoPlayback/platform/Published.hpp"

using OrvoPlayback::AnyCancellable;
using OrvoPlayback::Published;

namespace {

using OrvoTest::Gate;

// Stops the thread that copies it, once, while armed: copying the current value
// for a new subscriber's first call is application code that runs on the
// holder's thread, next to the checks before that call.
struct PausingValue {
    struct Pause {
        std::atomic<bool> armed{false};
        Gate copying;
        Gate resume;
    };

    explicit PausingValue(Pause* p) : pause(p) {}
    PausingValue(const PausingValue& other) : pause(other.pause) {
        if (pause && pause->armed.exchange(false)) {
            pause->copying.open();
            pause->resume.wait();
        }
    }
    PausingValue& operator=(const PausingValue&) = default;

    Pause* pause;
};

}  // namespace

// The model's known-close-window, widened by application code: the first call
// used to begin after the destructor had returned when the copy of the current
// value, made between the closed check and the call, was slow. The copy now goes
// before the checks; what is left of the window holds no application code.
TEST(ModelFindingsThreads, NoFirstCallEntersAfterTheDestructorReturnedDuringTheCopy) {
    PausingValue::Pause pause;
    auto value = std::make_unique<Published<PausingValue>>(PausingValue(&pause));
    auto publisher = value->projectedValue();
    std::atomic<bool> destroyed{false};
    std::atomic<int> callsAfterDestroyed{0};

    AnyCancellable token;
    std::thread subscriber([&] {
        pause.armed = true;
        token = publisher.sink([&](const PausingValue&) {
            if (destroyed)
                ++callsAfterDestroyed;
        });
    });
    pause.copying.wait();  // the subscriber holds the claim and copies the value
    value.reset();
    destroyed = true;
    pause.resume.open();
    subscriber.join();

    EXPECT_EQ(callsAfterDestroyed.load(), 0);
    EXPECT_FALSE(token.isActive());  // the stream has ended all the same
}

// What the model proves instead: once the destructor has returned, only a call
// already begun runs; the next subscriber's call for the same value never starts.
TEST(ModelFindingsThreads, OnlyTheCallAlreadyBegunRunsAfterTheDestructorReturned) {
    auto value = std::make_unique<Published<int>>(0);
    Gate entered, release;
    auto first = value->projectedValue().sink([&](int v) {
        if (v != 1)
            return;
        entered.open();
        release.wait();
    });
    std::vector<int> second;
    auto secondToken = value->projectedValue().sink([&](int v) { second.push_back(v); });

    std::thread writer([&, raw = value.get()] { raw->set(1); });
    entered.wait();
    value.reset();
    release.open();
    writer.join();

    EXPECT_EQ(second, std::vector{0});
    EXPECT_FALSE(secondToken.isActive());
}
