// The analog side, checked by content: what the ADC hears arrives in capture packets through unit
// 14, what playback packets carry reaches the DAC's sinks through unit 16.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <numeric>

#include "machine/device/level_meter.h"
#include "machine/device/loopback_cable.h"
#include "machine/device/tests/device_requests.h"
#include "machine/device/wav_file_source.h"
#include "machine/device/wav_recorder.h"

using namespace device_requests;

namespace {

namespace fs = std::filesystem;

// Makes a unique directory from the pattern with mkdtemp, which fills in the Xs in place, and
// deletes it with its contents on destruction, so files go away even when an assertion leaves the
// test early.
class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/pellox-device-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempFolder() { fs::remove_all(path_); }
  std::string file(const char* name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// A stereo pattern whose every sample differs in all three bytes, sign included.
int32_t patternSample(size_t frame, unsigned channel) {
  const uint32_t v = static_cast<uint32_t>(frame * 0x0B0A09 + channel * 0x7F3001 + 0x123456) & 0xFFFFFF;
  return leftJustify24(static_cast<int32_t>(v << 8) >> 8);
}

// Interleaved frames numbered from firstFrame, so pattern(48, 48) continues exactly where
// pattern(0, 48) stopped.
std::vector<int32_t> pattern(size_t firstFrame, size_t frames) {
  std::vector<int32_t> samples(frames * kChannels);
  for (size_t f = 0; f < frames; ++f)
    for (unsigned c = 0; c < kChannels; ++c) samples[f * kChannels + c] = patternSample(firstFrame + f, c);
  return samples;
}

// The RMS of one channel of interleaved samples as a fraction of left-justified full scale, so a
// full-scale sine gives 1/sqrt(2), about -3.01 dBFS.
double rms(const std::vector<int32_t>& samples, unsigned channel) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = channel; i < samples.size(); i += kChannels, ++n) sum += double(samples[i]) * samples[i];
  return std::sqrt(sum / n) / kLeftJustifiedFullScale;
}

// Concatenates the decoded samples of consecutive capture packets, each read with the given
// subframe width.
std::vector<int32_t> captureFrames(VirtualUsbAudioDevice& device, unsigned packets, unsigned subframeBytes) {
  std::vector<int32_t> all;
  for (unsigned p = 0; p < packets; ++p) {
    std::vector<int32_t> packet = capturePacket(device, subframeBytes);
    all.insert(all.end(), packet.begin(), packet.end());
  }
  return all;
}

}  // namespace

// Exact rate arithmetic: 1000 packets carry exactly one second of frames, in the packet sizes the
// rate allows.
TEST(CapturePacing, ThousandPacketsCarryExactlyOneSecond) {
  struct Case {
    uint32_t rate;
    size_t smallest, largest;
  };
  // At 44100 a 1 ms packet holds 44.1 frames on average, so sizes must be 44 or 45; the other
  // rates divide evenly.
  for (Case c : {Case{44100, 44, 45}, Case{48000, 48, 48}, Case{96000, 96, 96}}) {
    VirtualUsbAudioDevice device;
    startStreaming(device, c.rate);
    // Two 2-byte subframes per frame at 96000, two 3-byte subframes otherwise.
    const unsigned bytesPerFrame = c.rate == 96000 ? 4 : 6;
    size_t total = 0, fortyFives = 0;
    for (int p = 0; p < 1000; ++p) {
      uint8_t buffer[400];
      // 400 bytes covers the largest packet: 45 × 6 = 270 at 44100 and 96 × 4 = 384 at 96000.
      UsbTransferResult r = device.isoIn(kCaptureEndpoint, buffer, sizeof buffer);
      ASSERT_EQ(r.status, USBD_STATUS_SUCCESS);
      ASSERT_EQ(r.length % bytesPerFrame, 0u);
      const size_t frames = r.length / bytesPerFrame;
      ASSERT_GE(frames, c.smallest) << c.rate;
      ASSERT_LE(frames, c.largest) << c.rate;
      total += frames;
      fortyFives += frames == 45;
    }
    EXPECT_EQ(total, c.rate) << c.rate;
    if (c.rate == 44100) {
      // 44100 = 1000 × 44 + 100, so exactly 100 packets must carry the extra frame.
      EXPECT_EQ(fortyFives, 100u);
    }
  }
}

