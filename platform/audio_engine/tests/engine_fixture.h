#pragma once
// The system audio engine on the test adapter's wave filter, with client streams over its real
// socket in a private folder. The test miniports' streams move nothing by themselves: a test
// serves one (as the adapter's notification does) to move one period.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/audio_client/audio_client.h"
#include "platform/audio_engine/system_audio_engine.h"
#include "platform/portcls/tests/test_adapter.h"
#include "platform/portcls/tests/test_miniports.h"

class AudioEngineTest : public PortClassTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<AudioStream> Open(AudioStreamOptions options, std::string* error = nullptr);
  // The stream the miniport made last serves once, at dispatch level.
  static void Serve(int times = 1);
  // Waits (up to 5 s) for the engine's thread to make `condition` true.
  static bool WaitFor(const std::function<bool()>& condition);

  std::string folder_;
  std::string socketPath_;
  std::unique_ptr<SystemAudioEngine> engine_;
};

inline AudioStreamOptions Playback16() {
  return {.direction = audio_wire::Direction::Playback, .format = audio_wire::SampleFormat::Int16,
          .bufferFrames = 1024};
}
inline AudioStreamOptions Capture16() {
  return {.direction = audio_wire::Direction::Capture, .format = audio_wire::SampleFormat::Int16,
          .bufferFrames = 1024};
}
