#include "yarvel/robot.hpp"

#include <unordered_set>
#include <utility>

#include "yarvel/logger.hpp"

namespace yarvel {
namespace {

using ChildIndex = std::unordered_map<std::string, std::vector<const Joint*>>;

// Child joints of every link, in joint order: one pass instead of a linear
// scan per visited link, so validating large models stays linear.
ChildIndex indexChildJoints(const std::vector<std::shared_ptr<Joint>>& joints) {
  ChildIndex index;
  for (const auto& joint : joints) index[joint->getParentLink()].push_back(joint.get());
  return index;
}

// Depth-first search from `start` over links not yet visited. Returns the link
// at which a joint leads back onto the current path, or nullptr when there is
// none. Iterative, so that very deep chains cannot exhaust the call stack; it
// visits links in the same order as the obvious recursive search.
const std::string* findCycleFrom(const std::string& start, const ChildIndex& children,
                                 std::unordered_set<std::string>& visited) {
  static const std::vector<const Joint*> kNoChildren;
  struct Frame {
    const std::string* link;
    const std::vector<const Joint*>* children;
    std::size_t next;
  };
  std::unordered_set<std::string> on_path;
  std::vector<Frame> stack;
  auto enter = [&](const std::string& link) {
    visited.insert(link);
    on_path.insert(link);
    const auto found = children.find(link);
    stack.push_back({&link, found == children.end() ? &kNoChildren : &found->second, 0});
  };
  enter(start);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.children->size()) {
      on_path.erase(*frame.link);
      stack.pop_back();
      continue;
    }
    const std::string& child = (*frame.children)[frame.next++]->getChildLink();
    if (on_path.count(child)) return &child;
    if (!visited.count(child)) enter(child);
  }
  return nullptr;
}

}  // namespace

void Robot::addLink(std::shared_ptr<Link> link) {
  links_.push_back(std::move(link));
  maps_built_ = false;
}

void Robot::addJoint(std::shared_ptr<Joint> joint) {
  joints_.push_back(std::move(joint));
  maps_built_ = false;
}

void Robot::buildMaps() const {
  link_map_.clear();
  joint_map_.clear();
  for (const auto& link : links_) link_map_[link->getName()] = link;
  for (const auto& joint : joints_) joint_map_[joint->getName()] = joint;
  maps_built_ = true;
}

std::shared_ptr<Link> Robot::getLink(const std::string& name) const {
  if (!maps_built_) buildMaps();
  const auto found = link_map_.find(name);
  return found == link_map_.end() ? nullptr : found->second;
}

std::shared_ptr<Joint> Robot::getJoint(const std::string& name) const {
  if (!maps_built_) buildMaps();
  const auto found = joint_map_.find(name);
  return found == joint_map_.end() ? nullptr : found->second;
}

std::shared_ptr<Joint> Robot::getParentJoint(const std::string& link) const {
  for (const auto& joint : joints_) {
    if (joint->getChildLink() == link) return joint;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Joint>> Robot::getChildJoints(const std::string& link) const {
  std::vector<std::shared_ptr<Joint>> result;
  for (const auto& joint : joints_) {
    if (joint->getParentLink() == link) result.push_back(joint);
  }
  return result;
}

std::vector<std::shared_ptr<Joint>> Robot::getActuatedJoints() const {
  std::vector<std::shared_ptr<Joint>> result;
  for (const auto& joint : joints_) {
    if (joint->isActuated()) result.push_back(joint);
  }
  return result;
}

bool Robot::validate() const {
  const auto logger = getLogger();
  if (links_.empty()) {
    logger->error("Robot has no links");
    return false;
  }
  if (root_link_.empty()) {
    logger->error("Robot has no root link specified");
    return false;
  }
  if (!getLink(root_link_)) {
    logger->error("Root link '{}' not found in robot", root_link_);
    return false;
  }
  for (const auto& joint : joints_) {
    if (!getLink(joint->getParentLink())) {
      logger->error("Joint '{}' references non-existent parent link '{}'", joint->getName(),
                    joint->getParentLink());
      return false;
    }
    if (!getLink(joint->getChildLink())) {
      logger->error("Joint '{}' references non-existent child link '{}'", joint->getName(),
                    joint->getChildLink());
      return false;
    }
  }

  // Cycles: first the tree below the root, then every link the root cannot
  // reach, so that a cycle cut off from the root is found as well (a chain walk
  // started inside it would never end).
  const ChildIndex children = indexChildJoints(joints_);
  std::unordered_set<std::string> visited;
  const std::string* cycle_link = findCycleFrom(root_link_, children, visited);
  for (std::size_t i = 0; !cycle_link && i < links_.size(); ++i) {
    if (!visited.count(links_[i]->getName())) {
      cycle_link = findCycleFrom(links_[i]->getName(), children, visited);
    }
  }
  if (cycle_link) {
    logger->error("Cycle detected in kinematic tree at link '{}'", *cycle_link);
    return false;
  }

  std::unordered_set<std::string> child_links;
  for (const auto& joint : joints_) child_links.insert(joint->getChildLink());
  for (const auto& link : links_) {
    if (link->getName() != root_link_ && !child_links.count(link->getName())) {
      logger->warn("Link '{}' is disconnected from kinematic tree", link->getName());
    }
  }

  logger->info("Robot '{}' validation passed", name_);
  return true;
}

}  // namespace yarvel
