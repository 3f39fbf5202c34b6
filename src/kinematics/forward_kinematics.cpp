#include "yarvel/forward_kinematics.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <stdexcept>
#include <string>

#include "kinematics/pose_accumulator.hpp"
#include "yarvel/logger.hpp"

namespace yarvel {
namespace {

using detail::isUnsupportedMotion;
using detail::PoseAccumulator;

void warnUnsupported(JointType type) {
  getLogger()->warn("Joint type not fully supported: {}", static_cast<int>(type));
}

// Composes the first `count` joints of the chain (fixed ones included), each
// actuated joint taking the next entry of `q`.
PoseAccumulator composeJoints(const KinematicChain& chain, const Eigen::VectorXd& q,
                              std::size_t count) {
  PoseAccumulator pose;
  const auto& joints = chain.getAllJoints();
  Eigen::Index k = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const Joint& joint = *joints[i];
    pose.append(joint.getOrigin());
    if (!joint.isActuated()) continue;
    if (isUnsupportedMotion(joint.getType())) warnUnsupported(joint.getType());
    pose.appendMotion(joint, q[k++]);
  }
  return pose;
}

}  // namespace

ForwardKinematics::ForwardKinematics(std::shared_ptr<const Robot> robot,
                                     const std::string& end_link, const std::string& base_link)
    : robot_(robot), chain_(std::move(robot), end_link, base_link) {
  getLogger()->info("ForwardKinematics initialized for chain with {} DOF", chain_.getNumJoints());
}

Transform ForwardKinematics::compute(const Eigen::VectorXd& joint_angles, bool check_bounds) const {
  const std::size_t dof = chain_.getNumJoints();
  if (static_cast<std::size_t>(joint_angles.size()) != dof) {
    throw std::invalid_argument("Joint angles size (" + std::to_string(joint_angles.size()) +
                                ") does not match number of joints (" + std::to_string(dof) + ")");
  }
  if (check_bounds) checkJointLimits(joint_angles);
  return composeJoints(chain_, joint_angles, chain_.getAllJoints().size()).toTransform();
}

Transform ForwardKinematics::computeToLink(const Eigen::VectorXd& joint_angles,
                                           const std::string& target_link,
                                           bool check_bounds) const {
  if (static_cast<std::size_t>(joint_angles.size()) != chain_.getNumJoints()) {
    throw std::invalid_argument("Joint angles size does not match number of joints");
  }
  if (check_bounds) checkJointLimits(joint_angles);
  const auto& links = chain_.getLinkNames();
  const auto found = std::find(links.begin(), links.end(), target_link);
  if (found == links.end()) {
    throw std::invalid_argument("Target link '" + target_link + "' not found in kinematic chain");
  }
  // Link p of the path is the child of joint p - 1, so its pose is the product
  // of the first p joints of the path.
  const auto position = static_cast<std::size_t>(found - links.begin());
  return composeJoints(chain_, joint_angles, position).toTransform();
}

Transform ForwardKinematics::computeToJointIndex(const Eigen::VectorXd& joint_angles,
                                                 std::size_t index) const {
  // Compose the path up to and including actuated joint `index` (or the last
  // actuated joint), so that the result is the pose of that joint's child link.
  const auto& joints = chain_.getAllJoints();
  std::size_t count = 0;
  std::size_t actuated_seen = 0;
  for (std::size_t i = 0; i < joints.size(); ++i) {
    if (!joints[i]->isActuated()) continue;
    count = i + 1;
    if (actuated_seen++ == index) break;
  }
  return composeJoints(chain_, joint_angles, count).toTransform();
}

std::unordered_map<std::string, Transform> ForwardKinematics::computeAllLinkTransforms(
    const Eigen::VectorXd& joint_angles, bool check_bounds) const {
  const std::size_t dof = chain_.getNumJoints();
  if (static_cast<std::size_t>(joint_angles.size()) < dof) {
    throw std::invalid_argument("Joint angles size (" + std::to_string(joint_angles.size()) +
                                ") is less than number of actuated joints (" + std::to_string(dof) +
                                ")");
  }
  if (check_bounds) checkJointLimits(joint_angles);

  std::unordered_map<std::string, double> values;
  const auto& actuated = chain_.getJoints();
  for (std::size_t i = 0; i < actuated.size(); ++i) {
    values[actuated[i]->getName()] = joint_angles[static_cast<Eigen::Index>(i)];
  }

  std::unordered_map<std::string, Transform> result;
  result[chain_.getBaseLink()] = Transform();
  std::deque<std::string> queue{chain_.getBaseLink()};
  while (!queue.empty()) {
    const std::string link = std::move(queue.front());
    queue.pop_front();
    const Transform parent_pose = result[link];
    for (const auto& joint : robot_->getChildJoints(link)) {
      const std::string& child = joint->getChildLink();
      if (result.count(child)) continue;  // reached before, or a cycle back up
      PoseAccumulator pose;
      pose.append(joint->getOrigin());
      if (isUnsupportedMotion(joint->getType())) {
        warnUnsupported(joint->getType());
      } else {
        const auto value = values.find(joint->getName());
        if (value != values.end()) pose.appendMotion(*joint, value->second);
      }
      result[child] = parent_pose * pose.toTransform();
      queue.push_back(child);
    }
  }
  return result;
}

void ForwardKinematics::checkJointLimits(const Eigen::VectorXd& joint_angles) const {
  const auto& joints = chain_.getJoints();
  for (std::size_t i = 0; i < joints.size(); ++i) {
    const Joint& joint = *joints[i];
    const auto type = joint.getType();
    // Prismatic joints are checked like revolute ones: a slide beyond its travel
    // is just as much out of bounds.
    if (!joint.getLimits() || (type != JointType::Revolute && type != JointType::Prismatic)) {
      continue;
    }
    const double value = joint_angles[static_cast<Eigen::Index>(i)];
    const JointLimits& limits = *joint.getLimits();
    if (limits.lower > value || value > limits.upper) {
      throw std::runtime_error("Joint '" + joint.getName() + "' value " + std::to_string(value) +
                               " is out of bounds [" + std::to_string(limits.lower) + ", " +
                               std::to_string(limits.upper) + "]");
    }
  }
}

}  // namespace yarvel
