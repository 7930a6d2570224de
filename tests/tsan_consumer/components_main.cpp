// An application's failover with the components, built with -fsanitize=thread
// against libraries built without it: an MPRIS bridge on the session bus shows
// the coordinator while a GStreamer player plays a song into a WAV file and then
// fails on a missing one; the application falls back to the other service,
// whose GStreamer player (the second in the process) plays the queue again, into
// a WAV file of its own. The bridge then runs for a moment more.
//
//   tsan-components-consumer DIR      (DIR holds tone.wav; the outputs go there)
//
// Exits 0 when the fallback played its queue through, 1 otherwise, 2 when the
// bridge could not start. Every wait is bounded by kPatience.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include <OrvoPlayback/GStreamer/GStreamer.hpp>
#include <OrvoPlayback/Mpris/Bridge.hpp>
#include <OrvoPlayback/OrvoPlayback.hpp>

namespace {

using namespace OrvoPlayback;
using namespace std::chrono_literals;

constexpr auto kPatience = 30s;  // only a broken player comes near it

// Each player the coordinator makes writes a file of its own: out-1.wav, out-2.wav.
class NumberedWavFiles final : public GStreamer::OutputProvider {
  public:
    explicit NumberedWavFiles(std::filesystem::path directory) : directory_(std::move(directory)) {}
    GStreamer::Output output() const override {
        const int number = ++made_;
        return GStreamer::Output::wavFile(directory_ / ("out-" + std::to_string(number) + ".wav"));
    }

  private:
    const std::filesystem::path directory_;
    mutable std::atomic<int> made_{0};
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tsan-components-consumer DIR\n";
        return 2;
    }
    const std::filesystem::path directory = argv[1];
    DependencyInjection::registerInstance<GStreamer::OutputProvider>(
        std::make_shared<NumberedWavFiles>(directory));
    DependencyInjection::registerInstance<GStreamer::SongResolver>(
        std::make_shared<GStreamer::FileSongResolver>(
            GStreamer::FileSongResolver::Rules{.root = directory}));
    DependencyInjection::loadModules();
    auto playback = DependencyInjection::resolve<PlaybackContract>();
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<GStreamer::Player>());
    playback->registerPlayer(ServiceType::appleMusic, PlayerType::of<GStreamer::Player>());

    RunLoop loop;
    try {
        Mpris::Options options;
        options.name = "orvotsan";
        options.identity = "TSan consumer";
        Mpris::Bridge bridge(playback, loop, options);

        // The states reach the observer on this thread, through the loop, one
        // session at a time.
        AnyCancellable observer;
        bool fellBack = false, playedAgain = false, over = false, done = false;
        std::function<void(PlayerState)> onState = [&](PlayerState state) {
            if (!fellBack) {
                if (state != PlayerState::failure)
                    return;
                // The failed player is released here, on the application's thread.
                fellBack = true;
                openSession(*playback, ServiceType::appleMusic, observer, loop, onState);
                playback->setQueue({PlaybackItem("tone.wav")});
                playback->play();
                return;
            }
            playedAgain = playedAgain || state == PlayerState::playing;
            if (state == PlayerState::failure || (playedAgain && state == PlayerState::noSong)) {
                over = true;
                done = state == PlayerState::noSong;
            }
        };
        openSession(*playback, ServiceType::spotify, observer, loop, onState);
        playback->setQueue({PlaybackItem("tone.wav"), PlaybackItem("missing.wav")});
        playback->play();
        loop.runUntil([&] { return over; }, kPatience);
        loop.runFor(200ms);  // the bridge on the bus for a moment more
        observer.cancel();
        playback->finish();
        if (!done) {
            std::cerr << "tsan-components-consumer: the fallback did not play its queue\n";
            return 1;
        }
        std::cout << "fell back to the second player, which played its queue; bridge "
                  << bridge.busName() << "\n";
    } catch (const Mpris::BridgeError& error) {
        std::cerr << "tsan-components-consumer: " << error.what() << "\n";
        return 2;
    }
    return 0;
}
