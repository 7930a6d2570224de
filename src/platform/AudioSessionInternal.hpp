// What the coordinator uses of the audio session beyond its public surface.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <utility>

#include "OrvoPlayback/platform/AudioSession.hpp"

namespace OrvoPlayback::platform::detail {

// Each session activation starts a generation, and a state handler reads the
// generation before it stores its state. Its deactivation is dropped as stale only
// when an activation of a later generation really happened: one whose category and
// activation the backend took, or one still in flight. A refused category or
// activation leaves the earlier deactivations as they were, and one dropped while
// the refused activation was in flight is made by it. (The mark does not tell
// which generation it was dropped for: one that a still earlier activation had
// made stale, on a thread that held its state across two sessions opening, is
// made too; and of two coordinators' activations that overlap and are both
// refused, the later hands the base back to the earlier one.) Nobody waits for
// anyone.
// Calls that overlap in the backend are settled by whichever returns last: it
// makes the call of the latest wish again, so the backend ends as the latest
// request asked.
//
// The request word, from the top: the generation of the latest session activation
// begun (20 bits); the base, the generation of the latest activation that happened
// or is in flight (20 bits); a sequence number of the requests that change the wish
// (21 bits); a mark left by a settle that made a newer wish again (bit 2); a mark
// left by a deactivation dropped as stale (bit 1); and the wish itself, active or
// not (bit 0). A deactivation is stale when the base is of a later generation than
// the one it was read for; a refused activation hands the base back and makes the
// deactivations dropped while it was in flight. A request that finds the sequence
// moved on when its backend call has returned makes the call for the newer wish,
// since its own may have landed last. Generations compare within half their range:
// a handler holds one across a few activations at most.
// Every caller of a backend also makes one read-modify-write on this word after
// it has marked its slot and before it loads the backend: that orders the two
// against setBackend, which makes one after swapping the pointer.
//
// Here, not in AudioSession.cpp, so that a deactivating state makes its common
// case inline: no call into the session, and no lock.
extern constinit std::atomic<std::uint64_t> requestWord;

inline constexpr unsigned kGenerationShift = 44;
inline constexpr std::uint64_t kActive = 1;
inline constexpr std::uint64_t kDeferred = 2;
inline constexpr std::uint64_t kRemade = 4;
inline constexpr std::uint64_t kSeq = 8;
inline constexpr std::uint64_t kSeqField = 0xFF'FFF8u;
inline constexpr unsigned kBaseShift = 24;
inline constexpr std::uint64_t kGenerationMask = 0xF'FFFFu;
inline constexpr std::uint64_t kBaseField = kGenerationMask << kBaseShift;
inline constexpr std::uint64_t kGeneration = std::uint64_t{1} << kGenerationShift;

constexpr std::uint64_t generationOf(std::uint64_t word) noexcept {
    return word >> kGenerationShift;
}
constexpr std::uint64_t baseOf(std::uint64_t word) noexcept {
    return (word >> kBaseShift) & kGenerationMask;
}
constexpr std::uint64_t withBase(std::uint64_t word, std::uint64_t base) noexcept {
    return (word & ~kBaseField) | (base << kBaseShift);
}
// Whether generation `a` began after generation `b`.
constexpr bool later(std::uint64_t a, std::uint64_t b) noexcept {
    const auto distance = (a - b) & kGenerationMask;
    return distance != 0 && distance <= (kGenerationMask >> 1);
}
// The word with the next sequence number (wrapping within its field) and `active`.
constexpr std::uint64_t wish(std::uint64_t word, bool active) noexcept {
    return (word & ~(kSeqField | kActive)) | ((word + kSeq) & kSeqField) | (active ? kActive : 0);
}
constexpr bool sameWish(std::uint64_t a, std::uint64_t b) noexcept {
    return ((a ^ b) & (kSeqField | kActive)) == 0;
}

inline std::uint64_t sessionGeneration() noexcept {
    return generationOf(requestWord.load(std::memory_order_relaxed));
}

// Every thread that calls a backend owns a slot: how deep it is in backend calls
// (a backend may call back), and how many sharedInstance() requests it made. Only
// the owner writes it, so a call takes no read-modify-write for it; setBackend and
// sharedInstanceRequests() read every slot under the session's mutex. Slots are
// never freed: a thread that ends leaves its slot to the next one.
struct CallSlot {
    std::atomic<std::uint32_t> depth{0};
    std::atomic<std::uint64_t> requests{0};
    bool owned = true;
    CallSlot* next = nullptr;
    // The error place that the thread's outermost backend call lends when its
    // error is discarded (the depth is 1 inside that call): empty whenever no
    // such call runs, so that a backend finds it as it would find a new one.
    AudioSessionError discarded;

