/*
 * Implements the meter arithmetic: a clamped single-precision logarithm truncated to 128ths, a
 * hold that drops by at most 2 per call, and integer-divided bar tops.
 */
#include "panel/widgets/meter_scale.h"

#include <algorithm>
#include <cmath>

int meterScaleOf(uint8_t peakByte) {
  const int v = std::min<int>(peakByte, kMeterTopByte);
  return static_cast<int>(26.33745f * logf(1.0f + static_cast<float>(v)));
}

int fallBack(int level, int held) {
  if (level >= held) return level;
  return held > 2 ? held - 2 : held - 1;
}

int barTop(int barHeight, int level) { return barHeight - (barHeight * level) / 128; }
