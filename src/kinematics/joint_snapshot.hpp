#pragma once

#include <Eigen/Core>
#include <optional>
#include <string>
#include <vector>

#include "yarvel/robot_model.hpp"

namespace yarvel::detail {

/// One elementary joint as the kinematics classes compute with it: a copy of
/// its type, origin, axis and limits taken when the chain (or tree) was built,
/// laid out flat so that the hot loops touch no shared pointer and no string.
/// A planar or floating joint is several of these in a row (see snapshotsOf).
struct JointSnapshot {
  JointType type = JointType::Fixed;
  Eigen::Matrix3d origin_rotation = Eigen::Matrix3d::Identity();
  Eigen::Vector3d origin_translation = Eigen::Vector3d::Zero();
  Eigen::Vector3d axis = Eigen::Vector3d::UnitZ();  ///< as stored, not normalised
  std::optional<JointLimits> limits;
  bool rotates_origin = false;     ///< origin rotation differs from the identity
  bool translates_origin = false;  ///< origin translation differs from zero
  /// 0, 1 or 2 when the origin rotation turns about that coordinate axis only
  /// (exact 1 on it, exact zeros beside it), else -1: it then mixes two columns.
  int origin_axis_index = -1;
  /// 0, 1 or 2 when the axis is exactly plus or minus that unit vector, else -1.
  int axis_index = -1;
  bool axis_negative = false;
  /// Entry of the joint vector that drives this joint; -1 for none (fixed joints,
  /// and joints of a side branch, which stay at zero).
  int value_index = -1;
  /// A mimic joint takes multiplier * q[value_index] + offset, any other joint
  /// q[value_index] itself (not 1 * q + 0, which would turn -0.0 into 0.0).
  bool mimics = false;
  double multiplier = 1.0;
  double offset = 0.0;

  /// Copies `joint` as one entry; `value_index` as described above, not a mimic.
  static JointSnapshot of(const Joint& joint, int value_index);

  /// The joint's value in the joint vector `q` (value_index must be set).
  double valueIn(const Eigen::VectorXd& q) const {
    return mimics ? multiplier * q[value_index] + offset : q[value_index];
  }
};

/// Number of joint-vector entries a joint of `type` takes: 0 for a fixed joint,
/// 3 for a planar one, 6 for a floating one, 1 for any other.
int entryCountOf(JointType type);

/// The joint as elementary entries driven by the joint-vector entries
/// first_value_index, first_value_index + 1, ... (entryCountOf of its type).
/// A revolute, continuous, prismatic or fixed joint is one entry. The first
/// entry carries the joint's origin, the others none.
///
/// Planar, with n the joint axis normalised: a prismatic entry along u, one
/// along v, then a continuous one about n. u is the coordinate axis least
/// aligned with n (x first on a tie) made perpendicular to n and normalised,
/// v = n x u; so u = x and v = y for n = z.
///
/// Floating: prismatic entries along x, y and z of the joint frame, then
/// continuous ones about x, y and z, each turning about the axis as the ones
/// before have left it: R = Rx(rx) Ry(ry) Rz(rz). The axis is not used.
///
/// The translations of both are bounded by the joint's `<limit>` lower and
/// upper when lower < upper (a `<limit>` without them reads as [0, 0], which
/// would pin a base in place), else unbounded; the rotations never are.
///
/// With first_value_index < 0 (a joint nothing drives) the joint is one entry
/// that stays at its origin.
std::vector<JointSnapshot> snapshotsOf(const Joint& joint, int first_value_index);

/// Names of the entries of snapshotsOf: the joint's name for a one-entry joint,
/// `name_x`, `name_y`, `name_theta` for a planar one and `name_x`, `name_y`,
/// `name_z`, `name_rx`, `name_ry`, `name_rz` for a floating one.
std::vector<std::string> entryNamesOf(const Joint& joint);

}  // namespace yarvel::detail
