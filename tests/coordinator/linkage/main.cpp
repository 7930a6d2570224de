// An application as it links the library: public headers only, no symbol of the
// library named but the contract's, the shared libraries linked with --as-needed.
#include <cstdio>
#include <exception>
#include <vector>

#include "OrvoPlayback/DependencyInjection.hpp"
#include "OrvoPlayback/PlaybackContract.hpp"

using OrvoPlayback::PlaybackContract;
using OrvoPlayback::PlayerState;
using OrvoPlayback::ServiceType;

int main() {
    try {
        DependencyInjection::loadModules();
        const auto playback = DependencyInjection::resolve<PlaybackContract>();
        if (!playback) {
            std::fprintf(stderr, "resolve gave no coordinator\n");
            return 1;
        }
        std::vector<PlayerState> seen;
        const auto token = playback->playbackStatePublisher().sink(
            [&](PlayerState state) { seen.push_back(state); });
        playback->registerSession(ServiceType::spotify);  // no player type registered
        const std::vector<PlayerState> expected{PlayerState::noSong, PlayerState::noSong};
        if (seen != expected || playback->playbackState() != PlayerState::noSong) {
            std::fprintf(stderr, "expected noSong twice, saw %zu states\n", seen.size());
            for (const auto state : seen)
                std::fprintf(stderr, "  %d\n", static_cast<int>(state));
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 1;
    }
    std::puts("resolved a working coordinator");
    return 0;
}
