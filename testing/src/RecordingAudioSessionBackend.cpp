/*
 * Records audio-session requests without performing them, and can be told to refuse setting the
 * category, activating or deactivating. Requests are logged with their outcome, refused ones
 * included, and a successful setActive also updates the active flag. A test reads a copy of the
 * log, or has eventsOf() reduce it to events in which setting the category and then activating
 * count as one step. One mutex guards the log, the flags and the hook. The text functions make
 * calls and events readable in test output.
 */
#include "OrvoPlayback/Testing/RecordingAudioSessionBackend.hpp"

#include <algorithm>
#include <ostream>
#include <utility>

namespace OrvoPlayback::Testing {

std::string to_string(const AudioSessionCall& call) {
    // Used by setCategory and setActive, where a refused activation with options 0 reads
    // setActive(true, options 0) -> failed. A sharedInstance call prints no outcome.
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

std::string to_string(AudioSessionCall::Kind kind) {
    switch (kind) {
        case AudioSessionCall::Kind::sharedInstance:
            return "sharedInstance";
        case AudioSessionCall::Kind::setCategory:
            return "setCategory";
        case AudioSessionCall::Kind::setActive:
            return "setActive";
    }
    return "AudioSessionCall::Kind(" + std::to_string(static_cast<int>(kind)) + ")";
}

std::ostream& operator<<(std::ostream& out, AudioSessionCall::Kind kind) {
    return out << to_string(kind);
}

std::string to_string(AudioSessionEvent event) {
    switch (event) {
        case AudioSessionEvent::activated:
            return "activated";
        case AudioSessionEvent::activationFailed:
            return "activationFailed";
        case AudioSessionEvent::categoryRefused:
            return "categoryRefused";
        case AudioSessionEvent::categorySet:
            return "categorySet";
        case AudioSessionEvent::deactivated:
            return "deactivated";
        case AudioSessionEvent::deactivationFailed:
            return "deactivationFailed";
    }
    return "AudioSessionEvent(" + std::to_string(static_cast<int>(event)) + ")";
}

std::ostream& operator<<(std::ostream& out, AudioSessionEvent event) {
    return out << to_string(event);
}

// A successful setCategory is held back until the next operation shows whether an activation
// absorbs it; sharedInstance entries in between do not count. So sharedInstance, setCategory,
// sharedInstance, setActive(true), all successful, give just activated. A successful setCategory,
// a refused one and a successful setActive(false) give categorySet, categoryRefused, deactivated.
AudioSessionEvents eventsOf(const std::vector<AudioSessionCall>& calls) {
    using Event = AudioSessionEvent;
    AudioSessionEvents events;
    bool categoryPending = false;  // a successful setCategory not yet followed
    const auto settle = [&] {
        if (categoryPending)
            events.push_back(Event::categorySet);
        categoryPending = false;
    };
    for (const auto& call : calls) {
        switch (call.kind) {
            case AudioSessionCall::Kind::sharedInstance:
                break;
            case AudioSessionCall::Kind::setCategory:
                // Releases an earlier held category first, so two successful setCategory calls in
                // a row give two categorySet events.
                settle();
                if (call.succeeded)
                    categoryPending = true;
                else
                    events.push_back(Event::categoryRefused);
                break;
            case AudioSessionCall::Kind::setActive:
                if (call.active) {
                    // An activation with no category set just before it stands alone.
                    categoryPending = false;
                    // A refused activation absorbs the held category too, leaving activationFailed
                    // alone.
                    events.push_back(call.succeeded ? Event::activated : Event::activationFailed);
                } else {
                    // A deactivation does not absorb the category, whose event must come out first
                    // to keep the order of the log.
                    settle();
                    events.push_back(call.succeeded ? Event::deactivated
                                                    : Event::deactivationFailed);
                }
                break;
        }
    }
    // A category still held at the end of the log had no activation after it and counts on its
    // own.
    settle();
    return events;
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
    // Logged whether refused or not. The literal false fills the active field, which says nothing
    // for this kind. The error is written only on refusal, so a caller has to go by the return
    // value.
    calls_.push_back({AudioSessionCall::Kind::setCategory, category, mode, options, false, ok});
    if (!ok)
        error = {1, "setCategory refused"};
    return ok;
}

bool RecordingAudioSessionBackend::setActive(bool active, platform::AudioSessionOptions options,
                                             platform::AudioSessionError& error) {
    std::function<void(bool)> hook;
    {
        std::lock_guard lock(mutex_);
        hook = onSetActive_;
    }
    // The outcome is decided and logged after the hook returns. A hook can therefore change the
    // fail flags for this very call, and calls it makes itself come earlier in the log.
    if (hook)
        hook(active);  // outside the lock: it may block, or call in again
    std::lock_guard lock(mutex_);
    const bool ok = active ? !failActivation_ : !failDeactivation_;
    calls_.push_back({AudioSessionCall::Kind::setActive, {}, {}, options, active, ok});
    // A refusal leaves the flag as it was: after a refused deactivation an active session still
    // reports isActive() as true.
    if (ok)
        active_ = active;
    else
        error = {2, active ? "activation refused" : "deactivation refused"};
    return ok;
}

void RecordingAudioSessionBackend::onSetActive(std::function<void(bool active)> hook) {
    std::lock_guard lock(mutex_);
    onSetActive_ = std::move(hook);
}

// Holds for later calls until set back to false; entries already logged keep their outcome.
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

AudioSessionEvents RecordingAudioSessionBackend::events() const {
    // No lock is taken here because calls() locks for itself and returns a copy, which is then
    // folded unlocked.
    return eventsOf(calls());
}

// Counts after folding. One successful category followed by an activation gives 0 for categorySet
// and 1 for activated, while the overload taking a kind still counts 1 setCategory.
std::size_t RecordingAudioSessionBackend::count(AudioSessionEvent event) const {
    const auto all = events();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), event));
}

bool RecordingAudioSessionBackend::isActive() const {
    std::lock_guard lock(mutex_);
    return active_;
}

// Empties the log only. The active flag, the fail flags and the hook stay, so isActive() still
// reflects an activation made before the clear.
void RecordingAudioSessionBackend::clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

}  // namespace OrvoPlayback::Testing
