// The batch kernels for AVX2 with FMA: this file alone is compiled with -mavx2
// -mfma, and its code runs only where the processor has both (bestKernels).
#define YARVEL_BATCH_ARCH xsimd::fma3<xsimd::avx2>
#define YARVEL_BATCH_NAMESPACE avx2
#include "batch/batch_kernels_impl.hpp"

namespace yarvel::batch {

const Kernels* avx2Kernels() { return &avx2::kernels(); }

}  // namespace yarvel::batch
