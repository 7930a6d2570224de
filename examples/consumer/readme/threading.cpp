// The README's rule on where observers run, compiled: the observer runs on the
// thread that drains the loop.
#include <memory>

#include <OrvoPlayback/OrvoPlayback.hpp>

namespace {

void onState(OrvoPlayback::PlayerState) {}

}  // namespace

void observeOnThisThread(const std::shared_ptr<OrvoPlayback::PlaybackContract>& playback) {
    OrvoPlayback::RunLoop loop;
    auto token = playback->playbackStatePublisher().receive(loop).sink(onState);
    loop.run();  // or runFor / runUntil / poll from your own loop; stop() ends run()
    token.cancel();
}
