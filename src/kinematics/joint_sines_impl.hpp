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
static_assert(kSineLanes % Batch::size == 0 && kSineBlock % kSineLanes == 0,
              "a block must be whole vectors");

inline bool sinCosVectors(const double* angles, std::size_t count, double* sines, double* cosines) {
  const Batch range(kVectorRange);
  auto in_range = Batch(0.0) == Batch(0.0);
  for (std::size_t i = 0; i < count; i += Batch::size) {
    const Batch x = Batch::load_unaligned(angles + i);
    // Angles out of range, NaN included, become 0 here (the caller replaces
    // them), so that every vector takes the same reduction.
    const auto near = xsimd::abs(x) <= range;
    in_range = in_range && near;
    const auto [s, c] = xsimd::sincos(xsimd::select(near, x, Batch(0.0)));
    s.store_unaligned(sines + i);
    c.store_unaligned(cosines + i);
  }
  return xsimd::all(in_range);
}

inline const SinCosKernel& kernel() {
  static const SinCosKernel instance{&sinCosVectors};
  return instance;
}

}  // namespace yarvel::detail::YARVEL_SINES_NAMESPACE
