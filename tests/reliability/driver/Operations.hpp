// The operations a fuzz input is made of, shared by the real run and the model.
//
// Every operation takes four bytes: [kind, a, b, c]. Indices into lists (players,
// observers, kept references) are taken modulo the list's length when the
// operation runs, so every byte string is a valid program.
//
// Re-entrant actions run from observers, from players' calls, and from players'
// initializers and destructors. Observer and call actions fire once; a lifetime
// hook may fire for every player of its type, so hooks nest only kMaxHookDepth
// deep: that bound is what makes every program end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "OrvoPlayback/PlayerState.hpp"
#include "OrvoPlayback/ServiceType.hpp"
#include "OrvoPlayback/Testing/FakePlayer.hpp"

namespace OrvoPlayback::Reliability {

// What a re-entrant callback does: an observer when it sees a given state, or a
// player inside one of its calls. Each armed action fires once.
struct Action {
    enum class Kind : std::uint8_t {
        registerSession,  // service = p1 & 1
        play,
        pause,
        finish,
        setQueue,         // size = p1 % 4, songs from p2
        publishKept,      // the kept player p1 publishes state p2
        publishSelf,      // the called player publishes state p2, or reports position p2 if p1 & 1
                          // (players only)
        dropObserver,     // observer p1
        dropKept,         // kept reference p1
        dropCoordinator,  // the application's reference
    };
    static constexpr int kKinds = 10;
    Kind kind = Kind::play;
    std::uint8_t p1 = 0;
    std::uint8_t p2 = 0;
};

struct Op {
    enum class Kind : std::uint8_t {
        registerPlayer,   // service a & 1, fake type b % 3; skipped if registered
        registerSession,  // service a & 1
        setQueue,         // size a % 4, songs from b
        play,
        pause,
        finish,
        publish,             // existing player a publishes state b; held by the caller if c & 1;
                             // reports position b instead if c & 2
        keepPlayer,          // keep an extra reference to existing player a
        dropPlayer,          // drop kept reference a
        subscribe,           // a new observer of playbackState
        dropObserver,        // cancel observer a
        armObserver,         // observer a & 7 runs action(b, c) on state (a >> 3) % 6
        armPlayer,           // existing player a & 7 runs action(b, c) inside call (a >> 3) & 3
        setInitialState,     // fake type a % 3 starts new players in state b % 6
        audioFailure,        // fail category / activation / deactivation (a % 3) if b & 1
        replaceCoordinator,  // drop the application's coordinator, or make a new one
        armInitializer,      // type hookTypeOf(a)'s initializer runs action(b, c), as hookModeOf(a)
        armDestructor,       // type hookTypeOf(a)'s destructor runs action(b, c), as hookModeOf(a)
    };
    static constexpr int kKinds = 18;
    Kind kind = Kind::play;
    std::uint8_t a = 0;
    std::uint8_t b = 0;
    std::uint8_t c = 0;

    Action action() const {
        return Action{static_cast<Action::Kind>(b % Action::kKinds),
                      static_cast<std::uint8_t>(c & 0x0F), static_cast<std::uint8_t>(c >> 4)};
    }
};

// Bounds that keep one run small; both sides apply them the same way.
inline constexpr std::size_t kMaxOps = 600;
inline constexpr std::size_t kMaxObservers = 12;
inline constexpr std::size_t kMaxKept = 6;
inline constexpr int kFakeTypes = 3;
// Types 0 and 1 report their position (the kit's fakes); type 2 reports only its
// states, so the coordinator follows it by the states.
inline constexpr bool reportsPosition(int type) {
    return type != 2;
}
// A hook that finds this many hooks running below it does nothing (and stays armed).
inline constexpr int kMaxHookDepth = 3;

// An action armed on a fake type's initializer or destructor.
struct LifetimeHook {
    enum class Mode : std::uint8_t { off, once, every };
    Mode mode = Mode::off;
    Action action;

    void arm(const Op& op);
    // The action to run now, with `depth` hooks already running; a `once` hook
    // disarms itself.
    std::optional<Action> fire(int depth);
};
inline int hookTypeOf(std::uint8_t byte) {
    return byte % kFakeTypes;
}
// off, the next player only, or every player of the type.
inline LifetimeHook::Mode hookModeOf(std::uint8_t byte) {
    return static_cast<LifetimeHook::Mode>((byte / kFakeTypes) % 3);
}

std::vector<Op> decode(std::span<const std::uint8_t> bytes);
std::string to_string(const Action& action);
std::string to_string(const Op& op);

inline PlayerState stateOf(std::uint8_t byte) {
    return static_cast<PlayerState>(byte % 6);
}
inline ServiceType serviceOf(std::uint8_t byte) {
    return (byte & 1) ? ServiceType::spotify : ServiceType::appleMusic;
}
// A reported position: the song at index byte % 4 of the player's last queue, or
// none for 3.
inline std::optional<std::size_t> positionOf(std::uint8_t byte) {
    if (byte % 4 == 3)
        return std::nullopt;
    return byte % 4;
}
inline Testing::PlayerCall::Kind callKindOf(std::uint8_t byte) {
    return static_cast<Testing::PlayerCall::Kind>(byte & 3);
}
// The songs of a queue of `size` items: duplicates and the empty text included.
std::vector<std::string> songsOf(std::uint8_t size, std::uint8_t bits);

}  // namespace OrvoPlayback::Reliability
