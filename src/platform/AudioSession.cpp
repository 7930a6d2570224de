#include "OrvoPlayback/platform/AudioSession.hpp"

#include "AudioSessionInternal.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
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

    std::mutex mutex;
    std::vector<std::unique_ptr<const Settings>> known;  // under the mutex; never shrinks
    std::atomic<const Settings*> current{nullptr};
    std::atomic<bool> active{false};
};

InMemoryAudioSessionBackend::InMemoryAudioSessionBackend() : impl_(std::make_unique<Impl>()) {}
InMemoryAudioSessionBackend::~InMemoryAudioSessionBackend() = default;

bool InMemoryAudioSessionBackend::setCategory(AudioSessionCategory category, AudioSessionMode mode,
                                              AudioSessionOptions options, AudioSessionError&) {
    const Impl::Settings wanted{category, mode, options};
    if (*impl_->current.load(std::memory_order_acquire) == wanted)
        return true;
    std::lock_guard lock(impl_->mutex);
    auto known = std::find_if(impl_->known.begin(), impl_->known.end(),
                              [&](const auto& settings) { return *settings == wanted; });
    if (known == impl_->known.end()) {
        impl_->known.push_back(std::make_unique<const Impl::Settings>(wanted));
        known = std::prev(impl_->known.end());
    }
    impl_->current.store(known->get(), std::memory_order_release);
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

// Every thread that calls a backend owns a slot: how deep it is in backend calls
// (a backend may call back), and how many sharedInstance() requests it made. Only
// the owner writes it, so a call takes no read-modify-write for it; setBackend and
// sharedInstanceRequests() read every slot under the mutex. Slots are never freed:
// a thread that ends leaves its slot to the next one.
struct Slot {
    std::atomic<std::uint32_t> depth{0};
    std::atomic<std::uint64_t> requests{0};
    bool owned = true;
    Slot* next = nullptr;

    void countRequests(std::uint64_t n) noexcept {
        requests.store(requests.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
};

// The request word, from the top: the generation of the latest session activation
// begun (20 bits); the base, the generation of the latest activation that happened
// or is in flight (20 bits); a sequence number of the requests that change the wish
// (21 bits); a mark left by a settle that made a newer wish again (bit 2); a mark
// left by a deactivation dropped as stale (bit 1); and the wish itself, active or
// not (bit 0). A deactivation is stale when the base is of a
// later generation than the one it was read for; a refused activation hands the
// base back and makes the deactivations dropped while it was in flight. A request that
// finds the sequence moved on when its backend call has returned makes the call
// for the newer wish, since its own may have landed last. Generations compare
// within half their range: a handler holds one across a few activations at most.
// Every caller of a backend also makes one read-modify-write on this word after
// it has marked its slot and before it loads the backend: that orders the two
// against setBackend, which makes one after swapping the pointer (see Shared).
constexpr std::uint64_t kActive = 1;
constexpr std::uint64_t kDeferred = 2;
constexpr std::uint64_t kRemade = 4;
constexpr std::uint64_t kSeq = 8;
constexpr std::uint64_t kSeqField = 0xFF'FFF8u;
constexpr unsigned kBaseShift = 24;
constexpr std::uint64_t kGenerationMask = 0xF'FFFFu;
constexpr std::uint64_t kBaseField = kGenerationMask << kBaseShift;
constexpr std::uint64_t kGeneration = std::uint64_t{1} << detail::kGenerationShift;

constexpr std::uint64_t generationOf(std::uint64_t word) noexcept {
    return word >> detail::kGenerationShift;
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

// The backend in use, reached without a lock. setBackend swaps the pointer, makes
// its read-modify-write on the request word, and keeps the backend it replaced
// until it has seen every slot at depth 0. A caller that loaded the old pointer
// made its own read-modify-write before setBackend's (or it would have loaded the
// new one), so its slot's mark is visible to setBackend's reading. Whoever sees the
// slots clear releases the replaced backends (setBackend itself, or a caller on
// its way out), so nobody waits for anyone; under calls that never pause, the
// release only comes later.
//
// What calls reach without the mutex lives apart, constant-initialised: reaching
// it takes no guard check of a function-local static, which a deactivation would
// otherwise pay several times. `current` stays null until Shared is made.
// The request word itself is detail::requestWord, for sessionGeneration() inline.
struct LockFree {
    std::atomic<AudioSessionBackend*> current{nullptr};
    std::atomic<bool> anyRetired{false};
};
constinit LockFree lockFree;

struct Shared {
    std::mutex mutex;  // setBackend(), backend(), slots and retired
    std::shared_ptr<AudioSessionBackend> owner = std::make_shared<InMemoryAudioSessionBackend>();
    std::vector<std::shared_ptr<AudioSessionBackend>> retired;
    Slot* slots = nullptr;

    Shared() { lockFree.current.store(owner.get(), std::memory_order_release); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    ~Shared() {
        while (slots)
            delete std::exchange(slots, slots->next);
    }

    // Under mutex: hands back the replaced backends, if no call may use them.
    std::vector<std::shared_ptr<AudioSessionBackend>> collectLocked() {
        std::vector<std::shared_ptr<AudioSessionBackend>> unused;
        for (const Slot* slot = slots; slot; slot = slot->next)
            if (slot->depth.load(std::memory_order_acquire) != 0)
                return unused;
        unused.swap(retired);
        lockFree.anyRetired.store(false);
        return unused;
    }
};

Shared& shared() {
    static Shared instance;
    return instance;
}

[[gnu::tls_model("initial-exec")]] thread_local Slot* threadSlot = nullptr;

// Gives the thread's slot back when the thread ends.
struct SlotRelease {
    Slot* slot = nullptr;
    ~SlotRelease() {
        if (!slot)
            return;
        std::lock_guard lock(shared().mutex);
        slot->owned = false;
        threadSlot = nullptr;
    }
};

[[gnu::cold, gnu::noinline]] Slot& takeSlot() {
    thread_local SlotRelease release;
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    Slot* slot = s.slots;
    while (slot && slot->owned)
        slot = slot->next;
    if (!slot) {
        slot = new Slot;
        slot->next = std::exchange(s.slots, slot);
    }
    slot->owned = true;
    release.slot = slot;
    threadSlot = slot;
    return *slot;
}

Slot& mySlot() noexcept {
    Slot* slot = threadSlot;
    return slot ? *slot : takeSlot();
}

// One thread's stay in backend calls: marks the slot, and on the way out releases
// backends that a swap left behind, if nobody uses them any more.
class InCall {
  public:
    InCall() noexcept : slot_(mySlot()), depth_(slot_.depth.load(std::memory_order_relaxed)) {
        slot_.depth.store(depth_ + 1, std::memory_order_relaxed);
    }
    ~InCall() {
        slot_.depth.store(depth_, std::memory_order_release);
        if (depth_ == 0 && lockFree.anyRetired.load(std::memory_order_acquire))
            releaseUnused();
    }
    InCall(const InCall&) = delete;
    InCall& operator=(const InCall&) = delete;

    Slot& slot() const noexcept { return slot_; }
    // After this thread's read-modify-write on the request word.
    static AudioSessionBackend& backend() noexcept {
        if (auto* backend = lockFree.current.load(std::memory_order_acquire)) [[likely]]
            return *backend;
        return firstBackend();
    }

  private:
    // Before anything made Shared: making it sets the default backend.
    [[gnu::cold, gnu::noinline]] static AudioSessionBackend& firstBackend() noexcept {
        shared();
        return *lockFree.current.load(std::memory_order_acquire);
    }
    [[gnu::cold]] static void releaseUnused() noexcept {
        std::vector<std::shared_ptr<AudioSessionBackend>> unused;
        try {
            std::lock_guard lock(shared().mutex);
            unused = shared().collectLocked();
        } catch (...) {
            // Left for the next one.
        }
    }

    Slot& slot_;
    std::uint32_t depth_;
};

// The read-modify-write of a call that changes nothing in the word.
void orderAgainstSwaps() noexcept {
    detail::requestWord.fetch_add(0, std::memory_order_acq_rel);
}

// Runs one backend call; an exception counts as a failure.
template <class Call>
bool perform(AudioSessionBackend& backend, AudioSessionError& place, Call&& call) {
    try {
        return call(backend, place);
    } catch (const std::exception& e) {
        place = AudioSessionError{-1, e.what()};
    } catch (...) {
        place = AudioSessionError{-1, "unknown error"};
    }
    return false;
}

// The same, filling the caller's error if it gave a place for one.
template <class Call>
bool perform(AudioSessionBackend& backend, AudioSessionError* error, Call&& call) {
    if (error)
        return perform(backend, *error, std::forward<Call>(call));
    AudioSessionError discarded;
    return perform(backend, discarded, std::forward<Call>(call));
}

void notifyRequest(const InCall& call, AudioSessionBackend& backend) noexcept {
    call.slot().countRequests(1);
    try {
        backend.sharedInstanceRequested();
    } catch (...) {
        // A backend's bookkeeping must not keep the session from the caller.
    }
}

// sharedInstance().setActive(active, none); the error is discarded, the success
// returned. Inline: a state's deactivation makes it once, on the event path.
[[gnu::always_inline]] inline bool requestActive(const InCall& call, bool active) noexcept {
    auto& backend = InCall::backend();
    notifyRequest(call, backend);
    AudioSessionError error;
    return perform(backend, error, [active](AudioSessionBackend& b, AudioSessionError& place) {
        return b.setActive(active, AudioSessionOptions::none, place);
    });
}

// After the backend call made for `mine`: while a later wish was made meanwhile,
// make its call, since the backend may have taken ours after its own. The word is
// marked first, for an activation in flight that is refused (see withdraw).
[[gnu::cold, gnu::noinline]] void settleLater(const InCall& call, std::uint64_t mine,
                                              std::uint64_t now) noexcept {
    auto& word = detail::requestWord;
    for (; !sameWish(now, mine); now = word.load(std::memory_order_acquire)) {
        if ((now & kRemade) == 0 &&
            !word.compare_exchange_strong(now, now | kRemade, std::memory_order_acq_rel,
                                          std::memory_order_acquire))
            continue;
        mine = now;
        requestActive(call, (now & kActive) != 0);
    }
}

// Out of line only when a later wish was made meanwhile, which a request mostly
// does not find.
inline void settle(const InCall& call, std::uint64_t mine) noexcept {
    const auto now = detail::requestWord.load(std::memory_order_acquire);
    if (!sameWish(now, mine)) [[unlikely]]
        settleLater(call, mine, now);
}

}  // namespace

AudioSession& AudioSession::sharedInstance() {
    static AudioSession session;
    const InCall call;
    orderAgainstSwaps();
    notifyRequest(call, InCall::backend());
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
            return detail::deactivateSharedSession(generation);
    }
    return false;
}

// The backend refused the activation of `generation`, whose compare-and-swap turned
// `before` into `mine`: it did not happen. Unless a later activation has begun
// since, the base goes back to the one before, and the wish either becomes the
// deactivation that was dropped meanwhile, or, if nobody asked for anything since,
// what it was before (made again if that is inactive). Returns the word this
// thread's settling starts from.
[[gnu::cold, gnu::noinline]] std::uint64_t withdraw(const InCall& call, std::uint64_t generation,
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
                requestActive(call, false);
            return next;
        }
    }
}

}  // namespace

