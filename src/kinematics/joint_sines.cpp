// One translation unit compiled once per SIMD target by Highway's
// foreach_target; HWY_DYNAMIC_DISPATCH picks the best one the CPU supports.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kinematics/joint_sines.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
//
#include <hwy/contrib/math/math-inl.h>
#include <hwy/highway.h>

#include <cmath>

#include "kinematics/joint_sines.hpp"

HWY_BEFORE_NAMESPACE();
namespace yarvel::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void SinCosBlock(const double* angles, std::size_t count, double* sines, double* cosines) {
  // At most 8 lanes, so that a block is a whole number of vectors.
  const hn::CappedTag<double, 8> d;
  // Below 2^-27 the cosine rounds to exactly 1, where the vector form gives
  // 1 - 2^-53: so that a joint at zero is exactly its origin.
  const auto tiny = hn::Set(d, 0x1p-27);
  const auto one = hn::Set(d, 1.0);
  for (std::size_t i = 0; i < count; i += hn::Lanes(d)) {
    const auto x = hn::LoadU(d, angles + i);
    hn::StoreU(hn::Sin(d, x), d, sines + i);
    hn::StoreU(hn::IfThenElse(hn::Lt(hn::Abs(x), tiny), one, hn::Cos(d, x)), d, cosines + i);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace yarvel::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace yarvel::detail {

HWY_EXPORT(SinCosBlock);

void sinCos(const double* angles, std::size_t count, double* sines, double* cosines) {
  HWY_DYNAMIC_DISPATCH(SinCosBlock)(angles, count, sines, cosines);
  // The vector forms reduce the angle with too few bits of pi beyond this.
  constexpr double kVectorRange = 39000;
  for (std::size_t i = 0; i < count; ++i) {
    if (!(std::abs(angles[i]) <= kVectorRange)) {
      sines[i] = std::sin(angles[i]);
      cosines[i] = std::cos(angles[i]);
    }
  }
}

}  // namespace yarvel::detail
#endif  // HWY_ONCE
