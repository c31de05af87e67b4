/*
 * Implements StreamAudio's per-frame generator and recorder, plus two file helpers. process picks
 * one source for each frame in a fixed order (file frames, then a sine, then pulses), writes it to
 * both outputs, and copies the inputs into the preallocated recording until it is full.
 * WriteRecording writes interleaved stereo through libsndfile, and ReadSoundFile reads it through
 * AudioFileReader.
 */
#include "machine/asiohost/host_audio.h"

#include <sndfile.h>

#include <cmath>
#include <numbers>

#include "machine/host/audio_file_reader.h"

void StreamAudio::process(const int32_t* inputLeft, const int32_t* inputRight, int32_t* outputLeft,
                          int32_t* outputRight, uint32_t frames) {
  for (uint32_t i = 0; i < frames; ++i) {
    int32_t left = 0;
    int32_t right = 0;
    // File frames take precedence over a sine, and a sine over pulses; the file loops because
    // framePosition_ wraps modulo the interleaved length.
    if (!frames_.empty()) {
      left = frames_[framePosition_];
      right = frames_[framePosition_ + 1];
      framePosition_ = (framePosition_ + 2) % frames_.size();
    } else if (step_ != 0) {
      // phase_ counts cycles, so a step of 1000/48000 gives one period every 48 frames; a level of
      // 0.5 peaks near 2^30.
      left = right = static_cast<int32_t>(std::lround(level_ * 2147483647.0 * std::sin(2 * std::numbers::pi * phase_)));
      phase_ += step_;
      if (phase_ >= 1) phase_ -= 1;
    } else if (played_ + i == pulseAt_) {
      left = right = 1 << 30;
      pulseAt_ = pulseSpacing_ != 0 ? pulseAt_ + pulseSpacing_ : UINT64_MAX;
    }
    outputLeft[i] = left;
    outputRight[i] = right;
    // A frame is recorded only while a whole frame still fits; once the buffer is full, further
    // input is dropped, so process never grows the vector.
    if (2 * (recordedFrames_ + 1) <= recorded_.size()) {
      recorded_[2 * recordedFrames_] = inputLeft[i];
      recorded_[2 * recordedFrames_ + 1] = inputRight[i];
      ++recordedFrames_;
    }
  }
  played_ += frames;
}

bool WriteRecording(const std::string& path, const std::vector<int32_t>& samples, uint64_t frames, int rate,
                    std::string* error) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 2;
  // libsndfile maps the full 32-bit integer range onto 24-bit PCM, so left-justified samples keep
  // their top 24 bits.
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) {
    *error = "cannot write " + path + ": " + sf_strerror(nullptr);
    return false;
  }
  const sf_count_t written = sf_writef_int(file, samples.data(), static_cast<sf_count_t>(frames));
  sf_close(file);
  if (written != static_cast<sf_count_t>(frames)) {
    *error = "cannot write all of " + path;
    return false;
  }
  return true;
}

bool ReadSoundFile(const std::string& path, uint32_t rate, std::vector<int32_t>* frames, std::string* error) {
  std::unique_ptr<AudioFileReader> reader = AudioFileReader::open(path, error);
  if (reader == nullptr || !reader->convertTo(rate, error)) return false;
  int32_t block[2 * 4096];
  // Reads 4096 frames (8192 interleaved samples) at a time until read returns 0, appending each
  // block.
  for (uint32_t got = reader->read(block, 4096); got > 0; got = reader->read(block, 4096)) {
    frames->insert(frames->end(), block, block + 2 * got);
  }
  if (frames->empty()) {
    *error = path + " holds no sound";
    return false;
  }
  return true;
}
