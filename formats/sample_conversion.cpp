#include "formats/sample_conversion.h"

#include <bit>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__) || defined(__i386__)
#define PELLOX_X86 1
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
// it is still in the cache, instead of in a second pass over the transfer buffer. Counts are
// constants at every use, so the clear is a few stores, never a library call.
template <typename Packed>
void ZeroRead(Packed* bytes, size_t count) {
  if constexpr (!std::is_const_v<Packed>) std::memset(bytes, 0, count);
}

// Every unpacking loop has this shape, so one of them can be picked per processor and called
// through a pointer.
template <typename Packed>
using Unpacker = void (*)(Packed* packed, int32_t* samples, size_t frames);

// Single frames, for what the vector loops leave.
template <typename Packed>
void UnpackS24Frames(Packed* in, int32_t* out, size_t frames) {
  for (size_t f = 0; f < frames; ++f) {
    out[2 * f] = UnpackSubframe(in + 6 * f, 3);
    out[2 * f + 1] = UnpackSubframe(in + 6 * f + 3, 3);
    ZeroRead(in + 6 * f, 6);
  }
}

template <typename Packed>
void UnpackS16Frames(Packed* in, int32_t* out, size_t frames) {
  for (size_t f = 0; f < frames; ++f) {
    uint32_t frame;
    std::memcpy(&frame, in + 4 * f, sizeof frame);
    out[2 * f] = static_cast<int32_t>(frame << 16);
    out[2 * f + 1] = static_cast<int32_t>(frame & 0xFFFF0000u);
    ZeroRead(in + 4 * f, 4);
  }
}

// Without a byte shuffle instruction: two frames (four samples) from three little-endian words.
template <typename Packed>
void UnpackS24Words(Packed* in, int32_t* out, size_t frames) {
  size_t f = 0;
  for (; f + 2 <= frames; f += 2) {
    uint32_t w[3];
    std::memcpy(w, in + 6 * f, sizeof w);
    const uint32_t s[4] = {
        w[0] << 8,
        (w[0] >> 16 & 0xFF00u) | w[1] << 16,
        (w[1] >> 8 & 0xFFFF00u) | w[2] << 24,
        w[2] & 0xFFFFFF00u,
    };
    std::memcpy(out + 2 * f, s, sizeof s);
    ZeroRead(in + 6 * f, sizeof w);
  }
  UnpackS24Frames(in + 6 * f, out + 2 * f, frames - f);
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

// 16-bit samples only need interleaving with zero halves, which every vector unit does.
void UnpackGroupS16(const uint8_t* in, int32_t* out) {
  const Halves8 zero = {};
  const auto v = LoadVector<Halves8>(in);
  StoreVector(out, __builtin_shufflevector(zero, v, 0, 8, 1, 9, 2, 10, 3, 11));
  StoreVector(out + 4, __builtin_shufflevector(zero, v, 4, 12, 5, 13, 6, 14, 7, 15));
}

template <typename Packed>
void UnpackS16Narrow(Packed* in, int32_t* out, size_t frames) {
  size_t f = 0;
  for (; f + 8 <= frames; f += 8) {
    UnpackGroupS16(in + 4 * f, out + 2 * f);
    UnpackGroupS16(in + 4 * f + 16, out + 2 * f + 8);
    ZeroRead(in + 4 * f, 32);
  }
  if (f + 4 <= frames) {
    UnpackGroupS16(in + 4 * f, out + 2 * f);
    ZeroRead(in + 4 * f, 16);
    f += 4;
  }
  UnpackS16Frames(in + 4 * f, out + 2 * f, frames - f);
}

#ifdef PELLOX_X86
#define PELLOX_BYTE_SHUFFLE __attribute__((target("ssse3")))
#define PELLOX_WIDE_VECTORS __attribute__((target("avx2")))
#define PELLOX_WIDEST_VECTORS __attribute__((target("avx512f")))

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
PELLOX_BYTE_SHUFFLE void UnpackS24Shuffled(Packed* in, int32_t* out, size_t frames) {
  const size_t n = frames * kPeriodChannels;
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
  UnpackS24Words(in + 3 * i, out + i, (n - i) / kPeriodChannels);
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

// The output is twice the input, so 16-byte stores bound the narrow loop; 32-byte ones halve
// that. Wide vectors stay inside this function: passing them across the target boundary would
// change the calling convention.
template <typename Packed>
PELLOX_WIDE_VECTORS void UnpackS16Wide(Packed* in, int32_t* out, size_t frames) {
  size_t f = 0;
  for (; f + 8 <= frames; f += 8) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * f));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * f + 16));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * f), _mm256_slli_epi32(_mm256_cvtepu16_epi32(low), 16));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * f + 8),
                        _mm256_slli_epi32(_mm256_cvtepu16_epi32(high), 16));
    if constexpr (!std::is_const_v<Packed>) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(in + 4 * f), _mm256_setzero_si256());
    }
  }
  if (f + 4 <= frames) {
    UnpackGroupS16(in + 4 * f, out + 2 * f);
    ZeroRead(in + 4 * f, 16);
    f += 4;
  }
  UnpackS16Frames(in + 4 * f, out + 2 * f, frames - f);
}

