#include "kinematics/tree_walk.hpp"

#include <string_view>
#include <unordered_map>

#include "model/mimic.hpp"

namespace yarvel::detail {

namespace {

constexpr std::size_t kNoJoint = static_cast<std::size_t>(-1);

// The snapshot entries of an actuated joint: its source's entry, through the
// composed mimic when it follows another joint.
void appendActuatedEntries(const Robot& robot, const Joint& joint, const SourceEntry& entryOf,
                           std::vector<JointSnapshot>& entries) {
  if (!joint.getMimic()) {
    appendJointEntries(joint, entryOf(joint), entries);
    return;
  }
  std::string problem;
  const ResolvedMimic mimic = resolveMimic(robot, joint, problem);
  const int source_entry = mimic.source ? entryOf(*mimic.source) : -1;
  const std::size_t first = entries.size();
  appendJointEntries(joint, source_entry, entries);
  if (source_entry < 0) return;
  for (std::size_t i = first; i < entries.size(); ++i) {
    entries[i].mimics = true;
    entries[i].multiplier = mimic.multiplier;
    entries[i].offset = mimic.offset;
  }
}

}  // namespace

void appendJointEntries(const Joint& joint, int value_index, std::vector<JointSnapshot>& entries) {
  for (auto& entry : snapshotsOf(joint, joint.isActuated() ? value_index : -1)) {
    entries.push_back(std::move(entry));
  }
}

TreeWalk walkTree(const Robot& robot, const std::string& base_link, const SourceEntry& entryOf) {
  // Children of every link in the robot's joint order, as singly linked lists
  // over joint indices: one pass over the joints, no per-link containers.
  const auto& joints = robot.getJoints();
  std::unordered_map<std::string_view, std::size_t> first_child;
  std::vector<std::size_t> next_sibling(joints.size(), kNoJoint);
  first_child.reserve(joints.size());
  for (std::size_t j = joints.size(); j-- > 0;) {
    auto [entry, inserted] = first_child.try_emplace(joints[j]->getParentLink(), j);
    if (!inserted) {
      next_sibling[j] = entry->second;
      entry->second = j;
    }
  }

  TreeWalk walk;
  walk.link_names.push_back(base_link);
  walk.parents.push_back(0);
  walk.joints.push_back(nullptr);
  walk.entry_begin.push_back(0);
  std::unordered_map<std::string_view, std::size_t> reached;
  reached.emplace(base_link, 0);
  // link_names doubles as the breadth-first queue. It grows and moves its
  // strings, so the string_view keys point into the robot's joints, never into it.
  for (std::size_t link = 0; link < walk.link_names.size(); ++link) {
    const auto children = first_child.find(walk.link_names[link]);
    if (children == first_child.end()) continue;
    for (std::size_t j = children->second; j != kNoJoint; j = next_sibling[j]) {
      const Joint& joint = *joints[j];
      if (!reached.emplace(joint.getChildLink(), walk.link_names.size()).second) continue;
      walk.link_names.push_back(joint.getChildLink());
      walk.parents.push_back(link);
      walk.joints.push_back(&joint);
      walk.entry_begin.push_back(walk.entries.size());
      if (joint.isActuated()) {
        appendActuatedEntries(robot, joint, entryOf, walk.entries);
      } else {
        appendJointEntries(joint, -1, walk.entries);
      }
    }
  }
  walk.entry_begin.push_back(walk.entries.size());
  return walk;
}

void composeTreePoses(const TreeWalk& walk, const Eigen::VectorXd& q,
                      std::vector<Transform>& poses) {
  poses.resize(walk.link_names.size());
  poses[0] = Transform();
  // Entries come link by link, in link order: link 1's first. The sines come
  // one vector at a time: each link waits for its parent, and a whole block of
  // sines computed first would delay the first link instead of overlapping the
  // walk (arm7 about 300 -> 205 ns).
  std::size_t link = 0;
  forEachJoint<kSineLanes>(
      walk.entries, 0, walk.entries.size(), q,
      [&](std::size_t i, const JointSnapshot& joint, double c, double s) {
        const bool first_of_link = i == walk.entry_begin[link + 1];
        if (first_of_link) ++link;
        PoseAccumulator pose(first_of_link ? poses[walk.parents[link]] : poses[link]);
        pose.appendOrigin(joint);
        if (joint.value_index >= 0) pose.appendMotion(joint, q, c, s);
        poses[link] = pose.toTransform();
      });
}

}  // namespace yarvel::detail
