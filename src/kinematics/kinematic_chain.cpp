#include "yarvel/kinematic_chain.hpp"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "model/log.hpp"

namespace yarvel {

namespace detail {

JointSnapshot JointSnapshot::of(const Joint& joint, int value_index) {
  JointSnapshot snapshot;
  snapshot.type = joint.getType();
  const Transform& origin = joint.getOrigin();
  snapshot.origin_rotation = origin.rotation();
  snapshot.origin_translation = origin.translation();
  snapshot.axis = joint.getAxis();
  snapshot.limits = joint.getLimits();
  // Exact comparisons: skipping a product with an exact identity or zero leaves
  // every result bit unchanged, which an approximate test would not.
  snapshot.rotates_origin = snapshot.origin_rotation != Eigen::Matrix3d::Identity();
  snapshot.translates_origin = snapshot.origin_translation != Eigen::Vector3d::Zero();
  for (int i = 0; i < 3; ++i) {
    const Eigen::Vector3d unit = Eigen::Vector3d::Unit(i);
    if (snapshot.axis == unit || snapshot.axis == -unit) {
      snapshot.axis_index = i;
      snapshot.axis_negative = snapshot.axis[i] < 0;
    }
  }
  snapshot.value_index = value_index;
  return snapshot;
}

}  // namespace detail

KinematicChain::KinematicChain(std::shared_ptr<const Robot> robot, const std::string& end_link,
                               const std::string& base_link) {
  if (!robot) throw std::invalid_argument("Robot pointer cannot be null");
  robot_ = std::move(robot);
  base_link_ = base_link.empty() ? robot_->getRootLink() : base_link;
  end_link_ = end_link;
  if (!robot_->getLink(end_link_)) {
    throw std::invalid_argument("End link '" + end_link_ + "' not found in robot");
  }
  if (!robot_->getLink(base_link_)) {
    throw std::invalid_argument("Base link '" + base_link_ + "' not found in robot");
  }
  detail::logInfo("Building kinematic chain from '{}' to '{}'", base_link_, end_link_);
  buildChain();
  detail::logInfo("Kinematic chain built with {} actuated joints", joints_.size());
}

void KinematicChain::buildChain() {
  // Index every link's parent joint once (the first joint, in the robot's order,
  // that has the link as child), so that the walk costs one lookup per step.
  const auto& robot_joints = robot_->getJoints();
  std::unordered_map<std::string_view, const std::shared_ptr<Joint>*> parent_of;
  parent_of.reserve(robot_joints.size());
  for (const auto& joint : robot_joints) parent_of.emplace(joint->getChildLink(), &joint);

  std::string current = end_link_;
  std::vector<std::string> links{current};
  std::vector<std::shared_ptr<Joint>> path;
  // A walk longer than the robot has joints can only be going round a cycle in
  // the parent relation; stop it there instead of looping for ever.
  const std::size_t max_steps = robot_joints.size();
  while (current != base_link_) {
    const auto parent = path.size() < max_steps ? parent_of.find(current) : parent_of.end();
    if (parent == parent_of.end()) {
      throw std::runtime_error("No path found from '" + end_link_ + "' to '" + base_link_ +
                               "': link '" + current + "' has no parent joint");
    }
    const std::shared_ptr<Joint>& joint = *parent->second;
    current = joint->getParentLink();
    links.push_back(current);
    path.push_back(joint);
  }
  std::reverse(links.begin(), links.end());
  std::reverse(path.begin(), path.end());
  link_names_ = std::move(links);
  all_joints_ = std::move(path);
  static_transforms_.reserve(all_joints_.size());
  snapshot_.reserve(all_joints_.size());
  for (const auto& joint : all_joints_) {
    const int value_index = joint->isActuated() ? static_cast<int>(joints_.size()) : -1;
    if (joint->isActuated()) {
      joints_.push_back(joint);
      limits_.push_back(joint->getLimits());
    }
    static_transforms_.push_back(joint->getOrigin());
    snapshot_.push_back(detail::JointSnapshot::of(*joint, value_index));
    const auto type = joint->getType();
    if (first_unsupported_ < 0 && (type == JointType::Floating || type == JointType::Planar)) {
      first_unsupported_ = static_cast<int>(snapshot_.size() - 1);
    }
  }
  detail::logDebug("Chain has {} total joints, {} actuated", all_joints_.size(), joints_.size());
}

std::vector<std::shared_ptr<Joint>> KinematicChain::findPath(const std::string& from,
                                                             const std::string& to) const {
  std::vector<std::shared_ptr<Joint>> path;
  const std::size_t max_steps = robot_->getJoints().size();
  std::string current = from;
  while (current != to) {
    auto parent = path.size() < max_steps ? robot_->getParentJoint(current) : nullptr;
    if (!parent) return {};
    current = parent->getParentLink();
    path.push_back(std::move(parent));
  }
  return path;
}

}  // namespace yarvel
