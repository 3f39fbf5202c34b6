/*
 * Builds small robots in code from link and joint tables, adding the links before the joints that
 * name them.
 */
#include "support/test_robots.hpp"

namespace yarvel::testing {

std::shared_ptr<Robot> makeRobot(std::initializer_list<const char*> links,
                                 std::initializer_list<JointDescription> joints) {
  auto robot = std::make_shared<Robot>("test_robot");
  for (const char* link : links) robot->addLink(std::make_shared<Link>(link));
  // With no links the root stays unset, because begin() of an empty list must not be dereferenced.
  if (links.size() > 0) robot->setRootLink(*links.begin());
  for (const auto& description : joints) {
    auto joint = std::make_shared<Joint>(description.name, description.type);
    joint->setParentLink(description.parent);
    joint->setChildLink(description.child);
    joint->setOrigin(Transform::fromPositionRPY(description.offset, description.rpy));
    joint->setAxis(description.axis);
    robot->addJoint(joint);
  }
  return robot;
}

std::shared_ptr<Robot> makePlanarArmWithTool() {
  const Eigen::Vector3d x(1, 0, 0);
  // The second and third joints each sit 1 further along x, so with both angles at zero the tool
  // lies at (2, 0, 0) in the base.
  return makeRobot({"base", "link1", "link2", "tool"},
                   {{"j1", JointType::Revolute, "base", "link1"},
                    {"j2", JointType::Revolute, "link1", "link2", x},
                    {"tool_joint", JointType::Fixed, "link2", "tool", x}});
}

}  // namespace yarvel::testing
