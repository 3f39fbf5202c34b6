// The batch kernels for the instruction set the library is built for (SSE2 on
// x86-64), which every processor it runs on has.
#define YARVEL_BATCH_ARCH xsimd::default_arch
#define YARVEL_BATCH_NAMESPACE baseline
#include "batch/batch_kernels_impl.hpp"

namespace yarvel::batch {

const Kernels& baselineKernels() { return baseline::kernels(); }

}  // namespace yarvel::batch
