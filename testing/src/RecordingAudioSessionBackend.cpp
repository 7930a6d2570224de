#include "OrvoPlayback/Testing/RecordingAudioSessionBackend.hpp"

#include <algorithm>
#include <ostream>

namespace OrvoPlayback::Testing {

std::string to_string(const AudioSessionCall& call) {
    const std::string outcome = call.succeeded ? "" : " -> failed";
    switch (call.kind) {
        case AudioSessionCall::Kind::sharedInstance:
            return "sharedInstance";
        case AudioSessionCall::Kind::setCategory:
            return "setCategory(" + std::string(call.category.name) + ", " +
                   std::string(call.mode.name) + ", options " +
                   std::to_string(static_cast<std::uint64_t>(call.options)) + ")" + outcome;
        case AudioSessionCall::Kind::setActive:
            return std::string("setActive(") + (call.active ? "true" : "false") + ", options " +
                   std::to_string(static_cast<std::uint64_t>(call.options)) + ")" + outcome;
    }
    return "?";
}

std::ostream& operator<<(std::ostream& out, const AudioSessionCall& call) {
    return out << to_string(call);
}

void RecordingAudioSessionBackend::sharedInstanceRequested() {
    std::lock_guard lock(mutex_);
    calls_.push_back(AudioSessionCall::sharedInstance());
}

bool RecordingAudioSessionBackend::setCategory(platform::AudioSessionCategory category,
                                               platform::AudioSessionMode mode,
                                               platform::AudioSessionOptions options,
                                               platform::AudioSessionError& error) {
    std::lock_guard lock(mutex_);
    const bool ok = !failCategory_;
    calls_.push_back({AudioSessionCall::Kind::setCategory, category, mode, options, false, ok});
    if (!ok)
        error = {1, "setCategory refused"};
    return ok;
}

bool RecordingAudioSessionBackend::setActive(bool active, platform::AudioSessionOptions options,
                                             platform::AudioSessionError& error) {
    std::lock_guard lock(mutex_);
    const bool ok = active ? !failActivation_ : !failDeactivation_;
    calls_.push_back({AudioSessionCall::Kind::setActive, {}, {}, options, active, ok});
    if (ok)
        active_ = active;
    else
        error = {2, active ? "activation refused" : "deactivation refused"};
    return ok;
}

void RecordingAudioSessionBackend::failSetCategory(bool fail) {
    std::lock_guard lock(mutex_);
    failCategory_ = fail;
}
void RecordingAudioSessionBackend::failActivation(bool fail) {
    std::lock_guard lock(mutex_);
    failActivation_ = fail;
}
void RecordingAudioSessionBackend::failDeactivation(bool fail) {
    std::lock_guard lock(mutex_);
    failDeactivation_ = fail;
}

std::vector<AudioSessionCall> RecordingAudioSessionBackend::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<AudioSessionCall> RecordingAudioSessionBackend::operations() const {
    std::lock_guard lock(mutex_);
    std::vector<AudioSessionCall> result;
    std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(result),
                 [](const auto& c) { return c.kind != AudioSessionCall::Kind::sharedInstance; });
    return result;
}

std::size_t RecordingAudioSessionBackend::count(AudioSessionCall::Kind kind) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        calls_.begin(), calls_.end(), [kind](const auto& c) { return c.kind == kind; }));
}

bool RecordingAudioSessionBackend::isActive() const {
    std::lock_guard lock(mutex_);
    return active_;
}

void RecordingAudioSessionBackend::clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

}  // namespace OrvoPlayback::Testing
