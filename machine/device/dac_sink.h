#pragma once
// Where the device's DAC output goes. Sinks are called on the device's frame path (the host
// controller's thread, under the device's lock) and must not allocate there.

#include <cstddef>
#include <cstdint>

class DacSink {
 public:
  virtual ~DacSink() = default;
  // `count` interleaved stereo frames of left-justified 24-bit samples, played at `rate` Hz.
  virtual void consume(const int32_t* frames, size_t count, uint32_t rate) = 0;
};
