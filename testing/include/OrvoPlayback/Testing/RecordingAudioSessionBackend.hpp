// An audio-session backend that records every call and fails the calls it is
// told to fail.
//
//   auto backend = std::make_shared<RecordingAudioSessionBackend>();
//   ScopedAudioSessionBackend installed(backend);  // restores the previous one
//   backend->failSetCategory(true);
//   ...
//   EXPECT_EQ(backend->calls(), (std::vector<AudioSessionCall>{...}));
//
// Or, as a sentence ("activated once, then deactivated"):
//   using enum AudioSessionEvent;
//   EXPECT_EQ(backend->events(), (AudioSessionEvents{activated, deactivated}));
#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OrvoPlayback/platform/AudioSession.hpp"

namespace OrvoPlayback::Testing {

struct AudioSessionCall {
    enum class Kind { sharedInstance, setCategory, setActive };
    Kind kind;
    platform::AudioSessionCategory category{};  // setCategory only
    platform::AudioSessionMode mode{};          // setCategory only
    platform::AudioSessionOptions options = platform::AudioSessionOptions::none;
    bool active = false;    // setActive only
    bool succeeded = true;  // false for a call made to fail

    static AudioSessionCall sharedInstance() { return {Kind::sharedInstance}; }
    static AudioSessionCall setCategory(platform::AudioSessionCategory category,
                                        platform::AudioSessionMode mode, bool succeeded = true) {
        return {Kind::setCategory, category, mode, platform::AudioSessionOptions::none, false,
                succeeded};
    }
    static AudioSessionCall setActive(bool active, bool succeeded = true) {
        return {Kind::setActive, {}, {}, platform::AudioSessionOptions::none, active, succeeded};
    }

    friend bool operator==(const AudioSessionCall&, const AudioSessionCall&) = default;
};
std::string to_string(const AudioSessionCall& call);
std::string to_string(AudioSessionCall::Kind kind);
std::ostream& operator<<(std::ostream& out, const AudioSessionCall& call);
std::ostream& operator<<(std::ostream& out, AudioSessionCall::Kind kind);

// What the recorded calls did to the session, one event per step:
//   activated            setCategory succeeded, then setActive(true) succeeded
//   activationFailed     setCategory succeeded, then setActive(true) failed
//   categoryRefused      setCategory failed
//   deactivated          setActive(false) succeeded
//   deactivationFailed   setActive(false) failed
// A successful setCategory is folded into the activation that follows it (shown
// as categorySet if none follows); sharedInstance requests are left out. The
// arguments are in operations().
enum class AudioSessionEvent {
    activated,
    activationFailed,
    categoryRefused,
    categorySet,
    deactivated,
    deactivationFailed,
};
using AudioSessionEvents = std::vector<AudioSessionEvent>;
std::string to_string(AudioSessionEvent event);
std::ostream& operator<<(std::ostream& out, AudioSessionEvent event);
AudioSessionEvents eventsOf(const std::vector<AudioSessionCall>& calls);

class RecordingAudioSessionBackend final : public platform::AudioSessionBackend {
  public:
    void sharedInstanceRequested() override;
    bool setCategory(platform::AudioSessionCategory category, platform::AudioSessionMode mode,
                     platform::AudioSessionOptions options,
                     platform::AudioSessionError& error) override;
    bool setActive(bool active, platform::AudioSessionOptions options,
                   platform::AudioSessionError& error) override;

    // Failure injection: every later call of the kind fails while set.
    void failSetCategory(bool fail);
    void failActivation(bool fail);    // setActive(true)
    void failDeactivation(bool fail);  // setActive(false)

    std::vector<AudioSessionCall> calls() const;
    // The calls without the sharedInstance requests.
    std::vector<AudioSessionCall> operations() const;
    std::size_t count(AudioSessionCall::Kind kind) const;
    // The calls as events: eventsOf(calls()).
    AudioSessionEvents events() const;
    std::size_t count(AudioSessionEvent event) const;
    // Runs at the start of every later setActive call, on the caller's thread and
    // before the call is recorded: it may block (as a backend that hands the call
    // to the application's thread and waits for its answer), and the call then
    // lands when it returns. An empty function removes it.
    void onSetActive(std::function<void(bool active)> hook);
    bool isActive() const;  // as the recorded successful calls left it
    void clear();

  private:
    mutable std::mutex mutex_;
    std::vector<AudioSessionCall> calls_;
    bool failCategory_ = false;
    bool failActivation_ = false;
    bool failDeactivation_ = false;
    bool active_ = false;
    std::function<void(bool)> onSetActive_;
};

// Installs a backend for a scope, then puts the previous one back.
class ScopedAudioSessionBackend {
  public:
    explicit ScopedAudioSessionBackend(std::shared_ptr<platform::AudioSessionBackend> backend)
        : previous_(platform::AudioSession::setBackend(std::move(backend))) {}
    ~ScopedAudioSessionBackend() { platform::AudioSession::setBackend(std::move(previous_)); }
    ScopedAudioSessionBackend(const ScopedAudioSessionBackend&) = delete;
    ScopedAudioSessionBackend& operator=(const ScopedAudioSessionBackend&) = delete;

  private:
    std::shared_ptr<platform::AudioSessionBackend> previous_;
};

}  // namespace OrvoPlayback::Testing
