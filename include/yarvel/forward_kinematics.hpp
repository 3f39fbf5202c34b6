#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

#include "yarvel/export.hpp"
#include "yarvel/kinematic_chain.hpp"
#include "yarvel/robot.hpp"
#include "yarvel/transform.hpp"

namespace yarvel {

/// Poses along one kinematic chain, in the frame of the chain's base link.
/// Joint vectors hold one value per actuated joint of the chain, in chain order
/// (radians for revolute and continuous joints, metres for prismatic ones).
class YARVEL_API ForwardKinematics {
 public:
  /// Builds the chain from `base_link` (empty: the root link) to `end_link`.
  ForwardKinematics(std::shared_ptr<const Robot> robot, const std::string& end_link,
                    const std::string& base_link);

  /// Pose of the end link. Throws std::invalid_argument when the vector does not
  /// have DOF entries and, with `check_bounds`, std::runtime_error for a value
  /// outside its joint's limits. Allocates nothing.
  Transform compute(const Eigen::VectorXd& joint_angles, bool check_bounds = false) const;

  /// Pose of a link of the chain: every joint from the base up to that link,
  /// fixed joints included (the same pose computeAllLinkTransforms gives it).
  Transform computeToLink(const Eigen::VectorXd& joint_angles, const std::string& target_link,
                          bool check_bounds = false) const;

  /// Poses of every link reachable downward from the base link, side branches
  /// included with their joints at zero. Extra entries of the vector are ignored.
  std::unordered_map<std::string, Transform> computeAllLinkTransforms(
      const Eigen::VectorXd& joint_angles, bool check_bounds = false) const;

  /// Pose of the child link of actuated joint `index` (joints 0..index and every
  /// fixed joint before it). The caller guarantees enough entries in the vector.
  Transform computeToJointIndex(const Eigen::VectorXd& joint_angles, std::size_t index) const;

  /// Throws std::runtime_error for the first revolute or prismatic value outside
  /// its (inclusive) limits. The caller guarantees DOF entries.
  void checkJointLimits(const Eigen::VectorXd& joint_angles) const;

  const KinematicChain& getChain() const { return chain_; }
  std::size_t getNumJoints() const { return chain_.getNumJoints(); }

 private:
  std::shared_ptr<const Robot> robot_;
  KinematicChain chain_;
};

}  // namespace yarvel
