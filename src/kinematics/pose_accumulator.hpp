#pragma once

#include <Eigen/Core>
#include <algorithm>
#include <cstddef>
#include <vector>

#include "kinematics/axis_rotation.hpp"
#include "kinematics/joint_sines.hpp"
#include "kinematics/joint_snapshot.hpp"
#include "yarvel/robot_model.hpp"
#include "yarvel/transform.hpp"

namespace yarvel::detail {

/// A pose composed joint by joint, kept as rotation and translation so that
/// each step costs at most one 3x3 product and one matrix-vector product.
///
/// The steps reproduce, bit for bit, the products of the general formulas
/// (origin rotation times joint rotation from axisRotation, for the same sine
/// and cosine): they only leave out terms that are exact zeros or exact ones in
/// those products.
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
    if (!joint.rotates_origin) return;
    if (joint.origin_axis_index >= 0) {
      turnAboutCoordinateAxis(joint.origin_axis_index, joint.origin_rotation);
    } else {
      rotation = (rotation * joint.origin_rotation).eval();
    }
  }

  /// this = this * M(joint, q) for an elementary entry (revolute, continuous,
  /// prismatic; see snapshotsOf); identity for a fixed one. `c` and `s` are the
  /// cosine and sine of a turning joint's value (see forEachJoint).
  void appendMotion(const JointSnapshot& joint, const Eigen::VectorXd& q, double c, double s) {
    switch (joint.type) {
      case JointType::Revolute:
      case JointType::Continuous:
        rotate(joint, c, s);
        break;
      case JointType::Prismatic:
        translation.noalias() += rotation * (joint.axis * joint.valueIn(q));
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
  // The rotation plane (a, b) of coordinate axis k, right-handed.
  static constexpr int kPlane[3][2] = {{1, 2}, {2, 0}, {0, 1}};

  // rotation = rotation * turn, for a turn about coordinate axis k: the full
  // product's third term in each column of the plane is an exact zero, and
  // column k stays as it is.
  void turnAboutCoordinateAxis(int k, const Eigen::Matrix3d& turn) {
    const int a = kPlane[k][0], b = kPlane[k][1];
    const Eigen::Vector3d col_a = rotation.col(a), col_b = rotation.col(b);
    rotation.col(a) = col_a * turn(a, a) + col_b * turn(b, a);
    rotation.col(b) = col_a * turn(a, b) + col_b * turn(b, b);
  }

  void rotate(const JointSnapshot& joint, double c, double s) {
    if (joint.axis_index < 0) {
      rotateAboutGeneralAxis(joint.axis, c, s);
      return;
    }
    // About a unit axis +-e_k the general formula has cos on the other two
    // diagonal entries, +-sin in the plane of rotation, and t + c (exactly 1
    // for +Z) on the axis: only two columns mix.
    if (joint.axis_negative) s = -s;
    const int k = joint.axis_index;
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
  [[gnu::noinline]] void rotateAboutGeneralAxis(const Eigen::Vector3d& axis, double c, double s) {
    rotation = (rotation * axisRotation(axis, c, s)).eval();
  }
};

/// Calls step(i, joints[i], c, s) for i in [begin, end), with c and s the
/// cosine and sine of a turning joint's value in `q` (1 and 0 for any other
/// joint). The sines of a block of joints (kBlock, a multiple of kSineLanes)
/// come from one vectorised call, which costs about what one scalar sine and
/// cosine do; the bits do not depend on the block.
template <std::size_t kBlock = kSineBlock, class Step>
void forEachJoint(const std::vector<JointSnapshot>& joints, std::size_t begin, std::size_t end,
                  const Eigen::VectorXd& q, Step&& step) {
  static_assert(kBlock % kSineLanes == 0 && kBlock <= kSineBlock, "whole vectors");
  alignas(64) double angles[kBlock], sines[kBlock], cosines[kBlock];
  for (std::size_t start = begin; start < end; start += kBlock) {
    const std::size_t count = std::min(kBlock, end - start);
    for (std::size_t i = 0; i < count; ++i) {
      const JointSnapshot& joint = joints[start + i];
      const bool turns = joint.value_index >= 0 &&
                         (joint.type == JointType::Revolute || joint.type == JointType::Continuous);
      angles[i] = turns ? joint.valueIn(q) : 0.0;
    }
    // Only up to the end of the last vector: a whole block is mostly padding.
    for (std::size_t i = count; i % kSineLanes != 0; ++i) angles[i] = 0.0;
    sinCos(angles, count, sines, cosines);
    for (std::size_t i = 0; i < count; ++i) {
      step(start + i, joints[start + i], cosines[i], sines[i]);
    }
  }
}

/// Composes the first `count` joints of `joints` (fixed ones included), each
/// driven joint taking its entry of `q`, onto `pose`.
inline void composeJoints(const std::vector<JointSnapshot>& joints, std::size_t count,
                          const Eigen::VectorXd& q, PoseAccumulator& pose) {
  forEachJoint(joints, 0, count, q,
               [&](std::size_t, const JointSnapshot& joint, double c, double s) {
                 pose.appendOrigin(joint);
                 if (joint.value_index >= 0) pose.appendMotion(joint, q, c, s);
               });
}

}  // namespace yarvel::detail
