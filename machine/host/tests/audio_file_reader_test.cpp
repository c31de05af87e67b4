// What `play` sends of a file: stereo 32-bit frames at the device's rate, exact when no rate
// conversion is needed, converted by the resampler when it is.

#include <sndfile.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "machine/host/audio_file_reader.h"

namespace {

// Each test gets its own folder from mkdtemp, and TearDown removes it with everything in it;
// Write() makes the test files there through libsndfile.
class AudioFileReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pellox-reader-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf " + folder_).c_str()); }

  // A file of `frames` frames of `channels` channels, sample i of channel c being value(i, c).
  std::string Write(const char* name, int format, int rate, int channels, int frames,
                    double (*value)(int frame, int channel)) {
    const std::string path = folder_ + "/" + name;
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions that return
    // void.
    EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
    // Integers, so that every format takes the same full scale (2^31).
    std::vector<int32_t> samples;
    for (int i = 0; i < frames; ++i) {
      // Each value is scaled to the 32-bit full scale and rounded; sf_writef_int then converts
      // those integers to the file's own format.
      for (int c = 0; c < channels; ++c) samples.push_back(static_cast<int32_t>(std::lround(value(i, c) * 2147483647.0)));
    }
    sf_writef_int(file, samples.data(), frames);
    sf_close(file);
    return path;
  }

  std::string folder_;
};

// Values that land exactly on 16-bit steps.
double Steps16(int frame, int channel) { return ((frame * 37 + channel * 1000) % 65536 - 32768) * 65536 / 2147483647.0; }

TEST_F(AudioFileReaderTest, FilesAtTheDevicesRateComeOutExactInEveryFormat) {
  struct Case {
    const char* name;
    int format;
    int channels;
    // A 32-bit float file cannot hold every 32-bit integer, so its samples may differ from the
    // written ones by up to 256 on the 2^31 scale.
    int32_t tolerance = 0;  // a float file goes through a scale factor both ways
  };
  const Case cases[] = {
      {.name = "s16.wav", .format = SF_FORMAT_WAV | SF_FORMAT_PCM_16, .channels = 2},
      {.name = "s24.flac", .format = SF_FORMAT_FLAC | SF_FORMAT_PCM_24, .channels = 2},
      {.name = "s32.wav", .format = SF_FORMAT_WAV | SF_FORMAT_PCM_32, .channels = 2},
      {.name = "float.wav", .format = SF_FORMAT_WAV | SF_FORMAT_FLOAT, .channels = 2, .tolerance = 256},
      {.name = "mono16.wav", .format = SF_FORMAT_WAV | SF_FORMAT_PCM_16, .channels = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In Steps16, frame 1 of channel 1 gives (37 + 1000) % 65536 - 32768 = -31731, and times 65536
    // that is -2079522816, a multiple of 65536 that a 16-bit sample holds exactly; Write()
    // multiplies back by 2147483647 and rounds to that same integer.
    const std::string path = Write(c.name, c.format, 48000, c.channels, 3000, Steps16);
    std::string error;
    std::unique_ptr<AudioFileReader> reader = AudioFileReader::open(path, &error);
    ASSERT_NE(reader, nullptr) << error;
    ASSERT_TRUE(reader->convertTo(48000, &error));
    EXPECT_FALSE(reader->resampling());
    // Room for 5000 stereo frames, more than the 3000 that were written.
    std::vector<int32_t> frames(2 * 5000);
    uint32_t got = 0;
    // Reads 1000 frames at a time until the reader returns 0.
    for (uint32_t n; (n = reader->read(frames.data() + 2 * got, 1000)) != 0;) got += n;
    ASSERT_EQ(got, 3000u);
    for (int i = 0; i < 3000; ++i) {
      for (int channel = 0; channel < 2; ++channel) {
        // A mono file's single channel is expected on both output channels.
        const int fileChannel = c.channels == 1 ? 0 : channel;
        const int64_t expected = std::lround(Steps16(i, fileChannel) * 2147483647.0);
        ASSERT_LE(std::abs(frames[2 * i + channel] - expected), c.tolerance) << "frame " << i << " channel " << channel;
      }
    }
  }
}

// A 1 kHz sine at half scale, sampled at 44100 Hz.
double Sine1k(int frame, int) { return 0.5 * std::sin(2 * M_PI * 1000 * frame / 44100.0); }

TEST_F(AudioFileReaderTest, AnotherRateIsConvertedByTheResampler) {
  // One second of audio: 44100 frames at 44100 Hz.
  const std::string path = Write("tone.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 44100, Sine1k);
  std::string error;
  std::unique_ptr<AudioFileReader> reader = AudioFileReader::open(path, &error);
  ASSERT_NE(reader, nullptr) << error;
  ASSERT_TRUE(reader->convertTo(48000, &error));
  EXPECT_TRUE(reader->resampling());
  std::vector<int32_t> frames(2 * 60000);
  uint32_t got = 0;
  for (uint32_t n; (n = reader->read(frames.data() + 2 * got, 4096)) != 0;) got += n;
  // 44100 frames at 44100 Hz should come out as about 48000 frames at 48000 Hz; the slack of 100
  // frames allows for the resampler's start and end.
  EXPECT_NEAR(got, 48000, 100) << "one second at the new rate";
  // Away from the edges, a 1 kHz sine at the new rate within the resampler's noise.
  double worst = 0;
  // Skips 2000 frames at each end and checks only the left channel.
  for (uint32_t i = 2000; i < 46000; ++i) {
    const double expected = 0.5 * std::sin(2 * M_PI * 1000 * i / 48000.0);
    // Dividing by 2^31 returns the sample to the scale where 1.0 is full scale.
    worst = std::max(worst, std::abs(frames[2 * i] / 2147483648.0 - expected));
  }
  EXPECT_LT(worst, 1e-3);
}

TEST_F(AudioFileReaderTest, WhatCannotBePlayedIsSaidInOneSentence) {
  const std::string text = folder_ + "/notes.txt";
  // A text file, which libsndfile cannot open as sound.
  std::system(("echo hello > " + text).c_str());
  // A file with six channels, which the reader is expected to refuse in a sentence that names the
  // channel count.
  const std::string surround =
      Write("six.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 6, 10, [](int, int) { return 0.0; });
  struct Case {
    std::string path;
    const char* says;
  };
  const Case cases[] = {
      {.path = text, .says = "as sound"},
      {.path = surround, .says = "6 channels"},
      {.path = folder_ + "/missing.wav", .says = "No such file"},
      {.path = folder_, .says = "folder"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(AudioFileReader::open(c.path, &error), nullptr);
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    // One sentence means the error holds no line break.
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
}

}  // namespace
