#include "OrvoPlayback/platform/AudioSession.hpp"

#include "AudioSessionInternal.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <ostream>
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
// lock. The category, mode and options change together, under the mutex.
struct InMemoryAudioSessionBackend::Impl {
    mutable std::mutex mutex;
    Snapshot state;
    std::atomic<bool> active{false};
};

InMemoryAudioSessionBackend::InMemoryAudioSessionBackend() : impl_(std::make_unique<Impl>()) {}
InMemoryAudioSessionBackend::~InMemoryAudioSessionBackend() = default;

bool InMemoryAudioSessionBackend::setCategory(AudioSessionCategory category, AudioSessionMode mode,
                                              AudioSessionOptions options, AudioSessionError&) {
    std::lock_guard lock(impl_->mutex);
    impl_->state.category = category;
    impl_->state.mode = mode;
    impl_->state.options = options;
    return true;
}

bool InMemoryAudioSessionBackend::setActive(bool active, AudioSessionOptions, AudioSessionError&) {
    impl_->active.store(active, std::memory_order_release);
    return true;
}

InMemoryAudioSessionBackend::Snapshot InMemoryAudioSessionBackend::snapshot() const {
    std::lock_guard lock(impl_->mutex);
    Snapshot snapshot = impl_->state;
    snapshot.active = impl_->active.load(std::memory_order_acquire);
    return snapshot;
}

namespace {

// The backend in use, reached without a lock: a caller counts itself in one word
// (the request count rides above the calls in flight), loads the raw pointer, and
// counts itself out. setBackend swaps the pointer and keeps the backend it
// replaced until the word shows no call in flight: any call that loaded the old
// pointer was counted before the swap and still is. Whoever sees that releases
// it (setBackend itself, or the last call out), so nobody waits for anyone; under
// calls that never pause, the release only comes later.
struct Shared {
    static constexpr std::uint64_t kRequest = std::uint64_t{1} << 24;  // below: calls in flight
    static constexpr std::uint64_t kCalls = kRequest - 1;

    std::mutex mutex;  // setBackend(), backend() and retired
    std::shared_ptr<AudioSessionBackend> owner = std::make_shared<InMemoryAudioSessionBackend>();
    std::atomic<AudioSessionBackend*> current{owner.get()};
    std::atomic<std::uint64_t> word{0};
    std::atomic<bool> anyRetired{false};
    std::vector<std::shared_ptr<AudioSessionBackend>> retired;

    // Under mutex: hands back the replaced backends, if no call may use them.
    std::vector<std::shared_ptr<AudioSessionBackend>> collectLocked() {
        std::vector<std::shared_ptr<AudioSessionBackend>> unused;
        if ((word.load() & kCalls) == 0) {
            unused.swap(retired);
            anyRetired.store(false);
        }
        return unused;
    }
};

Shared& shared() {
    static Shared instance;
    return instance;
}

class BackendInUse {
  public:
    explicit BackendInUse(std::uint64_t requests) noexcept
        : shared_(shared()),
          backend_(
              (shared_.word.fetch_add(requests * Shared::kRequest + 1), shared_.current.load())) {}
    ~BackendInUse() {
        const auto before = shared_.word.fetch_sub(1);
        if ((before & Shared::kCalls) == 1 && shared_.anyRetired.load())
            releaseUnused();
    }
    BackendInUse(const BackendInUse&) = delete;
    BackendInUse& operator=(const BackendInUse&) = delete;
    AudioSessionBackend& operator*() const noexcept { return *backend_; }

    // A request counted in advance that was not made after all.
    void uncountRequest() noexcept { shared_.word.fetch_sub(Shared::kRequest); }

  private:
    // Only right after a swap: the last call out releases what it replaced.
    [[gnu::cold]] void releaseUnused() noexcept {
        std::vector<std::shared_ptr<AudioSessionBackend>> unused;
        try {
            std::lock_guard lock(shared_.mutex);
            unused = shared_.collectLocked();
        } catch (...) {
            // Left for the next one.
        }
    }

    Shared& shared_;
    AudioSessionBackend* backend_;
};

// Runs one backend call; an exception counts as a failure.
template <class Call>
bool perform(AudioSessionBackend& backend, AudioSessionError* error, Call&& call) {
    AudioSessionError local;
    AudioSessionError& place = error ? *error : local;
    try {
        return call(backend, place);
    } catch (const std::exception& e) {
        place = AudioSessionError{-1, e.what()};
    } catch (...) {
        place = AudioSessionError{-1, "unknown error"};
    }
    return false;
}

void notifyRequest(AudioSessionBackend& backend) noexcept {
    try {
        backend.sharedInstanceRequested();
    } catch (...) {
        // A backend's bookkeeping must not keep the session from the caller.
    }
}

}  // namespace

AudioSession& AudioSession::sharedInstance() {
    static AudioSession session;
    const BackendInUse backend(1);
    notifyRequest(*backend);
    return session;
}

bool AudioSession::setCategory(AudioSessionCategory category, AudioSessionMode mode,
                               AudioSessionOptions options, AudioSessionError* error) {
    const BackendInUse backend(0);
    return perform(*backend, error, [&](AudioSessionBackend& b, AudioSessionError& place) {
        return b.setCategory(category, mode, options, place);
    });
}

bool AudioSession::setActive(bool active, AudioSessionOptions options, AudioSessionError* error) {
    const BackendInUse backend(0);
    return perform(*backend, error, [&](AudioSessionBackend& b, AudioSessionError& place) {
        return b.setActive(active, options, place);
    });
}

namespace detail {

// sharedInstance().setActive(false, none): the same two calls on the backend, with
// one count in and out.
bool deactivateSharedSession() noexcept {
    const BackendInUse backend(1);
    notifyRequest(*backend);
    AudioSessionError error;
    return perform(*backend, &error, [](AudioSessionBackend& b, AudioSessionError& place) {
        return b.setActive(false, AudioSessionOptions::none, place);
    });
}

void activateSharedSession() noexcept {
    BackendInUse backend(2);
    notifyRequest(*backend);
    AudioSessionError error;
    if (!perform(*backend, &error, [](AudioSessionBackend& b, AudioSessionError& place) {
            return b.setCategory(AudioSessionCategoryPlayback, AudioSessionModeDefault,
                                 AudioSessionOptions::none, place);
        })) {
        backend.uncountRequest();
        return;
    }
    notifyRequest(*backend);
    perform(*backend, &error, [](AudioSessionBackend& b, AudioSessionError& place) {
        return b.setActive(true, AudioSessionOptions::none, place);
    });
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
    // reference until its word is empty.
    s.retired.push_back(s.owner);
    s.anyRetired.store(true);
    s.current.store(backend.get());
    std::swap(s.owner, backend);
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
    return s.word.load(std::memory_order_relaxed) / Shared::kRequest;
}

}  // namespace OrvoPlayback::platform
