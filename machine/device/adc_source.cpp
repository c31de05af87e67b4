/*
 * Fills the ADC's frames for the silent and the sine sources; the tone carries its phase across
 * calls, so one buffer's sine goes on where the last one stopped.
 */
#include "machine/device/adc_source.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "machine/device/device_layout.h"
#include "machine/device/sample_codec.h"

void SilenceSource::render(int32_t* frames, size_t count, uint32_t) { std::fill_n(frames, count * kChannels, 0); }

// The level in dBFS becomes a fraction of full scale: −6 dBFS gives 10^(−0.3), about 0.501, and 0
// dBFS gives the full peak.
ToneSource::ToneSource(double frequencyHz, double levelDbfs)
    : frequency_(frequencyHz), amplitude_(kFullScale24 * std::pow(10.0, levelDbfs / 20.0)) {}

void ToneSource::render(int32_t* frames, size_t count, uint32_t rate) {
  // The step comes from the rate passed on each call, so a rate change alters the pitch only from
  // the next buffer, with no jump in phase.
  const double step = 2 * std::numbers::pi * frequency_ / rate;
  for (size_t i = 0; i < count; ++i) {
    const double value = std::clamp(std::nearbyint(amplitude_ * std::sin(phase_)), double{kMinimum24}, double{kFullScale24});
    const int32_t sample = leftJustify24(static_cast<int32_t>(value));
    for (unsigned c = 0; c < kChannels; ++c) frames[i * kChannels + c] = sample;
    phase_ = std::fmod(phase_ + step, 2 * std::numbers::pi);
  }
}
