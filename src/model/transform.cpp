/*
 * Builds rigid transforms from a position plus a quaternion or roll-pitch-yaw angles, reads them
 * back in those forms, and inverts and chains them. Both factories end in the same
 * quaternion-to-matrix formula, which holds only for unit quaternions. The readers work from the
 * stored matrix alone.
 */
#include "yarvel/transform.hpp"

#include <cmath>

namespace yarvel {
namespace {

// Rotation matrix of the quaternion (x, y, z, w), assumed normalised.
Eigen::Matrix3d rotationFromQuaternion(double x, double y, double z, double w) {
  Eigen::Matrix3d r;
  r << 1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y),  //
      2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x),   //
      2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y);
  return r;
}

Transform fromRotationAndTranslation(const Eigen::Matrix3d& rotation,
                                     const Eigen::Vector3d& translation) {
  // Identity supplies the bottom row (0, 0, 0, 1); the assignments below write only the top three
  // rows.
  Eigen::Isometry3d iso = Eigen::Isometry3d::Identity();
  iso.linear() = rotation;
  iso.translation() = translation;
  return Transform(iso);
}

}  // namespace

Transform Transform::fromPositionQuaternion(const Eigen::Vector3d& position,
                                            const Eigen::Quaterniond& quaternion) {
  double x = quaternion.x(), y = quaternion.y(), z = quaternion.z(), w = quaternion.w();
  const double norm_squared = x * x + y * y + z * z + w * w;
  if (norm_squared > 0) {
    const double norm = std::sqrt(norm_squared);
    x /= norm;
    y /= norm;
    z /= norm;
    w /= norm;
  }
  // A zero quaternion falls through unchanged and yields the identity rotation.
  return fromRotationAndTranslation(rotationFromQuaternion(x, y, z, w), position);
}

Transform Transform::fromPositionRPY(const Eigen::Vector3d& position, const Eigen::Vector3d& rpy) {
  // Eigen's constructor takes w first. The product of the three half-angle factors turns by roll,
  // then pitch, then yaw about the fixed axes, the order asPositionRPY assumes.
  const Eigen::Quaterniond qz(std::cos(rpy.z() / 2), 0, 0, std::sin(rpy.z() / 2));
  const Eigen::Quaterniond qy(std::cos(rpy.y() / 2), 0, std::sin(rpy.y() / 2), 0);
  const Eigen::Quaterniond qx(std::cos(rpy.x() / 2), std::sin(rpy.x() / 2), 0, 0);
  const Eigen::Quaterniond q = qz * qy * qx;  // deliberately not renormalised
  return fromRotationAndTranslation(rotationFromQuaternion(q.x(), q.y(), q.z(), q.w()), position);
}

Eigen::Matrix4d Transform::asMatrix() const { return isometry_.matrix(); }

std::pair<Eigen::Vector3d, Eigen::Quaterniond> Transform::asPositionQuaternion() const {
  const Eigen::Matrix4d& m = isometry_.matrix();
  double q[3];
  double w;
  const double trace = m(0, 0) + m(1, 1) + m(2, 2);
  // For a rotation the trace is 4w² - 1, so the root is 2|w|: the identity has trace 3, giving s =
  // 2 and w = 1.
  if (trace > 0) {
    double s = std::sqrt(trace + 1.0);
    w = s / 2;
    s = 0.5 / s;
    q[0] = (m(2, 1) - m(1, 2)) * s;
    q[1] = (m(0, 2) - m(2, 0)) * s;
    q[2] = (m(1, 0) - m(0, 1)) * s;
  } else {
    // With w small or zero, dividing by it is ruled out, so the largest diagonal entry selects the
    // largest of x, y and z as divisor. A half turn about x, diag(1, -1, -1), gives i = 0, s = 2,
    // q[0] = 1 and w = 0.
    int i = 0;
    if (m(1, 1) > m(0, 0)) i = 1;
    if (m(2, 2) > m(i, i)) i = 2;
    const int j = (i + 1) % 3;
    const int k = (j + 1) % 3;
    double s = std::sqrt(m(i, i) - m(j, j) - m(k, k) + 1.0);
    q[i] = s / 2;
    s = 0.5 / s;
    w = (m(k, j) - m(j, k)) * s;
    q[j] = (m(j, i) + m(i, j)) * s;
    q[k] = (m(k, i) + m(i, k)) * s;
  }
  Eigen::Quaterniond quaternion(w, q[0], q[1], q[2]);
  const double norm_squared = quaternion.coeffs().squaredNorm();
  if (norm_squared > 0) quaternion.coeffs() /= std::sqrt(norm_squared);
  return {translation(), quaternion};
}

std::pair<Eigen::Vector3d, Eigen::Vector3d> Transform::asPositionRPY() const {
  const Eigen::Matrix4d& m = isometry_.matrix();
  const double roll = std::atan2(m(2, 1), m(2, 2));
  // The root is never negative, so pitch stays within ±π/2; angles (0, 2, 0) come back as about
  // (3.14, 1.14, 3.14), the same rotation.
  const double pitch = std::atan2(-m(2, 0), std::sqrt(m(2, 1) * m(2, 1) + m(2, 2) * m(2, 2)));
  const double yaw = std::atan2(m(1, 0), m(0, 0));
  return {translation(), Eigen::Vector3d(roll, pitch, yaw)};
}

Transform Transform::inverse() const {
  // The transpose equals the inverse only while the linear part is a pure rotation.
  const Eigen::Matrix3d rt = isometry_.linear().transpose();
  return fromRotationAndTranslation(rt, -rt * isometry_.translation());
}

Transform Transform::operator*(const Transform& other) const {
  // Affine composition on the 3x4 parts; the bottom row is forced to (0, 0, 0, 1).
  Eigen::Isometry3d result;
  // Skipping Eigen's temporary is fine because result shares no storage with either operand.
  result.linear().noalias() = isometry_.linear() * other.isometry_.linear();
  result.translation().noalias() = isometry_.linear() * other.isometry_.translation();
  result.translation() += isometry_.translation();
  result.matrix().row(3) << 0, 0, 0, 1;
  return Transform(result);
}

}  // namespace yarvel
