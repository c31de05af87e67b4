#pragma once
// The device's side of the wire format: little-endian subframes of 2 or 3 bytes, held inside as
// 32-bit samples with the audio left-justified (24 significant bits, the low byte zero). The
// conversions between the two are the driver's (formats/sample_conversion.h), table-tested
// there.

#include <cstdint>

#include "formats/sample_conversion.h"

// Full scale of a 24-bit sample, and its left-justified form.
constexpr int32_t kFullScale24 = 0x7FFFFF;
constexpr int32_t kMinimum24 = -0x800000;
constexpr double kLeftJustifiedFullScale = 2147483648.0;

constexpr int32_t leftJustify24(int32_t sample24) { return static_cast<int32_t>(static_cast<uint32_t>(sample24) << 8); }
