#pragma once

#include <initializer_list>
#include <memory>
#include <string>

#include "yarvel/robot.hpp"

namespace yarvel::testing {

/// One joint of a robot built in code.
struct JointDescription {
  std::string name;
  JointType type;
  std::string parent;
  std::string child;
  Eigen::Vector3d offset = Eigen::Vector3d::Zero();  ///< origin translation
  Eigen::Vector3d axis = Eigen::Vector3d::UnitZ();
  Eigen::Vector3d rpy = Eigen::Vector3d::Zero();  ///< origin rotation
};

/// A robot with the given links (the first is the root) and joints, not validated.
std::shared_ptr<Robot> makeRobot(std::initializer_list<const char*> links,
                                 std::initializer_list<JointDescription> joints);

/// base -j1(rev Z)-> link1 -j2(rev Z, +x 1)-> link2 -tool_joint(fixed, +x 1)-> tool
std::shared_ptr<Robot> makePlanarArmWithTool();

}  // namespace yarvel::testing
