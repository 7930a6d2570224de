/*
 * Turns raw bytes into operations, works out the songs and lifetime hooks they refer to, and
 * renders operations as text for the divergence report. Bytes are reduced with the same helper
 * functions when an operation runs and when it is printed, so the text follows what was executed.
 * A lifetime hook is the one part with state: arm sets it and fire decides whether its action runs
 * now.
 */
#include "Operations.hpp"

namespace OrvoPlayback::Reliability {

// Reads whole groups of four and ignores a remainder, so 10 bytes give two operations. The kind
// wraps: byte 20 gives 20 % 18 = 2, setQueue. kKinds must match the number of enumerators, or the
// cast yields values without a case.
std::vector<Op> decode(std::span<const std::uint8_t> bytes) {
    std::vector<Op> ops;
    for (std::size_t i = 0; i + 4 <= bytes.size() && ops.size() < kMaxOps; i += 4)
        ops.push_back(Op{static_cast<Op::Kind>(bytes[i] % Op::kKinds), bytes[i + 1], bytes[i + 2],
                         bytes[i + 3]});
    return ops;
}

// Takes two bits per song, lowest first. size = 6 gives 6 % 4 = 2 songs, and bits = 9 gives
// indices 1 and 2: song-2, then song-1. Indices 0 and 2 name the same song, which makes duplicates
// common. The top two bits are unused, as there are at most three songs.
std::vector<std::string> songsOf(std::uint8_t size, std::uint8_t bits) {
    static const char* const kSongs[] = {"song-1", "song-2", "song-1", ""};
    std::vector<std::string> songs;
    for (int i = 0; i < size % 4; ++i)
        songs.emplace_back(kSongs[(bits >> (2 * i)) & 3]);
    return songs;
}

// Replaces whatever was armed. For a = 4 the type is 4 % 3 = 1 and the mode (4 / 3) % 3 = 1, once;
// a below 3 turns the hook off.
void LifetimeHook::arm(const Op& op) {
    mode = hookModeOf(op.a);
    action = op.action();
}

std::optional<Action> LifetimeHook::fire(int depth) {
    // Tested before the once hook is disarmed, so a hook reached too deep keeps its action for a
    // later player.
    if (mode == Mode::off || depth >= kMaxHookDepth)
        return std::nullopt;
    // Disarmed before the caller runs the action, which may itself create or destroy another
    // player of this type.
    if (mode == Mode::once)
        mode = Mode::off;
    return action;
}

namespace {
// Byte 6 gives "2" and byte 3 gives "none".
std::string positionText(std::uint8_t byte) {
    const auto index = positionOf(byte);
    return index ? std::to_string(*index) : "none";
}
}  // namespace

std::string to_string(const Action& action) {
    // The raw index, since the list length is known only when the action runs: kept[5] with two
    // kept players means the second.
    const std::string p1 = std::to_string(action.p1);
    const std::string state(OrvoPlayback::to_string(stateOf(action.p2)));
    switch (action.kind) {
        case Action::Kind::registerSession:
            return "registerSession(" + std::string(OrvoPlayback::to_string(serviceOf(action.p1))) +
                   ")";
        case Action::Kind::play:
            return "play()";
        case Action::Kind::pause:
            return "pause()";
        case Action::Kind::finish:
            return "finish()";
        case Action::Kind::setQueue:
            // Prints the size after reduction, so p1 = 7 reads as 3 items.
            return "setQueue(" + std::to_string(songsOf(action.p1, action.p2).size()) + " items)";
        case Action::Kind::publishKept:
            return "kept[" + p1 + "].publish(" + state + ")";
        case Action::Kind::publishSelf:
            if (action.p1 & 1)
                return "self.moveTo(" + positionText(action.p2) + ")";
            return "self.publish(" + state + ")";
        case Action::Kind::dropObserver:
            return "dropObserver(" + p1 + ")";
        case Action::Kind::dropKept:
            return "dropKept(" + p1 + ")";
        case Action::Kind::dropCoordinator:
            return "dropCoordinator()";
    }
    // Reached only by a value outside the enumeration, as each kind returns above.
    return "?";
}

// Mirrors RealSystem::apply case by case; a change to how an operation reads its bytes there must
// be made here too.
std::string to_string(const Op& op) {
    const std::string a = std::to_string(op.a);
    switch (op.kind) {
        case Op::Kind::registerPlayer:
            return "registerPlayer(" + std::string(OrvoPlayback::to_string(serviceOf(op.a))) +
                   ", type " + std::to_string(op.b % kFakeTypes) + ")";
        case Op::Kind::registerSession:
            return "registerSession(" + std::string(OrvoPlayback::to_string(serviceOf(op.a))) + ")";
        case Op::Kind::setQueue:
            return "setQueue(" + std::to_string(songsOf(op.a, op.b).size()) + " items)";
        case Op::Kind::play:
            return "play()";
        case Op::Kind::pause:
            return "pause()";
        case Op::Kind::finish:
            return "finish()";
        case Op::Kind::publish:
            if (op.c & 2)
                return "player[" + a + "].moveTo(" + positionText(op.b) +
                       (op.c & 1 ? ", held)" : ", unheld)");
            return "player[" + a + "].publish(" +
                   std::string(OrvoPlayback::to_string(stateOf(op.b))) +
                   (op.c & 1 ? ", held)" : ", unheld)");
        case Op::Kind::keepPlayer:
            return "keepPlayer(" + a + ")";
        // Named after the action that apply runs for it, so both forms read alike in a report.
        case Op::Kind::dropPlayer:
            return "dropKept(" + a + ")";
        case Op::Kind::subscribe:
            return "subscribe()";
        case Op::Kind::dropObserver:
            return "dropObserver(" + a + ")";
        case Op::Kind::armObserver:
            // For a = 43, b = 13 and c = 0 this is observer 3, state 5 and action 13 % 10 = 3,
            // finish. The observer index is still to be reduced by the number not dropped.
            return "observer[" + std::to_string(op.a & 7) + "] on " +
                   std::string(OrvoPlayback::to_string(stateOf(op.a >> 3))) + ": " +
                   to_string(op.action());
        case Op::Kind::armPlayer:
            // The empty second member serves just to build a PlayerCall, whose own to_string then
            // names the kind.
            return "player[" + std::to_string(op.a & 7) + "] in " +
                   Testing::to_string(Testing::PlayerCall{callKindOf(op.a >> 3), {}}) + ": " +
                   to_string(op.action());
        case Op::Kind::setInitialState:
            return "type " + std::to_string(op.a % kFakeTypes) + " starts in " +
                   std::string(OrvoPlayback::to_string(stateOf(op.b)));
        case Op::Kind::audioFailure: {
            // In the order of the cases in apply, which switches on the same a % 3.
            static const char* const kWhich[] = {"category", "activation", "deactivation"};
            return std::string("fail ") + kWhich[op.a % 3] + (op.b & 1 ? " on" : " off");
        }
        case Op::Kind::replaceCoordinator:
            return "replaceCoordinator()";
        case Op::Kind::armInitializer:
        case Op::Kind::armDestructor: {
            // Indexed by LifetimeHook::Mode, so the order must stay off, once, every.
            static const char* const kMode[] = {"no player", "the next player", "every player"};
            const bool initializer = op.kind == Op::Kind::armInitializer;
            return "type " + std::to_string(hookTypeOf(op.a)) + ", " +
                   kMode[static_cast<int>(hookModeOf(op.a))] +
                   (initializer ? ", in its initializer: " : ", in its destructor: ") +
                   to_string(op.action());
        }
    }
    return "?";
}

}  // namespace OrvoPlayback::Reliability