namespace detail {

constinit std::atomic<std::uint64_t> requestWord{0};

// One read-modify-write when nothing else is in flight: the compare-and-swap that
// both checks the generation and records the wish.
bool deactivateSharedSession(std::uint64_t generation) noexcept {
    auto& word = detail::requestWord;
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
    requestActive(call, false);
    settle(call, mine);
    return true;
}

std::uint64_t activateSharedSession() noexcept {
    auto& word = detail::requestWord;
    const InCall call;
    // The new generation first: a state handler that reads it after this answers
    // a state of this generation, which this activation never makes stale.
    auto now = word.fetch_add(kGeneration, std::memory_order_acq_rel) + kGeneration;
    const auto generation = generationOf(now);
    auto& backend = InCall::backend();
    notifyRequest(call, backend);
    AudioSessionError error;
    if (!perform(backend, error, [](AudioSessionBackend& b, AudioSessionError& place) {
            return b.setCategory(AudioSessionCategoryPlayback, AudioSessionModeDefault,
                                 AudioSessionOptions::none, place);
        }))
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
    if (!requestActive(call, true)) [[unlikely]]
        mine = withdraw(call, generation, before, mine);
    settle(call, mine);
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
    lockFree.anyRetired.store(true);
    lockFree.current.store(backend.get());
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
    for (const Slot* slot = s.slots; slot; slot = slot->next)
        total += slot->requests.load(std::memory_order_relaxed);
    return total;
}

}  // namespace OrvoPlayback::platform
