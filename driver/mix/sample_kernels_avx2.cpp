// The vector loops with 8-lane vectors. This unit is built for processors with 256-bit integer
// vectors; sample_ops calls into it only on such a processor.

#include "driver/mix/sample_kernels_avx2.h"

#include "driver/mix/sample_kernels.h"

namespace avx2_kernels {

using Kernels = SampleKernels<Lanes8, Unsigned8>;

uint32_t AddMono(int32_t* dst, const int32_t* src, uint32_t n) { return Kernels::AddMono(dst, src, n); }
uint32_t AddFirstChannel(int32_t* dst, const int32_t* src, uint32_t n) { return Kernels::AddFirstChannel(dst, src, n); }
uint32_t CopyFirstChannel(int32_t* dst, const int32_t* src, uint32_t n) {
  return Kernels::CopyFirstChannel(dst, src, n);
}
uint32_t Interleave(int32_t* frames, const int32_t* left, const int32_t* right, uint32_t n) {
  return Kernels::Interleave(frames, left, right, n);
}
uint32_t LargestMagnitudes(const int32_t* samples, uint32_t n, uint32_t largest[2]) {
  return Kernels::LargestMagnitudes(samples, n, largest);
}

}  // namespace avx2_kernels
