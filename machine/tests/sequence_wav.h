#pragma once
// WAV files for the system tests that play through the machine and record what came back.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

// A 16-bit WAV of `frames` frames of a sequence that never repeats a value within a second and
// has no zero sample, so that where it starts in a recording is plain. Returns its samples.
inline std::vector<int16_t> WriteSequenceWav(const std::string& path, int rate, int channels, int frames) {
  std::vector<int16_t> samples(static_cast<size_t>(channels) * frames);
  uint32_t state = 12345;
  for (int16_t& sample : samples) {
    state = state * 1103515245 + 12345;
    sample = static_cast<int16_t>((state >> 16) % 30000 + 100) * ((state & 0x100) != 0 ? 1 : -1);
  }
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(file, nullptr);
  sf_writef_short(file, samples.data(), frames);
  sf_close(file);
  return samples;
}

// A WAV's samples as 16-bit or 32-bit values (libsndfile scales to the width), and its rate.
template <typename Sample>
std::vector<Sample> ReadWav(const std::string& path, int* rate) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(file, nullptr) << path;
  if (file == nullptr) return {};
  std::vector<Sample> samples(static_cast<size_t>(info.frames) * info.channels);
  if constexpr (sizeof(Sample) == 2) {
    sf_readf_short(file, samples.data(), info.frames);
  } else {
    sf_readf_int(file, samples.data(), info.frames);
  }
  sf_close(file);
  *rate = info.samplerate;
  return samples;
}
