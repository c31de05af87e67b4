// The operating system's audio path in one process on virtual time: a client program's stream
// through the system audio engine, the loaded adapter's wave filter, the USB driver and the virtual
// device, to its DAC and from its ADC; the engine following the adapter across a rate change and
// a replug.

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <thread>

#include "driver/pnp/tests/plugged_device.h"
#include "machine/device/adc_source.h"
#include "platform/audio_client/audio_client.h"
#include "platform/audio_engine/system_audio_engine.h"
#include "wdm/tests/client_rate_change.h"

namespace {

using audio_wire::Direction;
using audio_wire::SampleFormat;
using audio_wire::StreamState;

// What the DAC played, as the top 16 bits of each sample, from the first sound on. Reserved up
// front: the frame path must not allocate.
class DacTop16 final : public DacSink {
 public:
  DacTop16() { samples_.reserve(2 * 200000); }
  void consume(const int32_t* frames, size_t count, uint32_t) override {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < 2 * count && samples_.size() < samples_.capacity(); ++i) {
      if (samples_.empty() && frames[i] == 0) continue;
      samples_.push_back(static_cast<int16_t>(static_cast<uint32_t>(frames[i]) >> 16));
    }
  }
  std::vector<int16_t> take() {
    std::lock_guard lock(mutex_);
    std::vector<int16_t> taken(samples_);
    samples_.clear();
    return taken;
  }

 private:
  std::mutex mutex_;
  std::vector<int16_t> samples_;
};

class OsAudioPathTest : public PluggedDeviceTest {
 protected:
  OsAudioPathTest() { adapterPackage = {u"Pellox_USBWDM", {u"TALVOR\\Pellox_01"}, PELLOX_USBWDM_PATH, nullptr}; }

  void SetUp() override {
    PluggedDeviceTest::SetUp();
    char pattern[] = "/tmp/pellox-os-audio-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    std::string error;
    engine_ = SystemAudioEngine::start(AudioSocketPath(folder_), &error);
    ASSERT_NE(engine_, nullptr) << error;
    Plug();
  }
  void TearDown() override {
    engine_.reset();
    std::filesystem::remove_all(folder_);
    PluggedDeviceTest::TearDown();
  }

  std::unique_ptr<AudioStream> Open(Direction direction, SampleFormat format = SampleFormat::Int16) {
    std::string error;
    AudioStreamOptions options{.direction = direction, .format = format, .bufferFrames = 16384, .nonBlocking = true};
    std::unique_ptr<AudioStream> stream = AudioStream::open(AudioSocketPath(folder_), options, &error);
    EXPECT_NE(stream, nullptr) << error;
    return stream;
  }

  void ChangeRate(uint32_t from, uint32_t to) { ChangeRateAsClient(client, from, to); }

  static bool WaitFor(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  std::string folder_;
  std::unique_ptr<SystemAudioEngine> engine_;
};

// Stereo 16-bit frames no two alike in a row, with no zero sample (the first sound marks the start).
std::vector<int16_t> Ramp(uint32_t frames) {
  std::vector<int16_t> samples(2 * frames);
  for (uint32_t i = 0; i < frames; ++i) {
    samples[2 * i] = static_cast<int16_t>(1 + 3 * i);
    samples[2 * i + 1] = static_cast<int16_t>(-1 - 5 * static_cast<int32_t>(i % 6000));
  }
  return samples;
}

TEST_F(OsAudioPathTest, SixteenBitPlaybackReachesTheDacExactAtEveryRate) {
  auto dac = std::make_shared<DacTop16>();
  device().addSink(dac);
  uint32_t rate = 48000;
  for (uint32_t next : {48000u, 44100u, 96000u}) {
    SCOPED_TRACE(next);
    if (next != rate) ChangeRate(rate, next);
    rate = next;
    std::unique_ptr<AudioStream> stream = Open(Direction::Playback);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->rate(), rate);
    const std::vector<int16_t> ramp = Ramp(12000);
    dac->take();
    ASSERT_EQ(stream->write(ramp.data(), 12000), 12000);
    Advance(std::chrono::milliseconds(500));
    EXPECT_EQ(stream->position(), 12000u);
    EXPECT_EQ(stream->delay(), 0u);
    std::vector<int16_t> played = dac->take();
    ASSERT_GE(played.size(), ramp.size());
    played.resize(ramp.size());
    const auto mismatch = std::mismatch(played.begin(), played.end(), ramp.begin());
    EXPECT_TRUE(mismatch.first == played.end())
        << "the DAC differs from the stream from sample " << (mismatch.first - played.begin());
  }
}

