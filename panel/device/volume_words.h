#pragma once
// Between a fader's decibels and the driver's volume words (1/256 dB, half-decibel steps).

#include <cstdint>

// trunc(dB * 2) * 128: -40.5 -> -10368, +12 -> 3072.
inline int32_t volumeWordOf(double decibels) { return static_cast<int32_t>(decibels * 2.0) * 128; }
// (word / 128, truncated) * 0.5: -10367 -> -40.0, 3072 -> 12.
inline double decibelsOf(int32_t word) { return static_cast<double>(word / 128) * 0.5; }
