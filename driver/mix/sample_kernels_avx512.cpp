// The vector loops with 16-lane vectors. This unit is built for processors with 512-bit integer
// vectors; sample_ops calls into it only on such a processor.

#include "driver/mix/sample_kernel_table.h"
#include "driver/mix/sample_kernels.h"

const SampleKernelTable kSampleKernels16Lanes = KernelTableOf<SampleKernels<Lanes16, Unsigned16>>("16 lanes");
