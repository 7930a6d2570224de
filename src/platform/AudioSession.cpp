#include "OrvoPlayback/platform/AudioSession.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <ostream>

namespace OrvoPlayback::platform {

std::ostream& operator<<(std::ostream& out, AudioSessionCategory category) {
    return out << category.name;
}
std::ostream& operator<<(std::ostream& out, AudioSessionMode mode) {
    return out << mode.name;
}

AudioSessionBackend::~AudioSessionBackend() = default;

struct InMemoryAudioSessionBackend::Impl {
    mutable std::mutex mutex;
    Snapshot state;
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
    std::lock_guard lock(impl_->mutex);
    impl_->state.active = active;
    return true;
}

InMemoryAudioSessionBackend::Snapshot InMemoryAudioSessionBackend::snapshot() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->state;
}

namespace {

struct Shared {
    std::mutex mutex;
    std::shared_ptr<AudioSessionBackend> backend = std::make_shared<InMemoryAudioSessionBackend>();
    std::atomic<std::uint64_t> requests{0};
};

Shared& shared() {
    static Shared instance;
    return instance;
}

std::shared_ptr<AudioSessionBackend> currentBackend() {
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    return s.backend;
}

// Runs one backend call outside the lock; an exception counts as a failure.
template <class Call>
bool perform(AudioSessionError* error, Call&& call) {
    const auto backend = currentBackend();
    AudioSessionError local;
    AudioSessionError& place = error ? *error : local;
    try {
        return call(*backend, place);
    } catch (const std::exception& e) {
        place = AudioSessionError{-1, e.what()};
    } catch (...) {
        place = AudioSessionError{-1, "unknown error"};
    }
    return false;
}

}  // namespace

AudioSession& AudioSession::sharedInstance() {
    static AudioSession session;
    shared().requests.fetch_add(1, std::memory_order_relaxed);
    try {
        currentBackend()->sharedInstanceRequested();
    } catch (...) {
        // A backend's bookkeeping must not keep the session from the caller.
    }
    return session;
}

bool AudioSession::setCategory(AudioSessionCategory category, AudioSessionMode mode,
                               AudioSessionOptions options, AudioSessionError* error) {
    return perform(error, [&](AudioSessionBackend& backend, AudioSessionError& place) {
        return backend.setCategory(category, mode, options, place);
    });
}

bool AudioSession::setActive(bool active, AudioSessionOptions options, AudioSessionError* error) {
    return perform(error, [&](AudioSessionBackend& backend, AudioSessionError& place) {
        return backend.setActive(active, options, place);
    });
}

std::shared_ptr<AudioSessionBackend> AudioSession::setBackend(
    std::shared_ptr<AudioSessionBackend> backend) {
    if (!backend)
        backend = std::make_shared<InMemoryAudioSessionBackend>();
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    std::swap(s.backend, backend);
    return backend;
}

std::shared_ptr<AudioSessionBackend> AudioSession::backend() {
    return currentBackend();
}

std::uint64_t AudioSession::sharedInstanceRequests() noexcept {
    return shared().requests.load(std::memory_order_relaxed);
}

}  // namespace OrvoPlayback::platform
