#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "yarvel/export.hpp"
#include "yarvel/kinematic_chain.hpp"
#include "yarvel/robot.hpp"
#include "yarvel/transform.hpp"

namespace yarvel {

namespace detail {
struct TreeWalk;
}

/// Poses along one kinematic chain, in the frame of the chain's base link.
/// Joint vectors hold one value per slot of the chain (KinematicChain: one per
/// actuated joint that mimics no other, three per planar joint, six per
/// floating one), in chain order (radians for turns, metres for slides); mimic
/// joints, side branches' included, follow the slot of their source.
///
/// Works on the snapshot its chain takes at construction (see KinematicChain),
/// and snapshots the subtree below the base link for computeAllLinkTransforms at
/// the same time. Every const operation may be called from several threads at
/// once.
class YARVEL_API ForwardKinematics {
 public:
  /// Builds the chain from `base_link` (empty: the root link) to `end_link`, and
  /// indexes the links below the base link. Linear in the robot's size.
  ForwardKinematics(std::shared_ptr<const Robot> robot, const std::string& end_link,
                    const std::string& base_link);
  ForwardKinematics(const ForwardKinematics& other);
  ForwardKinematics& operator=(const ForwardKinematics& other);
  ForwardKinematics(ForwardKinematics&& other) noexcept;
  ForwardKinematics& operator=(ForwardKinematics&& other) noexcept;
  ~ForwardKinematics();

  /// Pose of the end link. Throws std::invalid_argument when the vector does not
  /// have DOF entries and, with `check_bounds`, std::runtime_error for a value
  /// outside its joint's limits. Allocates nothing.
  Transform compute(const Eigen::VectorXd& joint_angles, bool check_bounds = false) const;

  /// compute() into `pose`, with the same checks and the same result; for loops
  /// that keep their result in place. Allocates nothing.
  void compute(const Eigen::VectorXd& joint_angles, Transform& pose,
               bool check_bounds = false) const;

  /// Pose of a link of the chain: every joint from the base up to that link,
  /// fixed joints included (the same pose computeAllLinkTransforms gives it).
  Transform computeToLink(const Eigen::VectorXd& joint_angles, const std::string& target_link,
                          bool check_bounds = false) const;

  /// Poses of every link reachable downward from the base link, side branches
  /// included with their joints at zero, except for a slot's joint and mimics of
  /// one (a gripper's other finger, say), which move with the joint vector.
  /// Extra entries of the vector are ignored.
  std::unordered_map<std::string, Transform> computeAllLinkTransforms(
      const Eigen::VectorXd& joint_angles, bool check_bounds = false) const;

  /// The poses of computeAllLinkTransforms as a flat list: entry i is the pose
  /// of getAllLinkNames()[i]. `poses` is resized to that length, so a caller
  /// that reuses it allocates nothing after the first call. Same checks.
  void computeAllLinkPoses(const Eigen::VectorXd& joint_angles, std::vector<Transform>& poses,
                           bool check_bounds = false) const;

  /// Every link reachable downward from the base link, base link first, each
  /// after its parent (breadth first, children in the robot's joint order).
  const std::vector<std::string>& getAllLinkNames() const;

  /// Pose of the child link of the joint at the place of slot `index` (see
  /// KinematicChain: without mimic joints, actuated joint `index`), every joint
  /// of the path before it included; an index past the last slot means the
  /// last one. Throws std::invalid_argument when the vector has fewer entries
  /// than the joints composed read.
  Transform computeToJointIndex(const Eigen::VectorXd& joint_angles, std::size_t index) const;

  /// Throws std::runtime_error for the first revolute or prismatic value outside
  /// its (inclusive) limits, a NaN value included (a mimic joint's own value
  /// against its own limits); std::invalid_argument when the
  /// vector has fewer than DOF entries.
  void checkJointLimits(const Eigen::VectorXd& joint_angles) const;

  const KinematicChain& getChain() const { return chain_; }
  std::size_t getNumJoints() const { return chain_.getNumJoints(); }

 private:
  friend struct detail::BatchAccess;

  void checkExactSize(const Eigen::VectorXd& joint_angles) const;
  void checkAtLeastDof(const Eigen::VectorXd& joint_angles) const;
  void buildTree();

  std::shared_ptr<const Robot> robot_;
  KinematicChain chain_;
  /// The subtree below the base link (detail::walkTree), its joints driven by
  /// the chain's slots; shared by copies.
  std::shared_ptr<const detail::TreeWalk> tree_;
};

}  // namespace yarvel