// Samples in the top halves of their lanes. Written with the zero-masking intrinsics: the plain
// ones start from an undefined vector, which this compiler reports as used uninitialised.
PELLOX_WIDEST_VECTORS __m512i WidenS16(__m256i halves) {
  return _mm512_maskz_slli_epi32(0xFFFF, _mm512_maskz_cvtepu16_epi32(0xFFFF, halves), 16);
}

// The loop is bound by its stores (twice the input in samples, plus the input again when
// zeroing); 64-byte stores, half as many, take about a tenth off a capture transfer against the
// 32-byte loop. A 16-bit stereo frame is one 32-bit lane on the wire, so the last frames go under
// a lane mask in one step: masked-off lanes are neither read nor written, so nothing past either
// buffer is touched.
template <typename Packed>
PELLOX_WIDEST_VECTORS void UnpackS16Widest(Packed* in, int32_t* out, size_t frames) {
  const __m512i zero = _mm512_setzero_si512();
  size_t f = 0;
  for (; f + 16 <= frames; f += 16) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * f));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * f + 32));
    _mm512_storeu_si512(out + 2 * f, WidenS16(low));
    _mm512_storeu_si512(out + 2 * f + 16, WidenS16(high));
    if constexpr (!std::is_const_v<Packed>) _mm512_storeu_si512(in + 4 * f, zero);
  }
  const auto left = static_cast<uint32_t>(frames - f);
  if (left == 0) return;
  const auto wireLanes = static_cast<__mmask16>((1u << left) - 1);
  const uint32_t sampleLanes = (1u << (kPeriodChannels * left)) - 1;  // left < 16: at most 30 bits
  const __m512i packed = _mm512_maskz_loadu_epi32(wireLanes, in + 4 * f);
  const __m256i low = __builtin_shufflevector(packed, packed, 0, 1, 2, 3);
  const __m256i high = __builtin_shufflevector(packed, packed, 4, 5, 6, 7);
  _mm512_mask_storeu_epi32(out + 2 * f, static_cast<__mmask16>(sampleLanes), WidenS16(low));
  _mm512_mask_storeu_epi32(out + 2 * f + 16, static_cast<__mmask16>(sampleLanes >> 16), WidenS16(high));
  if constexpr (!std::is_const_v<Packed>) _mm512_mask_storeu_epi32(in + 4 * f, wireLanes, zero);
}
#endif

// Read once when the library loads, before any packet can arrive; a conversion that ran before
// that (from another library's initialisation) would see Baseline, which every processor runs.
// Each set includes the ones before it, so a processor (or a hypervisor's view of one) that offers
// a wider set without the narrower ones gets only what it has in full.
VectorSet DetectWidestVectorSet() {
#ifdef PELLOX_X86
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("ssse3")) return VectorSet::Baseline;
  if (!__builtin_cpu_supports("avx2")) return VectorSet::Ssse3;
  if (!__builtin_cpu_supports("avx512f")) return VectorSet::Avx2;
  return VectorSet::Avx512;
