#include "OrvoPlayback/platform/AudioSession.hpp"

#include "AudioSessionInternal.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace OrvoPlayback::platform {

std::ostream& operator<<(std::ostream& out, AudioSessionCategory category) {
    return out << category.name;
}
std::ostream& operator<<(std::ostream& out, AudioSessionMode mode) {
    return out << mode.name;
}

AudioSessionBackend::~AudioSessionBackend() = default;

// The active flag is an atomic of its own: a state event's deactivation takes no
// lock. The category, mode and options change together: each set of them that was
// ever current is kept, unchanged, until the backend dies, and `current` points at
// one. Setting what is set already (every activation does) is one load; a change
// takes the mutex, which serialises the changes.
struct InMemoryAudioSessionBackend::Impl {
    struct Settings {
        AudioSessionCategory category;
        AudioSessionMode mode;
        AudioSessionOptions options;
        bool operator==(const Settings& other) const noexcept {
            return sameName(category.name, other.category.name) &&
                   sameName(mode.name, other.mode.name) && options == other.options;
        }
    };
    // The library passes its own constants: the same characters, most often at
    // the same address, which spares the comparison of the characters.
    static bool sameName(std::string_view a, std::string_view b) noexcept {
        return (a.data() == b.data() && a.size() == b.size()) || a == b;
    }

    Impl() {
        known.push_back(std::make_unique<const Settings>(initial()));
        current.store(known.front().get(), std::memory_order_relaxed);
    }

    static Settings initial() noexcept {
        const Snapshot defaults;
        return {defaults.category, defaults.mode, defaults.options};
    }

    // The same constants as the current ones, at the same addresses: what every
    // activation sets, compared without a call.
    bool sameAsCurrent(AudioSessionCategory category, AudioSessionMode mode,
                       AudioSessionOptions options) const noexcept {
        const auto& now = *current.load(std::memory_order_acquire);
        return now.category.name.data() == category.name.data() &&
               now.category.name.size() == category.name.size() &&
               now.mode.name.data() == mode.name.data() &&
               now.mode.name.size() == mode.name.size() && now.options == options;
    }

    // Anything else, out of line: the common call then needs no frame for the
    // comparison of characters nor for the lock.
    [[gnu::noinline]] void set(const Settings& wanted) {
        if (*current.load(std::memory_order_acquire) == wanted)
            return;
        std::lock_guard lock(mutex);
        auto found = std::find_if(known.begin(), known.end(),
                                  [&](const auto& settings) { return *settings == wanted; });
        if (found == known.end()) {
            known.push_back(std::make_unique<const Settings>(wanted));
            found = std::prev(known.end());
        }
        current.store(found->get(), std::memory_order_release);
    }

    std::mutex mutex;
    std::vector<std::unique_ptr<const Settings>> known;  // under the mutex; never shrinks
    std::atomic<const Settings*> current{nullptr};
    std::atomic<bool> active{false};
};

InMemoryAudioSessionBackend::InMemoryAudioSessionBackend() : impl_(std::make_unique<Impl>()) {}
InMemoryAudioSessionBackend::~InMemoryAudioSessionBackend() = default;

bool InMemoryAudioSessionBackend::setCategory(AudioSessionCategory category, AudioSessionMode mode,
                                              AudioSessionOptions options, AudioSessionError&) {
    if (!impl_->sameAsCurrent(category, mode, options)) [[unlikely]]
        impl_->set({category, mode, options});
    return true;
}

bool InMemoryAudioSessionBackend::setActive(bool active, AudioSessionOptions, AudioSessionError&) {
    impl_->active.store(active, std::memory_order_release);
    return true;
}

InMemoryAudioSessionBackend::Snapshot InMemoryAudioSessionBackend::snapshot() const {
    const auto& settings = *impl_->current.load(std::memory_order_acquire);
    Snapshot snapshot;
    snapshot.category = settings.category;
    snapshot.mode = settings.mode;
    snapshot.options = settings.options;
    snapshot.active = impl_->active.load(std::memory_order_acquire);
    return snapshot;
}

