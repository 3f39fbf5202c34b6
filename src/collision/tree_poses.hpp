#pragma once

#include <Eigen/Geometry>
#include <memory>
#include <string>
#include <vector>

#include "yarvel/robot.hpp"

namespace yarvel::collision_detail {

/// Poses of every link of a robot in its root frame from a whole-robot joint
/// vector (one value per independent joint, Robot::getIndependentJoints order;
/// mimic joints follow their sources). A snapshot: it copies every joint it
/// needs when it is built and never reads the robot again, so later edits of
/// the robot do not reach it; immutable, so one object serves many threads.
class TreePoses {
 public:
  /// Throws std::invalid_argument for a robot that Robot::findProblem rejects.
  explicit TreePoses(const Robot& robot);

  /// Links from the root down, each after its parent.
  const std::vector<std::string>& getLinkNames() const { return link_names_; }
  /// Index of `link` in getLinkNames(), -1 when the robot has no such link.
  int indexOf(const std::string& link) const;
  const std::vector<std::string>& getJointNames() const { return joint_names_; }
  /// Sampling range of each joint of the joint vector: its limits, [-pi, pi]
  /// for a continuous joint, [0, 0] for one without limits.
  const std::vector<std::pair<double, double>>& getRanges() const { return ranges_; }
  /// The link joined to link i by its parent joint, -1 for the root.
  int parentOf(int link) const { return links_[static_cast<std::size_t>(link)].parent; }
  /// Whether the parent joint of link i is fixed (false for the root).
  bool hasFixedParentJoint(int link) const;

  /// Pose of every link in getLinkNames() order into `poses` (resized). Throws
  /// std::invalid_argument when q does not have one entry per joint.
  void compute(const Eigen::VectorXd& q, std::vector<Eigen::Isometry3d>& poses) const;

 private:
  struct TreeLink {
    int parent = -1;
    int joint = -1;        ///< index into joints_; -1 for the root
    int value_index = -1;  ///< -1: the joint does not move
    double multiplier = 1.0;
    double offset = 0.0;
    bool mimics = false;
  };
  std::vector<std::string> link_names_;
  std::vector<TreeLink> links_;
  std::vector<Joint> joints_;  ///< copies of the parent joints, taken at construction
  std::vector<std::string> joint_names_;
  std::vector<std::pair<double, double>> ranges_;
};

}  // namespace yarvel::collision_detail
