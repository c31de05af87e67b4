/*
 * Adds up, under one mutex, each channel's largest absolute sample and sum of squares as DAC
 * frames arrive; reading turns these into fractions of full scale and reset clears them.
 */
#include "machine/device/level_meter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "machine/device/sample_codec.h"

void LevelMeter::consume(const int32_t* frames, size_t count, uint32_t) {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < count; ++i) {
    for (unsigned c = 0; c < kChannels; ++c) {
      // Widening to 64 bits keeps llabs of the most negative sample from overflowing.
      const int64_t sample = frames[i * kChannels + c];
      peak_[c] = std::max<int64_t>(peak_[c], std::llabs(sample));
      sumSquares_[c] += static_cast<double>(sample) * static_cast<double>(sample);
    }
  }
  frames_ += count;
}

LevelReading LevelMeter::reading() const {
  std::lock_guard lock(mutex_);
  LevelReading r;
  r.frames = frames_;
  for (unsigned c = 0; c < kChannels; ++c) {
    r.peak[c] = peak_[c] / kLeftJustifiedFullScale;
    // With no frames the RMS is 0 rather than a division by zero.
    r.rms[c] = frames_ ? std::sqrt(sumSquares_[c] / frames_) / kLeftJustifiedFullScale : 0.0;
  }
  return r;
}

void LevelMeter::reset() {
  std::lock_guard lock(mutex_);
  peak_.fill(0);
  sumSquares_.fill(0);
  frames_ = 0;
}

double toDbfs(double level) {
  return level > 0 ? 20.0 * std::log10(level) : -std::numeric_limits<double>::infinity();
}
