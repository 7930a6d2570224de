/*
 * Writes PCM audio to a WAV file and corrects the lengths in its header as it grows. open() writes
 * a header for zero bytes, append() puts audio behind it and counts it in dataBytes_, and update()
 * or close() rewrites the header from that count. Between rewrites the file states an older
 * length. Each of them holds mutex_ throughout, so no append from another thread can land while
 * the file position is at the header.
 */
#include "WavWriter.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

namespace OrvoPlayback::GStreamer::detail {
namespace {

// The RIFF size is 36 + data in 32 bits, so data stops at 4294967295 - 36 = 4294967259, where the
// sum just fits.
constexpr std::uint64_t kMaxData = std::numeric_limits<std::uint32_t>::max() - 36;

// Low byte first whatever the host's order, as WAV wants it: 0x1234 is stored as 34 12.
void put16(unsigned char* at, std::uint16_t value) {
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
}

void put32(unsigned char* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

WavWriter::~WavWriter() {
    close();
}

bool WavWriter::open(std::string& error) {
    std::lock_guard lock(mutex_);
    // An open file is kept as it is; opening it again with "wb" would empty it.
    if (file_)
        return true;
    // Cleared so that an older error is not reported; if the call sets none, EIO stands in.
    errno = 0;
    file_ = std::fopen(path_.c_str(), "wb");
    if (!file_) {
        error = "cannot write " + path_.string() + ": " + std::strerror(errno != 0 ? errno : EIO);
        return false;
    }
    // Buffers come at a few KiB each: with stdio's default buffer (the file
    // system's block) each one would be a write of its own. 64 KiB, as filesink's;
    // glibc takes a size only with a buffer of the caller's.
    if (!buffer_)
        buffer_ = std::make_unique<char[]>(kBufferBytes);
    // Has to come before the first write to the stream. The buffer is a member because stdio uses
    // it until fclose.
    std::setvbuf(file_, buffer_.get(), _IOFBF, kBufferBytes);
    flushed_ = std::chrono::steady_clock::now();
    dataBytes_ = 0;
    if (!writeHeaderLocked()) {
        error = "cannot write " + path_.string() + ": " + std::strerror(errno != 0 ? errno : EIO);
        std::fclose(file_);
        file_ = nullptr;
        return false;
    }
    return true;
}

bool WavWriter::isOpen() const {
    std::lock_guard lock(mutex_);
    return file_ != nullptr;
}

bool WavWriter::append(const void* data, std::size_t size, std::string& error) {
    std::lock_guard lock(mutex_);
    if (!file_)
        return true;  // closed while the last buffers were on their way
    errno = 0;
    if (std::fwrite(data, 1, size, file_) != size) {
        error = "cannot write " + path_.string() + ": " + std::strerror(errno != 0 ? errno : EIO);
        return false;
    }
    dataBytes_ += size;
    written_ = true;
    // Bounds how long audio sits in the buffer while buffers keep coming; the header is left to
    // update().
    if (const auto now = std::chrono::steady_clock::now(); now - flushed_ >= kFlushEvery) {
        flushed_ = now;
        errno = 0;
        if (std::fflush(file_) != 0) {
            error =
                "cannot write " + path_.string() + ": " + std::strerror(errno != 0 ? errno : EIO);
            return false;
        }
    }
    return true;
}

bool WavWriter::update(std::string* error) {
    std::lock_guard lock(mutex_);
    if (!file_ || !written_)
        return true;
    errno = 0;
    const bool ok = writeHeaderLocked();
    // Cleared after a failure too: the header is not tried again until more audio is appended.
    written_ = false;
    if (!ok && error)
        *error = "cannot write " + path_.string() + ": " + std::strerror(errno != 0 ? errno : EIO);
    return ok;
}

void WavWriter::close() {
    std::lock_guard lock(mutex_);
    if (!file_)
        return;
    if (written_)
        writeHeaderLocked();
    std::fclose(file_);
    file_ = nullptr;
}

bool WavWriter::writeHeaderLocked() {
    const auto data = static_cast<std::uint32_t>(dataBytes_ < kMaxData ? dataBytes_ : kMaxData);
    constexpr std::uint16_t blockAlign = kChannels * kBitsPerSample / 8;
    std::array<unsigned char, 44> header{};
    std::memcpy(&header[0], "RIFF", 4);
    // The size leaves out the first 8 of the header's 44 bytes, hence 36: 1000 bytes of audio give
    // 1036 here and 1000 at offset 40.
    put32(&header[4], 36 + data);
    std::memcpy(&header[8], "WAVEfmt ", 8);
    put32(&header[16], 16);
    put16(&header[20], 1);  // PCM
    put16(&header[22], kChannels);
    put32(&header[24], kRate);
    put32(&header[28], kRate * blockAlign);
    put16(&header[32], blockAlign);
    put16(&header[34], kBitsPerSample);
    std::memcpy(&header[36], "data", 4);
    put32(&header[40], data);
    const long end = std::ftell(file_);
    bool ok = std::fseek(file_, 0, SEEK_SET) == 0 &&
              std::fwrite(header.data(), 1, header.size(), file_) == header.size();
    // Back to the end, even if the header failed, or the next append would overwrite audio. In a
    // new file end is 0 and the position stays behind the header.
    if (end > 0)
        ok = std::fseek(file_, end, SEEK_SET) == 0 && ok;
    return std::fflush(file_) == 0 && ok;
}

}  // namespace OrvoPlayback::GStreamer::detail
