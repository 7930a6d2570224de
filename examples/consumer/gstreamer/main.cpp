// Plays the files named on the command line, in order, into a WAV file, through
// the coordinator and the GStreamer player: gstreamer-consumer OUT.wav FILE...
// Exits 0 once the queue has played, 1 if a song failed.
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

#include <OrvoPlayback/GStreamer/GStreamer.hpp>
#include <OrvoPlayback/OrvoPlayback.hpp>

namespace {

std::string outputFile;

// Where the players the coordinator makes send their audio.
class WavOutput final : public OrvoPlayback::GStreamer::OutputProvider {
  public:
    OrvoPlayback::GStreamer::Output output() const override {
        return OrvoPlayback::GStreamer::Output::wavFile(outputFile);
    }
};

}  // namespace

int main(int argc, char** argv) {
    using namespace OrvoPlayback;
    if (argc < 3) {
        std::cerr << "usage: gstreamer-consumer OUT.wav FILE...\n";
        return 2;
    }
    outputFile = argv[1];

    // The files come from this program's own command line, not from a catalogue:
    // any path will do.
    DependencyInjection::global(
        std::type_index(typeid(GStreamer::SongResolver)),
        DependencyInjection::Implementation::of<GStreamer::SongResolver,
                                                GStreamer::PermissiveSongResolver>());
    DependencyInjection::global(
        std::type_index(typeid(GStreamer::OutputProvider)),
        DependencyInjection::Implementation::of<GStreamer::OutputProvider, WavOutput>());
    DependencyInjection::loadModules();
    auto playback = DependencyInjection::resolve<PlaybackContract>();
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<GStreamer::Player>());

    // The states come on the player's thread; main waits for the end.
    std::mutex mutex;
    std::condition_variable ended;
    bool started = false, over = false, failed = false;
    Cancellables cancellables;
    playback->playbackStatePublisher()
        .sink([&](PlayerState state) {
            std::cout << "state: " << state << '\n';
            std::lock_guard lock(mutex);
            if (state == PlayerState::failure || (started && state == PlayerState::noSong)) {
                over = true;
                failed = state == PlayerState::failure;
                ended.notify_all();
            }
        })
        .store(cancellables);

    playback->registerSession(ServiceType::spotify);
    std::vector<PlaybackItem> queue;
    for (int i = 2; i < argc; ++i)
        queue.emplace_back(argv[i]);
    playback->setQueue(queue);
    {
        std::lock_guard lock(mutex);
        started = true;
    }
    playback->play();

    std::unique_lock lock(mutex);
    ended.wait(lock, [&] { return over; });
    lock.unlock();
    playback->finish();  // releases the player, which stops its thread
    return failed ? 1 : 0;
}
