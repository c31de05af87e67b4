#pragma once
// A feature unit as the device implements it: mute on the master channel, volume per channel in
// 1/256 dB (signed 16 bits, 0x8000 = silence). Volumes outside the unit's range are clamped, as
// the class allows. Not thread-safe: the device serialises access.

#include <array>
#include <cstddef>
#include <cstdint>

#include "machine/device/device_layout.h"

class FeatureUnit {
 public:
  static constexpr int16_t kMinVolume = -127 * 256;
  static constexpr int16_t kMaxVolume = 12 * 256;
  static constexpr int16_t kVolumeResolution = 1;

  FeatureUnit();

  bool mute() const { return mute_; }
  void setMute(bool on) { mute_ = on; }
  // channel is 1-based, as the class requests address it.
  int16_t volume(unsigned channel) const { return volume_[channel - 1]; }
  void setVolume(unsigned channel, int16_t value);
  double gain(unsigned channel) const { return gain_[channel - 1]; }

  // Interleaved stereo, left-justified 24-bit samples, in place; saturates at full scale.
  void apply(int32_t* frames, size_t count) const;

 private:
  bool mute_ = false;
  std::array<int16_t, kChannels> volume_{};
  std::array<double, kChannels> gain_{};
};
