#pragma once
// The vector loops of the mix, written once over a vector type and compiled once per width of
// sample_kernel_table.h. Each loop does whole vectors only and returns how many samples it did;
// the caller does the rest one by one.
//
// Everything here has internal linkage, so the builds never meet at link time.

#include <climits>
#include <cstdint>
#include <cstring>

#include "driver/mix/sample_kernel_table.h"
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

using Lanes4 = int32_t __attribute__((vector_size(16)));
using Unsigned4 = uint32_t __attribute__((vector_size(16)));

// Sample 2i of two consecutive vectors: the first channel of interleaved stereo frames.
inline Lanes4 EvenSamples(Lanes4 a, Lanes4 b) { return __builtin_shufflevector(a, b, 0, 2, 4, 6); }
// Two mono vectors as stereo frames: the first half of the frames, then the second.
inline Lanes4 InterleaveLow(Lanes4 l, Lanes4 r) { return __builtin_shufflevector(l, r, 0, 4, 1, 5); }
inline Lanes4 InterleaveHigh(Lanes4 l, Lanes4 r) { return __builtin_shufflevector(l, r, 2, 6, 3, 7); }
// Each sample trades places with its frame's other channel.
inline Lanes4 SwapNeighbours(Lanes4 v) { return __builtin_shufflevector(v, v, 1, 0, 3, 2); }

// Passing these by value is only defined where the unit is built for 256-bit vectors.
#if defined(__AVX2__)
using Lanes8 = int32_t __attribute__((vector_size(32)));
using Unsigned8 = uint32_t __attribute__((vector_size(32)));

inline Lanes8 EvenSamples(Lanes8 a, Lanes8 b) { return __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14); }
inline Lanes8 InterleaveLow(Lanes8 l, Lanes8 r) { return __builtin_shufflevector(l, r, 0, 8, 1, 9, 2, 10, 3, 11); }
inline Lanes8 InterleaveHigh(Lanes8 l, Lanes8 r) { return __builtin_shufflevector(l, r, 4, 12, 5, 13, 6, 14, 7, 15); }
inline Lanes8 SwapNeighbours(Lanes8 v) { return __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6); }
#endif

#if defined(__AVX512F__)
using Lanes16 = int32_t __attribute__((vector_size(64)));
using Unsigned16 = uint32_t __attribute__((vector_size(64)));

