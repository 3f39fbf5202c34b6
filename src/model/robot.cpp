#include "yarvel/robot.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "model/link_edits.hpp"
#include "model/log.hpp"
#include "model/log_text.hpp"
#include "model/mimic.hpp"

namespace yarvel {
namespace {

using ChildIndex = std::unordered_map<std::string, std::vector<std::shared_ptr<Joint>>>;

// Depth-first search from `start` over links not yet visited. Returns the link
// at which a joint leads back onto the current path, or nullptr when there is
// none. Iterative, so that very deep chains cannot exhaust the call stack; it
// visits links in the same order as the obvious recursive search.
const std::string* findCycleFrom(const std::string& start, const ChildIndex& children,
                                 std::unordered_set<std::string_view>& visited) {
  static const std::vector<std::shared_ptr<Joint>> kNoChildren;
  struct Frame {
    const std::string* link;
    const std::vector<std::shared_ptr<Joint>>* children;
    std::size_t next;
  };
  std::unordered_set<std::string_view> on_path;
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

// The first name that occurs twice among `items`, or nullptr.
template <typename Item>
const std::string* firstDuplicateName(const std::vector<std::shared_ptr<Item>>& items) {
  std::unordered_set<std::string_view> seen;
  for (const auto& item : items) {
    if (!seen.insert(item->getName()).second) return &item->getName();
  }
  return nullptr;
}

// The first link, in joint order, that is the child of a second joint, or nullptr.
const std::string* firstLinkWithTwoParents(const std::vector<std::shared_ptr<Joint>>& joints) {
  std::unordered_set<std::string_view> children;
  for (const auto& joint : joints) {
    if (!children.insert(joint->getChildLink()).second) return &joint->getChildLink();
  }
  return nullptr;
}

// The first mimic that cannot be followed, in joint order: a missing, fixed,
// floating or planar joint, the joint itself, one that moves in another way
// (an angle against a length), or a chain of mimics leading back onto itself.
// A fixed joint's mimic is ignored: it has no value to take. Needs unique
// joint names.
std::optional<std::string> firstMimicProblem(const std::vector<std::shared_ptr<Joint>>& joints) {
  std::unordered_map<std::string_view, const Joint*> by_name;
  for (const auto& joint : joints) by_name.emplace(joint->getName(), joint.get());
  auto follows = [](const Joint& joint) { return joint.isActuated() && joint.getMimic(); };
  auto sourceOf = [&](const Joint& joint) -> const Joint* {
    const auto found = by_name.find(joint.getMimic()->joint);
    return found == by_name.end() ? nullptr : found->second;
  };
  for (const auto& joint : joints) {
    if (!follows(*joint)) continue;
    if (auto problem = detail::mimicLinkProblem(*joint, sourceOf(*joint))) return problem;
  }
  // Every mimic leads to an existing joint now. Each joint follows at most one
  // other, so a walk either ends at a joint that mimics none, meets a walk
  // that did, or comes back onto itself.
  enum class State { Unseen, OnWalk, Ends };
  std::unordered_map<const Joint*, State> state;
  for (const auto& start : joints) {
    std::vector<const Joint*> walk;
    const Joint* current = start.get();
    while (follows(*current) && state[current] == State::Unseen) {
      state[current] = State::OnWalk;
      walk.push_back(current);
      current = sourceOf(*current);
    }
    if (follows(*current) && state[current] == State::OnWalk) {
      return detail::mimicLoopMessage(*current);
    }
    for (const Joint* joint : walk) state[joint] = State::Ends;
  }
  return std::nullopt;
}

}  // namespace

void Robot::index(const std::shared_ptr<Link>& link) const { link_map_[link->getName()] = link; }

void Robot::index(const std::shared_ptr<Joint>& joint) const {
  joint_map_[joint->getName()] = joint;
  // emplace keeps an existing entry: the parent joint is the first one in joint order.
  parent_joint_map_.emplace(joint->getChildLink(), joint);
  child_joints_map_[joint->getParentLink()].push_back(joint);
}

template <typename Item>
void Robot::appendThenIndex(std::vector<std::shared_ptr<Item>>& items, std::shared_ptr<Item> item) {
  items.push_back(std::move(item));
  try {
    index(items.back());
  } catch (...) {
    // The tables may hold part of the entry: drop the item and let the next
    // lookup rebuild them.
    items.pop_back();
    table_state_.current_at.store(TableState::kTablesInvalid, std::memory_order_release);
    throw;
  }
}

void Robot::addLink(std::shared_ptr<Link> link) {
  if (!link) throw std::invalid_argument("Robot::addLink: link is null");
  appendThenIndex(links_, std::move(link));
}

void Robot::addJoint(std::shared_ptr<Joint> joint) {
  if (!joint) throw std::invalid_argument("Robot::addJoint: joint is null");
  appendThenIndex(joints_, std::move(joint));
  // From now on the joint's link edits are counted (indexed with its names now).
  joints_.back()->in_robot_ = true;
}

void Robot::buildMaps() const {
  link_map_.clear();
  joint_map_.clear();
  parent_joint_map_.clear();
  child_joints_map_.clear();
  for (const auto& link : links_) index(link);
  for (const auto& joint : joints_) index(joint);
}

void Robot::followLinkEdits() const {
  const std::uint64_t count = detail::linkEditCount();
  const std::uint64_t current_at = table_state_.current_at.load(std::memory_order_acquire);
  if (current_at == count) return;
  const std::lock_guard<std::mutex> lock(table_state_.mutex);
  const std::uint64_t checked_at = table_state_.current_at.load(std::memory_order_acquire);
  if (checked_at == count) return;
  // The count also moves for edits to other robots' joints: rebuild only when
  // one of this robot's joints was edited since the last check. Readers that
  // got past the check above meanwhile see no write then.
  bool stale = checked_at == TableState::kTablesInvalid;
  for (std::size_t i = 0; !stale && i < joints_.size(); ++i) {
    stale = joints_[i]->links_edited_at_ > checked_at;
  }
  if (stale) buildMaps();
  table_state_.current_at.store(count, std::memory_order_release);
}

std::shared_ptr<Link> Robot::getLink(const std::string& name) const {
  followLinkEdits();
  const auto found = link_map_.find(name);
  return found == link_map_.end() ? nullptr : found->second;
}

std::shared_ptr<Joint> Robot::getJoint(const std::string& name) const {
  followLinkEdits();
  const auto found = joint_map_.find(name);
  return found == joint_map_.end() ? nullptr : found->second;
}

std::shared_ptr<Joint> Robot::getParentJoint(const std::string& link) const {
  followLinkEdits();
  const auto found = parent_joint_map_.find(link);
  return found == parent_joint_map_.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<Joint>> Robot::getChildJoints(const std::string& link) const {
  followLinkEdits();
  const auto found = child_joints_map_.find(link);
  return found == child_joints_map_.end() ? std::vector<std::shared_ptr<Joint>>() : found->second;
}

std::vector<std::shared_ptr<Joint>> Robot::getActuatedJoints() const {
  std::vector<std::shared_ptr<Joint>> result;
  for (const auto& joint : joints_) {
    if (joint->isActuated()) result.push_back(joint);
  }
  return result;
}

std::vector<std::shared_ptr<Joint>> Robot::getIndependentJoints() const {
  std::vector<std::shared_ptr<Joint>> result;
  for (const auto& joint : joints_) {
    if (joint->isActuated() && !joint->getMimic()) result.push_back(joint);
  }
  return result;
}

std::optional<std::string> Robot::findProblem() const {
  followLinkEdits();
  // Names as the log shows them: quoted, with control characters escaped.
  const auto q = [](const std::string& name) { return "'" + loggedName(name) + "'"; };
  if (links_.empty()) return std::string("Robot has no links");
  if (root_link_.empty()) return std::string("Robot has no root link specified");
  if (!getLink(root_link_)) return "Root link " + q(root_link_) + " not found in robot";
  // With two links or joints of one name, lookups would silently return one of them.
  if (const std::string* duplicate = firstDuplicateName(links_)) {
    return "Duplicate link name " + q(*duplicate);
  }
  if (const std::string* duplicate = firstDuplicateName(joints_)) {
    return "Duplicate joint name " + q(*duplicate);
  }
  for (const auto& joint : joints_) {
    if (!getLink(joint->getParentLink())) {
      return "Joint " + q(joint->getName()) + " references non-existent parent link " +
             q(joint->getParentLink());
    }
    if (!getLink(joint->getChildLink())) {
      return "Joint " + q(joint->getName()) + " references non-existent child link " +
             q(joint->getChildLink());
    }
  }
  // A link reached through two joints would have two poses.
  if (const std::string* link = firstLinkWithTwoParents(joints_)) {
    return "Link " + q(*link) + " has multiple parent joints";
  }

  // Cycles: first the tree below the root, then every link the root cannot
  // reach, so that a cycle cut off from the root is found as well (a chain walk
  // started inside it would never end).
  std::unordered_set<std::string_view> visited;
  const std::string* cycle_link = findCycleFrom(root_link_, child_joints_map_, visited);
  for (std::size_t i = 0; !cycle_link && i < links_.size(); ++i) {
    if (!visited.count(links_[i]->getName())) {
      cycle_link = findCycleFrom(links_[i]->getName(), child_joints_map_, visited);
    }
  }
  if (cycle_link) return "Cycle detected in kinematic tree at link " + q(*cycle_link);
  return firstMimicProblem(joints_);
}

bool Robot::validate() const {
  if (const std::optional<std::string> problem = findProblem()) {
    detail::logError("{}", *problem);
    return false;
  }
  for (const auto& link : links_) {
    if (link->getName() != root_link_ && !getParentJoint(link->getName())) {
      detail::logWarn("Link '{}' is disconnected from kinematic tree", loggedName(link->getName()));
    }
  }

  detail::logInfo("Robot '{}' validation passed", loggedName(name_));
  return true;
}

}  // namespace yarvel