namespace {

using detail::baseOf;
using detail::CallSlot;
using detail::generationOf;
using detail::kActive;
using detail::kDeferred;
using detail::kGeneration;
using detail::kRemade;
using detail::later;
using detail::lockFreeBackend;
using detail::notifyRequest;
using detail::perform;
using detail::performDiscarding;
using detail::requestActive;
using detail::sameWish;
using detail::settle;
using detail::wish;
using detail::withBase;

// The backend in use, reached without a lock. setBackend swaps the pointer, makes
// its read-modify-write on the request word, and keeps the backend it replaced
// until it has seen every slot at depth 0. A caller that loaded the old pointer
// made its own read-modify-write before setBackend's (or it would have loaded the
// new one), so its slot's mark is visible to setBackend's reading. Whoever sees the
// slots clear releases the replaced backends (setBackend itself, or a caller on
// its way out), so nobody waits for anyone; under calls that never pause, the
// release only comes later.
//
// What calls reach without the mutex lives apart, constant-initialised
// (detail::lockFreeBackend): reaching it takes no guard check of a function-local
// static, which a deactivation would otherwise pay several times. Its `current`
// stays null until Shared is made.
struct Shared {
    std::mutex mutex;  // setBackend(), backend(), slots and retired
    std::shared_ptr<AudioSessionBackend> owner = std::make_shared<InMemoryAudioSessionBackend>();
    std::vector<std::shared_ptr<AudioSessionBackend>> retired;
    CallSlot* slots = nullptr;

    Shared() { lockFreeBackend.current.store(owner.get(), std::memory_order_release); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    ~Shared() {
        while (slots)
            delete std::exchange(slots, slots->next);
    }

    // Under mutex: hands back the replaced backends, if no call may use them.
    std::vector<std::shared_ptr<AudioSessionBackend>> collectLocked() {
        std::vector<std::shared_ptr<AudioSessionBackend>> unused;
        for (const CallSlot* slot = slots; slot; slot = slot->next)
            if (slot->depth.load(std::memory_order_acquire) != 0)
                return unused;
        unused.swap(retired);
        lockFreeBackend.anyRetired.store(false);
        return unused;
    }
};

Shared& shared() {
    static Shared instance;
    return instance;
}

// Gives the thread's slot back when the thread ends.
struct SlotRelease {
    CallSlot* slot = nullptr;
    ~SlotRelease() {
        if (!slot)
            return;
        std::lock_guard lock(shared().mutex);
        slot->owned = false;
        detail::threadSlot = nullptr;
    }
};

[[gnu::cold, gnu::noinline]] CallSlot& takeSlot() {
    thread_local SlotRelease release;
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    CallSlot* slot = s.slots;
    while (slot && slot->owned)
        slot = slot->next;
    if (!slot) {
        slot = new CallSlot;
        slot->next = std::exchange(s.slots, slot);
    }
    slot->owned = true;
    release.slot = slot;
    detail::threadSlot = slot;
    return *slot;
}

CallSlot& mySlot() noexcept {
    CallSlot* slot = detail::threadSlot;
    return slot ? *slot : takeSlot();
}

// One thread's stay in backend calls: marks the slot, and on the way out releases
// backends that a swap left behind, if nobody uses them any more.
class InCall {
  public:
    InCall() noexcept : slot_(mySlot()), depth_(slot_.depth.load(std::memory_order_relaxed)) {
        slot_.depth.store(depth_ + 1, std::memory_order_relaxed);
    }
    ~InCall() { detail::leaveBackendCall(slot_, depth_); }
    InCall(const InCall&) = delete;
    InCall& operator=(const InCall&) = delete;

    CallSlot& slot() const noexcept { return slot_; }
    // After this thread's read-modify-write on the request word.
    static AudioSessionBackend& backend() noexcept { return detail::backendInUse(); }

