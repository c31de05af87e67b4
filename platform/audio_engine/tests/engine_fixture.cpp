/*
 * Brings up the test adapter with the system audio engine following its wave subdevice, and gives
 * tests ways to open client streams, drive the miniport's last stream and poll for the engine
 * thread's effects. SetUp plugs the adapter before starting the engine, and TearDown stops the
 * engine before the folder and the adapter go.
 */
#include "platform/audio_engine/tests/engine_fixture.h"

#include <stdlib.h>

#include <filesystem>
#include <thread>

void AudioEngineTest::SetUp() {
  PortClassTest::SetUp();
  // Set before Plug: 256 frames × 8 bytes = 2048 bytes per service, so each Serve moves one engine
  // period.
  testWave.serviceBytes = SystemAudioEngine::kPeriodFrames * 8;  // one period of the pins' 32-bit stereo
  Plug();
  char pattern[] = "/tmp/pellox-engine-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  folder_ = pattern;
  socketPath_ = AudioSocketPath(folder_);
  std::string error;
  engine_ = SystemAudioEngine::start(socketPath_, &error);
  ASSERT_NE(engine_, nullptr) << error;
}

void AudioEngineTest::TearDown() {
  // The engine goes first: its destructor removes the socket and ends every stream while the
  // folder and adapter still exist.
  engine_.reset();
  std::filesystem::remove_all(folder_);
  PortClassTest::TearDown();
}

std::unique_ptr<AudioStream> AudioEngineTest::Open(AudioStreamOptions options, std::string* error) {
  std::string ignored;
  return AudioStream::open(socketPath_, options, error != nullptr ? error : &ignored);
}

void AudioEngineTest::Serve(int times) {
  for (int i = 0; i < times; ++i) {
    TestWaveStream* stream = testWave.lastStream;
    ASSERT_NE(stream, nullptr);
    ComReference<IServiceSink> sink;
    ASSERT_EQ(stream->portStream->QueryInterface(IID_IServiceSink, sink.putVoid()), STATUS_SUCCESS);
    KIRQL level;
    KeRaiseIrql(DISPATCH_LEVEL, &level);
    sink->RequestService();
    KeLowerIrql(level);
  }
}

bool AudioEngineTest::WaitFor(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
