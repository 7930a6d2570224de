// Shared pieces of the coordinator's tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "OrvoPlayback/OrvoPlayback.hpp"
#include "OrvoPlayback/Testing/Coordinator.hpp"
#include "OrvoPlayback/Testing/FakePlayer.hpp"
#include "OrvoPlayback/Testing/Recorder.hpp"
#include "OrvoPlayback/Testing/RecordingAudioSessionBackend.hpp"

namespace OrvoPlayback::CoordinatorTests {

using Testing::AudioSessionCall;
using Testing::FakePlayer;
using Testing::FakePlayerFamily;
using Testing::FakePlayerOf;
using Testing::PlayerCall;
using Testing::Recorder;
using Kind = PlayerCall::Kind;
using States = std::vector<PlayerState>;
using Calls = std::vector<AudioSessionCall>;

// Listed by hand, so a loop over it covers a new PlayerState only once that is added here.
inline const States kAllStates = {PlayerState::playing,
                                  PlayerState::paused,
                                  PlayerState::noSong,
                                  PlayerState::songFinished,
                                  PlayerState::invalidSubscription,
                                  PlayerState::failure};

// The states on which the coordinator is expected to release the audio session. The other three,
// playing, paused and songFinished, leave it active.
inline bool deactivates(PlayerState state) {
    return state == PlayerState::noSong || state == PlayerState::invalidSubscription ||
           state == PlayerState::failure;
}

// What one activation of the audio session asks of the platform.
inline Calls activationCalls() {
    // The shared instance is requested anew for each operation, so one activation makes four log
    // entries, two of them sharedInstance.
    return {AudioSessionCall::sharedInstance(),
            AudioSessionCall::setCategory(platform::AudioSessionCategoryPlayback,
                                          platform::AudioSessionModeDefault),
            AudioSessionCall::sharedInstance(), AudioSessionCall::setActive(true)};
}

inline Calls deactivationCalls() {
    return {AudioSessionCall::sharedInstance(), AudioSessionCall::setActive(false)};
}

// Takes a by value and appends to that copy, so both operands stay unchanged and sums can be
// chained.
template <class T>
std::vector<T> operator+(std::vector<T> a, const std::vector<T>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A fresh coordinator with the recording audio backend installed for the test.
class CoordinatorTest : public ::testing::Test {
  protected:
    std::shared_ptr<Testing::RecordingAudioSessionBackend> audio =
        std::make_shared<Testing::RecordingAudioSessionBackend>();
    Testing::ScopedAudioSessionBackend installed{audio};
    // Declared last on purpose: the coordinator is built after the recording backend is installed.
    // Members are destroyed in reverse order, so the fixture also lets go of the coordinator while
    // that backend is still in place.
    std::shared_ptr<PlaybackContract> playback = Testing::makeCoordinator();
};

}  // namespace OrvoPlayback::CoordinatorTests