    void countRequest() noexcept {
        requests.store(requests.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
};
// Null until the thread's first call.
[[gnu::tls_model("initial-exec")]] extern constinit thread_local CallSlot* threadSlot;

// The backend in use, reached without a lock (null until the session is first
// used), and whether setBackend left replaced backends for the last caller out.
struct LockFreeBackend {
    std::atomic<AudioSessionBackend*> current{nullptr};
    std::atomic<bool> anyRetired{false};
};
extern constinit LockFreeBackend lockFreeBackend;

// The common case's way out (see deactivateSharedSession): unmarks the slot, and
// the last caller out of a replaced backend releases it.
[[gnu::cold]] void releaseRetiredBackends() noexcept;
inline void leaveBackendCall(CallSlot& slot, std::uint32_t depth) noexcept {
    slot.depth.store(depth, std::memory_order_release);
    if (depth == 0 && lockFreeBackend.anyRetired.load(std::memory_order_acquire)) [[unlikely]]
        releaseRetiredBackends();
}

// What the common case leaves out of line: the deactivation whole, when the
// thread has no slot yet or is inside a backend call already, when the base is
// another generation's or the word moved meanwhile; the settling of a later wish
// made while its backend call ran; and the emptying of an error place that a
// backend filled.
[[gnu::cold]] bool deactivateSharedSessionOutOfLine(std::uint64_t generation) noexcept;
[[gnu::cold]] void settleLaterWish(CallSlot& slot, std::uint64_t mine, std::uint64_t now) noexcept;
[[gnu::cold]] void emptyDiscarded(CallSlot& slot) noexcept;
// The backend, once nothing had used the session yet: making it sets the default.
[[gnu::cold]] AudioSessionBackend& firstBackend() noexcept;

// The backend in use, after this thread's read-modify-write on the request word.
inline AudioSessionBackend& backendInUse() noexcept {
    if (auto* backend = lockFreeBackend.current.load(std::memory_order_acquire)) [[likely]]
        return *backend;
    return firstBackend();
}

// Runs one backend call; an exception counts as a failure.
template <class Call>
[[gnu::always_inline]] inline bool perform(AudioSessionBackend& backend, AudioSessionError& place,
                                           Call&& call) {
    try {
        return call(backend, place);
    } catch (const std::exception& e) {
        place = AudioSessionError{-1, e.what()};
    } catch (...) {
        place = AudioSessionError{-1, "unknown error"};
    }
    return false;
}

// Counts a sharedInstance() request of the thread and tells the backend.
inline void notifyRequest(CallSlot& slot, AudioSessionBackend& backend) noexcept {
    slot.countRequest();
    try {
        backend.sharedInstanceRequested();
    } catch (...) {
        // A backend's bookkeeping must not keep the session from the caller.
    }
}

// Runs one backend call whose error is discarded. The thread's outermost call (the
// slot's depth is 1 inside it) lends the slot's error place, emptied again if the
// backend filled it; a call made from inside a backend's takes a new one.
// `outermost`: the caller knows the depth is 1.
template <bool outermost = false, class Call>
[[gnu::always_inline]] inline bool performDiscarding(CallSlot& slot, AudioSessionBackend& backend,
                                                     Call&& call) {
    if (outermost || slot.depth.load(std::memory_order_relaxed) == 1) [[likely]] {
        const bool done = perform(backend, slot.discarded, std::forward<Call>(call));
        if (slot.discarded.code != 0 || !slot.discarded.message.empty()) [[unlikely]]
            emptyDiscarded(slot);
        return done;
    }
    AudioSessionError error;
    return perform(backend, error, std::forward<Call>(call));
}

// sharedInstance().setActive(active, none); the error is discarded, the success
// returned. Inline: the activation makes it on every session.
template <bool outermost = false>
[[gnu::always_inline]] inline bool requestActive(CallSlot& slot, bool active) noexcept {
    auto& backend = backendInUse();
    notifyRequest(slot, backend);
    return performDiscarding<outermost>(
        slot, backend, [active](AudioSessionBackend& b, AudioSessionError& place) {
            return b.setActive(active, AudioSessionOptions::none, place);
        });
}

// Out of line only when a later wish was made meanwhile, which a request mostly
// does not find.
inline void settle(CallSlot& slot, std::uint64_t mine) noexcept {
    const auto now = requestWord.load(std::memory_order_acquire);
    if (!sameWish(now, mine)) [[unlikely]]
        settleLaterWish(slot, mine, now);
}

// AudioSession::sharedInstance().setActive(false, AudioSessionOptions::none), made
// unless an activation of a later generation than `generation` happened or is in
// flight. Returns whether it was made. Without other requests in flight: one
// read-modify-write, no lock, and no call but the backend's.
[[gnu::always_inline]] inline bool deactivateSharedSession(std::uint64_t generation) noexcept {
    auto now = requestWord.load(std::memory_order_relaxed);
    CallSlot* const slot = threadSlot;
    // The common case: outside any backend call, and the base is this
    // generation's own (its activation happened), so no later one did. Any other
    // base takes the whole check, out of line.
    const bool common =
        slot && slot->depth.load(std::memory_order_relaxed) == 0 && baseOf(now) == generation;
    if (!common) [[unlikely]]
        return deactivateSharedSessionOutOfLine(generation);
    slot->depth.store(1, std::memory_order_relaxed);
    // The one read-modify-write: it checks the generation, records the wish, and
    // orders the slot's mark against a swap of the backend.
    const auto mine = wish(now, false);
    if (!requestWord.compare_exchange_strong(now, mine, std::memory_order_acq_rel,
                                             std::memory_order_relaxed)) [[unlikely]] {
        leaveBackendCall(*slot, 0);
        return deactivateSharedSessionOutOfLine(generation);
    }
    // A backend's exception counts as a failure, which a deactivation discards.
    requestActive<true>(*slot, false);
    settle(*slot, mine);
    leaveBackendCall(*slot, 0);
    return true;
}

// sharedInstance().setCategory(playback, default, none), then, if that worked,
// sharedInstance().setActive(true, none). Errors are discarded. Returns the
// generation it started. Two read-modify-writes, a third when refused.
std::uint64_t activateSharedSession() noexcept;

}  // namespace OrvoPlayback::platform::detail
