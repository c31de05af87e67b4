#include "driver/mix/sample_ops.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>

#include "driver/mix/sample_kernel_table.h"
#include "driver/mix/sample_kernels.h"

// The mix runs these for every source of every period, so the strides it uses have vector
// loops (sample_kernels.h): the widest the processor has first, then the 4-lane ones for most of
// what is left; other strides, and the last few samples, take the plain loops here.

namespace {

using Kernels = SampleKernels<Lanes4, Unsigned4>;
using Vector = Lanes4;
constexpr uint32_t kLanes = Kernels::kLanes;
constexpr Vector kFirstChannelLanes = {-1, 0, -1, 0};
const SampleKernelTable kNarrowKernels = KernelTableOf<Kernels>("4 lanes");

// Read once when the driver loads, before any period can arrive.
const SampleKernelTable* const wideKernels = [] () -> const SampleKernelTable* {
#if PELLOX_MIX_WIDE_VECTORS
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return &kSampleKernels16Lanes;
  if (__builtin_cpu_supports("avx2")) return &kSampleKernels8Lanes;
#endif
  return nullptr;
}();

#define PELLOX_WIDE_LOOP(name, ...) (wideKernels != nullptr ? wideKernels->name(__VA_ARGS__) : 0)

// Only operands of one sign can wrap, and then the sum has the other sign.
int32_t SaturatedSum(int32_t a, int32_t b) {
  const auto sum = static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
  const int32_t wrapped = ((a ^ sum) & (b ^ sum)) >> 31;
  const int32_t limit = (a >> 31) ^ INT32_MAX;
  return (sum & ~wrapped) | (limit & wrapped);
}

uint32_t Magnitude(int32_t x) { return static_cast<uint32_t>(x ^ (x >> 31)); }

// Capture into an interleaved stereo ring writes one channel of frames whose other channel it
// keeps: each vector is written back whole, which is safe as nothing else writes a ring element
// that is not yet published. A stride-2 pointer reaches 2n - 1 samples on, so the loops stop
// while a whole vector still lies inside that.
Vector MergeFirstChannel(Vector frames, Vector incoming) {
  return (incoming & kFirstChannelLanes) | (frames & ~kFirstChannelLanes);
}

uint32_t CopyIntoFirstChannelFromMono(int32_t* dst, const int32_t* src, uint32_t n) {
  uint32_t i = 0;
  for (; i + kLanes < n; i += kLanes) {
    const Vector mono = Kernels::Load(src + i);
    int32_t* d = dst + 2 * size_t{i};
    Kernels::Store(d, MergeFirstChannel(Kernels::Load(d), InterleaveLow(mono, Vector{})));
    Kernels::Store(d + kLanes, MergeFirstChannel(Kernels::Load(d + kLanes), InterleaveHigh(mono, Vector{})));
  }
  return i;
}

uint32_t CopyIntoFirstChannelFromFirstChannel(int32_t* dst, const int32_t* src, uint32_t n) {
  uint32_t i = 0;
  for (; i + 2 < n; i += 2) {
    int32_t* d = dst + 2 * size_t{i};
    Kernels::Store(d, MergeFirstChannel(Kernels::Load(d), Kernels::Load(src + 2 * size_t{i})));
  }
  return i;
}

}  // namespace

const SampleKernelTable& NarrowSampleKernels() { return kNarrowKernels; }
const SampleKernelTable* WideSampleKernels() { return wideKernels; }

void SaturatingAdd(int32_t* dst, uint32_t dstStride, const int32_t* src, uint32_t srcStride, uint32_t n) {
  if (dst == nullptr || src == nullptr) return;
  uint32_t i = 0;
  if (dstStride == 1 && srcStride == 1) {
    i = PELLOX_WIDE_LOOP(addMono, dst, src, n);
    i += Kernels::AddMono(dst + i, src + i, n - i);
  } else if (dstStride == 1 && srcStride == 2) {
    i = PELLOX_WIDE_LOOP(addFirstChannel, dst, src, n);
    i += Kernels::AddFirstChannel(dst + i, src + 2 * size_t{i}, n - i);
  }
  for (; i < n; ++i) {
    dst[size_t{i} * dstStride] = SaturatedSum(dst[size_t{i} * dstStride], src[size_t{i} * srcStride]);
  }
}

