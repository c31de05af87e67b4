#pragma once
// The level meter's arithmetic: a peak byte on a logarithmic scale of 128ths of the bar, a hold
// that falls back slowly, and the bar's top edge for a level.

#include <cstdint>

// Peak bytes above this show as a full scale (126).
constexpr int kMeterTopByte = 123;

// trunc(26.33745 * ln(1 + byte)) in single precision: 0 -> 0, 1 -> 18, 10 -> 63, 63 -> 109,
// 123 and above -> 126. The driver writes 0..127; anything above 123 (a byte is read as unsigned,
// so nothing is below 0) shows as a full scale.
int meterScaleOf(uint8_t peakByte);

// The level shown after one repaint, from the level of the byte and the level held before: a
// lower level falls back by 2 per repaint while above 2, by 1 at 2 and 1.
int fallBack(int level, int held);

// The row at which a bar `barHeight` high starts for `level`; barHeight for level 0.
int barTop(int barHeight, int level);
