// The vector loops with 8-lane vectors. This unit is built for processors with 256-bit integer
// vectors; sample_ops calls into it only on such a processor.

#include "driver/mix/sample_kernel_table.h"
#include "driver/mix/sample_kernels.h"

const SampleKernelTable kSampleKernels8Lanes = KernelTableOf<SampleKernels<Lanes8, Unsigned8>>("8 lanes");
