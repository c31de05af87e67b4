#pragma once
// Peak and RMS per channel of everything the DAC played since the last reset, relative to full
// scale (1.0 = a left-justified sample of 2^31). Read from any thread.

#include <array>
#include <cstdint>
#include <mutex>

#include "machine/device/dac_sink.h"
#include "machine/device/device_layout.h"

struct LevelReading {
  std::array<double, kChannels> peak{};
  std::array<double, kChannels> rms{};
  uint64_t frames = 0;
};

class LevelMeter final : public DacSink {
 public:
  void consume(const int32_t* frames, size_t count, uint32_t rate) override;
  LevelReading reading() const;
  void reset();

 private:
  mutable std::mutex mutex_;
  std::array<int64_t, kChannels> peak_{};
  std::array<double, kChannels> sumSquares_{};
  uint64_t frames_ = 0;
};

// 20·log10(level); -inf for 0.
double toDbfs(double level);
