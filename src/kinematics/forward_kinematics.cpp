#include "yarvel/forward_kinematics.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "kinematics/joint_snapshot.hpp"
#include "kinematics/pose_accumulator.hpp"
#include "kinematics/tree_walk.hpp"
#include "model/log.hpp"

namespace yarvel {
namespace {

using detail::composeJoints;
using detail::JointSnapshot;
using detail::PoseAccumulator;

}  // namespace

ForwardKinematics::ForwardKinematics(std::shared_ptr<const Robot> robot,
                                     const std::string& end_link, const std::string& base_link)
    : robot_(robot), chain_(std::move(robot), end_link, base_link) {
  buildTree();
  detail::logInfo("ForwardKinematics initialized for chain with {} DOF", chain_.getNumJoints());
}

ForwardKinematics::ForwardKinematics(const ForwardKinematics& other) = default;
ForwardKinematics& ForwardKinematics::operator=(const ForwardKinematics& other) = default;
ForwardKinematics::ForwardKinematics(ForwardKinematics&& other) noexcept = default;
ForwardKinematics& ForwardKinematics::operator=(ForwardKinematics&& other) noexcept = default;
ForwardKinematics::~ForwardKinematics() = default;

void ForwardKinematics::buildTree() {
  // The chain's slot joints take their values from the joint vector, and so do
  // the mimics of any of them (on the chain or in a side branch); every other
  // joint of the subtree stays at zero.
  std::unordered_map<const Joint*, int> value_of;
  const auto& actuated = chain_.getJoints();
  for (std::size_t i = 0; i < actuated.size(); ++i) {
    value_of.emplace(actuated[i].get(), static_cast<int>(i));
  }
  auto walk = detail::walkTree(*robot_, chain_.getBaseLink(), [&](const Joint& source) {
    const auto value = value_of.find(&source);
    return value == value_of.end() ? -1 : value->second;
  });
  walk.joints.clear();  // the robot's, not to be read after construction
  tree_ = std::make_shared<const detail::TreeWalk>(std::move(walk));
}

const std::vector<std::string>& ForwardKinematics::getAllLinkNames() const {
  return tree_->link_names;
}

void ForwardKinematics::checkExactSize(const Eigen::VectorXd& joint_angles) const {
  const std::size_t dof = chain_.getNumJoints();
  if (static_cast<std::size_t>(joint_angles.size()) != dof) {
    throw std::invalid_argument("Joint angles size (" + std::to_string(joint_angles.size()) +
                                ") does not match number of joints (" + std::to_string(dof) + ")");
  }
}

void ForwardKinematics::checkAtLeastDof(const Eigen::VectorXd& joint_angles) const {
  const std::size_t dof = chain_.getNumJoints();
  if (static_cast<std::size_t>(joint_angles.size()) < dof) {
    throw std::invalid_argument("Joint angles size (" + std::to_string(joint_angles.size()) +
                                ") is less than number of actuated joints (" + std::to_string(dof) +
                                ")");
  }
}

Transform ForwardKinematics::compute(const Eigen::VectorXd& joint_angles, bool check_bounds) const {
  Transform pose;
  compute(joint_angles, pose, check_bounds);
  return pose;
}

void ForwardKinematics::compute(const Eigen::VectorXd& joint_angles, Transform& pose,
                                bool check_bounds) const {
  checkExactSize(joint_angles);
  if (check_bounds) checkJointLimits(joint_angles);
  PoseAccumulator accumulator;
  composeJoints(chain_.snapshot_, chain_.snapshot_.size(), joint_angles, accumulator);
  pose = accumulator.toTransform();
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
  // of the entries of the first p joints of the path.
  const auto position = static_cast<std::size_t>(found - links.begin());
  PoseAccumulator accumulator;
  composeJoints(chain_.snapshot_, chain_.entry_ends_[position], joint_angles, accumulator);
  return accumulator.toTransform();
}

Transform ForwardKinematics::computeToJointIndex(const Eigen::VectorXd& joint_angles,
                                                 std::size_t index) const {
  // Compose the path up to and including the place of slot `index` (or of the
  // last slot), so that the result is the pose of that joint's child link.
  const auto& joints = chain_.snapshot_;
  const auto& places = chain_.slot_places_;
  const std::size_t count =
      places.empty() ? 0 : chain_.entry_ends_[places[std::min(index, places.size() - 1)] + 1];
  // A mimic before its source's place reads a later slot.
  std::size_t values_read = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (joints[i].value_index >= 0) {
      values_read = std::max(values_read, static_cast<std::size_t>(joints[i].value_index) + 1);
    }
  }
  if (static_cast<std::size_t>(joint_angles.size()) < values_read) {
    throw std::invalid_argument("Joint angles size (" + std::to_string(joint_angles.size()) +
                                ") is less than the " + std::to_string(values_read) +
                                " joints up to joint index " + std::to_string(index));
  }
  PoseAccumulator accumulator;
  composeJoints(joints, count, joint_angles, accumulator);
  return accumulator.toTransform();
}

void ForwardKinematics::computeAllLinkPoses(const Eigen::VectorXd& joint_angles,
                                            std::vector<Transform>& poses,
                                            bool check_bounds) const {
  checkAtLeastDof(joint_angles);
  if (check_bounds) checkJointLimits(joint_angles);
  detail::composeTreePoses(*tree_, joint_angles, poses);
}

std::unordered_map<std::string, Transform> ForwardKinematics::computeAllLinkTransforms(
    const Eigen::VectorXd& joint_angles, bool check_bounds) const {
  std::vector<Transform> poses;
  computeAllLinkPoses(joint_angles, poses, check_bounds);
  std::unordered_map<std::string, Transform> result;
  result.reserve(poses.size());
  for (std::size_t i = 0; i < poses.size(); ++i) result.emplace(tree_->link_names[i], poses[i]);
  return result;
}

void ForwardKinematics::checkJointLimits(const Eigen::VectorXd& joint_angles) const {
  checkAtLeastDof(joint_angles);
  for (std::size_t i = 0; i < chain_.snapshot_.size(); ++i) {
    const JointSnapshot& snapshot = chain_.snapshot_[i];
    // Prismatic joints are checked like revolute ones: a slide beyond its travel
    // is just as much out of bounds. A mimic joint is checked at its own value.
    if (snapshot.value_index < 0 || !snapshot.limits ||
        (snapshot.type != JointType::Revolute && snapshot.type != JointType::Prismatic)) {
      continue;
    }
    const double value = snapshot.valueIn(joint_angles);
    const JointLimits& limits = *snapshot.limits;
    // Written so that a NaN value fails the test too.
    if (!(limits.lower <= value && value <= limits.upper)) {
      throw std::runtime_error("Joint '" + chain_.entryName(i) + "' value " +
                               std::to_string(value) + " is out of bounds [" +
                               std::to_string(limits.lower) + ", " + std::to_string(limits.upper) +
                               "]");
    }
  }
}

}  // namespace yarvel
