#pragma once
// WAV files for the system tests that play through the machine and record what came back.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

// Writes interleaved 16-bit `samples` of `channels` channels as a WAV file.
inline void WriteWav16(const std::string& path, int rate, int channels, const std::vector<int16_t>& samples) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(file, nullptr);
  if (file == nullptr) return;
  sf_writef_short(file, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
  sf_close(file);
}

// A 16-bit WAV of `frames` frames of a sequence that never repeats a value within a second and
// has no zero sample, so that where it starts in a recording is plain. Returns its samples.
inline std::vector<int16_t> WriteSequenceWav(const std::string& path, int rate, int channels, int frames) {
  std::vector<int16_t> samples(static_cast<size_t>(channels) * frames);
  uint32_t state = 12345;
  for (int16_t& sample : samples) {
    state = state * 1103515245 + 12345;
    sample = static_cast<int16_t>((state >> 16) % 30000 + 100) * ((state & 0x100) != 0 ? 1 : -1);
  }
  WriteWav16(path, rate, channels, samples);
  return samples;
}

// A mono 16-bit WAV of `frames` frames of a sine of `frequency` Hz at half of full scale.
inline void WriteSineWav(const std::string& path, int rate, double frequency, int frames) {
  std::vector<int16_t> samples(static_cast<size_t>(frames));
  for (size_t frame = 0; frame < samples.size(); ++frame) {
    samples[frame] = static_cast<int16_t>(std::lround(16384 * std::sin(2 * M_PI * frequency * frame / rate)));
  }
  WriteWav16(path, rate, 1, samples);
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

// What a recording of a stereo sequence (WriteSequenceWav) played through a path holds.
struct SequenceHeard {
  size_t firstSound = 0;    // frames of silence before the sequence began: the path's delay
  size_t lostFrames = 0;    // frames of the sequence the recording does not have
  size_t silentInside = 0;  // silent frames between its first and last sound
};

// Every frame of `recording` that is not silence (the sequence has no zero sample) must be the
// sequence's next frame, or one further on past frames the path lost; a frame that is neither
// fails the test. 32-bit recordings are compared in their top 16 bits.
template <typename Sample>
SequenceHeard MatchSequence(const std::vector<int16_t>& sequence, const std::vector<Sample>& recording) {
  constexpr int kShift = 8 * (sizeof(Sample) - 2);
  SequenceHeard heard;
  const size_t fileFrames = sequence.size() / 2;
  size_t at = 0, silentRun = 0;
  bool sounded = false;
  for (size_t frame = 0; 2 * frame + 1 < recording.size() && at < fileFrames; ++frame) {
    const auto left = static_cast<int16_t>(recording[2 * frame] >> kShift);
    const auto right = static_cast<int16_t>(recording[2 * frame + 1] >> kShift);
    if (recording[2 * frame] == 0 && recording[2 * frame + 1] == 0) {
      ++silentRun;
      continue;
    }
    if (!sounded) heard.firstSound = frame;
    if (sounded) heard.silentInside += silentRun;
    sounded = true;
    silentRun = 0;
    size_t next = at;
    while (next < fileFrames && (sequence[2 * next] != left || sequence[2 * next + 1] != right)) ++next;
    if (next == fileFrames) {
      ADD_FAILURE() << "a frame of the recording that is not the sequence's next, after sequence frame " << at;
      return heard;
    }
    heard.lostFrames += next - at;
    at = next + 1;
  }
  heard.lostFrames += fileFrames - at;
  return heard;
}
