// The sines for AVX2 with FMA: this file alone is compiled with -mavx2 -mfma,
// and its code runs only where the processor has both (bestKernels).
#define YARVEL_SINES_ARCH xsimd::fma3<xsimd::avx2>
#define YARVEL_SINES_NAMESPACE avx2
#include "kinematics/joint_sines_impl.hpp"

namespace yarvel::detail {

const SinCosKernel* avx2SinCos() { return &avx2::kernel(); }

}  // namespace yarvel::detail
