#include <cmath>

#include "model/log.hpp"
#include "yarvel/robot_model.hpp"

namespace yarvel {
namespace {

// Angle-axis rotation with the axis used as stored: a non-unit axis gives a
// scaled, non-orthonormal block, which is passed on unchanged.
Eigen::Matrix3d rotationAboutAxis(const Eigen::Vector3d& axis, double angle) {
  const double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
  const double x = axis.x(), y = axis.y(), z = axis.z();
  Eigen::Matrix3d r;
  r << t * x * x + c, t * x * y - s * z, t * x * z + s * y,  //
      t * x * y + s * z, t * y * y + c, t * y * z - s * x,   //
      t * x * z - s * y, t * y * z + s * x, t * z * z + c;
  return r;
}

}  // namespace

Transform Joint::getTransform(double q) const {
  Eigen::Isometry3d motion = Eigen::Isometry3d::Identity();
  switch (type_) {
    case JointType::Revolute:
    case JointType::Continuous:
      motion.linear() = rotationAboutAxis(axis_, q);
      break;
    case JointType::Prismatic:
      motion.translation() = axis_ * q;
      break;
    case JointType::Floating:
    case JointType::Planar:
      detail::logWarn("Joint type {} not fully supported yet", static_cast<int>(type_));
      break;
    case JointType::Fixed:
    default:
      break;
  }
  return origin_ * Transform(motion);
}

}  // namespace yarvel
