#pragma once

#include <Eigen/Core>
#include <cmath>

namespace yarvel::detail {

/// Rotation about `axis` by the angle whose cosine and sine are `c` and `s`, the
/// axis used as stored (not normalised): a non-unit axis gives a scaled,
/// non-orthonormal block, which is passed on unchanged. An axis of exactly
/// (0, 0, 1), the common case in URDF, skips the general formula and has exactly
/// 1 on the axis, where t + c may round below it.
///
/// Joint::getTransform and the composed end poses both take their rotations
/// from here, so that given the same sine and cosine the two agree bit for bit
/// (the end poses take theirs from sinCos, a few units in the last place from
/// std::sin and std::cos).
inline Eigen::Matrix3d axisRotation(const Eigen::Vector3d& axis, double c, double s) {
  Eigen::Matrix3d r;
  if (axis.x() == 0.0 && axis.y() == 0.0 && axis.z() == 1.0) {
    r << c, -s, 0, s, c, 0, 0, 0, 1;
    return r;
  }
  const double t = 1 - c, x = axis.x(), y = axis.y(), z = axis.z();
  r << t * x * x + c, t * x * y - s * z, t * x * z + s * y,  //
      t * x * y + s * z, t * y * y + c, t * y * z - s * x,   //
      t * x * z - s * y, t * y * z + s * x, t * z * z + c;
  return r;
}

/// The same from the angle itself.
inline Eigen::Matrix3d axisRotation(const Eigen::Vector3d& axis, double angle) {
  return axisRotation(axis, std::cos(angle), std::sin(angle));
}

}  // namespace yarvel::detail
