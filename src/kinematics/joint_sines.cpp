/*
 * Fills sines and cosines with a vector kernel chosen on the first call, then recomputes
 * out-of-range angles one by one.
 */
#include "kinematics/joint_sines.hpp"

#include <cmath>

#include "kinematics/joint_sines_kernels.hpp"
#include "kinematics/simd_dispatch.hpp"

namespace yarvel::detail {

#ifndef YARVEL_AVX2
const SinCosKernel* avx2SinCos() { return nullptr; }
#endif

void sinCos(const double* angles, std::size_t count, double* sines, double* cosines) {
  static const SinCosKernel& kernel = bestKernels(baselineSinCos(), avx2SinCos());
  if (kernel.run(angles, count, sines, cosines)) return;
  for (std::size_t i = 0; i < count; ++i) {
    // Negated so that NaN, for which <= is false, is also replaced: the kernel left 0 and 1 there.
    if (!(std::abs(angles[i]) <= kVectorRange)) {
      sines[i] = std::sin(angles[i]);
      cosines[i] = std::cos(angles[i]);
    }
  }
}

}  // namespace yarvel::detail
