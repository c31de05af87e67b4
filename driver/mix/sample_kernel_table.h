#pragma once
// The vector loops of sample_kernels.h as a table of entry points, one table per vector width the
// build has: 4 lanes for every processor, and 8 and 16 lanes in units built for processors with
// 256-bit and 512-bit integer vectors. sample_ops picks the widest the processor has when the
// driver loads. Each loop does whole vectors only and returns how many samples (or frames) it
// did; the caller does the rest.

#include <cstdint>

struct SampleKernelTable {
  const char* name;
  // dst[i] += src[i] with saturation.
  uint32_t (*addMono)(int32_t* dst, const int32_t* src, uint32_t n);
  // dst[i] += src[2i] with saturation; src may end at its n-th sample's frame's first channel.
  uint32_t (*addFirstChannel)(int32_t* dst, const int32_t* src, uint32_t n);
  // dst[i] = src[2i], src as above.
  uint32_t (*copyFirstChannel)(int32_t* dst, const int32_t* src, uint32_t n);
  // Largest magnitude of the even and of the odd samples, into largest[0] and largest[1].
  uint32_t (*largestMagnitudes)(const int32_t* samples, uint32_t n, uint32_t largest[2]);
  // frames[2i] += left[i], frames[2i + 1] += right[i] with saturation.
  uint32_t (*addZipped)(int32_t* frames, const int32_t* left, const int32_t* right, uint32_t n);
  // frames[2i + channel] += src[i] with saturation.
  uint32_t (*addMonoIntoChannel)(uint32_t channel, int32_t* frames, const int32_t* src, uint32_t n);
  // frames[2i + channel] += src[2i + sourceChannel] with saturation; src is a frame start.
  uint32_t (*addChannelIntoChannel)(uint32_t channel, uint32_t sourceChannel, int32_t* frames, const int32_t* src,
                                    uint32_t n);
};

// The 4-lane loops, which every processor runs.
const SampleKernelTable& NarrowSampleKernels();
// The widest loops this processor runs beyond 4 lanes; null when it has none.
const SampleKernelTable* WideSampleKernels();

// Defined only where the build has them (x86-64); call only where the processor has the vectors.
extern const SampleKernelTable kSampleKernels8Lanes;
extern const SampleKernelTable kSampleKernels16Lanes;
