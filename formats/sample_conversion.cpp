#include "formats/sample_conversion.h"

#include <bit>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

// The loops below move whole vectors of bytes and let the compiler pick the instructions: one
// byte shuffle turns 12 packed bytes into 4 samples and back. A byte-at-a-time loop is several
// times slower, and these run for every packet and every period.
static_assert(std::endian::native == std::endian::little, "the wire and the vectors are little-endian");

namespace {

using Bytes16 = uint8_t __attribute__((vector_size(16)));
using Halves8 = uint16_t __attribute__((vector_size(16)));
using Words4 = uint32_t __attribute__((vector_size(16)));

template <typename Vector>
Vector LoadVector(const void* from) {
  Vector v;
  std::memcpy(&v, from, sizeof v);
  return v;
}

template <typename Vector>
void StoreVector(void* to, Vector v) {
  std::memcpy(to, &v, sizeof v);
}

// The unpacking loops serve both the plain conversion (`Packed` is `const uint8_t`) and the
// capture form (`uint8_t`), which zeroes each run of packed bytes right after reading it, while
// it is still in the cache, instead of in a second pass over the transfer buffer.
template <typename Packed>
void ZeroRead(Packed* bytes, size_t count) {
  if constexpr (!std::is_const_v<Packed>) std::memset(bytes, 0, count);
}

// Without a byte shuffle instruction: four samples from three little-endian words.
template <typename Packed>
void UnpackS24Words(Packed* in, int32_t* out, size_t n) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint32_t w[3];
    std::memcpy(w, in + 3 * i, sizeof w);
    const uint32_t s[4] = {
        w[0] << 8,
        (w[0] >> 16 & 0xFF00u) | w[1] << 16,
        (w[1] >> 8 & 0xFFFF00u) | w[2] << 24,
        w[2] & 0xFFFFFF00u,
    };
    std::memcpy(out + i, s, sizeof s);
    ZeroRead(in + 3 * i, sizeof w);
  }
  for (size_t j = i; j < n; ++j) out[j] = UnpackSubframe(in + 3 * j, 3);
  ZeroRead(in + 3 * i, 3 * (n - i));
}

void PackS24Words(const int32_t* in, uint8_t* out, size_t n) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint32_t s[4];
    std::memcpy(s, in + i, sizeof s);
    const uint32_t w[3] = {
        s[0] >> 8 | (s[1] & 0xFF00u) << 16,
        s[1] >> 16 | (s[2] & 0xFFFF00u) << 8,
        s[2] >> 24 | (s[3] & 0xFFFFFF00u),
    };
    std::memcpy(out + 3 * i, w, sizeof w);
  }
  for (; i < n; ++i) PackSubframe(in[i], 3, out + 3 * i);
}

#if defined(__x86_64__) || defined(__i386__)
#define PELLOX_BYTE_SHUFFLE __attribute__((target("ssse3")))
#define PELLOX_WIDE_VECTORS __attribute__((target("avx2")))

// Each group reads 16 bytes of which it uses 12, so the vector loops stop while a whole vector
// still lies inside the input; the rest goes through the word loop. The zeroing form clears only
// the 12 bytes a group used: the other 4 are the next group's input.
PELLOX_BYTE_SHUFFLE Words4 UnpackGroupS24(const uint8_t* in) {
  const auto v = LoadVector<Bytes16>(in);
  const auto spread =
      std::bit_cast<Words4>(__builtin_shufflevector(v, v, 0, 0, 1, 2, 3, 3, 4, 5, 6, 6, 7, 8, 9, 9, 10, 11));
  return spread & 0xFFFFFF00u;
}

template <typename Packed>
PELLOX_BYTE_SHUFFLE void UnpackS24Shuffled(Packed* in, int32_t* out, size_t n) {
  size_t i = 0;
  for (; 3 * i + 52 <= 3 * n; i += 16) {
    Packed* b = in + 3 * i;
    const Words4 s0 = UnpackGroupS24(b), s1 = UnpackGroupS24(b + 12), s2 = UnpackGroupS24(b + 24),
                 s3 = UnpackGroupS24(b + 36);
    StoreVector(out + i, s0);
    StoreVector(out + i + 4, s1);
    StoreVector(out + i + 8, s2);
    StoreVector(out + i + 12, s3);
    ZeroRead(b, 48);
  }
  for (; 3 * i + 16 <= 3 * n; i += 4) {
    StoreVector(out + i, UnpackGroupS24(in + 3 * i));
    ZeroRead(in + 3 * i, 12);
  }
  UnpackS24Words(in + 3 * i, out + i, n - i);
}

// Each group writes 16 bytes of which 12 are its own; the next group overwrites the other 4, and
// the vector loops stop while a whole vector still fits in the output.
PELLOX_BYTE_SHUFFLE Bytes16 PackGroupS24(const int32_t* in) {
  const auto v = LoadVector<Bytes16>(in);
  return __builtin_shufflevector(v, v, 1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1);
}

PELLOX_BYTE_SHUFFLE void PackS24Shuffled(const int32_t* in, uint8_t* out, size_t n) {
  size_t i = 0;
  for (; 3 * i + 52 <= 3 * n; i += 16) {
    uint8_t* b = out + 3 * i;
    const Bytes16 p0 = PackGroupS24(in + i), p1 = PackGroupS24(in + i + 4), p2 = PackGroupS24(in + i + 8),
                  p3 = PackGroupS24(in + i + 12);
    StoreVector(b, p0);
    StoreVector(b + 12, p1);
    StoreVector(b + 24, p2);
    StoreVector(b + 36, p3);
  }
  for (; 3 * i + 16 <= 3 * n; i += 4) StoreVector(out + 3 * i, PackGroupS24(in + i));
  PackS24Words(in + i, out + 3 * i, n - i);
}

