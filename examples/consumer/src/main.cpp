#include <iostream>

#include "LocalPlayer.hpp"
#include "MusicController.hpp"
#include "OrvoPlayback/OrvoPlayback.hpp"

int main() {
    using namespace OrvoPlayback;

    // At start-up: run the modules of the loaded libraries, then ask for the service.
    DependencyInjection::loadModules();
    std::shared_ptr<PlaybackContract> playback = DependencyInjection::resolve<PlaybackContract>();
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<LocalPlayer>());

    MusicController controller(playback);
    controller.start(ServiceType::spotify, {"intro", "anthem"});
    std::cout << "OrvoPlayback " << OrvoPlaybackVersionNumber << ": " << controller.status()
              << '\n';
    return controller.status() == "Playing" ? 0 : 1;
}
