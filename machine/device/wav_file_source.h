#pragma once
// A WAV (or any libsndfile-readable) file as the ADC's input. The whole file is read when the
// source is made, so the frame path never touches the disk. One file frame per device frame, with
// no resampling; mono is heard on both channels, channels past the second are dropped; samples keep
// their top 24 bits. After the end: the start again when looping, else silence.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "machine/device/adc_source.h"

class WavFileSource final : public AdcSource {
 public:
  // About six minutes at 48 kHz: what a test signal needs, in memory the machine can spare.
  static constexpr size_t kMaxFrames = size_t{1} << 24;

  // Null on an unreadable file or one longer than kMaxFrames, with the reason in *error.
  static std::shared_ptr<WavFileSource> open(const std::string& path, bool loop, std::string* error);

  void render(int32_t* frames, size_t count, uint32_t rate) override;
  size_t frames() const { return samples_.size() / 2; }
  uint32_t fileRate() const { return fileRate_; }

 private:
  WavFileSource(std::vector<int32_t> samples, uint32_t fileRate, bool loop)
      : samples_(std::move(samples)), fileRate_(fileRate), loop_(loop) {}

  std::vector<int32_t> samples_;  // interleaved stereo
  uint32_t fileRate_;
  bool loop_;
  size_t position_ = 0;  // in frames
};