TEST_F(OsAudioPathTest, ACaptureStreamRecordsTheInputTone) {
  device().setSource(std::make_shared<ToneSource>(1000.0, -6.0));
  std::unique_ptr<AudioStream> stream = Open(Direction::Capture, SampleFormat::Int32);
  ASSERT_NE(stream, nullptr);
  Advance(std::chrono::milliseconds(300));
  EXPECT_GT(stream->position(), 4800u);
  std::vector<int32_t> frames(2 * 14400);
  const long got = stream->read(frames.data(), 14400);
  ASSERT_GT(got, 9600);
  int32_t peak = 0;
  size_t crossings = 0;
  // The last 100 ms: the tone has reached the ring well before.
  const size_t from = 2 * static_cast<size_t>(got - 4800);
  for (size_t i = from; i + 2 < 2 * static_cast<size_t>(got); i += 2) {
    peak = std::max(peak, std::abs(frames[i]));
    if ((frames[i] < 0) != (frames[i + 2] < 0)) ++crossings;
  }
  EXPECT_NEAR(20 * std::log10(peak / 2147483648.0), -6.0, 0.5);
  EXPECT_NEAR(static_cast<double>(crossings), 200.0, 4.0) << "1 kHz over 100 ms";
}

// A client changes the rate while the engine plays: the engine lets go of its pin for the change,
// follows the subdevice to its new name, and tells the stream of the old rate it is over; a stream
// at the new rate plays.
TEST_F(OsAudioPathTest, TheEngineFollowsARateChangeMadeWhileItStreams) {
  std::unique_ptr<AudioStream> stream = Open(Direction::Playback);
  ASSERT_NE(stream, nullptr);
  const std::vector<int16_t> ramp = Ramp(4800);
  ASSERT_EQ(stream->write(ramp.data(), 4800), 4800);
  Advance(std::chrono::milliseconds(50));
  ChangeRate(48000, 96000);
  EXPECT_EQ(device().sampleRate(kPlaybackEndpoint), 96000u) << "no pin of the engine held the old rate";
  ASSERT_TRUE(WaitFor([&] { return engine_->status().waveFilter == "ZEL_Wave1_96"; }));
  ASSERT_TRUE(WaitFor([&] { return stream->state() == StreamState::FormatGone; }));
  EXPECT_EQ(stream->write(ramp.data(), 1), -ENODEV);

  std::unique_ptr<AudioStream> next = Open(Direction::Playback);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->rate(), 96000u);
  ASSERT_EQ(next->write(ramp.data(), 4800), 4800);
  Advance(std::chrono::milliseconds(200));
  EXPECT_EQ(next->position(), 4800u);
}

// The device pulled out and plugged in again: the stream waits meanwhile and then plays on.
TEST_F(OsAudioPathTest, AStreamCarriesOnAcrossAReplug) {
  std::unique_ptr<AudioStream> stream = Open(Direction::Playback);
  ASSERT_NE(stream, nullptr);
  const std::vector<int16_t> ramp = Ramp(4800);
  ASSERT_EQ(stream->write(ramp.data(), 2400), 2400);
  Advance(std::chrono::milliseconds(100));
  EXPECT_EQ(stream->position(), 2400u);
  Unplug();
  FinishRemoval();
  EXPECT_EQ(stream->state(), StreamState::WaitingForDevice);

  Plug();
  ASSERT_TRUE(WaitFor([&] { return stream->state() == StreamState::Running; }));
  EXPECT_EQ(stream->write(ramp.data(), 2400), -EPIPE) << "the ring ran dry before the unplug";
  ASSERT_EQ(stream->write(ramp.data(), 2400), 2400);
  Advance(std::chrono::milliseconds(100));
  EXPECT_EQ(stream->position(), 4800u);
}

}  // namespace
