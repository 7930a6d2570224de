#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <filesystem>
#include <utility>

#include "OrvoPlayback/GStreamer/Export.hpp"

namespace OrvoPlayback::GStreamer {

// Where a player's audio goes.
struct Output {
    enum class Kind {
        audioDevice,  // GStreamer's default audio sink
        wavFile,      // a 16-bit stereo 44.1 kHz WAV file, for headless use and tests
    };

    static Output audioDevice() { return {}; }
    // Every song the player plays goes into one file, one after the other; the
    // file is created (or emptied) when the player's first queue is cued, and its
    // header is brought up to date at the end of each song, on finish and on
    // failure. By default the audio is written as fast as it decodes; `realTime`
    // paces it like playback on a device, so that pause and finish land mid-song.
    static Output wavFile(std::filesystem::path file, bool realTime = false) {
        return {Kind::wavFile, std::move(file), realTime};
    }

    Kind kind = Kind::audioDevice;
    std::filesystem::path file;
    bool realTime = false;
};

// Chooses the output of the players that the coordinator makes. Optional in the
// container: without a registration, players use the audio device.
class ORVOPLAYBACK_GSTREAMER_EXPORT OutputProvider {
  public:
    virtual ~OutputProvider();
    virtual Output output() const = 0;
};

// The same output for every player, registered in one line:
//   DependencyInjection::registerInstance<GStreamer::OutputProvider>(
//       std::make_shared<GStreamer::FixedOutput>(GStreamer::Output::wavFile("out.wav")));
class FixedOutput final : public OutputProvider {
  public:
    explicit FixedOutput(Output output) : output_(std::move(output)) {}
    Output output() const override { return output_; }

  private:
    const Output output_;
};

}  // namespace OrvoPlayback::GStreamer
