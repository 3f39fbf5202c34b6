#include "yarvel/robot.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/test_robots.hpp"

namespace yarvel {
namespace {

using testing::JointDescription;
using testing::LogCapture;
using testing::makeRobot;
using Lines = std::vector<std::string>;

JointDescription rev(const char* name, const char* parent, const char* child) {
  return {name, JointType::Revolute, parent, child};
}

struct ValidationCase {
  const char* name;
  std::shared_ptr<Robot> robot;
  bool valid;
  Lines errors;
  Lines warnings;
};

class Validation : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(Validation, ReportsFirstProblem) {
  const auto& c = GetParam();
  LogCapture log;
  EXPECT_EQ(c.robot->validate(), c.valid);
  EXPECT_EQ(log.messages("error"), c.errors);
  EXPECT_EQ(log.messages("warning"), c.warnings);
  EXPECT_EQ(log.messages("info"),
            c.valid ? Lines{"Robot 'test_robot' validation passed"} : Lines{});
}

std::shared_ptr<Robot> withRoot(std::shared_ptr<Robot> robot, const char* root) {
  robot->setRootLink(root);
  return robot;
}

INSTANTIATE_TEST_SUITE_P(
    Models, Validation,
    ::testing::Values(
        ValidationCase{"NoLinks", makeRobot({}, {}), false, {"Robot has no links"}, {}},
        ValidationCase{"EmptyRoot",
                       withRoot(makeRobot({"a"}, {}), ""),
                       false,
                       {"Robot has no root link specified"},
                       {}},
        ValidationCase{"UnknownRoot",
                       withRoot(makeRobot({"a"}, {}), "nowhere"),
                       false,
                       {"Root link 'nowhere' not found in robot"},
                       {}},
        // Only the first bad joint is reported, parent before child.
        ValidationCase{"MissingParent",
                       makeRobot({"a", "b"}, {rev("j1", "x", "y"), rev("j2", "a", "z")}),
                       false,
                       {"Joint 'j1' references non-existent parent link 'x'"},
                       {}},
        ValidationCase{"MissingChild",
                       makeRobot({"a", "b"}, {rev("j1", "a", "y")}),
                       false,
                       {"Joint 'j1' references non-existent child link 'y'"},
                       {}},
        ValidationCase{"TwoLinkCycle",
                       makeRobot({"a", "b"}, {rev("j1", "a", "b"), rev("j2", "b", "a")}),
                       false,
                       {"Cycle detected in kinematic tree at link 'a'"},
                       {}},
        ValidationCase{"SelfLoop",
                       makeRobot({"a"}, {rev("j1", "a", "a")}),
                       false,
                       {"Cycle detected in kinematic tree at link 'a'"},
                       {}},
        // A cycle the root cannot reach is still a cycle: walking up from b never ends.
        ValidationCase{"CycleUnreachableFromRoot",
                       makeRobot({"a", "b", "c"}, {rev("j1", "b", "c"), rev("j2", "c", "b")}),
                       false,
                       {"Cycle detected in kinematic tree at link 'b'"},
                       {}},
        // Two parents for d: reached twice, visited once, not an error.
        ValidationCase{"DiamondPasses",
                       makeRobot({"a", "b", "d"},
                                 {rev("j1", "a", "b"), rev("j2", "a", "d"), rev("j3", "b", "d")}),
                       true,
                       {},
                       {}},
        ValidationCase{"DisconnectedLinkWarns",
                       makeRobot({"a", "b", "lost"}, {rev("j1", "a", "b")}),
                       true,
                       {},
                       {"Link 'lost' is disconnected from kinematic tree"}}),
    [](const auto& info) { return info.param.name; });

TEST(Validation, DeepChainDoesNotExhaustTheStack) {
  auto robot = std::make_shared<Robot>("deep");
  const int links = 200000;
  for (int i = 0; i < links; ++i) robot->addLink(std::make_shared<Link>("l" + std::to_string(i)));
  for (int i = 1; i < links; ++i) {
    auto joint = std::make_shared<Joint>("j" + std::to_string(i), JointType::Revolute);
    joint->setParentLink("l" + std::to_string(i - 1));
    joint->setChildLink("l" + std::to_string(i));
    robot->addJoint(joint);
  }
  robot->setRootLink("l0");
  EXPECT_TRUE(robot->validate());
}

TEST(Lookups, LaterDuplicateWinsAndAddingRebuildsMaps) {
  auto robot = makeRobot({"a"}, {});
  auto duplicate = std::make_shared<Link>("a");
  robot->addLink(duplicate);
  EXPECT_EQ(robot->getLinks().size(), 2u);
  EXPECT_EQ(robot->getLink("a"), duplicate);
  EXPECT_EQ(robot->getLink("late"), nullptr);
  robot->addLink(std::make_shared<Link>("late"));
  EXPECT_NE(robot->getLink("late"), nullptr);
  EXPECT_EQ(robot->getJoint("none"), nullptr);
}

TEST(Lookups, ParentChildAndActuatedJointsInJointOrder) {
  auto robot =
      makeRobot({"a", "b", "c"},
                {rev("j1", "a", "b"), {"f", JointType::Fixed, "a", "c"}, rev("j3", "b", "c")});
  EXPECT_EQ(robot->getParentJoint("c")->getName(), "f");  // first joint naming c as child
  EXPECT_EQ(robot->getParentJoint("a"), nullptr);
  const auto children = robot->getChildJoints("a");
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[1]->getName(), "f");
  EXPECT_TRUE(robot->getChildJoints("missing").empty());
  const auto actuated = robot->getActuatedJoints();
  ASSERT_EQ(actuated.size(), 2u);
  EXPECT_EQ(actuated[1]->getName(), "j3");
}

TEST(Lookups, CopiesShareLinksAndJoints) {
  auto robot = makeRobot({"a", "b"}, {rev("j1", "a", "b")});
  const Robot copy = *robot;
  EXPECT_EQ(copy.getLink("b"), robot->getLink("b"));
  EXPECT_EQ(copy.getJoints()[0], robot->getJoints()[0]);
}

}  // namespace
}  // namespace yarvel
