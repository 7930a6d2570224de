// The GStreamer player against the conformance suite of the test kit: real-time
// WAV output, so that songs take as long as they last, and tones made here.
#include "OrvoPlayback/Testing/PlayerConformance.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "GStreamerSupport.hpp"
#include "OrvoPlayback/GStreamer/GStreamer.hpp"

namespace {

using GStreamerPlayer = OrvoPlayback::GStreamer::Player;

struct GStreamerPlayerTraits {
    static constexpr std::chrono::milliseconds timeout = GStreamerTest::kPatience;

    ~GStreamerPlayerTraits() {
        // Also the thread of a player destroyed on its own thread.
        EXPECT_TRUE(GStreamerPlayer::waitForStoppedThreads(timeout));
    }

    std::shared_ptr<GStreamerPlayer> make() {
        GStreamerPlayer::Options options;
        options.output = OrvoPlayback::GStreamer::Output::wavFile(dir / "out.wav", true);
        options.resolver = std::make_shared<OrvoPlayback::GStreamer::FileSongResolver>(
            OrvoPlayback::GStreamer::FileSongResolver::Rules{dir.path()});
        return std::make_shared<GStreamerPlayer>(std::move(options));
    }

    // Tones of 0.6 s.
    std::vector<std::string> songs(std::size_t count) {
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < count; ++i) {
            const auto file = dir / ("song" + std::to_string(made++) + ".wav");
            GStreamerTest::writeTone(file, 6);
            ids.push_back(file.string());
        }
        return ids;
    }

    std::string failingSong() {
        const auto file = dir / "corrupt.wav";
        GStreamerTest::writeGarbage(file);
        return file.string();
    }

    GStreamerTest::TemporaryDirectory dir;
    std::size_t made = 0;
};

}  // namespace

namespace OrvoPlayback::Testing {
using GStreamerCases = ::testing::Types<ConformanceCase<GStreamerPlayer, GStreamerPlayerTraits>>;
INSTANTIATE_TYPED_TEST_SUITE_P(GStreamer, PlayerConformance, GStreamerCases);
}  // namespace OrvoPlayback::Testing