  private:
    CallSlot& slot_;
    std::uint32_t depth_;
};

// The read-modify-write of a call that changes nothing in the word.
void orderAgainstSwaps() noexcept {
    detail::requestWord.fetch_add(0, std::memory_order_acq_rel);
}

// The same, filling the caller's error if it gave a place for one.
template <class Call>
bool perform(AudioSessionBackend& backend, AudioSessionError* error, Call&& call) {
    if (error)
        return perform(backend, *error, std::forward<Call>(call));
    AudioSessionError discarded;
    return perform(backend, discarded, std::forward<Call>(call));
}

}  // namespace

AudioSession& AudioSession::sharedInstance() {
    static AudioSession session;
    const InCall call;
    orderAgainstSwaps();
    notifyRequest(call.slot(), InCall::backend());
    return session;
}

bool AudioSession::setCategory(AudioSessionCategory category, AudioSessionMode mode,
                               AudioSessionOptions options, AudioSessionError* error) {
    const InCall call;
    orderAgainstSwaps();
    return perform(InCall::backend(), error, [&](AudioSessionBackend& b, AudioSessionError& place) {
        return b.setCategory(category, mode, options, place);
    });
}

bool AudioSession::setActive(bool active, AudioSessionOptions options, AudioSessionError* error) {
    const InCall call;
    orderAgainstSwaps();
    return perform(InCall::backend(), error, [&](AudioSessionBackend& b, AudioSessionError& place) {
        return b.setActive(active, options, place);
    });
}

namespace {

// A deactivation found stale: it leaves its mark, for an activation in flight that
// turns out refused. Should that activation have handed the base back meanwhile,
// the deactivation is made after all.
[[gnu::cold, gnu::noinline]] bool markStale(std::uint64_t now, std::uint64_t generation) noexcept {
    auto& word = detail::requestWord;
    while ((now & kDeferred) == 0) {
        if (word.compare_exchange_weak(now, now | kDeferred, std::memory_order_acq_rel,
                                       std::memory_order_relaxed))
            return false;
        if (!later(baseOf(now), generation))
            return detail::deactivateSharedSessionOutOfLine(generation);
    }
    return false;
}

// The backend refused the activation of `generation`, whose compare-and-swap turned
// `before` into `mine`: it did not happen. Unless a later activation has begun
// since, the base goes back to the one before, and the wish either becomes the
// deactivation that was dropped meanwhile, or, if nobody asked for anything since,
// what it was before (made again if that is inactive). Returns the word this
// thread's settling starts from.
[[gnu::cold, gnu::noinline]] std::uint64_t withdraw(CallSlot& slot, std::uint64_t generation,
                                                    std::uint64_t before,
                                                    std::uint64_t mine) noexcept {
    auto& word = detail::requestWord;
    auto now = word.load(std::memory_order_acquire);
    for (;;) {
        if (baseOf(now) != generation)
            return mine;  // a later activation decides
        auto next = withBase(now, baseOf(before));
        bool deactivate = (now & kDeferred) != 0;
        if (deactivate) {
            next = wish(next, false) & ~kDeferred;
        } else if (sameWish(now, mine)) {
            // If another caller's settle made this activation's wish on its behalf
            // meanwhile, going back to inactive takes a call.
            const bool wasActive = (before & kActive) != 0;
            next = wish(next, wasActive);
            deactivate = !wasActive && (now & kRemade) != 0;
        }
        if (word.compare_exchange_weak(now, next, std::memory_order_acq_rel,
                                       std::memory_order_relaxed)) {
            if (deactivate)
                requestActive(slot, false);
            return next;
        }
    }
}

}  // namespace

namespace detail {

constinit std::atomic<std::uint64_t> requestWord{0};
[[gnu::tls_model("initial-exec")]] constinit thread_local CallSlot* threadSlot = nullptr;
constinit LockFreeBackend lockFreeBackend;

void releaseRetiredBackends() noexcept {
    std::vector<std::shared_ptr<AudioSessionBackend>> unused;
    try {
        std::lock_guard lock(shared().mutex);
        unused = shared().collectLocked();
    } catch (...) {
        // Left for the next one.
    }
}

void emptyDiscarded(CallSlot& slot) noexcept {
    slot.discarded.code = 0;
    std::string().swap(slot.discarded.message);  // and its memory
}

AudioSessionBackend& firstBackend() noexcept {
    shared();
    return *lockFreeBackend.current.load(std::memory_order_acquire);
}

// After the backend call made for `mine`: while a later wish was made meanwhile,
// make its call, since the backend may have taken ours after its own. The word is
// marked first, for an activation in flight that is refused (see withdraw).
void settleLaterWish(CallSlot& slot, std::uint64_t mine, std::uint64_t now) noexcept {
    auto& word = requestWord;
    for (; !sameWish(now, mine); now = word.load(std::memory_order_acquire)) {
        if ((now & kRemade) == 0 &&
            !word.compare_exchange_strong(now, now | kRemade, std::memory_order_acq_rel,
                                          std::memory_order_acquire))
            continue;
        mine = now;
        requestActive(slot, (now & kActive) != 0);
    }
}

// The whole deactivation, for what deactivateSharedSession leaves out of line.
// One read-modify-write when nothing else is in flight: the compare-and-swap that
// both checks the generation and records the wish.
bool deactivateSharedSessionOutOfLine(std::uint64_t generation) noexcept {
    auto& word = requestWord;
    auto now = word.load(std::memory_order_relaxed);
    if (later(baseOf(now), generation)) [[unlikely]]
        return markStale(now, generation);
    const InCall call;
    auto mine = wish(now, false);
    while (!word.compare_exchange_weak(now, mine, std::memory_order_acq_rel,
                                       std::memory_order_relaxed)) {
        if (later(baseOf(now), generation))
            return markStale(now, generation);  // a session opened since: stale
        mine = wish(now, false);
    }
    requestActive(call.slot(), false);
    settle(call.slot(), mine);
    return true;
}

namespace {

// The activation's steps once the thread's slot is marked. Returns the generation
// it started. Inline: the common case makes them on every session.
// `outermost`: the slot's depth is 1.
template <bool outermost>
[[gnu::always_inline]] inline std::uint64_t activateMarked(CallSlot& slot) noexcept {
    auto& word = requestWord;
    // The new generation first: a state handler that reads it after this answers
    // a state of this generation, which this activation never makes stale.
    auto now = word.fetch_add(kGeneration, std::memory_order_acq_rel) + kGeneration;
    const auto generation = generationOf(now);
    auto& backend = InCall::backend();
    notifyRequest(slot, backend);
    if (!performDiscarding<outermost>(
            slot, backend, [](AudioSessionBackend& b, AudioSessionError& place) {
                return b.setCategory(AudioSessionCategoryPlayback, AudioSessionModeDefault,
                                     AudioSessionOptions::none, place);
            })) [[unlikely]]
        return generation;  // no activation attempted: nothing is stale for it
    // From here the earlier deactivations are stale, while this activation is in
    // flight and once it happened (unless a later one took the base already).
    std::uint64_t before;
    std::uint64_t mine;
    do {
        before = now;
        mine = wish(now, true);
        if (!later(baseOf(now), generation))
            mine = withBase(mine, generation) & ~(kDeferred | kRemade);
    } while (!word.compare_exchange_weak(now, mine, std::memory_order_acq_rel,
                                         std::memory_order_relaxed));
    // A deactivation of this generation (a state of the new session, on another
    // thread) may land in the backend before this call: its settle makes it again.
    if (!requestActive<outermost>(slot, true)) [[unlikely]]
        mine = withdraw(slot, generation, before, mine);
    settle(slot, mine);
    return generation;
}

// The thread has no slot yet, or the activation is made from inside a backend's
// call.
[[gnu::cold, gnu::noinline]] std::uint64_t activateNested() noexcept {
    const InCall call;
    return activateMarked<false>(call.slot());
}

}  // namespace

// The common case as deactivateSharedSession's: one check of the slot, one store
// of its depth on the way in and one on the way out.
std::uint64_t activateSharedSession() noexcept {
    CallSlot* const slot = threadSlot;
    if (!slot || slot->depth.load(std::memory_order_relaxed) != 0) [[unlikely]]
        return activateNested();
    slot->depth.store(1, std::memory_order_relaxed);
    const auto generation = activateMarked<true>(*slot);
    leaveBackendCall(*slot, 0);
    return generation;
}

}  // namespace detail

std::shared_ptr<AudioSessionBackend> AudioSession::setBackend(
    std::shared_ptr<AudioSessionBackend> backend) {
    if (!backend)
        backend = std::make_shared<InMemoryAudioSessionBackend>();
    auto& s = shared();
    std::vector<std::shared_ptr<AudioSessionBackend>> unused;  // released outside the lock
    std::lock_guard lock(s.mutex);
    // Calls that may still use the old backend keep it: the retired entry holds a
    // reference until every slot is clear.
    s.retired.push_back(s.owner);
    lockFreeBackend.anyRetired.store(true);
    lockFreeBackend.current.store(backend.get());
    std::swap(s.owner, backend);
    orderAgainstSwaps();
    unused = s.collectLocked();
    return backend;
}

std::shared_ptr<AudioSessionBackend> AudioSession::backend() {
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    return s.owner;
}

std::uint64_t AudioSession::sharedInstanceRequests() noexcept {
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    std::uint64_t total = 0;
    for (const CallSlot* slot = s.slots; slot; slot = slot->next)
        total += slot->requests.load(std::memory_order_relaxed);
    return total;
}

}  // namespace OrvoPlayback::platform
