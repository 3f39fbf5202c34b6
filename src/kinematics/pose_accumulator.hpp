#pragma once

#include <Eigen/Core>
#include <cmath>
#include <cstddef>
#include <vector>

#include "kinematics/axis_rotation.hpp"
#include "yarvel/kinematic_chain.hpp"
#include "yarvel/robot_model.hpp"
#include "yarvel/transform.hpp"

namespace yarvel::detail {

/// A pose composed joint by joint, kept as rotation and translation so that
/// each step costs at most one 3x3 product and one matrix-vector product.
///
/// The steps reproduce, bit for bit, the products of the general formulas
/// (origin rotation times joint rotation from axisRotation): they only leave
/// out terms that are exact zeros or exact ones in those products.
struct PoseAccumulator {
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();

  PoseAccumulator() = default;
  /// Continues from `start`.
  explicit PoseAccumulator(const Transform& start)
      : rotation(start.rotation()), translation(start.translation()) {}

  /// this = this * origin(joint)
  void appendOrigin(const JointSnapshot& joint) {
    if (joint.translates_origin) translation.noalias() += rotation * joint.origin_translation;
    if (joint.rotates_origin) rotation = (rotation * joint.origin_rotation).eval();
  }

  /// this = this * M(joint, value) for a joint whose motion is modelled
  /// (revolute, continuous, prismatic); identity for every other type.
  void appendMotion(const JointSnapshot& joint, double value) {
    switch (joint.type) {
      case JointType::Revolute:
      case JointType::Continuous:
        rotate(joint, value);
        break;
      case JointType::Prismatic:
        translation.noalias() += rotation * (joint.axis * value);
        break;
      default:
        break;
    }
  }

  /// The joint axis in the frame reached so far (call between appendOrigin and
  /// appendMotion to get the joint's axis in the base frame).
  Eigen::Vector3d axisInFrame(const JointSnapshot& joint) const {
    if (joint.axis_index < 0) return rotation * joint.axis;
    const auto column = rotation.col(joint.axis_index);
    return joint.axis_negative ? Eigen::Vector3d(-column) : Eigen::Vector3d(column);
  }

  Transform toTransform() const {
    Eigen::Isometry3d iso = Eigen::Isometry3d::Identity();
    iso.linear() = rotation;
    iso.translation() = translation;
    return Transform(iso);
  }

 private:
  void rotate(const JointSnapshot& joint, double value) {
    if (joint.axis_index < 0) {
      rotateAboutGeneralAxis(joint.axis, value);
      return;
    }
    // About a unit axis +-e_k the general formula has cos on the other two
    // diagonal entries, +-sin in the plane of rotation, and t + c (exactly 1
    // for +Z) on the axis: only two columns mix.
    const double c = std::cos(value);
    const double s = joint.axis_negative ? -std::sin(value) : std::sin(value);
    const int k = joint.axis_index;
    // The rotation plane (a, b) of axis k, right-handed.
    static constexpr int kPlane[3][2] = {{1, 2}, {2, 0}, {0, 1}};
    const int a = kPlane[k][0], b = kPlane[k][1];
    const Eigen::Vector3d col_a = rotation.col(a), col_b = rotation.col(b);
    // About Y the product adds col_b's term first; IEEE addition is
    // commutative, so one expression gives the product's bits for every axis.
    rotation.col(a) = col_a * c + col_b * s;
    rotation.col(b) = col_a * -s + col_b * c;
    if (k == 2 && !joint.axis_negative) return;  // on the axis: exactly 1
    const double on_axis = (1 - c) + c;
    if (on_axis != 1.0) rotation.col(k) *= on_axis;
  }

  // Out of line, so that the common case above needs no large stack frame.
  [[gnu::noinline]] void rotateAboutGeneralAxis(const Eigen::Vector3d& axis, double value) {
    rotation = (rotation * axisRotation(axis, value)).eval();
  }
};

/// Composes the first `count` joints of `joints` (fixed ones included), each
/// driven joint taking its entry of `q`, onto `pose`.
inline void composeJoints(const std::vector<JointSnapshot>& joints, std::size_t count,
                          const Eigen::VectorXd& q, PoseAccumulator& pose) {
  for (std::size_t i = 0; i < count; ++i) {
    const JointSnapshot& joint = joints[i];
    pose.appendOrigin(joint);
    if (joint.value_index >= 0) pose.appendMotion(joint, joint.valueIn(q));
  }
}

/// True for the joint types whose motion is not modelled yet and is treated as
/// the identity.
inline bool isUnsupportedMotion(JointType type) {
  return type == JointType::Floating || type == JointType::Planar;
}

}  // namespace yarvel::detail
