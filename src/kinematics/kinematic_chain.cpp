#include "yarvel/kinematic_chain.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "kinematics/joint_snapshot.hpp"
#include "model/log.hpp"
#include "model/mimic.hpp"

namespace yarvel {

namespace {

// The bounds an entry gives its slot: a continuous joint turns without end
// whatever its <limit> says (its effort and velocity stay on the joint).
std::optional<JointLimits> slotLimitsOf(const detail::JointSnapshot& entry) {
  if (entry.type == JointType::Continuous) return std::nullopt;
  return entry.limits;
}

}  // namespace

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

KinematicChain::KinematicChain(const KinematicChain& other) = default;
KinematicChain& KinematicChain::operator=(const KinematicChain& other) = default;
KinematicChain::KinematicChain(KinematicChain&& other) noexcept = default;
KinematicChain& KinematicChain::operator=(KinematicChain&& other) noexcept = default;
KinematicChain::~KinematicChain() = default;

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
  for (const auto& joint : all_joints_) static_transforms_.push_back(joint->getOrigin());
  detail::logDebug("Chain has {} total joints, {} actuated", all_joints_.size(), joints_.size());
}

void KinematicChain::assignSlots() {
  snapshot_.reserve(all_joints_.size());
  entry_ends_.reserve(all_joints_.size() + 1);
  entry_ends_.push_back(0);
  has_mimics_ = std::any_of(all_joints_.begin(), all_joints_.end(), [](const auto& joint) {
    return joint->isActuated() && joint->getMimic();
  });
  if (!has_mimics_) {
    // One slot per actuated joint, in path order: no lookups needed.
    for (std::size_t i = 0; i < all_joints_.size(); ++i) {
      addEntries(i, all_joints_[i]->isActuated() ? static_cast<int>(joints_.size()) : -1);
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
  // at its own place, even where one of its mimics comes first. Mimic joints
  // and their sources are never planar or floating (resolveMimic refuses
  // them), so each mimic or off-path source is a single slot.
  std::unordered_map<const Joint*, int> slot_of;
  std::size_t slots = 0;
  for (std::size_t i = 0; i < all_joints_.size(); ++i) {
    if (!all_joints_[i]->isActuated()) continue;
    const std::shared_ptr<Joint>& source = mimics[i].source ? mimics[i].source : all_joints_[i];
    if (mimics[i].source && independent_on_path.count(source.get())) continue;
    if (slot_of.emplace(source.get(), static_cast<int>(slots)).second) {
      slots += static_cast<std::size_t>(detail::entryCountOf(source->getType()));
    }
  }

  // A mimic may come before its source on the path, whose slot then has no
  // limits yet: the mimics narrow their slots once every slot has its own.
  std::vector<std::size_t> mimic_places;
  for (std::size_t i = 0; i < all_joints_.size(); ++i) {
    const Joint& joint = *all_joints_[i];
    const detail::ResolvedMimic& mimic = mimics[i];
    if (!joint.isActuated()) {
      addEntries(i, -1);
      continue;
    }
    const int slot = slot_of.at(mimic.source ? mimic.source.get() : &joint);
    if (!mimic.source) {
      addEntries(i, slot);
      continue;
    }
    // The slot of a source off the path sits at the place of its first mimic.
    if (!independent_on_path.count(mimic.source.get()) &&
        static_cast<std::size_t>(slot) == joints_.size()) {
      joints_.push_back(mimic.source);
      joint_names_.push_back(mimic.source->getName());
      joint_types_.push_back(mimic.source->getType());
      slot_places_.push_back(i);
      limits_.push_back(slotLimitsOf(detail::JointSnapshot::of(*mimic.source, slot)));
    }
    detail::JointSnapshot snapshot = detail::JointSnapshot::of(joint, slot);
    snapshot.mimics = true;
    snapshot.multiplier = mimic.multiplier;
    snapshot.offset = mimic.offset;
    mimic_places.push_back(i);
    snapshot_.push_back(std::move(snapshot));
    entry_ends_.push_back(snapshot_.size());
  }
  for (const std::size_t i : mimic_places) {
    const auto slot = static_cast<std::size_t>(slot_of.at(mimics[i].source.get()));
    narrowSlotLimits(slot, *all_joints_[i], mimics[i].multiplier, mimics[i].offset);
  }
}

void KinematicChain::addEntries(std::size_t place, int first_slot) {
  const Joint& joint = *all_joints_[place];
  std::vector<detail::JointSnapshot> entries = detail::snapshotsOf(joint, first_slot);
  if (first_slot >= 0) {
    std::vector<std::string> names = detail::entryNamesOf(joint);
    for (std::size_t k = 0; k < entries.size(); ++k) {
      joints_.push_back(all_joints_[place]);
      joint_names_.push_back(std::move(names[k]));
      joint_types_.push_back(entries[k].type);
      slot_places_.push_back(place);
      limits_.push_back(slotLimitsOf(entries[k]));
    }
  }
  for (auto& entry : entries) snapshot_.push_back(std::move(entry));
  entry_ends_.push_back(snapshot_.size());
}

std::string KinematicChain::entryName(std::size_t entry) const {
  // The path joint whose entries hold `entry`: the last one starting at or before it.
  const auto next = std::upper_bound(entry_ends_.begin(), entry_ends_.end(), entry);
  const auto place = static_cast<std::size_t>(next - entry_ends_.begin()) - 1;
  const Joint& joint = *all_joints_[place];
  if (snapshot_[entry].value_index < 0 || snapshot_[entry].mimics) return joint.getName();
  return detail::entryNamesOf(joint)[entry - entry_ends_[place]];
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
