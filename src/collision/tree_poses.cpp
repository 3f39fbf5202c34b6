/*
 * Flattens a robot's joint tree into arrays once, then turns a joint vector into link poses in one
 * pass over them. The constructor walks the tree from the root and records each link's parent, its
 * joint and the entry of the joint vector that moves it, with chains of mimic joints already
 * folded. A link's index is higher than its parent's, so compute needs no recursion: the parent's
 * pose is ready when the child's turn comes.
 */
#include "tree_poses.hpp"

#include <cmath>
#include <stdexcept>
#include <unordered_map>

namespace yarvel::collision_detail {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The continuous case is tested first, so limits set on such a joint are ignored here.
std::pair<double, double> samplingRange(const Joint& joint) {
  if (joint.getType() == JointType::Continuous) return {-kPi, kPi};
  const bool bounded =
      joint.getType() == JointType::Revolute || joint.getType() == JointType::Prismatic;
  if (bounded && joint.getLimits()) return {joint.getLimits()->lower, joint.getLimits()->upper};
  return {0.0, 0.0};
}

}  // namespace

TreePoses::TreePoses(const Robot& robot) {
  if (const auto problem = robot.findProblem()) throw std::invalid_argument(*problem);
  std::unordered_map<std::string, int> independent;
  for (const auto& joint : robot.getIndependentJoints()) {
    independent.emplace(joint->getName(), static_cast<int>(joint_names_.size()));
    joint_names_.push_back(joint->getName());
    ranges_.push_back(samplingRange(*joint));
  }
  link_names_.push_back(robot.getRootLink());
  links_.emplace_back();
  // The list grows while it is walked and serves as the queue of a breadth-first search. The loop
  // therefore goes by index and reads the size afresh; iterators would be invalidated by
  // push_back.
  for (std::size_t i = 0; i < link_names_.size(); ++i) {
    for (const auto& joint : robot.getChildJoints(link_names_[i])) {
      TreeLink link;
      link.parent = static_cast<int>(i);
      link.joint = static_cast<int>(joints_.size());
      joints_.push_back(*joint);
      if (joint->isActuated()) {
        // A mimic of a mimic takes its value through every link of the chain:
        // fold the multipliers and offsets into one.
        const Joint* source = joint.get();
        // The offset must be updated before the multiplier, as it needs the product of the outer
        // joints only. With 2x + 0.5 of a joint that is itself 3y + 1, the offset becomes 2 * 1 +
        // 0.5 = 2.5 and the multiplier 6. The depth bound ends the loop even if the chain were
        // circular.
        for (std::size_t depth = 0; source->getMimic() && depth <= robot.getJoints().size();
             ++depth) {
          const JointMimic& mimic = *source->getMimic();
          link.offset = link.multiplier * mimic.offset + link.offset;
          link.multiplier *= mimic.multiplier;
          link.mimics = true;
          source = robot.getJoint(mimic.joint).get();
        }
        link.value_index = independent.at(source->getName());
      }
      link_names_.push_back(joint->getChildLink());
      links_.push_back(link);
    }
  }
}

int TreePoses::indexOf(const std::string& link) const {
  for (std::size_t i = 0; i < link_names_.size(); ++i) {
    if (link_names_[i] == link) return static_cast<int>(i);
  }
  return -1;
}

bool TreePoses::hasFixedParentJoint(int link) const {
  const int joint = links_[static_cast<std::size_t>(link)].joint;
  return joint >= 0 && !joints_[static_cast<std::size_t>(joint)].isActuated();
}

void TreePoses::compute(const Eigen::VectorXd& q, std::vector<Eigen::Isometry3d>& poses) const {
  if (static_cast<std::size_t>(q.size()) != joint_names_.size()) {
    throw std::invalid_argument("joint vector has " + std::to_string(q.size()) +
                                " entries; the robot has " + std::to_string(joint_names_.size()) +
                                " joints");
  }
  poses.resize(links_.size());
  poses[0].setIdentity();
  for (std::size_t i = 1; i < links_.size(); ++i) {
    const TreeLink& link = links_[i];
    double value = 0.0;
    // A fixed joint has index -1 and keeps the value 0.
    if (link.value_index >= 0) {
      value = q[link.value_index];
      if (link.mimics) value = link.multiplier * value + link.offset;
    }
    const Transform local = joints_[static_cast<std::size_t>(link.joint)].getTransform(value);
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    pose.linear() = local.rotation();
    pose.translation() = local.translation();
    poses[i] = poses[static_cast<std::size_t>(link.parent)] * pose;
  }
}

}  // namespace yarvel::collision_detail
