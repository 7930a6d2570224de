// The GStreamer player's figures: from play() to the first decoded buffer at the
// sink (the player publishes playing once the sink has it), for a local file and
// for a song over HTTP on 127.0.0.1; the samples between two songs of a queue in
// the WAV output (0 when nothing is lost or added); and from a dropped connection
// to failure.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "GStreamerSupport.hpp"
#include "HttpServer.hpp"
#include "OrvoPlayback/GStreamer/GStreamer.hpp"

namespace {

using namespace GStreamerTest;
using OrvoPlayback::PlayerState;
using Player = OrvoPlayback::GStreamer::Player;
using OrvoPlayback::GStreamer::FileSongResolver;
using OrvoPlayback::GStreamer::Output;
using Clock = std::chrono::steady_clock;

struct Fixture {
    Fixture() {
        // The tones come first because both HTTP routes take their bodies from a.wav when they are
        // registered.
        writeTone(dir / "a.wav", 5);
        writeTone(dir / "b.wav", 3);
        server.route("/a.wav", {.body = readFile((dir / "a.wav").string())});
        server.route("/drop.wav", {.body = readFile((dir / "a.wav").string()), .dropAfter = 40000});
    }
    // All players write the same out.wav, so the loops keep one alive at a time: each dies within
    // its iteration, before the next is made.
    std::unique_ptr<Player> player() {
        Player::Options options;
        options.output = Output::wavFile(dir / "out.wav");
        options.resolver = std::make_shared<FileSongResolver>(FileSongResolver::Rules{
            .root = dir.path(), .allowHttp = true, .httpHosts = {"127.0.0.1"}});
        return std::make_unique<Player>(std::move(options));
    }
    // Declared before the server, so the directory is destroyed after it.
    TemporaryDirectory dir;
    HttpServer server;
};

Fixture& fixture() {
    // Built on the first call, then shared by the benchmarks that follow.
    static Fixture instance;
    return instance;
}

// The figure runs from updateQueue() to the playing state. Making the player and the log comes
// before start, and destroying them comes after SetIterationTime(), so neither counts.
void playToFirstBuffer(benchmark::State& state, const std::string& song) {
    for (auto _ : state) {
        auto player = fixture().player();
        // The log exists before play(), so a quick change to playing is not missed.
        StateLog log(player->statePublisher());
        const auto start = Clock::now();
        player->updateQueue({song});
        player->play();
        if (!log.waitFor(PlayerState::playing)) {
            state.SkipWithError("no playing");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

void BM_GStreamerPlayToFirstBuffer_LocalFile(benchmark::State& state) {
    playToFirstBuffer(state, "a.wav");
}
BENCHMARK(BM_GStreamerPlayToFirstBuffer_LocalFile)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GStreamerPlayToFirstBuffer_Http(benchmark::State& state) {
    playToFirstBuffer(state, fixture().server.url("/a.wav"));
}
BENCHMARK(BM_GStreamerPlayToFirstBuffer_Http)->UseManualTime()->Unit(benchmark::kMillisecond);

// The gap is the output's frames less those of both inputs: inputs of 500 and 300 with an output
// of 803 give 3, and an output of 798 gives -2. The counter reports the last completed iteration;
// the time covers the whole iteration, playback included.
void BM_GStreamerQueueGapSamples(benchmark::State& state) {
    long gap = 0;
    for (auto _ : state) {
        auto player = fixture().player();
        StateLog log(player->statePublisher());
        player->updateQueue({"a.wav", "b.wav"});
        player->play();
        if (!log.waitFor(PlayerState::noSong)) {
            state.SkipWithError("the queue did not end");
            break;
        }
        // Ends the player before its output is read, so it is no longer writing out.wav.
        player.reset();
        const auto frames = static_cast<long>(readWav(fixture().dir / "out.wav").frames);
        // Both sides are long before the subtraction, so a short output gives a negative gap and
        // does not wrap.
        gap = frames - static_cast<long>(readWav(fixture().dir / "a.wav").frames +
                                         readWav(fixture().dir / "b.wav").frames);
    }
    state.counters["gap_samples"] = static_cast<double>(gap);
}
BENCHMARK(BM_GStreamerQueueGapSamples)->Unit(benchmark::kMillisecond);

// Time starts at the drop the server recorded, not at play(), so connecting and playing up to the
// drop stay out of the figure.
void BM_GStreamerDroppedConnectionToFailure(benchmark::State& state) {
    for (auto _ : state) {
        auto player = fixture().player();
        StateLog log(player->statePublisher());
        player->updateQueue({fixture().server.url("/drop.wav")});
        player->play();
        if (!log.waitFor(PlayerState::failure)) {
            state.SkipWithError("no failure");
            break;
        }
        const auto failed = Clock::now();
        state.SetIterationTime(
            std::chrono::duration<double>(failed - fixture().server.lastDrop()).count());
    }
}
BENCHMARK(BM_GStreamerDroppedConnectionToFailure)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
