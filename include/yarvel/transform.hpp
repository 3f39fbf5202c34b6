#pragma once

#include <Eigen/Geometry>
#include <utility>

#include "yarvel/export.hpp"

namespace yarvel {

/// Rigid-body pose: rotation R and translation t (metres), stored as one
/// Eigen::Isometry3d. Quaternions are (x, y, z, w); roll-pitch-yaw triples are
/// (roll, pitch, yaw) with R = Rz(yaw) * Ry(pitch) * Rx(roll).
class YARVEL_API Transform {
 public:
  /// Identity pose.
  Transform() : isometry_(Eigen::Isometry3d::Identity()) {}
  /// Stores the given 4x4 matrix unchanged (no orthonormalisation).
  explicit Transform(const Eigen::Isometry3d& isometry) : isometry_(isometry) {}

  /// Pose from a position and a quaternion (x, y, z, w); the quaternion is
  /// normalised first, and the zero quaternion gives the identity rotation.
  static Transform fromPositionQuaternion(const Eigen::Vector3d& position,
                                          const Eigen::Quaterniond& quaternion);
  /// Pose from a position and roll-pitch-yaw angles about the fixed X, Y, Z axes.
  static Transform fromPositionRPY(const Eigen::Vector3d& position, const Eigen::Vector3d& rpy);

  /// The whole 4x4 homogeneous matrix.
  Eigen::Matrix4d asMatrix() const;
  /// Translation and unit quaternion of the rotation (no sign convention on w).
  std::pair<Eigen::Vector3d, Eigen::Quaterniond> asPositionQuaternion() const;
  /// Translation and (roll, pitch, yaw).
  std::pair<Eigen::Vector3d, Eigen::Vector3d> asPositionRPY() const;

  /// Rigid inverse: rotation R^T, translation -R^T t.
  Transform inverse() const;
  /// Composition this * other: a point is mapped by other first, then by this.
  /// The bottom rows of both operands are ignored.
  Transform operator*(const Transform& other) const;

  /// The upper-left 3x3 block as stored.
  Eigen::Matrix3d rotation() const { return isometry_.linear(); }
  /// The translation column.
  Eigen::Vector3d translation() const { return isometry_.translation(); }

 private:
  Eigen::Isometry3d isometry_;
};

}  // namespace yarvel
