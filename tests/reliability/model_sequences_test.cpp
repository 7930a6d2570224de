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
// The guard lets a build choose another count. Both seeded tests run this many programs each, and
// a count of zero fails them, because their closing checks need at least one item written or one
// hook action.
#define ORVO_MODEL_SEQUENCES 400
#endif

namespace OrvoPlayback::Reliability {
namespace {

using K = Op::Kind;
using A = Action::Kind;

// One operation as the four bytes the driver reads.
struct Step {
    // Operands left out of a step are zero bytes, so {K::subscribe} becomes its kind followed by
    // 0, 0, 0. What a, b and c mean depends on the kind: registerPlayer takes a service and a fake
    // type, while publish takes a player, a state or an index, and flags.
    K kind;
    std::uint8_t a = 0, b = 0, c = 0;
};
// Builds a step that arms a hook: a says whose hook it is and when it fires, as packed by on(),
// in() or of(), b is the action, and c carries the action's two parameters.
Step arm(K kind, std::uint8_t a, A action, std::uint8_t p1 = 0, std::uint8_t p2 = 0) {
    // p1 takes the low four bits of c and p2 the high four. The mask keeps p1 from spilling into
    // p2, and p2 must stay below 16 or the cast drops its upper bits. With p1 = 2 and p2 = 0b0100,
    // c is 2 | 64 = 66.
    return {kind, a, static_cast<std::uint8_t>(action),
            static_cast<std::uint8_t>((p1 & 0x0F) | (p2 << 4))};
}
// Observer j acts on `state`; player k acts inside call `call`.
std::uint8_t on(int observer, PlayerState state) {
    // The observer takes the low three bits and the state the bits above them, so an observer
    // number over 7 would alter the state. Observer 1 with a state whose value is 2 gives 1 | 16 =
    // 17.
    return static_cast<std::uint8_t>(observer | (static_cast<int>(state) << 3));
}
std::uint8_t in(int player, Testing::PlayerCall::Kind call) {
    // Same layout as on(): the player must fit in the low three bits, and the call sits above
    // them.
    return static_cast<std::uint8_t>(player | (static_cast<int>(call) << 3));
}
// Fake type t's initializer or destructor acts for the next player only, or for
// every player.
using Mode = LifetimeHook::Mode;
std::uint8_t of(int type, Mode mode) {
    // Needs type below kFakeTypes. The remainder by kFakeTypes is then the type and the quotient
    // is the mode, so no two pairs share a byte. A larger type would read as a smaller one in
    // another mode.
    return static_cast<std::uint8_t>(type + kFakeTypes * static_cast<int>(mode));
}
// Service operands for registerPlayer, registerSession and the hooks that open sessions. They are
// plain numbers set here, not derived from an enumeration, so they have to agree with how the
// driver reads a service byte.
constexpr std::uint8_t appleMusic = 0, spotify = 1;
// A state handed to arm() as p2 has only four bits there, so its value must be below 16 to arrive
// whole.
constexpr std::uint8_t st(PlayerState s) {
    return static_cast<std::uint8_t>(s);
}

std::vector<std::uint8_t> bytesOf(const std::vector<Step>& steps) {
    std::vector<std::uint8_t> bytes;
    // The order kind, a, b, c is the same one lifetimeProgram() writes. Exactly four bytes per
    // step is what lets the tests compare the driver's operation count with steps.size(): nine
    // steps give 36 bytes.
    for (const auto& s : steps)
        bytes.insert(bytes.end(), {static_cast<std::uint8_t>(s.kind), s.a, s.b, s.c});
    return bytes;
}

struct Program {
    // Points at a string literal, so nothing owns or frees it. It is printed with each failed
    // check to tell which program went wrong.
    const char* name;
    std::vector<Step> steps;
};

using PS = PlayerState;
using Call = Testing::PlayerCall::Kind;

// A hook has to be armed before the step meant to set it off: in the first program the observer's
// hook on noSong is in place before the appleMusic session opens. Where a program subscribes more
// than once, the further observers take part in the same delivery in which the first one acts, so
// the order seen by each of them is compared too.
const std::vector<Program>& programs() {
    // Built on the first call and kept until the process ends, so the returned reference stays
    // valid. The keepPlayer steps stand before the step that replaces the player or drops the
    // coordinator, so that the player can go on publishing afterwards. The program about a player
    // destroyed while it publishes has no such step, which leaves the nested session free to
    // release the player in the middle of its own call.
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

// Sessions opened and ended from players' initializers and destructors.
const std::vector<Program>& lifetimePrograms() {
    // Each program here must arm an initializer or destructor hook and then reach it, or its test
    // fails for want of a lifetime action. Mode::once gives a single nested action. Mode::every
    // with a session of the same type sets off the same hook again from the nested session, so
    // those programs depend on the driver's bound to end. The programs for an unregistered service
    // leave out the registerPlayer step for appleMusic that their registered twins have.
    static const std::vector<Program> list = {
        // The outer player ends up current: its first state and its failure count.
        {"initializer opens a session for a registered service",
         {{K::registerPlayer, spotify, 0},
          {K::registerPlayer, appleMusic, 1},
          {K::registerSession, spotify},
          {K::subscribe},
          {K::setInitialState, 0, st(PS::playing)},
          arm(K::armInitializer, of(0, Mode::once), A::registerSession, appleMusic),
          {K::registerSession, spotify},
          {K::play},
          {K::publish, 0, st(PS::failure), 1}}},
        {"initializer opens a session for an unregistered service",
         {{K::registerPlayer, spotify, 0},
          {K::registerSession, spotify},
          {K::subscribe},
          {K::setInitialState, 0, st(PS::playing)},
          arm(K::armInitializer, of(0, Mode::once), A::registerSession, appleMusic),
          {K::registerSession, spotify},
          {K::pause},
          {K::publish, 0, st(PS::failure), 1}}},
        // The inner session's player is current at the outer subscription step,
        // subscribed once already.
        {"previous player's destructor opens a session for a registered service",
         {{K::registerPlayer, spotify, 0},
          {K::registerPlayer, appleMusic, 1},
          {K::registerSession, spotify},
          {K::subscribe},
          arm(K::armDestructor, of(0, Mode::once), A::registerSession, appleMusic),
          {K::registerSession, spotify},
          {K::play},
          {K::publish, 0, st(PS::playing), 1},
          {K::publish, 0, st(PS::failure), 1}}},
        {"previous player's destructor opens a session for an unregistered service",
         {{K::registerPlayer, spotify, 0},
          {K::registerSession, spotify},
          {K::subscribe},
          arm(K::armDestructor, of(0, Mode::once), A::registerSession, appleMusic),
          {K::registerSession, spotify},
          {K::play},
          {K::registerSession, spotify}}},
        {"every initializer of a type opens a session of that type, down to the bound",
         {{K::registerPlayer, appleMusic, 2},
          {K::subscribe},
          arm(K::armInitializer, of(2, Mode::every), A::registerSession, appleMusic),
          {K::registerSession, appleMusic},
          {K::play},
          {K::registerSession, appleMusic}}},
        {"every destructor of a type opens a session of that type, down to the bound",
         {{K::registerPlayer, spotify, 1},
          {K::registerSession, spotify},
          {K::subscribe},
          arm(K::armDestructor, of(1, Mode::every), A::registerSession, spotify),
          {K::registerSession, spotify},
          {K::finish},
          {K::registerSession, spotify}}},
        {"initializers end the session before and publish their own first state",
         {{K::registerPlayer, spotify, 0},
          {K::registerSession, spotify},
          {K::subscribe},
          arm(K::armInitializer, of(0, Mode::once), A::finish),
          {K::registerSession, spotify},
          arm(K::armInitializer, of(0, Mode::once), A::publishSelf, 0, st(PS::failure)),
          {K::registerSession, spotify},
          arm(K::armInitializer, of(0, Mode::once), A::setQueue, 2, 0b0100),
          {K::registerSession, spotify}}},
        // A released player's subscription stays in force until it is destroyed.
        {"destructors publish while the coordinator still follows them",
         {{K::registerPlayer, appleMusic, 0},
          {K::registerSession, appleMusic},
          {K::subscribe},
          arm(K::armDestructor, of(0, Mode::every), A::publishSelf, 0, st(PS::failure)),
          {K::registerSession, appleMusic},
          {K::finish},
          {K::registerSession, appleMusic},
          {K::registerSession, spotify}}},
        {"initializer and destructors drop the application's coordinator",
         {{K::registerPlayer, spotify, 0},
          {K::registerSession, spotify},
          {K::subscribe},
          arm(K::armDestructor, of(0, Mode::every), A::registerSession, spotify),
          arm(K::armInitializer, of(0, Mode::once), A::dropCoordinator),
          {K::registerSession, spotify},
          {K::replaceCoordinator},
          {K::registerPlayer, spotify, 0},
          {K::registerSession, spotify},
          arm(K::armDestructor, of(0, Mode::once), A::dropCoordinator),
          {K::registerSession, spotify},
          {K::registerSession, spotify}}},
        {"a player released inside its own publish opens a session from its destructor",
         {{K::registerPlayer, spotify, 0},
          {K::registerPlayer, appleMusic, 1},
          {K::registerSession, spotify},
          {K::subscribe},
          {K::subscribe},
          arm(K::armObserver, on(0, PS::playing), A::registerSession, spotify),
          arm(K::armDestructor, of(0, Mode::once), A::registerSession, appleMusic),
          {K::publish, 0, st(PS::playing), 0},
          {K::play}}},
        {"destructors act on the others while everything is dropped",
         {{K::registerPlayer, appleMusic, 0},
          {K::registerPlayer, spotify, 1},
          {K::registerSession, appleMusic},
          {K::keepPlayer, 0},
          {K::registerSession, spotify},
          {K::keepPlayer, 1},
          {K::subscribe},
          arm(K::armDestructor, of(0, Mode::every), A::publishKept, 0, st(PS::failure)),
          arm(K::armDestructor, of(1, Mode::every), A::dropKept, 0),
          {K::registerSession, appleMusic},
          arm(K::armDestructor, of(0, Mode::every), A::registerSession, appleMusic)}},
        {"an observer finishes from a destructor's session, whose player finishes in finish",
         {{K::registerPlayer, spotify, 0},
          {K::registerPlayer, appleMusic, 1},
          {K::registerSession, spotify},
          {K::subscribe},
          arm(K::armDestructor, of(0, Mode::once), A::registerSession, appleMusic),
          arm(K::armObserver, on(0, PS::paused), A::finish),
          {K::registerSession, spotify},
          arm(K::armInitializer, of(1, Mode::every), A::pause),
          {K::registerSession, appleMusic},
          arm(K::armPlayer, in(0, Call::finish), A::registerSession, appleMusic),
          {K::finish}}},
    };
    return list;
}

// A reported position: player k moves to index i of its last queue (3: none).
Step moveTo(std::uint8_t player, std::uint8_t index) {
    // Here b holds a queue index instead of a state. The third operand tells the two apart: it is
    // 0b11 for a position, while the steps that publish a state pass 0 or 1.
    return {K::publish, player, index, 0b11};
}

// The current item, with players that report their position (type 0) and players
// of states only (type 2), across failures and sessions nested in observers and
// players' calls. Each program writes an item at least once.
const std::vector<Program>& itemPrograms() {
    // Every program has a setQueue step, since a reported index refers to a queue. The first one
    // walks a queue of three: index 0, index 1, a failure, index 2, and then 3 for no item. The
    // states-only program has no indexes to report, so it goes through its queue by alternating
    // playing and songFinished.
    static const std::vector<Program> list{
        {"exact player through a queue, a failure, and back",
         {{K::registerPlayer, spotify, 0},
          {K::registerSession, spotify},
          {K::setQueue, 3, 0b100100},
          moveTo(0, 0),
          moveTo(0, 1),
          {K::publish, 0, st(PS::failure), 1},
          moveTo(0, 2),
          moveTo(0, 3)}},
        {"states-only player through a queue",
         {{K::registerPlayer, appleMusic, 2},
          {K::registerSession, appleMusic},
          {K::setQueue, 3, 0b100100},
          {K::publish, 0, st(PS::playing), 1},
          {K::publish, 0, st(PS::songFinished), 1},
          {K::publish, 0, st(PS::playing), 1},
          {K::publish, 0, st(PS::songFinished), 1},
          {K::publish, 0, st(PS::playing), 1},
          {K::publish, 0, st(PS::songFinished), 1}}},
        {"player reports from inside updateQueue; an observer opens a session on playing",
         {{K::registerPlayer, spotify, 0},
          {K::registerPlayer, appleMusic, 2},
          {K::registerSession, spotify},
          {K::subscribe},
          arm(K::armPlayer, in(0, Call::updateQueue), A::publishSelf, 1, 1),
          arm(K::armObserver, on(0, PS::playing), A::registerSession, appleMusic),
          {K::setQueue, 2, 0b0100},
          {K::publish, 0, st(PS::playing), 1},
          {K::setQueue, 2, 0b0001},
          {K::publish, 1, st(PS::playing), 1},
          moveTo(0, 0)}},
        {"the earlier player keeps reporting after a session from its destructor",
         {{K::registerPlayer, spotify, 0},
          {K::registerSession, spotify},
          {K::keepPlayer, 0},
          {K::setQueue, 3, 0b111001},
          moveTo(0, 2),
          arm(K::armDestructor, of(0, Mode::once), A::registerSession, spotify),
          {K::registerSession, spotify},
          {K::setQueue, 1, 0},
          moveTo(0, 0),
          moveTo(1, 0),
          {K::finish},
          moveTo(1, 0)}},
        {"finish drops a player whose destructor opens a session, which keeps following",
         {{K::registerPlayer, appleMusic, 0},
          arm(K::armDestructor, of(0, Mode::once), A::registerSession, appleMusic),
          {K::registerSession, appleMusic},
          {K::finish},
          {K::setQueue, 2, 0},
          moveTo(0, 0)}},
        {"an observer finishes on songFinished of a states-only player",
         {{K::registerPlayer, appleMusic, 2},
          {K::registerSession, appleMusic},
          {K::subscribe},
          arm(K::armObserver, on(0, PS::songFinished), A::finish),
          {K::setQueue, 2, 0},
          {K::publish, 0, st(PS::playing), 1},
          {K::publish, 0, st(PS::songFinished), 1},
          {K::publish, 0, st(PS::playing), 1}}},
    };
    return list;
}

TEST(ModelSequences, CurrentItemProgramsAgreeWithTheModel) {
    // The checks in this loop are EXPECT, not ASSERT, so one program that disagrees does not hide
    // the results of those after it.
    for (const auto& p : itemPrograms()) {
        const auto outcome = runProgram(bytesOf(p.steps));
        EXPECT_TRUE(outcome.agreed) << p.name << "\n" << outcome.report;
        // Agreement alone would also hold for a run that ended early. Comparing the counts shows
        // that the driver took every step and that the encoding neither lost nor added one.
        EXPECT_EQ(outcome.operations, p.steps.size()) << p.name;
        // Without a written item, the model and the coordinator could agree simply because neither
        // had a current item.
        EXPECT_GT(outcome.itemsWritten, 0u) << p.name << ": no item was written";
    }
}

// Makes the same checks as the item test except the one on written items, as only one of these
// programs sets a queue.
TEST(ModelSequences, HandPickedReentrantProgramsAgreeWithTheModel) {
    for (const auto& p : programs()) {
        const auto outcome = runProgram(bytesOf(p.steps));
        EXPECT_TRUE(outcome.agreed) << p.name << "\n" << outcome.report;
        EXPECT_EQ(outcome.operations, p.steps.size()) << p.name;
    }
}

TEST(ModelSequences, SessionsFromInitializersAndDestructorsAgreeWithTheModel) {
    for (const auto& p : lifetimePrograms()) {
        const auto outcome = runProgram(bytesOf(p.steps));
        EXPECT_TRUE(outcome.agreed) << p.name << "\n" << outcome.report;
        EXPECT_EQ(outcome.operations, p.steps.size()) << p.name;
        // A hook that is armed but never reached would leave an ordinary program that agrees
        // without testing anything nested, so at least one lifetime action is required of each
        // program.
        EXPECT_GT(outcome.lifetimeActions, 0u) << p.name << ": no hook ran";
    }
}

TEST(ModelSequences, SeededRandomProgramsAgreeWithTheModel) {
    // Program i uses this seed plus i, so the set of programs is the same on each run, and raising
    // the count adds new programs after the existing ones.
    constexpr std::uint64_t kFirstSeed = 0x0A11CE5EEDull;
    std::size_t operations = 0;
    std::size_t itemsWritten = 0;
    for (std::uint64_t i = 0; i < ORVO_MODEL_SEQUENCES; ++i) {
        const std::uint64_t seed = kFirstSeed + i;
        // A new engine for each program makes the program depend on its seed alone, so a reported
        // seed can be replayed without running the ones before it.
        std::mt19937_64 random(seed);
        // The first draw sets the length: 8 to 307 steps, or 32 to 1228 bytes. The factor of four
        // keeps the last step from being cut short.
        std::vector<std::uint8_t> bytes(4 * (8 + random() % 300));
        // Keeps the low byte of each draw. Nothing limits the values, so any byte can turn up as a
        // kind or an operand, and the driver has to give each of them a meaning.
        for (auto& b : bytes)
            b = static_cast<std::uint8_t>(random());
        const auto outcome = runProgram(bytes);
        operations += outcome.operations;
        itemsWritten += outcome.itemsWritten;
        // ASSERT ends the test at the first disagreement, so the report stays with a single seed
        // and the totals below are neither checked nor recorded.
        ASSERT_TRUE(outcome.agreed) << "seed " << seed << "\n" << outcome.report;
    }
    // Checked over the sum of all programs, because a single random program may well never set a
    // queue and report a position in it.
    EXPECT_GT(itemsWritten, 0u) << "the programs never reach the current item";
    RecordProperty("operations", static_cast<int>(operations));
}

// Mostly sessions opening, with hooks armed on every type, so that initializers
// and destructors act and nest on most runs. Raw engine output only: the
// distributions differ between standard libraries, and a seed must name one
// program everywhere.
std::vector<std::uint8_t> lifetimeProgram(std::mt19937_64& random) {
    // Repeated entries act as weights: registerSession fills 3 of the 21 places, so it is drawn
    // about one time in seven, and the two lifetime hooks together fill 4. Adding or removing an
    // entry changes the program behind every seed.
    static constexpr K kKinds[] = {K::registerPlayer,
                                   K::registerPlayer,
                                   K::registerSession,
                                   K::registerSession,
                                   K::registerSession,
                                   K::armInitializer,
                                   K::armInitializer,
                                   K::armDestructor,
                                   K::armDestructor,
                                   K::subscribe,
                                   K::armObserver,
                                   K::armPlayer,
                                   K::publish,
                                   K::keepPlayer,
                                   K::dropPlayer,
                                   K::finish,
                                   K::play,
                                   K::setQueue,
                                   K::setInitialState,
                                   K::dropObserver,
                                   K::audioFailure};
    // A hook is armed, not disarmed, and mostly opens or ends sessions. Dropping the
    // coordinator is left to the other programs: here it would idle the rest of a run.
    static constexpr A kHookActions[] = {
        A::registerSession, A::registerSession, A::registerSession, A::finish, A::play,
        A::publishSelf,     A::dropKept,        A::publishKept};
    std::vector<std::uint8_t> bytes;
    // Gives 8 to 127 steps, taken from the first draw.
    const std::size_t count = 8 + random() % 120;
    for (std::size_t i = 0; i < count; ++i) {
        // One draw serves the whole step, whatever its kind, so the choice made for one step never
        // shifts the draws of the next. The top byte decides on replaceCoordinator: 0, 48, 96,
        // 144, 192 and 240 divide by 48, which is 6 values of 256, or about one step in 43.
        const auto word = random();
        // Seldom: without a coordinator most operations do nothing.
        const K kind =
            (word >> 56) % 48 == 0 ? K::replaceCoordinator : kKinds[word % std::size(kKinds)];
        // For kinds other than the two lifetime hooks, a and b go out as raw bytes. That includes
        // armObserver and armPlayer, whose actions are therefore not limited to kHookActions.
        std::uint8_t a = static_cast<std::uint8_t>(word >> 16);
        std::uint8_t b = static_cast<std::uint8_t>(word >> 24);
        if (kind == K::armInitializer || kind == K::armDestructor) {
            // One hook in four acts once. The others stay in force for every player of their type,
            // which is what makes sessions nest often.
            const auto mode = (word >> 32) % 4 == 0 ? Mode::once : Mode::every;
            // The remainder brings the type below kFakeTypes, as of() requires; a raw byte would
            // upset the mode chosen above.
            a = of(static_cast<int>(a % kFakeTypes), mode);
            // Replaces the raw byte by an entry of the table, in which registerSession holds 3 of
            // 8 places. A byte of 11 gives 11 % 8 = 3, which is finish.
            b = static_cast<std::uint8_t>(kHookActions[b % std::size(kHookActions)]);
        }
        // The last byte comes from bits 40 to 47. For a hook it holds both action parameters,
        // packed as in arm(), so any value is a possible pair.
        bytes.insert(bytes.end(), {static_cast<std::uint8_t>(kind), a, b,
                                   static_cast<std::uint8_t>(word >> 40)});
    }
    return bytes;
}

TEST(ModelSequences, SeededRandomProgramsWithLifetimeHooksAgreeWithTheModel) {
    // A different starting point from the other seeded test. A seed names a program only together
    // with its test, because the two turn the engine's output into bytes in different ways.
    constexpr std::uint64_t kFirstSeed = 0x11FE71DEull;
    std::size_t operations = 0;
    std::size_t lifetimeActions = 0;
    for (std::uint64_t i = 0; i < ORVO_MODEL_SEQUENCES; ++i) {
        const std::uint64_t seed = kFirstSeed + i;
        std::mt19937_64 random(seed);
        // The engine is passed by reference and used for nothing else, so the length and all steps
        // follow from the seed.
        const auto outcome = runProgram(lifetimeProgram(random));
        operations += outcome.operations;
        lifetimeActions += outcome.lifetimeActions;
        ASSERT_TRUE(outcome.agreed) << "seed " << seed << "\n" << outcome.report;
    }
    // Asks for more than one hook action per twenty operations over the whole run. With an average
    // of 67.5 steps, 400 programs make about 27,000 operations, so more than 1,350 actions are
    // needed. A change to the weights in lifetimeProgram() that makes hooks rare shows up here
    // even though each program still agrees.
    EXPECT_GT(lifetimeActions, operations / 20) << "the programs seldom reach a hook";
    RecordProperty("operations", static_cast<int>(operations));
    RecordProperty("lifetimeActions", static_cast<int>(lifetimeActions));
}

}  // namespace
}  // namespace OrvoPlayback::Reliability