void CopySamples(int32_t* dst, uint32_t dstStride, const int32_t* src, uint32_t srcStride, uint32_t n) {
  if (dst == nullptr || src == nullptr) return;
  uint32_t i = 0;
  if (dstStride == 1 && srcStride == 1) {
    std::memcpy(dst, src, size_t{n} * sizeof(int32_t));
    i = n;
  } else if (dstStride == 1 && srcStride == 2) {
    i = PELLOX_WIDE_LOOP(copyFirstChannel, dst, src, n);
    i += Kernels::CopyFirstChannel(dst + i, src + 2 * size_t{i}, n - i);
  } else if (dstStride == 2 && srcStride == 1) {
    i = CopyIntoFirstChannelFromMono(dst, src, n);
  } else if (dstStride == 2 && srcStride == 2) {
    i = CopyIntoFirstChannelFromFirstChannel(dst, src, n);
  }
  for (; i < n; ++i) dst[size_t{i} * dstStride] = src[size_t{i} * srcStride];
}

void ZeroSamples(int32_t* dst, uint32_t dstStride, uint32_t n) {
  if (dst == nullptr) return;
  if (dstStride == 1) {
    std::memset(dst, 0, size_t{n} * sizeof(int32_t));
    return;
  }
  for (uint32_t i = 0; i < n; ++i) dst[size_t{i} * dstStride] = 0;
}

void CopyOrAdd(uint32_t contributors, int32_t* dst, uint32_t dstStride, const SampleSource& source, uint32_t n) {
  if (dst == nullptr) return;
  const uint32_t firstCount = source.first != nullptr ? source.firstCount : 0;
  const uint32_t wrappedCount = source.wrapped != nullptr ? source.wrappedCount : 0;
  const uint32_t first = std::min(firstCount, n);
  const uint32_t rest = n - first;
  const uint32_t wrapped = std::min(wrappedCount, rest);
  int32_t* afterFirst = dst + size_t{first} * dstStride;
  if (contributors < 2) {
    CopySamples(dst, dstStride, source.first, source.stride, first);
    CopySamples(afterFirst, dstStride, source.wrapped, source.stride, wrapped);
    ZeroSamples(afterFirst + size_t{wrapped} * dstStride, dstStride, rest - wrapped);
  } else {
    SaturatingAdd(dst, dstStride, source.first, source.stride, first);
    SaturatingAdd(afterFirst, dstStride, source.wrapped, source.stride, wrapped);
  }
}

void StereoPeaks(bool streamExists, const int32_t* frames, uint32_t n, uint8_t peaks[2]) {
  uint32_t largest[2] = {};
  if (streamExists && frames != nullptr) {
    // Even samples are the first channel, odd ones the second.
    uint32_t done = PELLOX_WIDE_LOOP(largestMagnitudes, frames, 2 * n, largest);
    done += Kernels::LargestMagnitudes(frames + done, 2 * n - done, largest);
    for (uint32_t i = done; i < 2 * n; ++i) largest[i % 2] = std::max(largest[i % 2], Magnitude(frames[i]));
  }
  peaks[0] = static_cast<uint8_t>(largest[0] >> 24);
  peaks[1] = static_cast<uint8_t>(largest[1] >> 24);
}

void SaturatingAddIntoChannel(int32_t* frames, uint32_t channel, const int32_t* elements, uint32_t stride,
                              uint32_t lane, uint32_t n) {
  if (frames == nullptr || elements == nullptr) return;
  uint32_t i = 0;
  if (channel < 2 && stride == 1) {
    i = PELLOX_WIDE_LOOP(addMonoIntoChannel, channel, frames, elements, n);
    i += Kernels::AddMonoIntoChannel(channel, frames + 2 * size_t{i}, elements + i, n - i);
  } else if (channel < 2 && stride == 2 && lane < 2) {
    i = PELLOX_WIDE_LOOP(addChannelIntoChannel, channel, lane, frames, elements, n);
    i += Kernels::AddChannelIntoChannel(channel, lane, frames + 2 * size_t{i}, elements + 2 * size_t{i}, n - i);
  }
  for (; i < n; ++i) {
    int32_t& sum = frames[2 * size_t{i} + channel];
    sum = SaturatedSum(sum, elements[size_t{i} * stride + lane]);
  }
}

void SaturatingAddZipped(int32_t* frames, const int32_t* left, const int32_t* right, uint32_t n) {
  if (frames == nullptr || left == nullptr || right == nullptr) return;
  uint32_t i = PELLOX_WIDE_LOOP(addZipped, frames, left, right, n);
  i += Kernels::AddZipped(frames + 2 * size_t{i}, left + i, right + i, n - i);
  for (; i < n; ++i) {
    frames[2 * size_t{i}] = SaturatedSum(frames[2 * size_t{i}], left[i]);
    frames[2 * size_t{i} + 1] = SaturatedSum(frames[2 * size_t{i} + 1], right[i]);
  }
}