TEST(InputGain, Unit14At_10dBOnChannel2LowersOnlyThatChannelBy10dB) {
  VirtualUsbAudioDevice device;
  startStreaming(device, 48000);
  device.setSource(std::make_shared<ToneSource>(1000.0, 0.0));
  // wValue 0x0202 selects volume on channel 2, wIndex 0x0E01 unit 14 on interface 1; the two data
  // bytes are 0xF600 little-endian, -10 dB.
  ASSERT_EQ(set(device, 0x21, USB_AUDIO_SET_CUR, 0x0202, 0x0E01, {0x00, 0xF6}), USBD_STATUS_SUCCESS);

  // 100 packets of 48 frames at 48000 give 4800 frames, read as 3-byte subframes.
  const std::vector<int32_t> samples = captureFrames(device, 100, 3);
  ASSERT_EQ(samples.size(), 4800u * kChannels);
  EXPECT_NEAR(toDbfs(rms(samples, 0)), -3.0103, 0.01);  // a full-scale sine
  // Comparing the two channels of one capture cancels the tone's own level, leaving only the gain
  // difference.
  EXPECT_NEAR(toDbfs(rms(samples, 1)) - toDbfs(rms(samples, 0)), -10.0, 0.01);
}

TEST(InputGain, MuteSilencesAndSixteenBitCaptureKeepsTheTopBytes) {
  VirtualUsbAudioDevice device;
  startStreaming(device, 96000);
  device.setSource(std::make_shared<ToneSource>(1000.0, -6.0));
  // At 96000 the capture carries 2-byte subframes: 10 packets of 96 frames.
  std::vector<int32_t> samples = captureFrames(device, 10, 2);
  ASSERT_EQ(samples.size(), 960u * kChannels);
  // Only the top 16 bits of each left-justified sample cross the wire, so the low 16 come back
  // zero.
  for (int32_t s : samples) ASSERT_EQ(s & 0xFFFF, 0);
  EXPECT_NEAR(toDbfs(rms(samples, 0)), -6.0 - 3.0103, 0.01);

  ASSERT_EQ(setMute(device, kInputUnit, true), USBD_STATUS_SUCCESS);
  samples = captureFrames(device, 10, 2);
  // After muting unit 14's master channel, every sample of both channels must be zero.
  EXPECT_EQ(std::count(samples.begin(), samples.end(), 0), static_cast<long>(samples.size()));
}

TEST(Playback, PacketsReachTheRecorderBitExactInTheirTop24Bits) {
  TempFolder folder;
  const std::string path = folder.file("dac.wav");
  VirtualUsbAudioDevice device;
  startStreaming(device, 44100);
  std::string error;
  auto recorder = WavRecorder::create(path, 44100, &error);
  ASSERT_TRUE(recorder) << error;
  auto meter = std::make_shared<LevelMeter>();
  device.addSink(recorder);
  device.addSink(meter);

  // Packet sizes as the host paces them at 44.1 kHz.
  std::vector<int32_t> sent;
  size_t frame = 0;
  for (int p = 0; p < 20; ++p) {
    // Packets 9 and 19 carry 45 frames, the rest 44: 18 × 44 + 2 × 45 = 882 frames in all.
    const size_t frames = p % 10 == 9 ? 45 : 44;
    std::vector<int32_t> samples = pattern(frame, frames);
    std::vector<uint8_t> bytes = playbackPacket(samples);
    ASSERT_EQ(device.isoOut(kPlaybackEndpoint, bytes.data(), static_cast<uint32_t>(bytes.size())), USBD_STATUS_SUCCESS);
    sent.insert(sent.end(), samples.begin(), samples.end());
    frame += frames;
  }
  // The recorder is detached and closed before the file is opened, so the read sees a finished
  // file.
  device.removeSink(recorder.get());
  recorder->close();

  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.samplerate, 44100);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
  // Four frames of room beyond what was sent, so extra frames in the file would raise the count
  // checked below instead of being cut off.
  std::vector<int32_t> read(sent.size() + 8);
  // sf_readf_int counts frames of two ints and returns 24-bit PCM scaled to the top of an int, so
  // it compares directly with the left-justified samples sent.
  const sf_count_t frames = sf_readf_int(file, read.data(), static_cast<sf_count_t>(read.size() / 2));
  sf_close(file);
  ASSERT_EQ(static_cast<size_t>(frames), frame);
  read.resize(sent.size());
  EXPECT_EQ(read, sent);

  const LevelReading level = meter->reading();
  EXPECT_EQ(level.frames, frame);
  for (unsigned c = 0; c < kChannels; ++c) {
    int64_t peak = 0;
    for (size_t i = c; i < sent.size(); i += kChannels) peak = std::max<int64_t>(peak, std::llabs(sent[i]));
    // The meter's peak is the largest absolute sample of the channel as a fraction of
    // left-justified full scale.
    EXPECT_EQ(level.peak[c], peak / kLeftJustifiedFullScale);
  }
}

