// Exports the coordinator as org.mpris.MediaPlayer2.NAME on the session bus and
// runs the commands from the bus on the main thread: mpris-consumer NAME.
// Exits 0 after the first command has run, 1 if none came within ten seconds,
// 2 if the bridge could not start.
#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include <OrvoPlayback/Mpris/Bridge.hpp>
#include <OrvoPlayback/OrvoPlayback.hpp>

int main(int argc, char** argv) {
    using namespace OrvoPlayback;
    if (argc != 2) {
        std::cerr << "usage: mpris-consumer NAME\n";
        return 2;
    }
    DependencyInjection::loadModules();
    auto playback = DependencyInjection::resolve<PlaybackContract>();

    RunLoop loop;
    bool commanded = false;
    Mpris::Options options;
    options.name = argv[1];
    options.identity = "OrvoPlayback consumer";
    options.onCommand = [&](Mpris::Command command) {
        std::cout << "from the bus: " << to_string(command) << "\n";
        commanded = true;
    };
    try {
        Mpris::Bridge bridge(playback, loop, options);
        std::cout << "exported as " << bridge.busName() << std::endl;
        loop.runUntil([&] { return commanded; }, std::chrono::seconds(10));
    } catch (const Mpris::BridgeError& error) {
        std::cerr << "mpris-consumer: " << error.what() << "\n";
        return 2;
    }
    return commanded ? 0 : 1;
}
