// The WAV file behind Output::wavFile: one file for all the songs a player plays.
// playbin tears its sink down between songs, so a wavenc ! filesink inside it
// would start the file over for every song; the player keeps the file here
// instead and feeds it from an appsink.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace OrvoPlayback::GStreamer::detail {

class WavWriter {
  public:
    static constexpr std::uint32_t kRate = 44100;
    static constexpr std::uint16_t kChannels = 2;
    static constexpr std::uint16_t kBitsPerSample = 16;

    explicit WavWriter(std::filesystem::path path) : path_(std::move(path)) {}
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Creates or empties the file and writes a header for no audio; once only.
    // Returns false, with the reason in `error`, if the file cannot be written.
    bool open(std::string& error);
    bool isOpen() const;
    // Appends interleaved 16-bit samples (any thread).
    bool append(const void* data, std::size_t size, std::string& error);
    // Brings the header's sizes up to date and flushes, so that the file is a
    // complete WAV file from here on. Returns false, with the reason in `error` if
    // given, when what was buffered or the header could not be written.
    bool update(std::string* error = nullptr);
    void close();

    const std::filesystem::path& path() const noexcept { return path_; }

  private:
    bool writeHeaderLocked();

    const std::filesystem::path path_;
    mutable std::mutex mutex_;
    // Appends are buffered, up to kBufferBytes, and flushed when kFlushEvery has
    // passed since the last flush: an append reports a failed write within that
    // time of its audio at the pace of playback, and within kBufferBytes at full
    // speed; update() reports one of the rest.
    static constexpr std::size_t kBufferBytes = 64 * 1024;
    static constexpr std::chrono::milliseconds kFlushEvery{50};
    std::unique_ptr<char[]> buffer_;  // file_'s, while it is open
    std::chrono::steady_clock::time_point flushed_;
    std::FILE* file_ = nullptr;
    std::uint64_t dataBytes_ = 0;
    bool written_ = false;  // data appended since the last update
};

}  // namespace OrvoPlayback::GStreamer::detail