inline Lanes16 EvenSamples(Lanes16 a, Lanes16 b) {
  return __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
}
inline Lanes16 InterleaveLow(Lanes16 l, Lanes16 r) {
  return __builtin_shufflevector(l, r, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
}
inline Lanes16 InterleaveHigh(Lanes16 l, Lanes16 r) {
  return __builtin_shufflevector(l, r, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
}
inline Lanes16 SwapNeighbours(Lanes16 v) {
  return __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
}
#endif

template <typename V, typename U>
struct SampleKernels {
  static constexpr uint32_t kLanes = sizeof(V) / sizeof(int32_t);

  static V Load(const int32_t* from) {
    V v;
    std::memcpy(&v, from, sizeof v);
    return v;
  }
  static void Store(int32_t* to, V v) { std::memcpy(to, &v, sizeof v); }

  // Only operands of one sign can wrap, and then the sum has the other sign.
  static V Wrapped(V a, V b, V sum) { return (a ^ sum) & (b ^ sum); }
  static V Saturated(V a, V b, V sum) {
    const V wrapped = Wrapped(a, b, sum) >> 31;
    const V limit = (a >> 31) ^ INT32_MAX;
    return (sum & ~wrapped) | (limit & wrapped);
  }
  static V Sum(V a, V b) { return reinterpret_cast<V>(reinterpret_cast<U>(a) + reinterpret_cast<U>(b)); }
  // One instruction gathers the sign bits where the vector unit has it; the test runs on every
  // pair of vectors summed.
  static bool AnySignSet(V v) {
#if defined(__AVX512F__)
    if constexpr (sizeof(V) == 64) {
      return _mm512_cmplt_epi32_mask(reinterpret_cast<__m512i>(v), _mm512_setzero_si512()) != 0;
    }
#endif
#if defined(__AVX2__)
    if constexpr (sizeof(V) == 32) return _mm256_movemask_ps(_mm256_castsi256_ps(reinterpret_cast<__m256i>(v))) != 0;
#endif
#if defined(__SSE2__)
    if constexpr (sizeof(V) == 16) return _mm_movemask_ps(_mm_castsi128_ps(reinterpret_cast<__m128i>(v))) != 0;
#endif
    uint64_t words[sizeof(V) / sizeof(uint64_t)];
    std::memcpy(words, &v, sizeof v);
    uint64_t any = 0;
    for (uint64_t w : words) any |= w;
    return (any & 0x8000000080000000u) != 0;
  }

  // Audio rarely wraps: two vectors are summed plainly, and only if a lane of them wrapped are
  // they summed again with saturation.
  static void AddPair(int32_t* d, V b0, V b1) {
    const V a0 = Load(d), a1 = Load(d + kLanes);
    V s0 = Sum(a0, b0), s1 = Sum(a1, b1);
    if (AnySignSet(Wrapped(a0, b0, s0) | Wrapped(a1, b1, s1))) {
      s0 = Saturated(a0, b0, s0);
      s1 = Saturated(a1, b1, s1);
    }
    Store(d, s0);
    Store(d + kLanes, s1);
  }

  static void AddOne(int32_t* d, V b) {
    const V a = Load(d);
    const V sum = Sum(a, b);
    Store(d, AnySignSet(Wrapped(a, b, sum)) ? Saturated(a, b, sum) : sum);
  }

  // dst[i] += src[i] with saturation.
  static uint32_t AddMono(int32_t* dst, const int32_t* src, uint32_t n) {
    uint32_t i = 0;
    for (; i + 2 * kLanes <= n; i += 2 * kLanes) AddPair(dst + i, Load(src + i), Load(src + i + kLanes));
    for (; i + kLanes <= n; i += kLanes) AddOne(dst + i, Load(src + i));
    return i;
  }

  // dst[i] += src[2i] with saturation. src is a channel of interleaved frames: it reaches 2n - 1
  // samples on, so the loops stop while a whole vector still lies inside that.
  static uint32_t AddFirstChannel(int32_t* dst, const int32_t* src, uint32_t n) {
    uint32_t i = 0;
    for (; i + 2 * kLanes < n; i += 2 * kLanes) {
      const int32_t* s = src + 2 * size_t{i};
      AddPair(dst + i, EvenSamples(Load(s), Load(s + kLanes)), EvenSamples(Load(s + 2 * kLanes), Load(s + 3 * kLanes)));
    }
    for (; i + kLanes < n; i += kLanes) {
      const int32_t* s = src + 2 * size_t{i};
      AddOne(dst + i, EvenSamples(Load(s), Load(s + kLanes)));
    }
    return i;
  }

  // dst[i] = src[2i], src as above.
  static uint32_t CopyFirstChannel(int32_t* dst, const int32_t* src, uint32_t n) {
    uint32_t i = 0;
    for (; i + kLanes < n; i += kLanes) {
      const int32_t* s = src + 2 * size_t{i};
      Store(dst + i, EvenSamples(Load(s), Load(s + kLanes)));
    }
    return i;
  }

  // The stereo forms below write into interleaved frames with both channels in every vector:
  // the lanes of the other channel add 0, which leaves them as they were.

  // frames[2i] += left[i], frames[2i + 1] += right[i] with saturation.
  static uint32_t AddZipped(int32_t* frames, const int32_t* left, const int32_t* right, uint32_t n) {
    uint32_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
      const V l = Load(left + i), r = Load(right + i);
      AddPair(frames + 2 * size_t{i}, InterleaveLow(l, r), InterleaveHigh(l, r));
    }
    return i;
  }

  // frames[2i + Channel] += src[i] with saturation.
  template <uint32_t Channel>
  static uint32_t AddMonoIntoChannel(int32_t* frames, const int32_t* src, uint32_t n) {
    uint32_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
      const V mono = Load(src + i);
      if constexpr (Channel == 0) {
        AddPair(frames + 2 * size_t{i}, InterleaveLow(mono, V{}), InterleaveHigh(mono, V{}));
      } else {
        AddPair(frames + 2 * size_t{i}, InterleaveLow(V{}, mono), InterleaveHigh(V{}, mono));
      }
    }
    return i;
  }

  // frames[2i + Channel] += src[2i + SourceChannel] with saturation: one channel of interleaved
  // stereo frames into one of the sums. Both pointers are frame starts, so whole vectors stay
  // inside the n frames.
  template <uint32_t Channel, uint32_t SourceChannel>
  static uint32_t AddChannelIntoChannel(int32_t* frames, const int32_t* src, uint32_t n) {
    V keep = {};
    for (uint32_t lane = Channel; lane < kLanes; lane += 2) keep[lane] = -1;
    uint32_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
      V a = Load(src + 2 * size_t{i}), b = Load(src + 2 * size_t{i} + kLanes);
      if constexpr (Channel != SourceChannel) {
        a = SwapNeighbours(a);
        b = SwapNeighbours(b);
      }
      AddPair(frames + 2 * size_t{i}, a & keep, b & keep);
    }
    return i;
  }

  static uint32_t AddMonoIntoChannel(uint32_t channel, int32_t* frames, const int32_t* src, uint32_t n) {
    return channel == 0 ? AddMonoIntoChannel<0>(frames, src, n) : AddMonoIntoChannel<1>(frames, src, n);
  }
  static uint32_t AddChannelIntoChannel(uint32_t channel, uint32_t sourceChannel, int32_t* frames, const int32_t* src,
                                        uint32_t n) {
    if (channel == 0) {
      return sourceChannel == 0 ? AddChannelIntoChannel<0, 0>(frames, src, n) : AddChannelIntoChannel<0, 1>(frames, src, n);
    }
    return sourceChannel == 0 ? AddChannelIntoChannel<1, 0>(frames, src, n) : AddChannelIntoChannel<1, 1>(frames, src, n);
  }

  // Largest magnitude (x, or ~x below 0) of the even and of the odd samples among the first
  // returned count. Magnitudes fit in 31 bits, so the signed comparison orders them; two
  // running maxima, so one comparison need not wait for the one before.
  static uint32_t LargestMagnitudes(const int32_t* samples, uint32_t n, uint32_t largest[2]) {
    V first = {}, second = {};
    uint32_t i = 0;
    for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
      V a = Load(samples + i), b = Load(samples + i + kLanes);
      a ^= a >> 31;
      b ^= b >> 31;
      first = a > first ? a : first;
      second = b > second ? b : second;
    }
    const V both = first > second ? first : second;
    int32_t lanes[kLanes];
    std::memcpy(lanes, &both, sizeof lanes);
    for (uint32_t lane = 0; lane < kLanes; ++lane) {
      const auto m = static_cast<uint32_t>(lanes[lane]);
      if (m > largest[lane % 2]) largest[lane % 2] = m;
    }
    return i;
  }
};

// The table of one width's loops.
template <typename Kernels>
constexpr SampleKernelTable KernelTableOf(const char* name) {
  return SampleKernelTable{name,
                           Kernels::AddMono,
                           Kernels::AddFirstChannel,
                           Kernels::CopyFirstChannel,
                           Kernels::LargestMagnitudes,
                           Kernels::AddZipped,
                           Kernels::AddMonoIntoChannel,
                           Kernels::AddChannelIntoChannel};
}

}  // namespace
