// The media path alone, for bench/media_parity.py: one GStreamer player plays one
// song into a WAV file as fast as it decodes, and the process exits when the
// queue has ended. Its wall and CPU time and peak memory are set beside
// gst-launch-1.0 running the same playbin and output chain.
//
//   orvo_media_parity OUT.wav SONG   (exit 0 when the song played, 1 on failure)
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

#include "OrvoPlayback/GStreamer/GStreamer.hpp"

int main(int argc, char** argv) {
    using OrvoPlayback::PlayerState;
    namespace GStreamer = OrvoPlayback::GStreamer;
    if (argc != 3) {
        std::fprintf(stderr, "usage: orvo_media_parity OUT.wav SONG\n");
        return 2;
    }
    GStreamer::Player::Options options;
    options.output = GStreamer::Output::wavFile(argv[1]);
    // The song comes from this program's own command line.
    options.resolver = std::make_shared<GStreamer::PermissiveSongResolver>();
    GStreamer::Player player(std::move(options));

    std::mutex mutex;
    std::condition_variable ended;
    bool started = false, over = false, failed = false;
    auto subscription = player.statePublisher().sink([&](PlayerState state) {
        std::lock_guard lock(mutex);
        if (state == PlayerState::playing)
            started = true;
        if (state == PlayerState::failure || (started && state == PlayerState::noSong)) {
            over = true;
            failed = state == PlayerState::failure;
            ended.notify_all();
        }
    });
    player.updateQueue({std::filesystem::absolute(argv[2]).string()});
    player.play();
    std::unique_lock lock(mutex);
    ended.wait(lock, [&] { return over; });
    if (failed)
        std::fprintf(stderr, "failed: %s\n", player.lastError().c_str());
    return failed ? 1 : 0;
}
