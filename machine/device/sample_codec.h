#pragma once
// The device's side of the wire format: little-endian subframes of 2 or 3 bytes, held inside as
// 32-bit samples with the audio left-justified (24 significant bits, the low byte zero).

#include <cstdint>

// 3 bytes b0 b1 b2 become 0xb2b1b000; 2 bytes b0 b1 become 0xb1b00000.
inline int32_t unpackSubframe(const uint8_t* bytes, unsigned subframeBytes) {
  uint32_t value = 0;
  for (unsigned i = 0; i < subframeBytes; ++i) value |= uint32_t{bytes[i]} << (8 * (4 - subframeBytes + i));
  return static_cast<int32_t>(value);
}

// The top `subframeBytes` bytes of the sample, lowest first.
inline void packSubframe(int32_t sample, uint8_t* bytes, unsigned subframeBytes) {
  const auto value = static_cast<uint32_t>(sample);
  for (unsigned i = 0; i < subframeBytes; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * (4 - subframeBytes + i)));
}

// Full scale of a 24-bit sample, and its left-justified form.
constexpr int32_t kFullScale24 = 0x7FFFFF;
constexpr int32_t kMinimum24 = -0x800000;
constexpr double kLeftJustifiedFullScale = 2147483648.0;

constexpr int32_t leftJustify24(int32_t sample24) { return static_cast<int32_t>(static_cast<uint32_t>(sample24) << 8); }
