#include "yarvel/kinematic_chain.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "model/log.hpp"
#include "model/mimic.hpp"

namespace yarvel {

namespace {

// The bounds a joint gives its slot: a continuous joint turns without end
// whatever its <limit> says (its effort and velocity stay on the joint).
std::optional<JointLimits> unboundedIfContinuous(const Joint& joint) {
  if (joint.getType() == JointType::Continuous) return std::nullopt;
  return joint.getLimits();
}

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

}  // namespace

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
  if (snapshot.rotates_origin) snapshot.origin_axis_index = coordinateAxisOf(origin.rotation());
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
  assignSlots();
  static_transforms_.reserve(all_joints_.size());
  for (const auto& joint : all_joints_) {
    static_transforms_.push_back(joint->getOrigin());
    const auto type = joint->getType();
    if (first_unsupported_ < 0 && (type == JointType::Floating || type == JointType::Planar)) {
      first_unsupported_ = static_cast<int>(static_transforms_.size() - 1);
    }
  }
  detail::logDebug("Chain has {} total joints, {} actuated", all_joints_.size(), joints_.size());
}

void KinematicChain::assignSlots() {
  snapshot_.reserve(all_joints_.size());
  has_mimics_ = std::any_of(all_joints_.begin(), all_joints_.end(), [](const auto& joint) {
    return joint->isActuated() && joint->getMimic();
  });
  if (!has_mimics_) {
    // One slot per actuated joint, in path order: no lookups needed.
    for (std::size_t i = 0; i < all_joints_.size(); ++i) {
      const auto& joint = all_joints_[i];
      const int slot = joint->isActuated() ? static_cast<int>(joints_.size()) : -1;
      if (joint->isActuated()) {
        joints_.push_back(joint);
        slot_places_.push_back(i);
        limits_.push_back(unboundedIfContinuous(*joint));
      }
      snapshot_.push_back(detail::JointSnapshot::of(*joint, slot));
    }
    return;
  }

  // Where each actuated joint of the path takes its value from: itself, or the
  // joint at the end of its chain of mimics.
  std::vector<detail::ResolvedMimic> mimics(all_joints_.size());
  std::unordered_set<const Joint*> independent_on_path;
  for (std::size_t i = 0; i < all_joints_.size(); ++i) {
    const Joint& joint = *all_joints_[i];
    if (!joint.isActuated()) continue;
    if (!joint.getMimic()) {
      independent_on_path.insert(&joint);
      continue;
    }
    std::string problem;
    mimics[i] = detail::resolveMimic(*robot_, joint, problem);
    if (!mimics[i].source) throw std::invalid_argument(problem);
  }

  // Slots in path order of their places. A source on the path takes its slot
  // at its own place, even where one of its mimics comes first.
  std::unordered_map<const Joint*, int> slot_of;
  for (std::size_t i = 0; i < all_joints_.size(); ++i) {
    if (!all_joints_[i]->isActuated()) continue;
    const std::shared_ptr<Joint>& source = mimics[i].source ? mimics[i].source : all_joints_[i];
    if (mimics[i].source && independent_on_path.count(source.get())) continue;
    if (slot_of.emplace(source.get(), static_cast<int>(joints_.size())).second) {
      joints_.push_back(source);
      slot_places_.push_back(i);
      limits_.push_back(unboundedIfContinuous(*source));
    }
  }

  for (std::size_t i = 0; i < all_joints_.size(); ++i) {
    const Joint& joint = *all_joints_[i];
    if (!joint.isActuated()) {
      snapshot_.push_back(detail::JointSnapshot::of(joint, -1));
      continue;
    }
    const detail::ResolvedMimic& mimic = mimics[i];
    const int slot = slot_of.at(mimic.source ? mimic.source.get() : &joint);
    detail::JointSnapshot snapshot = detail::JointSnapshot::of(joint, slot);
    if (mimic.source) {
      snapshot.mimics = true;
      snapshot.multiplier = mimic.multiplier;
      snapshot.offset = mimic.offset;
      narrowSlotLimits(static_cast<std::size_t>(slot), joint, mimic.multiplier, mimic.offset);
    }
    snapshot_.push_back(std::move(snapshot));
  }
}

void KinematicChain::narrowSlotLimits(std::size_t slot, const Joint& joint, double multiplier,
                                      double offset) {
  const auto& own = joint.getLimits();
  if (!own || joint.getType() == JointType::Continuous || multiplier == 0.0) return;
  double lower = (own->lower - offset) / multiplier;
  double upper = (own->upper - offset) / multiplier;
  if (multiplier < 0) std::swap(lower, upper);
  std::optional<JointLimits>& limits = limits_[slot];
  if (!limits) {
    limits = JointLimits{};
    limits->lower = lower;
    limits->upper = upper;
    return;
  }
  const double narrowed_lower = std::max(limits->lower, lower);
  const double narrowed_upper = std::min(limits->upper, upper);
  // Written so that a NaN bound is refused as well.
  if (!(narrowed_lower <= narrowed_upper)) {
    const std::string& source = joints_[slot]->getName();
    throw std::invalid_argument("Joint '" + joint.getName() + "' mimics joint '" + source +
                                "', and keeping it within its limits needs '" + source + "' in [" +
                                std::to_string(lower) + ", " + std::to_string(upper) +
                                "], which misses the range [" + std::to_string(limits->lower) +
                                ", " + std::to_string(limits->upper) +
                                "] left by the other limits");
  }
  limits->lower = narrowed_lower;
  limits->upper = narrowed_upper;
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
