// What the tests of the executor adapters (Qt, GLib) check alike.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "Gate.hpp"

namespace OrvoTest {

// Tells whether the job that holds it was run or destroyed.
struct Witness {
    std::shared_ptr<int> token = std::make_shared<int>(0);
    std::atomic<bool> ran{false};
    auto job() {
        return [this, held = token] { ran = true; };
    }
    bool destroyed() const { return token.use_count() == 1; }
};

// Two threads post 2,000 jobs each through `post`: every job runs on
// `loopThread`, and each thread's jobs in the order it posted them.
template <class Post>
void expectJobsOnTheLoopInOrder(Post post, std::thread::id loopThread,
                                std::chrono::seconds patience) {
    constexpr int kPerThread = 2000;
    std::vector<int> first, second;  // the loop thread's alone
    std::atomic<bool> allOnLoop{true};
    Gate done;
    auto postAll = [&](std::vector<int>& into, int base) {
        for (int i = 0; i < kPerThread; ++i)
            post([&, i, base] {
                allOnLoop = allOnLoop && std::this_thread::get_id() == loopThread;
                into.push_back(base + i);
            });
    };
    std::thread a([&] { postAll(first, 0); });
    std::thread b([&] { postAll(second, kPerThread); });
    a.join();
    b.join();
    post([&] { done.open(); });
    ASSERT_TRUE(done.waitFor(patience));

    EXPECT_TRUE(allOnLoop);
    ASSERT_EQ(first.size(), std::size_t(kPerThread));
    ASSERT_EQ(second.size(), std::size_t(kPerThread));
    for (int i = 0; i < kPerThread; ++i) {
        EXPECT_EQ(first[i], i);
        EXPECT_EQ(second[i], kPerThread + i);
    }
}

}  // namespace OrvoTest
