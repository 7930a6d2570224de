// The whole test kit in one include: fresh coordinators, fake players, a
// recorder of any stream and a recording audio-session backend.
#pragma once

#include "OrvoPlayback/Config.hpp"  // first: a clear error below C++20

#include "OrvoPlayback/Testing/Coordinator.hpp"
#include "OrvoPlayback/Testing/FakePlayer.hpp"
#include "OrvoPlayback/Testing/Recorder.hpp"
#include "OrvoPlayback/Testing/RecordingAudioSessionBackend.hpp"
