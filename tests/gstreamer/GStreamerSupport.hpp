// What the GStreamer player's tests share: tones made at test time, a reader of
// WAV files, and a log of a player's states that a test can wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "OrvoPlayback/OrvoPlayback.hpp"

namespace GStreamerTest {

using namespace std::chrono_literals;

// Long enough for a slow machine under a sanitizer; a wait that runs out fails
// the test.
constexpr auto kPatience = 30s;

// The libsoup that souphttpsrc is to use in this run: 2 with ORVO_TEST_LIBSOUP=2,
// else 3 (which it prefers where both are installed).
int libsoupMajorVersion();

// A fresh directory, removed with everything in it.
class TemporaryDirectory {
  public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// A sine tone of `tenths` tenths of a second as a 16-bit WAV file, made by an
// audiotestsrc ! wavenc ! filesink pipeline.
void writeTone(const std::filesystem::path& file, int tenths, int rate = 44100, int channels = 2);
// A file that no GStreamer element recognises.
void writeGarbage(const std::filesystem::path& file);

struct WavInfo {
    int rate = 0;
    int channels = 0;
    std::size_t frames = 0;
    bool sizesMatchFile = false;  // the RIFF and data sizes agree with the file's length
};
// Throws std::runtime_error when the file is no WAV file.
WavInfo readWav(const std::filesystem::path& file);
// Waits until `file` holds at least `bytes`, woken by each change to it, at most
// `timeout`; false if it did not.
bool waitForFileSize(const std::filesystem::path& file, std::uintmax_t bytes,
                     std::chrono::milliseconds timeout);

// The states a publisher delivers, with the thread each came on.
class StateLog {
  public:
    template <class Publisher>
    explicit StateLog(const Publisher& publisher)
        : shared_(std::make_shared<Shared>()),
          token_(publisher.sink([shared = shared_](OrvoPlayback::PlayerState state) {
              {
                  std::lock_guard lock(shared->mutex);
                  shared->states.push_back(state);
                  shared->threads.push_back(std::this_thread::get_id());
              }
              shared->changed.notify_all();
          })) {}

    std::vector<OrvoPlayback::PlayerState> states() const;
    std::vector<std::thread::id> threads() const;
    // Waits until `state` has arrived `times` times in all; false if it did not
    // within kPatience.
    bool waitFor(OrvoPlayback::PlayerState state, std::size_t times = 1,
                 std::chrono::milliseconds patience = kPatience) const;
    // Waits until one of the two has arrived; false if neither did within `patience`.
    bool waitForEither(OrvoPlayback::PlayerState one, OrvoPlayback::PlayerState other,
                       std::chrono::milliseconds patience) const;
    std::string describe() const;
    void cancel() { token_.cancelAndWait(); }

  private:
    struct Shared {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::vector<OrvoPlayback::PlayerState> states;
        std::vector<std::thread::id> threads;
    };
    std::shared_ptr<Shared> shared_;
    OrvoPlayback::AnyCancellable token_;
};

std::string describe(const std::vector<OrvoPlayback::PlayerState>& states);

}  // namespace GStreamerTest
