#pragma once
// The 8-lane build of the vector loops of sample_kernels.h. Call only where the processor has
// 256-bit integer vectors; each returns how many samples it did, as there.

#include <cstdint>

namespace avx2_kernels {

uint32_t AddMono(int32_t* dst, const int32_t* src, uint32_t n);
uint32_t AddFirstChannel(int32_t* dst, const int32_t* src, uint32_t n);
uint32_t CopyFirstChannel(int32_t* dst, const int32_t* src, uint32_t n);
uint32_t Interleave(int32_t* frames, const int32_t* left, const int32_t* right, uint32_t n);
uint32_t LargestMagnitudes(const int32_t* samples, uint32_t n, uint32_t largest[2]);

}  // namespace avx2_kernels
