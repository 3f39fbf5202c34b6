#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "yarvel/export.hpp"
#include "yarvel/jacobian_calculator.hpp"
#include "yarvel/kinematic_chain.hpp"
#include "yarvel/robot.hpp"
#include "yarvel/transform.hpp"

namespace yarvel {

namespace detail {
struct TreeWalk;
}

/// The range a joint is sampled, searched from or offered on a slider over,
/// the one rule for every part of the library: `bounds` where both are given
/// and finite; one full turn, [-pi, pi], without either; with one bound only,
/// the range that reaches 2 pi from it (radians, or metres for a sliding
/// joint), so that the range never turns inside out. `bounds` are as
/// KinematicChain::getJointLimits and TreeKinematics::getJointLimits give
/// them: none for a continuous joint, whatever its `<limit>` says, which so
/// ranges over one full turn, [-pi, pi].
YARVEL_API std::pair<double, double> jointRange(const std::optional<JointLimits>& bounds);

/// The whole robot below a base link as one immutable snapshot: the links, the
/// joints that join them (origins, axes, types, limits), mimic joints resolved
/// to the joints that drive them, in parent order. Whole-tree poses and
/// Jacobians of any link with respect to the whole joint vector.
///
/// Joint vector: one entry per joint that drives others, in the robot's joint
/// order (Robot::getJoints): every actuated joint below the base that mimics
/// no other, and the source of a mimic joint below the base whose source is
/// not. From the root link these are Robot::getIndependentJoints, in that
/// order. Mimic joints take multiplier * entry + offset, their chain of mimics
/// composed. Radians for turning joints, metres for sliding ones.
///
/// A snapshot: everything is copied at construction and the robot is never
/// read again, so later edits of the robot (Joint::setOrigin, ...) do not
/// reach it. Every member function is const and may be called from several
/// threads at once.
class YARVEL_API TreeKinematics {
 public:
  /// The tree below `base_link` (empty: the robot's root link). Throws
  /// std::invalid_argument for a robot that Robot::findProblem rejects or an
  /// unknown base link.
  explicit TreeKinematics(const Robot& robot, const std::string& base_link = "");
  ~TreeKinematics();
  TreeKinematics(const TreeKinematics& other);
  TreeKinematics(TreeKinematics&& other) noexcept;
  TreeKinematics& operator=(const TreeKinematics& other);
  TreeKinematics& operator=(TreeKinematics&& other) noexcept;

  /// Number of entries of the joint vector.
  std::size_t getNumJoints() const { return joint_names_.size(); }
  /// Name of the joint of each entry of the joint vector.
  const std::vector<std::string>& getJointNames() const { return joint_names_; }
  /// Type of the joint of each entry.
  const std::vector<JointType>& getJointTypes() const { return joint_types_; }
  /// Limits of each entry: the joint's own, none for a continuous joint.
  const std::vector<std::optional<JointLimits>>& getJointLimits() const { return limits_; }
  /// jointRange of each entry.
  const std::vector<std::pair<double, double>>& getRanges() const { return ranges_; }
  /// Entry of the joint called `name`, or -1 when no entry has that name.
  int entryOf(const std::string& name) const;

  const std::string& getBaseLink() const;
  /// The links below the base, base first, each after its parent: the order of
  /// computePoses.
  const std::vector<std::string>& getLinkNames() const;
  /// Index of `link` in getLinkNames(), -1 when it is not below the base.
  int indexOf(const std::string& link) const;
  /// Index of link i's parent link, -1 for the base. Throws std::out_of_range.
  int parentOf(int link) const;
  /// Whether link i is joined to its parent by a joint that never moves (a
  /// fixed joint, or one that takes no entry); false for the base.
  bool hasRigidParentJoint(int link) const;
  /// The name of the joint above link i; empty for the base.
  const std::string& parentJointName(int link) const;

  /// Entry of each slot of `chain` (KinematicChain::getJoints()), -1 for a slot
  /// whose joint has no entry here (a chain that does not hang below the base).
  std::vector<int> entriesOfChain(const KinematicChain& chain) const;
  /// Writes the chain's joint vector `chain_q` into the whole-robot vector `q`
  /// at the entries `entries` (from entriesOfChain); other entries keep their
  /// values. Throws std::invalid_argument on a size mismatch or a slot without entry.
  static void placeChainValues(const std::vector<int>& entries, const Eigen::VectorXd& chain_q,
                               Eigen::VectorXd& q);

  /// For each link of getLinkNames(), the nearest link at or above it whose
  /// parent joint takes one of the entries `moving` (a mimic of one included);
  /// 0, the base, when there is none. Two links with the same anchor keep their
  /// relative pose whatever the values of those entries; links anchored at the
  /// base keep theirs in the base frame.
  std::vector<int> anchorsMovedBy(const std::vector<int>& moving) const;

  /// Pose of every link of getLinkNames() in the base link's frame, into
  /// `poses` (resized; once it has that size nothing is allocated). A link of
  /// a chain gets bit for bit the pose ForwardKinematics gives it for the same
  /// joint values. Throws std::invalid_argument when `q` has not getNumJoints()
  /// entries or holds a NaN.
  void computePoses(const Eigen::VectorXd& q, std::vector<Transform>& poses) const;

  /// The 6 x getNumJoints() Jacobian of link `link` (an index of
  /// getLinkNames()) with respect to the whole joint vector, of the kind `type`
  /// with the frame conventions of JacobianType (Analytic: the twist of the
  /// link's origin in base coordinates; Geometric: in the link's own frame).
  /// Columns of entries that do not move the link are zero; a mimic adds its
  /// multiplier times its motion to its source's column. `poses` is scratch for
  /// computePoses (and holds its result afterwards); `jacobian` is resized,
  /// nothing allocated once both have their sizes. Throws as computePoses,
  /// and std::out_of_range for an unknown link index.
  void computeJacobian(const Eigen::VectorXd& q, int link, JacobianType type,
                       std::vector<Transform>& poses, Eigen::MatrixXd& jacobian) const;
  /// computeJacobian of the link called `link`; throws std::invalid_argument
  /// for a link not below the base.
  Eigen::MatrixXd jacobian(const Eigen::VectorXd& q, const std::string& link,
                           JacobianType type = JacobianType::Analytic) const;

 private:
  void checkJointVector(const Eigen::VectorXd& q) const;

  std::unique_ptr<detail::TreeWalk> walk_;
  std::vector<std::string> joint_names_;
  std::vector<JointType> joint_types_;
  std::vector<std::optional<JointLimits>> limits_;
  std::vector<std::pair<double, double>> ranges_;
  std::vector<std::string> parent_joint_names_;
};

}  // namespace yarvel
