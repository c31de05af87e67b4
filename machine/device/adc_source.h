#pragma once
// What the device's ADC hears. Sources are called on the device's frame path (the host
// controller's thread, under the device's lock) and must neither allocate nor block there; they
// prepare everything when they are made.

#include <cstddef>
#include <cstdint>

class AdcSource {
 public:
  virtual ~AdcSource() = default;
  // Fills `count` interleaved stereo frames of left-justified 24-bit samples at `rate` Hz.
  virtual void render(int32_t* frames, size_t count, uint32_t rate) = 0;
  // What the device's DAC just played (after its feature unit), for a source wired to it.
  virtual void hearDac(const int32_t* frames, size_t count) {
    (void)frames;
    (void)count;
  }
};

class SilenceSource final : public AdcSource {
 public:
  void render(int32_t* frames, size_t count, uint32_t rate) override;
};

// A sine on both channels. 0 dBFS peaks at 24-bit full scale.
class ToneSource final : public AdcSource {
 public:
  ToneSource(double frequencyHz, double levelDbfs);
  void render(int32_t* frames, size_t count, uint32_t rate) override;

 private:
  double frequency_;
  double amplitude_;
  double phase_ = 0;  // radians, kept in [0, 2π)
};
