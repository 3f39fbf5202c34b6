#pragma once

// The body of the sinCos kernels, included once per instruction set by
// joint_sines_<set>.cpp, which defines YARVEL_SINES_ARCH (an xsimd
// architecture) and YARVEL_SINES_NAMESPACE (where this copy lives).

#include <cstddef>
#include <xsimd/xsimd.hpp>

#include "kinematics/joint_sines.hpp"
#include "kinematics/joint_sines_kernels.hpp"

namespace yarvel::detail::YARVEL_SINES_NAMESPACE {

using Batch = xsimd::batch<double, YARVEL_SINES_ARCH>;
static_assert(kSineBlock % Batch::size == 0, "a block must be whole vectors");

inline void sinCosVectors(const double* angles, std::size_t count, double* sines,
                          double* cosines) {
  const Batch range(kVectorRange);
  for (std::size_t i = 0; i < count; i += Batch::size) {
    const Batch x = Batch::load_unaligned(angles + i);
    // Angles out of range, NaN included, become 0 here (the caller replaces
    // them), so that every vector takes the same reduction.
    const auto [s, c] = xsimd::sincos(xsimd::select(xsimd::abs(x) <= range, x, Batch(0.0)));
    s.store_unaligned(sines + i);
    c.store_unaligned(cosines + i);
  }
}

inline const SinCosKernel& kernel() {
  static const SinCosKernel instance{&sinCosVectors};
  return instance;
}

}  // namespace yarvel::detail::YARVEL_SINES_NAMESPACE
