// The device's shared audio session, one for the whole process.
//
// AudioSession::sharedInstance() hands it out; the work of each call is done by a
// replaceable backend. The default backend keeps the category, mode, options and
// active flag in memory; tests install one that records calls and fails on request
// (OrvoPlayback::Testing::RecordingAudioSessionBackend). Every operation is safe to
// call from several threads at once.
#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "OrvoPlayback/Export.hpp"

namespace OrvoPlayback::platform {

// Named like the platform's constants; compared by name.
struct AudioSessionCategory {
    std::string_view name;
    friend bool operator==(AudioSessionCategory, AudioSessionCategory) noexcept = default;
};
struct AudioSessionMode {
    std::string_view name;
    friend bool operator==(AudioSessionMode, AudioSessionMode) noexcept = default;
};
inline constexpr AudioSessionCategory AudioSessionCategoryAmbient{"AVAudioSessionCategoryAmbient"};
inline constexpr AudioSessionCategory AudioSessionCategoryPlayback{
    "AVAudioSessionCategoryPlayback"};
inline constexpr AudioSessionMode AudioSessionModeDefault{"AVAudioSessionModeDefault"};

// A set of option bits; the library only ever passes the empty set.
enum class AudioSessionOptions : std::uint64_t { none = 0 };

// What a failed call reports in its error place.
struct AudioSessionError {
    int code = 0;
    std::string message;
};

ORVOPLAYBACK_EXPORT std::ostream& operator<<(std::ostream& out, AudioSessionCategory category);
ORVOPLAYBACK_EXPORT std::ostream& operator<<(std::ostream& out, AudioSessionMode mode);

// Does the work of the shared session. Called from any thread, possibly at once.
class ORVOPLAYBACK_EXPORT AudioSessionBackend {
  public:
    virtual ~AudioSessionBackend();
    // Told of every sharedInstance() request.
    virtual void sharedInstanceRequested() {}
    // Each returns true on success, or false after filling `error`.
    virtual bool setCategory(AudioSessionCategory category, AudioSessionMode mode,
                             AudioSessionOptions options, AudioSessionError& error) = 0;
    virtual bool setActive(bool active, AudioSessionOptions options, AudioSessionError& error) = 0;
};

// The default backend: remembers what it was told, never fails.
class ORVOPLAYBACK_EXPORT InMemoryAudioSessionBackend final : public AudioSessionBackend {
  public:
    struct Snapshot {
        AudioSessionCategory category = AudioSessionCategoryAmbient;
        AudioSessionMode mode = AudioSessionModeDefault;
        AudioSessionOptions options = AudioSessionOptions::none;
        bool active = false;
    };

    InMemoryAudioSessionBackend();
    ~InMemoryAudioSessionBackend() override;
    bool setCategory(AudioSessionCategory category, AudioSessionMode mode,
                     AudioSessionOptions options, AudioSessionError& error) override;
    bool setActive(bool active, AudioSessionOptions options, AudioSessionError& error) override;
    Snapshot snapshot() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class ORVOPLAYBACK_EXPORT AudioSession {
  public:
    // The process's one audio session. Every call counts as a request.
    static AudioSession& sharedInstance();

    // Each returns true on success. On failure it returns false and, if `error` is
    // given, fills it; a backend that throws counts as a failure.
    bool setCategory(AudioSessionCategory category, AudioSessionMode mode,
                     AudioSessionOptions options, AudioSessionError* error = nullptr);
    bool setActive(bool active, AudioSessionOptions options, AudioSessionError* error = nullptr);

    // Installs a backend (nullptr restores the default one) and returns the one it
    // replaces. Calls already running finish on the backend they started with.
    static std::shared_ptr<AudioSessionBackend> setBackend(
        std::shared_ptr<AudioSessionBackend> backend);
    static std::shared_ptr<AudioSessionBackend> backend();
    // How many times sharedInstance() has been called in this process.
    static std::uint64_t sharedInstanceRequests() noexcept;

    AudioSession(const AudioSession&) = delete;
    AudioSession& operator=(const AudioSession&) = delete;

  private:
    AudioSession() = default;
};

}  // namespace OrvoPlayback::platform