TEST(Playback, AFrameTheHostLeftEmptyPlaysSilenceAtTheDac) {
  VirtualUsbAudioDevice device;
  startStreaming(device, 44100);
  auto meter = std::make_shared<LevelMeter>();
  device.addSink(meter);
  for (int frame = 0; frame < 10; ++frame) device.isoOutMissed(kPlaybackEndpoint);
  LevelReading level = meter->reading();
  // Ten missed milliseconds at 44100 are paced like real packets, nine of 44 frames and one of 45:
  // 441 silent frames.
  EXPECT_EQ(level.frames, 441u);
  EXPECT_EQ(level.peak[0] + level.peak[1], 0.0);
}

TEST(Playback, Unit16GainAndMuteApplyBeforeTheSinks) {
  VirtualUsbAudioDevice device;
  startStreaming(device, 48000);
  auto meter = std::make_shared<LevelMeter>();
  device.addSink(meter);
  // 0x400000 is half of 24-bit full scale, so each sample reads 0.5.
  const std::vector<int32_t> full(48 * kChannels, leftJustify24(0x400000));  // half scale
  const std::vector<uint8_t> bytes = playbackPacket(full);

  // -6 × 256 in 1/256 dB steps is -6 dB, on channel 1 only, so channel 2 must keep exactly 0.5.
  ASSERT_EQ(setVolume(device, kOutputUnit, 1, static_cast<uint16_t>(-6 * 256)), USBD_STATUS_SUCCESS);
  device.isoOut(kPlaybackEndpoint, bytes.data(), static_cast<uint32_t>(bytes.size()));
  LevelReading level = meter->reading();
  EXPECT_NEAR(toDbfs(level.peak[0]), toDbfs(0.5) - 6.0, 0.001);
  EXPECT_EQ(level.peak[1], 0.5);

  // Resetting the meter leaves only the muted packet's 48 frames in the second reading.
  meter->reset();
  setMute(device, kOutputUnit, true);
  device.isoOut(kPlaybackEndpoint, bytes.data(), static_cast<uint32_t>(bytes.size()));
  level = meter->reading();
  EXPECT_EQ(level.frames, 48u);
  EXPECT_EQ(level.peak[0] + level.peak[1], 0.0);
}

TEST(Loopback, TheCableDelaysByTheSetFrames) {
  constexpr uint32_t kDelay = 100;
  VirtualUsbAudioDevice device;
  startStreaming(device, 48000);
  device.setSource(std::make_shared<LoopbackCable>(kDelay));

  std::vector<int32_t> played, captured;
  // Each millisecond plays 48 frames and then captures 48, so the ADC's first 100 frames precede
  // anything the cable can return.
  for (int p = 0; p < 10; ++p) {
    std::vector<int32_t> samples = pattern(p * 48, 48);
    std::vector<uint8_t> bytes = playbackPacket(samples);
    device.isoOut(kPlaybackEndpoint, bytes.data(), static_cast<uint32_t>(bytes.size()));
    played.insert(played.end(), samples.begin(), samples.end());
    std::vector<int32_t> packet = capturePacket(device, 3);
    captured.insert(captured.end(), packet.begin(), packet.end());
  }
  ASSERT_EQ(captured.size(), played.size());
  for (size_t i = 0; i < kDelay * kChannels; ++i) ASSERT_EQ(captured[i], 0) << i;
  // From captured frame 100 on, frame n equals played frame n - 100.
  for (size_t i = kDelay * kChannels; i < captured.size(); ++i) ASSERT_EQ(captured[i], played[i - kDelay * kChannels]) << i;
}

