// The kit's fake, acting on its calls by itself (autoAdvance), against the
// conformance suite it offers player authors: the fake that applications test
// against keeps the same contract as a real player.
#include "OrvoPlayback/Testing/PlayerConformance.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "OrvoPlayback/Testing/FakePlayer.hpp"

namespace {

using ConformingFake = OrvoPlayback::Testing::FakePlayerOf<struct ConformanceFakeTag>;

struct FakePlayerTraits {
    static constexpr std::chrono::milliseconds timeout{std::chrono::seconds(5)};

    FakePlayerTraits() { family.family().setAutoAdvance(true); }

    std::shared_ptr<ConformingFake> make() { return std::make_shared<ConformingFake>(); }

    std::vector<std::string> songs(std::size_t count) {
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < count; ++i)
            ids.push_back("song" + std::to_string(i));
        return ids;
    }

    std::string failingSong() {
        return std::string(OrvoPlayback::Testing::kFailingSong) + "no such song";
    }

    OrvoPlayback::Testing::ScopedFakePlayerFamily family{ConformingFake::family()};
};

}  // namespace

namespace OrvoPlayback::Testing {
using FakeCases = ::testing::Types<ConformanceCase<ConformingFake, FakePlayerTraits>>;
INSTANTIATE_TYPED_TEST_SUITE_P(FakePlayer, PlayerConformance, FakeCases);
}  // namespace OrvoPlayback::Testing
