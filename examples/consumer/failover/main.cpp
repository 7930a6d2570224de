// Falls back from a service whose player fails to the other one. The players
// publish from their own threads; the observer runs here, on the main thread.
#include <chrono>
#include <iostream>

#include "BackgroundPlayer.hpp"
#include "Failover.hpp"
#include "OrvoPlayback/OrvoPlayback.hpp"

int main() {
    using namespace OrvoPlayback;
    using namespace std::chrono_literals;

    DependencyInjection::loadModules();
    std::shared_ptr<PlaybackContract> playback = DependencyInjection::resolve<PlaybackContract>();
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<UnreachableSpotifyPlayer>());
    playback->registerPlayer(ServiceType::appleMusic, PlayerType::of<AppleMusicPlayer>());

    // The main thread drains the loop, and the observer runs in it.
    RunLoop loop;
    Failover failover(playback, loop);
    failover.start(ServiceType::spotify, {PlaybackItem("intro"), PlaybackItem("anthem")});
    const bool playing =
        loop.runUntil([&] { return failover.state() == PlayerState::playing; }, 10s);

    std::cout << "fell back: " << (failover.fellBack() ? "yes" : "no") << "; " << failover.service()
              << ": " << failover.state() << '\n';
    const bool fellBack = playing && failover.service() == ServiceType::appleMusic;

    // Shutdown: the current player is released and joined here, not at exit, and
    // nothing left to end by itself outlives main.
    playback->finish();
    playback.reset();
    const bool ended = BackgroundPlayer::awaitAllThreads(10s);
    return fellBack && ended ? 0 : 1;
}
