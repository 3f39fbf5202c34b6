#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "kinematics/pose_accumulator.hpp"
#include "yarvel/kinematic_chain.hpp"
#include "yarvel/robot.hpp"
#include "yarvel/transform.hpp"

namespace yarvel::detail {

/// The snapshot entries that stand for `joint` when its (first) value is entry
/// `value_index` of the joint vector (-1: it takes none), appended to `entries`.
/// The one place where the tree turns a joint into entries.
void appendJointEntries(const Joint& joint, int value_index, std::vector<JointSnapshot>& entries);

/// The links below a base link and the snapshot entries that join each to its
/// parent, as the whole-tree kinematics and the all-link poses of
/// ForwardKinematics walk them. Breadth first from the base, the children of a
/// link in the robot's joint order; a link reached twice (a cycle, or a second
/// parent joint) keeps its first place.
struct TreeWalk {
  std::vector<std::string> link_names;  ///< base link first, each after its parent
  std::vector<std::size_t> parents;     ///< parent link of link i (0 for the base)
  /// The joint above link i (nullptr for the base), as it was when walked;
  /// only for names and types while the walk is built and inspected.
  std::vector<const Joint*> joints;
  /// Link i hangs from its parent through entries [entry_begin[i], entry_begin[i + 1]).
  std::vector<std::size_t> entry_begin;
  std::vector<JointSnapshot> entries;
  /// Index of the first entry whose motion is not modelled (Floating, Planar), or -1.
  int first_unsupported = -1;
};

/// Gives the joint-vector entry of a joint that drives others (one that mimics
/// no other), or -1 when it stays at zero.
using SourceEntry = std::function<int(const Joint& source)>;

/// Walks the links below `base_link`. An actuated joint takes the entry
/// `entryOf` gives it; a mimic joint follows its source's entry through its
/// composed multiplier and offset, and stays at zero when its chain of mimics
/// cannot be followed or its source has no entry.
TreeWalk walkTree(const Robot& robot, const std::string& base_link, const SourceEntry& entryOf);

/// The pose of every link of `walk` in the base link's frame, into `poses`
/// (resized; nothing allocated once it has the size). Each link continues its
/// parent's pose with the steps forward kinematics takes along a chain, so a
/// link of a chain gets bit for bit the pose a chain gives it for the same values.
void composeTreePoses(const TreeWalk& walk, const Eigen::VectorXd& q,
                      std::vector<Transform>& poses);

}  // namespace yarvel::detail
