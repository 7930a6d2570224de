#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <OrvoPlayback/OrvoPlayback.hpp>

// One music service's player: it forwards each call to the service's SDK and
// publishes the states the SDK reports. This one only pretends.
class MyPlayer final : public OrvoPlayback::Player {
  public:
    OrvoPlayback::PlayerState state() const override { return state_.value(); }
    OrvoPlayback::Published<OrvoPlayback::PlayerState>::Publisher statePublisher() const override {
        return state_.projectedValue();
    }

    void play() override { state_ = OrvoPlayback::PlayerState::playing; }
    void pause() override { state_ = OrvoPlayback::PlayerState::paused; }
    void finish() override { state_ = OrvoPlayback::PlayerState::noSong; }
    void updateQueue(std::vector<std::string> songIds) override { queue_ = std::move(songIds); }

  private:
    std::vector<std::string> queue_;
    // Ready but not playing. (Starting in noSong would switch the audio session
    // off again right after the session opens it.)
    OrvoPlayback::Published<OrvoPlayback::PlayerState> state_{OrvoPlayback::PlayerState::paused};
};

int main() {
    using namespace OrvoPlayback;

    // Start-up: run the modules of the loaded libraries, then ask for the service.
    DependencyInjection::loadModules();
    std::shared_ptr<PlaybackContract> playback = DependencyInjection::resolve<PlaybackContract>();
    playback->registerPlayer(ServiceType::spotify, PlayerType::of<MyPlayer>());

    // An observer: the current state at once, then every change, while its token lives.
    Cancellables cancellables;
    playback->playbackStatePublisher()
        .sink([](PlayerState state) { std::cout << "state: " << state << '\n'; })
        .store(cancellables);

    // A session: a fresh MyPlayer, a queue, play.
    playback->registerSession(ServiceType::spotify);
    playback->setQueue({PlaybackItem("intro"), PlaybackItem("anthem")});
    playback->play();
    return playback->playbackState() == PlayerState::playing ? 0 : 1;
}
