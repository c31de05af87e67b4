#pragma once
// Conversions between the device's packed little-endian subframes and the 32-bit left-justified
// samples of the period layout (interleaved stereo, channel 0 first, 8 bytes per frame).
//
// They cannot fail: every bit pattern is a valid sample in both directions. Unpacking puts the
// received bytes in the top of the 32-bit sample (24-bit b0 b1 b2 becomes 00 b0 b1 b2 from low to
// high byte; 16-bit b0 b1 becomes 00 00 b0 b1); packing keeps the top bytes and drops the rest
// (no rounding, no dither), so a wire sample survives a round trip bit-exact.
//
// Any level; no allocation. `packed` and `samples` must not overlap. Counts are in frames: each
// call converts 2 * frames samples.

#include <cstddef>
#include <cstdint>

constexpr uint32_t kPeriodChannels = 2;

void UnpackS24ToS32(const uint8_t* packed, int32_t* samples, size_t frames);
void UnpackS16ToS32(const uint8_t* packed, int32_t* samples, size_t frames);
void PackS32ToS24(const int32_t* samples, uint8_t* packed, size_t frames);
void PackS32ToS16(const int32_t* samples, uint8_t* packed, size_t frames);

// By the wire's subframe size: 3 selects 24-bit, 2 selects 16-bit; any other size converts
// nothing (no alternate setting of the device has one).
void UnpackSubframesToS32(const uint8_t* packed, uint32_t subframeBytes, int32_t* samples, size_t frames);
void PackS32ToSubframes(const int32_t* samples, uint32_t subframeBytes, uint8_t* packed, size_t frames);

// One sample, for code that handles samples one at a time; the loops above do exactly this.
// Other subframe sizes unpack as 0 and pack nothing.
inline int32_t UnpackSubframe(const uint8_t* packed, uint32_t subframeBytes) {
  if (subframeBytes == 3) {
    return static_cast<int32_t>(uint32_t{packed[0]} << 8 | uint32_t{packed[1]} << 16 | uint32_t{packed[2]} << 24);
  }
  if (subframeBytes == 2) return static_cast<int32_t>(uint32_t{packed[0]} << 16 | uint32_t{packed[1]} << 24);
  return 0;
}

inline void PackSubframe(int32_t sample, uint32_t subframeBytes, uint8_t* packed) {
  if (subframeBytes != 2 && subframeBytes != 3) return;
  const auto value = static_cast<uint32_t>(sample);
  for (uint32_t i = 0; i < subframeBytes; ++i) packed[i] = static_cast<uint8_t>(value >> (8 * (4 - subframeBytes + i)));
}

// The same conversion for a buffer that is handed back for reuse, which zeroes the packed bytes it
// converts (2 * frames * subframeBytes) as it reads them: one subframe size's loop as a function,
// chosen for this processor, so a caller that converts several runs of one transfer picks it
// once. Null for subframe sizes other than 2 and 3.
using ZeroingUnpacker = void (*)(uint8_t* packed, int32_t* samples, size_t frames);
ZeroingUnpacker ZeroingUnpackerFor(uint32_t subframeBytes);

// The instruction sets the loops are built for, narrowest first, each including the ones before
// it; only Baseline outside x86. The conversions above use the widest the processor has. The
// second form of ZeroingUnpackerFor gives the loops of a narrower set (never of a wider one than
// the processor has), so that tests reach every loop the processor can run.
enum class VectorSet : uint8_t { Baseline, Ssse3, Avx2, Avx512 };
VectorSet WidestVectorSet();
ZeroingUnpacker ZeroingUnpackerFor(uint32_t subframeBytes, VectorSet set);