// Read once when the library loads, before any packet can arrive.
const bool hasByteShuffle = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3") != 0;
}();

const bool hasWideVectors = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

template <typename Packed>
void UnpackS24(Packed* in, int32_t* out, size_t n) {
  if (hasByteShuffle) {
    UnpackS24Shuffled(in, out, n);
  } else {
    UnpackS24Words(in, out, n);
  }
}

void PackS24(const int32_t* in, uint8_t* out, size_t n) {
  if (hasByteShuffle) {
    PackS24Shuffled(in, out, n);
  } else {
    PackS24Words(in, out, n);
  }
}
#else
template <typename Packed>
void UnpackS24(Packed* in, int32_t* out, size_t n) {
  UnpackS24Words(in, out, n);
}
void PackS24(const int32_t* in, uint8_t* out, size_t n) { PackS24Words(in, out, n); }
#endif

// 16-bit samples only need interleaving with zero halves, which every vector unit does.
void UnpackGroupS16(const uint8_t* in, int32_t* out) {
  const Halves8 zero = {};
  const auto v = LoadVector<Halves8>(in);
  StoreVector(out, __builtin_shufflevector(zero, v, 0, 8, 1, 9, 2, 10, 3, 11));
  StoreVector(out + 4, __builtin_shufflevector(zero, v, 4, 12, 5, 13, 6, 14, 7, 15));
}

template <typename Packed>
void UnpackS16Narrow(Packed* in, int32_t* out, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    UnpackGroupS16(in + 2 * i, out + i);
    UnpackGroupS16(in + 2 * i + 16, out + i + 8);
    ZeroRead(in + 2 * i, 32);
  }
  for (; i + 8 <= n; i += 8) {
    UnpackGroupS16(in + 2 * i, out + i);
    ZeroRead(in + 2 * i, 16);
  }
  for (size_t j = i; j < n; ++j) out[j] = UnpackSubframe(in + 2 * j, 2);
  ZeroRead(in + 2 * i, 2 * (n - i));
}

#if defined(__x86_64__) || defined(__i386__)
// The output is twice the input, so 16-byte stores bound the narrow loop; 32-byte ones halve
// that. Wide vectors stay inside this function: passing them across the target boundary would
// change the calling convention.
template <typename Packed>
PELLOX_WIDE_VECTORS void UnpackS16Wide(Packed* in, int32_t* out, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i + 16));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_slli_epi32(_mm256_cvtepu16_epi32(low), 16));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 8), _mm256_slli_epi32(_mm256_cvtepu16_epi32(high), 16));
    if constexpr (!std::is_const_v<Packed>) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(in + 2 * i), _mm256_setzero_si256());
    }
  }
  UnpackS16Narrow(in + 2 * i, out + i, n - i);
}

template <typename Packed>
void UnpackS16(Packed* in, int32_t* out, size_t n) {
  if (hasWideVectors) {
    UnpackS16Wide(in, out, n);
  } else {
    UnpackS16Narrow(in, out, n);
  }
}
#else
template <typename Packed>
void UnpackS16(Packed* in, int32_t* out, size_t n) {
  UnpackS16Narrow(in, out, n);
}
#endif

void PackS16(const int32_t* in, uint8_t* out, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const auto lo = LoadVector<Halves8>(in + i);
    const auto hi = LoadVector<Halves8>(in + i + 4);
    StoreVector(out + 2 * i, __builtin_shufflevector(lo, hi, 1, 3, 5, 7, 9, 11, 13, 15));
  }
  for (; i < n; ++i) PackSubframe(in[i], 2, out + 2 * i);
}

template <typename Packed>
void UnpackSubframes(Packed* packed, uint32_t subframeBytes, int32_t* samples, size_t frames) {
  if (subframeBytes == 3) UnpackS24(packed, samples, frames * kPeriodChannels);
  if (subframeBytes == 2) UnpackS16(packed, samples, frames * kPeriodChannels);
}

}  // namespace

void UnpackS24ToS32(const uint8_t* packed, int32_t* samples, size_t frames) {
  UnpackS24(packed, samples, frames * kPeriodChannels);
}

void UnpackS16ToS32(const uint8_t* packed, int32_t* samples, size_t frames) {
  UnpackS16(packed, samples, frames * kPeriodChannels);
}

void PackS32ToS24(const int32_t* samples, uint8_t* packed, size_t frames) {
  PackS24(samples, packed, frames * kPeriodChannels);
}

void PackS32ToS16(const int32_t* samples, uint8_t* packed, size_t frames) {
  PackS16(samples, packed, frames * kPeriodChannels);
}

void UnpackSubframesToS32(const uint8_t* packed, uint32_t subframeBytes, int32_t* samples, size_t frames) {
  UnpackSubframes(packed, subframeBytes, samples, frames);
}

void UnpackSubframesToS32AndZero(uint8_t* packed, uint32_t subframeBytes, int32_t* samples, size_t frames) {
  UnpackSubframes(packed, subframeBytes, samples, frames);
}

void PackS32ToSubframes(const int32_t* samples, uint32_t subframeBytes, uint8_t* packed, size_t frames) {
  if (subframeBytes == 3) PackS32ToS24(samples, packed, frames);
  if (subframeBytes == 2) PackS32ToS16(samples, packed, frames);
}
