#pragma once
// The arithmetic of the routing mix on 32-bit left-justified samples. Any level; no allocation.
// Buffers are addressed with a stride in samples (2 for a period's interleaved stereo, the
// channel count for an adapter ring, 1 for a client ring or a loopback slot); a destination
// never overlaps its source.

#include <cstddef>
#include <cstdint>

// Samples read from a ring: `firstCount` samples from `first`, then `wrappedCount` from
// `wrapped` where the ring's readable region runs past its end, every `stride`-th sample. The
// samples are sample `lane` of elements of `stride` samples, so `first - lane` and
// `wrapped - lane` are element starts: a vector loop may read whole elements from there. An
// empty source is silence.
struct SampleSource {
  const int32_t* first = nullptr;
  uint32_t firstCount = 0;
  const int32_t* wrapped = nullptr;
  uint32_t wrappedCount = 0;
  uint32_t stride = 1;
  uint32_t lane = 0;

  uint32_t count() const { return firstCount + wrappedCount; }
  // Sample `lane` of `count` consecutive elements of `stride` samples from `elements`.
  static SampleSource Lane(const int32_t* elements, uint32_t stride, uint32_t lane, uint32_t count) {
    if (elements == nullptr) return {};
    return SampleSource{elements + lane, count, nullptr, 0, stride, lane};
  }
};

// dst[i] = dst[i] + src[i] for i < n, held at 2147483647 or -2147483648 where the sum would wrap.
// Nothing happens if either pointer is null.
void SaturatingAdd(int32_t* dst, uint32_t dstStride, const int32_t* src, uint32_t srcStride, uint32_t n);
void CopySamples(int32_t* dst, uint32_t dstStride, const int32_t* src, uint32_t srcStride, uint32_t n);
void ZeroSamples(int32_t* dst, uint32_t dstStride, uint32_t n);

// Puts n samples of `source` into dst. `contributors` is the destination's count of
// contributors this period, this one included: the first (below 2) is copied, with silence
// where the source has fewer than n samples, so whatever the destination held before goes;
// later ones are added with saturation. Nothing happens if dst is null.
void CopyOrAdd(uint32_t contributors, int32_t* dst, uint32_t dstStride, const SampleSource& source, uint32_t n);

// The meter bytes of both channels of n interleaved stereo frames, in one pass: 0 unless a
// stream exists, else each channel's largest magnitude (x for x >= 0, the complement of x below
// 0, so full scale either way is 127) shifted right by 24. 0 for null frames.
void StereoPeaks(bool streamExists, const int32_t* frames, uint32_t n, uint8_t peaks[2]);

// Into channel `channel` (0 or 1) of n interleaved stereo frames, with saturation as
// SaturatingAdd: sample `lane` of each of n elements of `stride` samples from `elements`.
// Nothing happens if either pointer is null.
void SaturatingAddIntoChannel(int32_t* frames, uint32_t channel, const int32_t* elements, uint32_t stride,
                              uint32_t lane, uint32_t n);
// frames[2i] += left[i], frames[2i + 1] += right[i] for i < n, with saturation as SaturatingAdd.
// Nothing happens if any pointer is null.
void SaturatingAddZipped(int32_t* frames, const int32_t* left, const int32_t* right, uint32_t n);
