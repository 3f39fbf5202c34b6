#include "kinematics/joint_snapshot.hpp"

#include <Eigen/Geometry>
#include <cmath>

namespace yarvel::detail {
namespace {

// The coordinate axis k a rotation turns about (row and column k those of the
// identity, exactly), or -1.
int coordinateAxisOf(const Eigen::Matrix3d& rotation) {
  for (int k = 0; k < 3; ++k) {
    if (rotation.row(k) == Eigen::RowVector3d::Unit(k) &&
        rotation.col(k) == Eigen::Vector3d::Unit(k)) {
      return k;
    }
  }
  return -1;
}

void setAxis(JointSnapshot& snapshot, const Eigen::Vector3d& axis) {
  snapshot.axis = axis;
  snapshot.axis_index = -1;
  snapshot.axis_negative = false;
  for (int i = 0; i < 3; ++i) {
    const Eigen::Vector3d unit = Eigen::Vector3d::Unit(i);
    if (axis == unit || axis == -unit) {
      snapshot.axis_index = i;
      snapshot.axis_negative = axis[i] < 0;
    }
  }
}

// An entry of a planar or floating joint after its first: no origin of its own.
JointSnapshot elementary(JointType type, const Eigen::Vector3d& axis, int value_index) {
  JointSnapshot snapshot;
  snapshot.type = type;
  setAxis(snapshot, axis);
  snapshot.value_index = value_index;
  return snapshot;
}

// The translations' bounds (see snapshotsOf): a [0, 0] range, what a <limit>
// with only effort and velocity reads as, leaves them free.
std::optional<JointLimits> translationLimits(const Joint& joint) {
  const auto& limits = joint.getLimits();
  if (limits && limits->lower < limits->upper) return limits;
  return std::nullopt;
}

// The in-plane directions (u, v) of a planar joint with unit normal n.
std::pair<Eigen::Vector3d, Eigen::Vector3d> planeBasis(const Eigen::Vector3d& n) {
  int least = 0;
  for (int i = 1; i < 3; ++i) {
    if (std::abs(n[i]) < std::abs(n[least])) least = i;
  }
  Eigen::Vector3d u = Eigen::Vector3d::Unit(least) - n[least] * n;
  // Exact coordinate axes stay exact, so the loops take their fast paths.
  if (n[least] != 0.0) u.normalize();
  return {u, n.cross(u)};
}

}  // namespace

JointSnapshot JointSnapshot::of(const Joint& joint, int value_index) {
  JointSnapshot snapshot;
  snapshot.type = joint.getType();
  const Transform& origin = joint.getOrigin();
  snapshot.origin_rotation = origin.rotation();
  snapshot.origin_translation = origin.translation();
  setAxis(snapshot, joint.getAxis());
  snapshot.limits = joint.getLimits();
  // Exact comparisons: skipping a product with an exact identity or zero leaves
  // every result bit unchanged, which an approximate test would not.
  snapshot.rotates_origin = snapshot.origin_rotation != Eigen::Matrix3d::Identity();
  snapshot.translates_origin = snapshot.origin_translation != Eigen::Vector3d::Zero();
  if (snapshot.rotates_origin) snapshot.origin_axis_index = coordinateAxisOf(origin.rotation());
  snapshot.value_index = value_index;
  return snapshot;
}

int entryCountOf(JointType type) {
  switch (type) {
    case JointType::Fixed:
      return 0;
    case JointType::Planar:
      return 3;
    case JointType::Floating:
      return 6;
    default:
      return 1;
  }
}

std::vector<JointSnapshot> snapshotsOf(const Joint& joint, int first_value_index) {
  const JointType type = joint.getType();
  if (first_value_index < 0 || (type != JointType::Planar && type != JointType::Floating)) {
    return {JointSnapshot::of(joint, first_value_index)};
  }
  std::vector<Eigen::Vector3d> slides, turns;
  if (type == JointType::Planar) {
    const double length = joint.getAxis().norm();
    // The parser refuses a zero axis; a model built by hand falls back to z.
    const Eigen::Vector3d n =
        length > 0.0 ? Eigen::Vector3d(joint.getAxis() / length) : Eigen::Vector3d::UnitZ();
    const auto [u, v] = planeBasis(n);
    slides = {u, v};
    turns = {n};
  } else {
    slides = turns = {Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(), Eigen::Vector3d::UnitZ()};
  }
  std::vector<JointSnapshot> entries;
  int value_index = first_value_index;
  for (const auto& axis : slides) {
    entries.push_back(elementary(JointType::Prismatic, axis, value_index++));
    entries.back().limits = translationLimits(joint);
  }
  for (const auto& axis : turns) {
    entries.push_back(elementary(JointType::Continuous, axis, value_index++));
  }
  // The first entry carries the joint's origin.
  const JointSnapshot origin = JointSnapshot::of(joint, first_value_index);
  JointSnapshot& first = entries.front();
  first.origin_rotation = origin.origin_rotation;
  first.origin_translation = origin.origin_translation;
  first.rotates_origin = origin.rotates_origin;
  first.translates_origin = origin.translates_origin;
  first.origin_axis_index = origin.origin_axis_index;
  return entries;
}

std::vector<std::string> entryNamesOf(const Joint& joint) {
  const std::string& name = joint.getName();
  switch (joint.getType()) {
    case JointType::Planar:
      return {name + "_x", name + "_y", name + "_theta"};
    case JointType::Floating:
      return {name + "_x", name + "_y", name + "_z", name + "_rx", name + "_ry", name + "_rz"};
    default:
      return {name};
  }
}

}  // namespace yarvel::detail
