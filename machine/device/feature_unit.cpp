/*
 * Holds each channel's volume and the linear gain derived from it, and scales interleaved 24-bit
 * frames by that gain, or by zero while muted.
 */
#include "machine/device/feature_unit.h"

#include <algorithm>
#include <cmath>

#include "machine/device/sample_codec.h"
#include "platform/usb/usb_audio.h"

// Unity gain until a volume is set, so apply passes samples through.
FeatureUnit::FeatureUnit() { gain_.fill(1.0); }

void FeatureUnit::setVolume(unsigned channel, int16_t value) {
  if (value != USB_AUDIO_VOLUME_SILENCE) value = std::clamp(value, kMinVolume, kMaxVolume);
  volume_[channel - 1] = value;
  // The value is 1/256 dB, so gain = 10^(dB/20); e.g. -1536 is -6 dB, about 0.501.
  gain_[channel - 1] = value == USB_AUDIO_VOLUME_SILENCE ? 0.0 : std::pow(10.0, value / 256.0 / 20.0);
}

void FeatureUnit::apply(int32_t* frames, size_t count) const {
  for (unsigned c = 0; c < kChannels; ++c) {
    const double g = mute_ ? 0.0 : gain_[c];
    if (g == 1.0) continue;  // unity is bit-exact
    for (size_t i = 0; i < count; ++i) {
      int32_t& sample = frames[i * kChannels + c];
      // The shift drops the 8 padding bits; the result is clamped to the 24-bit range before being
      // left-justified again.
      const double scaled = std::nearbyint((sample >> 8) * g);
      sample = leftJustify24(static_cast<int32_t>(std::clamp<double>(scaled, kMinimum24, kFullScale24)));
    }
  }
}
