// Compiled by the build with -Werror, never linked. DROP picks the call whose
// token is dropped; with KEEP_TOKEN the same calls keep it and must compile.
#include <memory>

#include "OrvoPlayback/OrvoPlayback.hpp"

using namespace OrvoPlayback;

#define ORVO_SINK 1
#define ORVO_ERASED_SINK 2
#define ORVO_SUBSCRIBE 3

void observe(const std::shared_ptr<PlaybackContract>& playback) {
    const auto print = [](PlayerState) {};
#ifdef KEEP_TOKEN
    auto token = playback->playbackStatePublisher().sink(print);
    auto erased = playback->playbackStatePublisher().eraseToAnyPublisher().sink(print);
    auto subscribed = playback->playbackStatePublisher().subscribe(print);
    (void)token, (void)erased, (void)subscribed;
#elif DROP == ORVO_SINK
    playback->playbackStatePublisher().sink(print);  // dropped token
#elif DROP == ORVO_ERASED_SINK
    playback->playbackStatePublisher().eraseToAnyPublisher().sink(print);  // dropped token
#elif DROP == ORVO_SUBSCRIBE
    playback->playbackStatePublisher().subscribe(print);  // dropped token
#else
#error "DROP must name a call"
#endif
}
