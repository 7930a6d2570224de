// Opening a session together with an observer of its states only.
#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include <utility>

#include "OrvoPlayback/PlaybackContract.hpp"
#include "OrvoPlayback/PlayerState.hpp"
#include "OrvoPlayback/ServiceType.hpp"
#include "OrvoPlayback/platform/AnyCancellable.hpp"

namespace OrvoPlayback {

// Effect: cancels `observer`, opens a session with `service`, then subscribes
//   `function` anew, through `executor` (a RunLoop or any executor receive()
//   takes), and keeps the new token in `observer`. No state still queued on the
//   executor for the old subscription reaches its function, and the new one
//   starts from the state as the session left it: noSong, or the new player's.
//   What follows is what the coordinator publishes from then on, which includes
//   the states of an earlier player that something else keeps alive.
// Throws: what registerSession, subscribing or posting to `executor` throws;
//   `observer` is then empty.
// Safety: on the executor's thread, the one the application calls the coordinator
//   from; also from inside the observer's own function.
//
//   OrvoPlayback::openSession(*playback, ServiceType::spotify, observer_, loop,
//                             [this](PlayerState state) { onState(state); });
template <class Executor, class Function>
void openSession(PlaybackContract& playback, ServiceType service, AnyCancellable& observer,
                 Executor&& executor, Function&& function) {
    // Cancelled first, so that no queued state of the old session runs after this
    // point, whatever runs the executor's jobs.
    observer.cancel();
    playback.registerSession(service);
    observer = playback.playbackStatePublisher()
                   .receive(std::forward<Executor>(executor))
                   .sink(std::forward<Function>(function));
}

}  // namespace OrvoPlayback
