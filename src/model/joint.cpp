#include <cmath>

#include "kinematics/axis_rotation.hpp"
#include "model/log.hpp"
#include "yarvel/robot_model.hpp"

namespace yarvel {
Transform Joint::getTransform(double q) const {
  Eigen::Isometry3d motion = Eigen::Isometry3d::Identity();
  switch (type_) {
    case JointType::Revolute:
    case JointType::Continuous:
      motion.linear() = detail::axisRotation(axis_, q);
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
