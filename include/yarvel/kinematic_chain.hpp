#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "yarvel/export.hpp"
#include "yarvel/robot.hpp"
#include "yarvel/transform.hpp"

namespace yarvel {

class ForwardKinematics;
class JacobianCalculator;

namespace detail {

/// The batch kinematics' (yarvel::batch) way to the snapshots; defined there.
struct BatchAccess;

/// One elementary joint as the kinematics classes compute with it; defined in
/// the library's sources.
struct JointSnapshot;

}  // namespace detail

/// The serial path of a robot from a base link down to an end link, built by
/// walking parent joints up from the end link. Immutable after construction.
///
/// Its joint vector has one entry (a slot) per degree of freedom. Each
/// actuated joint of the path that mimics no other has a slot of its own, a
/// planar joint three (x, y in its plane, then the turn about its axis) and a
/// floating one six (x, y, z, then turns about x, y and z in succession); see
/// getJointNames() and docs/robot-files.md, "Joint types". A
/// mimic joint (Joint::getMimic, followed through any chain of mimics to the
/// joint that drives it) takes multiplier * slot + offset from its source's
/// slot: the source's own when the source is on the path, otherwise a slot
/// that holds the source's value, placed where the first mimic of that source
/// is (and shared by its other mimics); getJoints() lists the source there.
///
/// The chain is a snapshot: it copies every path joint's origin, axis and limits
/// when it is built, and every computation on it (forward kinematics,
/// Jacobians, limit checks) uses those copies. A joint changed afterwards (for
/// instance with Joint::setOrigin) affects only chains built after the change;
/// build a new chain, ForwardKinematics or JacobianCalculator to see it.
class YARVEL_API KinematicChain {
 public:
  /// Note the order: end link before base link. An empty base link selects the
  /// robot's root link. Throws std::invalid_argument for a null robot or an
  /// unknown link, a mimic joint on the path that cannot be followed (as
  /// Robot::validate() reports it) or joint limits that leave a slot no value,
  /// std::runtime_error when the base is not an ancestor of the end. Runs in
  /// time linear in the robot's number of joints (times the length of the
  /// longest chain of mimics on the path).
  KinematicChain(std::shared_ptr<const Robot> robot, const std::string& end_link,
                 const std::string& base_link);
  KinematicChain(const KinematicChain& other);
  KinematicChain& operator=(const KinematicChain& other);
  KinematicChain(KinematicChain&& other) noexcept;
  KinematicChain& operator=(KinematicChain&& other) noexcept;
  ~KinematicChain();

  /// Number of slots of the joint vector (the DOF): the actuated joints of the
  /// path less its mimic joints (a planar joint counting 3, a floating one 6),
  /// plus one per source of mimics off the path.
  std::size_t getNumJoints() const { return joints_.size(); }
  /// The joint of each slot, base side first (the robot's own joint objects):
  /// an actuated joint of the path that mimics no other, or the off-path source
  /// of mimic joints of the path. A planar or floating joint is listed once for
  /// each of its slots.
  const std::vector<std::shared_ptr<Joint>>& getJoints() const { return joints_; }
  /// The name of each slot: its joint's name, or for the slots of a planar
  /// joint `name_x`, `name_y`, `name_theta` and of a floating one `name_x`,
  /// `name_y`, `name_z`, `name_rx`, `name_ry`, `name_rz`.
  const std::vector<std::string>& getJointNames() const { return joint_names_; }
  /// How each slot moves its joint: Revolute, Continuous or Prismatic as its
  /// joint's type; Prismatic for the translations of a planar or floating
  /// joint and Continuous for their turns.
  const std::vector<JointType>& getJointTypes() const { return joint_types_; }
  /// Bounds of slot `index` as computed when the chain was built; the IK
  /// solvers bound their joints by these. The slot joint's limits, none for a
  /// continuous joint whatever its `<limit>` says (it turns freely; its effort
  /// and velocity stay on the Joint), intersected with the limits of every
  /// mimic of the path that the slot drives, mapped back to the slot ((lower -
  /// offset) / multiplier to (upper - offset) / multiplier, swapped for a
  /// negative multiplier; a zero multiplier or a continuous mimic constrains
  /// nothing). The translations of a planar or floating joint take its
  /// `<limit>` lower and upper when lower < upper, its turns none. Empty when
  /// nothing bounds the slot. Throws std::out_of_range for
  /// an index of DOF or more.
  const std::optional<JointLimits>& getJointLimits(std::size_t index) const {
    return limits_.at(index);
  }
  /// Every joint of the path, fixed ones included, base side first.
  const std::vector<std::shared_ptr<Joint>>& getAllJoints() const { return all_joints_; }
  /// Every link of the path, base link first, end link last.
  const std::vector<std::string>& getLinkNames() const { return link_names_; }
  const std::string& getBaseLink() const { return base_link_; }
  const std::string& getEndLink() const { return end_link_; }
  /// Origin transform of each joint of getAllJoints(), at the same index, as
  /// copied at construction.
  const std::vector<Transform>& getStaticTransforms() const { return static_transforms_; }

  /// Joints on the parent walk from `from` up to `to`, nearest to `from` first;
  /// empty when `to` is not an ancestor of `from`.
  std::vector<std::shared_ptr<Joint>> findPath(const std::string& from,
                                               const std::string& to) const;

 private:
  friend class ForwardKinematics;
  friend class JacobianCalculator;
  friend struct detail::BatchAccess;

  void buildChain();
  /// Fills joints_, joint_names_, joint_types_, limits_, slot_places_,
  /// snapshot_, entry_ends_ and has_mimics_ for the path.
  void assignSlots();
  /// Appends the entries of path joint `place` to snapshot_ and, from
  /// `first_slot` on, any slots of its own it takes (first_slot < 0: none).
  void addEntries(std::size_t place, int first_slot);
  /// The name of snapshot entry `entry` (see getJointNames).
  std::string entryName(std::size_t entry) const;
  /// Narrows the limits of `slot` to the values that keep `joint`, which it
  /// drives as multiplier * value + offset, within its own limits.
  void narrowSlotLimits(std::size_t slot, const Joint& joint, double multiplier, double offset);

  std::shared_ptr<const Robot> robot_;
  std::string base_link_;
  std::string end_link_;
  std::vector<std::shared_ptr<Joint>> joints_;
  std::vector<std::shared_ptr<Joint>> all_joints_;
  std::vector<std::string> link_names_;
  std::vector<Transform> static_transforms_;
  /// Limits of joints_, at the same index, as copied at construction.
  std::vector<std::optional<JointLimits>> limits_;
  std::vector<std::string> joint_names_;
  std::vector<JointType> joint_types_;
  /// The snapshot of all_joints_ as elementary entries (detail::snapshotsOf):
  /// joint i of the path is entries entry_ends_[i] to entry_ends_[i + 1] - 1.
  std::vector<detail::JointSnapshot> snapshot_;
  std::vector<std::size_t> entry_ends_;
  /// Index in all_joints_ of each slot's place (see the class comment).
  std::vector<std::size_t> slot_places_;
  /// True when a joint of the path mimics another: the Jacobian then sums
  /// several joints into one column.
  bool has_mimics_ = false;
};

}  // namespace yarvel