// Capture that ran alone before playback started, or playback alone before capture: once both
// run, the ADC hears the DAC's frames of `delay` ago, never silence for good.
TEST(Loopback, AnEndThatWasIdleCatchesUpWithTheDevicesClock) {
  // The idle phase lasts 100 periods (4800 frames), far beyond the slack of 480, so the idle end
  // must catch up rather than play its lag.
  constexpr uint32_t kDelay = 100, kSlack = 480, kPeriod = 48;
  struct Case {
    const char* name;
    bool captureRanAlone;
  };
  for (Case c : {Case{"capture first", true}, Case{"playback first", false}}) {
    SCOPED_TRACE(c.name);
    LoopbackCable cable(kDelay, kSlack);
    std::vector<int32_t> scratch(kPeriod * kChannels);
    size_t playedFrames = 0;
    for (int p = 0; p < 100; ++p) {
      if (c.captureRanAlone) {
        cable.render(scratch.data(), kPeriod, 48000);
      } else {
        cable.hearDac(pattern(playedFrames, kPeriod).data(), kPeriod);
        playedFrames += kPeriod;
      }
    }
    std::vector<int32_t> captured;
    // Frames played before both ends run: 0 when capture ran alone, 4800 when playback ran alone.
    const size_t bothFrom = playedFrames;
    // The end that starts is served first in its first period, so that the two counts meet on the
    // same frame (served the other way round they meet a period apart).
    for (int p = 0; p < 20; ++p) {
      if (!c.captureRanAlone) cable.render(scratch.data(), kPeriod, 48000);
      cable.hearDac(pattern(playedFrames, kPeriod).data(), kPeriod);
      playedFrames += kPeriod;
      if (c.captureRanAlone) cable.render(scratch.data(), kPeriod, 48000);
      captured.insert(captured.end(), scratch.begin(), scratch.end());
    }
    const size_t bothFrames = playedFrames - bothFrom;
    ASSERT_EQ(captured.size(), bothFrames * kChannels);
    for (size_t f = 0; f < bothFrames; ++f) {
      // When capture ran alone and f is below the delay this wraps, but then dacPlayedIt is false
      // and the value goes unused.
      const size_t dacFrame = bothFrom + f - kDelay;
      // Playback first: the ADC catches up to frame 4800 and at once hears frames from 4700, which
      // the ring of delay plus slack frames still holds. Capture first: the DAC's frame 0 lands
      // where the ADC stands, so 100 frames are silent.
      const bool dacPlayedIt = f >= kDelay || !c.captureRanAlone;
      for (unsigned ch = 0; ch < kChannels; ++ch)
        ASSERT_EQ(captured[f * kChannels + ch], dacPlayedIt ? patternSample(dacFrame, ch) : 0) << "frame " << f;
    }
  }
}

TEST(WavFile, PlaysTheFileOnceOrLooping) {
  TempFolder folder;
  const std::string path = folder.file("in.wav");
  // 30 frames, fewer than one 48-frame capture packet, so the packet shows what follows the end of
  // the file.
  const std::vector<int32_t> content = pattern(0, 30);
  {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    sf_writef_int(file, content.data(), 30);
    sf_close(file);
  }
  std::string error;
  // A file that cannot be opened gives no source and an error text.
  EXPECT_EQ(WavFileSource::open(folder.file("missing.wav"), false, &error), nullptr);
  EXPECT_FALSE(error.empty());

  for (bool loop : {false, true}) {
    VirtualUsbAudioDevice device;
    startStreaming(device, 48000);
    auto source = WavFileSource::open(path, loop, &error);
    ASSERT_TRUE(source) << error;
    device.setSource(source);
    const std::vector<int32_t> samples = capturePacket(device, 3);
    ASSERT_EQ(samples.size(), 48u * kChannels);
    for (size_t i = 0; i < samples.size(); ++i) {
      const size_t fileFrame = i / kChannels;
      // Frames past 30 come from the start again when looping, one file length earlier (only one
      // wrap, since 48 < 60), or are silence otherwise.
      const int32_t expected = fileFrame < 30 ? content[i] : loop ? content[i - 30 * kChannels] : 0;
      ASSERT_EQ(samples[i], expected) << "loop " << loop << " sample " << i;
    }
  }
}
