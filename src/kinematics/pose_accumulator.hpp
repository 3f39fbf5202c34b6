#pragma once

#include <Eigen/Core>
#include <cmath>

#include "yarvel/robot_model.hpp"
#include "yarvel/transform.hpp"

namespace yarvel::detail {

/// Rotation by `angle` about `axis`, the axis used as stored (not normalised).
/// An axis of exactly (0, 0, 1), the common case in URDF, skips the general formula.
inline Eigen::Matrix3d axisRotation(const Eigen::Vector3d& axis, double angle) {
  const double c = std::cos(angle), s = std::sin(angle);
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

/// A pose composed joint by joint, kept as rotation and translation so that
/// each step costs one 3x3 product and one matrix-vector product.
struct PoseAccumulator {
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();

  /// this = this * transform
  void append(const Transform& transform) {
    translation.noalias() += rotation * transform.translation();
    rotation = (rotation * transform.rotation()).eval();
  }

  /// this = this * M(joint, value) for a joint whose motion is modelled
  /// (revolute, continuous, prismatic); identity for every other type.
  void appendMotion(const Joint& joint, double value) {
    switch (joint.getType()) {
      case JointType::Revolute:
      case JointType::Continuous:
        rotation = (rotation * axisRotation(joint.getAxis(), value)).eval();
        break;
      case JointType::Prismatic:
        translation.noalias() += rotation * (joint.getAxis() * value);
        break;
      default:
        break;
    }
  }

  Transform toTransform() const {
    Eigen::Isometry3d iso = Eigen::Isometry3d::Identity();
    iso.linear() = rotation;
    iso.translation() = translation;
    return Transform(iso);
  }
};

/// True for the joint types whose motion is not modelled yet and is treated as
/// the identity with a warning.
inline bool isUnsupportedMotion(JointType type) {
  return type == JointType::Floating || type == JointType::Planar;
}

}  // namespace yarvel::detail
