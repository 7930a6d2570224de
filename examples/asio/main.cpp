// For an application that already runs a Boost.Asio loop: the observer runs on
// a strand of the application's io_context, while the players publish from
// their own threads. The io_context runs on two threads; the strand keeps the
// observer's calls into the coordinator one at a time, as the coordinator asks.
#include <chrono>
#include <iostream>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

// The parts of asio used here (all of <boost/asio.hpp> does not build as C++20
// with Boost 1.74 and g++ 12).
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "BackgroundPlayer.hpp"
#include "OrvoPlayback/OrvoPlayback.hpp"

int main() {
    using namespace OrvoPlayback;
    namespace asio = boost::asio;

    DependencyInjection::loadModules();
    std::shared_ptr<PlaybackContract> playback = DependencyInjection::resolve<PlaybackContract>();
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<UnreachableSpotifyPlayer>());
    playback->registerPlayer(ServiceType::appleMusic, PlayerType::of<AppleMusicPlayer>());

    asio::io_context io;
    auto strand = asio::make_strand(io);
    auto work = asio::make_work_guard(io);
    const std::vector<PlaybackItem> queue{PlaybackItem("intro"), PlaybackItem("anthem")};
    bool offTheStrand = false;  // these three are used on the strand only
    bool playing = false;
    Cancellables cancellables;

    // Each state reaches the observer as a job posted to the strand.
    playback->playbackStatePublisher()
        .receive([strand](auto job) { asio::post(strand, std::move(job)); })
        .sink([&](PlayerState state) {
            offTheStrand = offTheStrand || !strand.running_in_this_thread();
            std::cout << "state: " << state << '\n';
            if (state == PlayerState::failure) {
                // On the strand: no other call into the coordinator overlaps this one.
                std::cout << "spotify failed: falling back to appleMusic\n";
                playback->registerSession(ServiceType::appleMusic);
                playback->setQueue(queue);
                playback->play();
            } else if (state == PlayerState::playing) {
                playing = true;
                work.reset();  // io.run() returns once nothing is left to do
            }
        })
        .store(cancellables);

    asio::post(strand, [&] {
        playback->registerSession(ServiceType::spotify);
        playback->setQueue(queue);
        playback->play();
    });
    std::thread second([&] { io.run(); });
    io.run();
    second.join();
    cancellables.clear();

    std::cout << "every state observed on the strand: " << (offTheStrand ? "no" : "yes") << '\n';
    // Shutdown: the current player is released and joined here, not at exit.
    playback->finish();
    playback.reset();
    const bool ended = BackgroundPlayer::awaitAllThreads(std::chrono::seconds(10));
    return playing && !offTheStrand && ended ? 0 : 1;
}
