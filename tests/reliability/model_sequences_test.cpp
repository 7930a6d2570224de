// The coordinator against the reference model: hand-picked re-entrant programs,
// then a fixed number of seeded random ones. A failure prints the seed (or the
// program's name), the program and what differed.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "CoordinatorDriver.hpp"
#include "Operations.hpp"

#ifndef ORVO_MODEL_SEQUENCES
#define ORVO_MODEL_SEQUENCES 400
#endif

namespace OrvoPlayback::Reliability {
namespace {

using K = Op::Kind;
using A = Action::Kind;

// One operation as the four bytes the driver reads.
struct Step {
    K kind;
    std::uint8_t a = 0, b = 0, c = 0;
};
Step arm(K kind, std::uint8_t a, A action, std::uint8_t p1 = 0, std::uint8_t p2 = 0) {
    return {kind, a, static_cast<std::uint8_t>(action),
            static_cast<std::uint8_t>((p1 & 0x0F) | (p2 << 4))};
}
// Observer j acts on `state`; player k acts inside call `call`.
std::uint8_t on(int observer, PlayerState state) {
    return static_cast<std::uint8_t>(observer | (static_cast<int>(state) << 3));
}
std::uint8_t in(int player, Testing::PlayerCall::Kind call) {
    return static_cast<std::uint8_t>(player | (static_cast<int>(call) << 3));
}
constexpr std::uint8_t appleMusic = 0, spotify = 1;
constexpr std::uint8_t st(PlayerState s) {
    return static_cast<std::uint8_t>(s);
}

std::vector<std::uint8_t> bytesOf(const std::vector<Step>& steps) {
    std::vector<std::uint8_t> bytes;
    for (const auto& s : steps)
        bytes.insert(bytes.end(), {static_cast<std::uint8_t>(s.kind), s.a, s.b, s.c});
    return bytes;
}

struct Program {
    const char* name;
    std::vector<Step> steps;
};

using PS = PlayerState;
using Call = Testing::PlayerCall::Kind;

const std::vector<Program>& programs() {
    static const std::vector<Program> list = {
        {"observer opens a session when told of the reset",
         {{K::registerPlayer, appleMusic, 0},
          {K::registerPlayer, spotify, 1},
          {K::subscribe},
          {K::subscribe},
          arm(K::armObserver, on(0, PS::noSong), A::registerSession, spotify),
          {K::setInitialState, 1, st(PS::playing)},
          {K::registerSession, appleMusic}}},
        {"observer finishes the new session on the reset",
         {{K::registerPlayer, appleMusic, 0},
          {K::subscribe},
          arm(K::armObserver, on(0, PS::noSong), A::finish),
          {K::registerSession, appleMusic},
          {K::play}}},
        {"player finishes inside its play and replaces itself inside finish",
         {{K::registerPlayer, spotify, 2},
          {K::registerSession, spotify},
          {K::subscribe},
          arm(K::armPlayer, in(0, Call::play), A::finish),
          arm(K::armPlayer, in(0, Call::finish), A::registerSession, spotify),
          {K::play},
          {K::play}}},
        {"player publishes inside updateQueue, observer pauses on it",
         {{K::registerPlayer, appleMusic, 1},
          {K::registerSession, appleMusic},
          {K::subscribe},
          arm(K::armPlayer, in(0, Call::updateQueue), A::publishSelf, 0, st(PS::playing)),
          arm(K::armObserver, on(0, PS::playing), A::pause),
          {K::setQueue, 3, 0b111001}}},
        {"observer drops the coordinator when told of failure",
         {{K::registerPlayer, appleMusic, 0},
          {K::registerSession, appleMusic},
          {K::keepPlayer, 0},
          {K::subscribe},
          arm(K::armObserver, on(0, PS::failure), A::dropCoordinator),
          {K::publish, 0, st(PS::failure), 1},
          {K::publish, 0, st(PS::playing), 1},
          {K::replaceCoordinator},
          {K::registerPlayer, appleMusic, 0},
          {K::registerSession, appleMusic}}},
        {"player destroyed while it publishes",
         {{K::registerPlayer, spotify, 0},
          {K::registerSession, spotify},
          {K::subscribe},
          {K::subscribe},
          arm(K::armObserver, on(0, PS::paused), A::registerSession, appleMusic),
          {K::publish, 0, st(PS::paused), 0},
          {K::publish, 0, st(PS::playing), 0}}},
        {"earlier player superseded while its state is delivered",
         {{K::registerPlayer, appleMusic, 0},
          {K::registerPlayer, spotify, 1},
          {K::registerSession, appleMusic},
          {K::keepPlayer, 0},
          {K::registerSession, spotify},
          {K::keepPlayer, 1},
          {K::subscribe},
          {K::subscribe},
          arm(K::armObserver, on(0, PS::songFinished), A::publishKept, 1, st(PS::paused)),
          {K::publish, 0, st(PS::songFinished), 1},
          {K::publish, 0, st(PS::songFinished), 1}}},
        {"audio session refuses while sessions open and players fail",
         {{K::registerPlayer, appleMusic, 0},
          {K::audioFailure, 0, 1},
          {K::registerSession, appleMusic},
          {K::audioFailure, 0, 0},
          {K::audioFailure, 1, 1},
          {K::setInitialState, 0, st(PS::failure)},
          {K::registerSession, appleMusic},
          {K::audioFailure, 2, 1},
          {K::publish, 0, st(PS::invalidSubscription), 1},
          {K::registerSession, spotify}}},
        {"observer cancels itself and another one mid-delivery",
         {{K::registerPlayer, spotify, 0},
          {K::subscribe},
          {K::subscribe},
          {K::subscribe},
          arm(K::armObserver, on(0, PS::noSong), A::dropObserver, 0),
          arm(K::armObserver, on(1, PS::noSong), A::dropObserver, 1),
          {K::registerSession, spotify},
          {K::registerSession, spotify}}},
    };
    return list;
}

TEST(ModelSequences, HandPickedReentrantProgramsAgreeWithTheModel) {
    for (const auto& p : programs()) {
        const auto outcome = runProgram(bytesOf(p.steps));
        EXPECT_TRUE(outcome.agreed) << p.name << "\n" << outcome.report;
        EXPECT_EQ(outcome.operations, p.steps.size()) << p.name;
    }
}

TEST(ModelSequences, SeededRandomProgramsAgreeWithTheModel) {
    constexpr std::uint64_t kFirstSeed = 0x0A11CE5EEDull;
    std::size_t operations = 0;
    for (std::uint64_t i = 0; i < ORVO_MODEL_SEQUENCES; ++i) {
        const std::uint64_t seed = kFirstSeed + i;
        std::mt19937_64 random(seed);
        std::vector<std::uint8_t> bytes(4 * (8 + random() % 300));
        for (auto& b : bytes)
            b = static_cast<std::uint8_t>(random());
        const auto outcome = runProgram(bytes);
        operations += outcome.operations;
        ASSERT_TRUE(outcome.agreed) << "seed " << seed << "\n" << outcome.report;
    }
    RecordProperty("operations", static_cast<int>(operations));
}

}  // namespace
}  // namespace OrvoPlayback::Reliability
