// What the shipped suppressions leave reported. Run under the tsan or the asan
// build with them, this program's own faults must show:
//   inversion DIR  takes two mutexes of its own in one order on its thread, and in
//                  the other inside a state observer, which the player calls from
//                  GStreamer's bus dispatch;
//   leak DIR       loses a block in main, besides the one that libleaky's
//                  initializer loses, as an application's own library may.
// Both play a short song first, so that GStreamer and GLib run as they do for
// any application.
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OrvoPlayback/GStreamer/GStreamer.hpp"

extern "C" int orvoProbeLeakyLoaded();

namespace {

using OrvoPlayback::PlayerState;
namespace GStreamer = OrvoPlayback::GStreamer;

// A tenth of a second of silence, 16-bit stereo at 44.1 kHz.
void writeSong(const std::filesystem::path& file) {
    const std::uint32_t data = 4410 * 4;
    std::vector<unsigned char> bytes(44 + data, 0);
    const auto put = [&](std::size_t at, std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i)
            bytes[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(value >> (8 * i));
    };
    std::copy_n("RIFF", 4, bytes.begin());
    put(4, 36 + data, 4);
    std::copy_n("WAVEfmt ", 8, bytes.begin() + 8);
    put(16, 16, 4);
    put(20, 1, 2);
    put(22, 2, 2);
    put(24, 44100, 4);
    put(28, 44100 * 4, 4);
    put(32, 4, 2);
    put(34, 16, 2);
    std::copy_n("data", 4, bytes.begin() + 36);
    put(40, data, 4);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

std::mutex first, second;

__attribute__((noinline)) void lockInTheApplicationsOrder() {
    std::lock_guard one(first);
    std::lock_guard two(second);
}

__attribute__((noinline)) void lockInTheOtherOrderInAnObserver() {
    std::lock_guard two(second);
    std::lock_guard one(first);
}

__attribute__((noinline)) void loseABlockInMain() {
    auto* block = new int[32];
    block[0] = 1;
    asm volatile("" : : "r"(block) : "memory");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    const std::string mode = argv[1];
    const std::filesystem::path dir = argv[2];
    std::filesystem::create_directories(dir);
    writeSong(dir / "song.wav");
    if (mode == "inversion")
        lockInTheApplicationsOrder();
    {
        GStreamer::Player::Options options;
        options.output = GStreamer::Output::wavFile(dir / "out.wav");
        options.resolver = std::make_shared<GStreamer::FileSongResolver>(
            GStreamer::FileSongResolver::Rules{.root = dir});
        GStreamer::Player player(std::move(options));
        std::mutex mutex;
        std::condition_variable changed;
        bool ended = false;
        auto token = player.statePublisher().sink([&](PlayerState state) {
            if (state == PlayerState::playing && mode == "inversion")
                lockInTheOtherOrderInAnObserver();
            if (state == PlayerState::noSong || state == PlayerState::failure) {
                std::lock_guard lock(mutex);
                ended = true;
                changed.notify_all();
            }
        });
        player.updateQueue({"song.wav"});
        player.play();
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return ended; });
        lock.unlock();
        token.cancelAndWait();
    }
    GStreamer::Player::waitForStoppedThreads(std::chrono::seconds(30));
    if (mode == "leak")
        loseABlockInMain();
    std::printf("probe %s done (%d)\n", mode.c_str(), orvoProbeLeakyLoaded());
    return 0;
}
