// Plays the files named on the command line, in order, into a WAV file, through
// the coordinator and the GStreamer player: gstreamer-consumer OUT.wav FILE...
// Exits 0 once the queue has played, 1 if a song failed.
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <OrvoPlayback/GStreamer/GStreamer.hpp>
#include <OrvoPlayback/OrvoPlayback.hpp>

namespace {

namespace GStreamer = OrvoPlayback::GStreamer;

// Why a song failed, on the player's thread: one line at a time.
class StderrLog final : public GStreamer::PlayerLog {
  public:
    void failed(const std::string& songId, const std::string& reason) override {
        std::lock_guard lock(mutex_);
        std::cerr << "failed: " << songId << ": " << reason << '\n';
    }

  private:
    std::mutex mutex_;
};

// Song ids relative to a directory of the application's choice, or absolute. They
// come from this program's own command line, not from a catalogue: any path will do.
class DirectoryResolver final : public GStreamer::SongResolver {
  public:
    explicit DirectoryResolver(std::filesystem::path directory)
        : directory_(std::move(directory)) {}
    std::string uri(const std::string& songId) const override {
        return GStreamer::PermissiveSongResolver().uri((directory_ / songId).string());
    }

  private:
    const std::filesystem::path directory_;
};

}  // namespace

int main(int argc, char** argv) {
    using namespace OrvoPlayback;
    if (argc < 3) {
        std::cerr << "usage: gstreamer-consumer OUT.wav FILE...\n";
        return 2;
    }
    const std::string outputFile = argv[1];
    const auto musicDirectory = std::filesystem::current_path();

    // What the GStreamer player takes from the container: each one line, an object
    // or a function that makes it, registered before the first session.
    DependencyInjection::registerInstance<GStreamer::OutputProvider>(
        std::make_shared<GStreamer::FixedOutput>(GStreamer::Output::wavFile(outputFile)));
    DependencyInjection::registerInstance<GStreamer::PlayerLog>(std::make_shared<StderrLog>());
    DependencyInjection::registerFactory<GStreamer::SongResolver>(
        [musicDirectory] { return std::make_shared<DirectoryResolver>(musicDirectory); });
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
        queue.emplace_back(argv[i]);  // relative to the current directory, or absolute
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