#else
  return VectorSet::Baseline;
#endif
}

const VectorSet widestVectorSet = DetectWidestVectorSet();

template <typename Packed>
Unpacker<Packed> UnpackerS24(VectorSet set) {
#ifdef PELLOX_X86
  if (set >= VectorSet::Ssse3) return UnpackS24Shuffled<Packed>;
#endif
  (void)set;
  return UnpackS24Words<Packed>;
}

template <typename Packed>
Unpacker<Packed> UnpackerS16(VectorSet set) {
#ifdef PELLOX_X86
  if (set >= VectorSet::Avx512) return UnpackS16Widest<Packed>;
  if (set >= VectorSet::Avx2) return UnpackS16Wide<Packed>;
#endif
  (void)set;
  return UnpackS16Narrow<Packed>;
}

template <typename Packed>
Unpacker<Packed> UnpackerFor(uint32_t subframeBytes, VectorSet set = widestVectorSet) {
  if (set > widestVectorSet) set = widestVectorSet;
  if (subframeBytes == 3) return UnpackerS24<Packed>(set);
  if (subframeBytes == 2) return UnpackerS16<Packed>(set);
  return nullptr;
}

template <typename Packed>
void Unpack(Packed* packed, uint32_t subframeBytes, int32_t* samples, size_t frames) {
  if (const Unpacker<Packed> unpack = UnpackerFor<Packed>(subframeBytes)) unpack(packed, samples, frames);
}

void PackS24(const int32_t* in, uint8_t* out, size_t n) {
#ifdef PELLOX_X86
  if (widestVectorSet >= VectorSet::Ssse3) {
    PackS24Shuffled(in, out, n);
    return;
  }
#endif
  PackS24Words(in, out, n);
}

void PackS16(const int32_t* in, uint8_t* out, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const auto lo = LoadVector<Halves8>(in + i);
    const auto hi = LoadVector<Halves8>(in + i + 4);
    StoreVector(out + 2 * i, __builtin_shufflevector(lo, hi, 1, 3, 5, 7, 9, 11, 13, 15));
  }
  for (; i < n; ++i) PackSubframe(in[i], 2, out + 2 * i);
}

}  // namespace

void UnpackS24ToS32(const uint8_t* packed, int32_t* samples, size_t frames) { Unpack(packed, 3, samples, frames); }

void UnpackS16ToS32(const uint8_t* packed, int32_t* samples, size_t frames) { Unpack(packed, 2, samples, frames); }

void PackS32ToS24(const int32_t* samples, uint8_t* packed, size_t frames) {
  PackS24(samples, packed, frames * kPeriodChannels);
}

void PackS32ToS16(const int32_t* samples, uint8_t* packed, size_t frames) {
  PackS16(samples, packed, frames * kPeriodChannels);
}

void UnpackSubframesToS32(const uint8_t* packed, uint32_t subframeBytes, int32_t* samples, size_t frames) {
  Unpack(packed, subframeBytes, samples, frames);
}

ZeroingUnpacker ZeroingUnpackerFor(uint32_t subframeBytes) { return UnpackerFor<uint8_t>(subframeBytes); }

VectorSet WidestVectorSet() { return widestVectorSet; }

ZeroingUnpacker ZeroingUnpackerFor(uint32_t subframeBytes, VectorSet set) {
  return UnpackerFor<uint8_t>(subframeBytes, set);
}

void PackS32ToSubframes(const int32_t* samples, uint32_t subframeBytes, uint8_t* packed, size_t frames) {
  if (subframeBytes == 3) PackS32ToS24(samples, packed, frames);
  if (subframeBytes == 2) PackS32ToS16(samples, packed, frames);
}
