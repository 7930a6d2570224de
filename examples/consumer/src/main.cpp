#include <iostream>
#include <typeindex>

#include "LocalPlayer.hpp"
#include "MusicController.hpp"
#include "OrvoPlayback/OrvoPlayback.hpp"
#include "StreamingPlayer.hpp"

int main() {
    using namespace OrvoPlayback;

    // At start-up: run the modules of the loaded libraries, then ask for the service.
    DependencyInjection::loadModules();
    std::shared_ptr<PlaybackContract> playback = DependencyInjection::resolve<PlaybackContract>();
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<LocalPlayer>());

    // What a player needs beyond a default constructor is registered by the
    // application, before the first session makes such a player.
    DependencyInjection::global(
        std::type_index(typeid(StreamingClient)),
        DependencyInjection::Implementation::of<StreamingClient, DeviceStreamingClient>());
    playback->registerPlayer(ServiceType::appleMusic, PlayerType::of<StreamingPlayer>());

    MusicController controller(playback);
    controller.start(ServiceType::spotify, {"intro", "anthem"});
    std::cout << "OrvoPlayback " << ORVOPLAYBACK_VERSION_STRING << ": " << controller.status()
              << '\n';
    if (controller.status() != "Playing")
        return 1;
    controller.start(ServiceType::appleMusic, {"ballad"});
    std::cout << "Apple Music: " << controller.status() << '\n';
    return controller.status() == "Playing" ? 0 : 1;
}
