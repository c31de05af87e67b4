#pragma once
// A cable from the device's line output back into its line input. Both ends count frames on the
// device's clock from the moment the cable is plugged: the ADC's frame n hears the DAC's frame
// n - delay, and silence where the DAC has not played that frame (before the start, or not yet).
// An end counts only while its interface streams; one that was idle (further behind the other
// than the slack) catches up with the other's count when it starts, the frames it skipped silent.

#include <cstdint>
#include <vector>

#include "machine/device/adc_source.h"

class LoopbackCable final : public AdcSource {
 public:
  // Keeps delayFrames plus `slackFrames` of DAC output: enough for the two ends to drift apart by
  // that much within a frame period.
  explicit LoopbackCable(uint32_t delayFrames, uint32_t slackFrames = 4096);

  void render(int32_t* frames, size_t count, uint32_t rate) override;
  void hearDac(const int32_t* frames, size_t count) override;
  uint32_t delayFrames() const { return delay_; }

 private:
  uint32_t delay_;
  uint32_t slack_;
  std::vector<int32_t> ring_;  // interleaved stereo, capacity_ frames
  uint64_t capacity_;
  uint64_t played_ = 0;      // DAC frames heard
  uint64_t heard_ = 0;       // ADC frames rendered
  uint64_t playedFrom_ = 0;  // the first DAC frame in the ring since the DAC last caught up
};
