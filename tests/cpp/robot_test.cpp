/*
 * Exercises Robot as a container of shared links and joints: what validate() returns and logs for
 * broken models, and what the lookups by name, parent and child return. Joints refer to links by
 * name and can be edited through their shared pointers after being added, so many tests make a
 * lookup first, then change the model, and expect the next answer to follow. The remaining tests
 * cover a very long chain, refused null pointers, several threads reading at once, and copies of a
 * robot, which share its links and joints.
 */
#include "yarvel/robot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "support/test_robots.hpp"

namespace yarvel {
namespace {

// Links l0 .. l(links-1) joined in a line by revolute joints j1 .. j(links-1),
// built in code (no lookup has run yet).
std::shared_ptr<Robot> revoluteChain(const std::string& name, int links) {
  auto robot = std::make_shared<Robot>(name);
  for (int i = 0; i < links; ++i) robot->addLink(std::make_shared<Link>("l" + std::to_string(i)));
  // Joint ji joins l(i-1) to li, so three links give j1 (l0 to l1) and j2 (l1 to l2). The
  // concurrent test relies on ji being the parent joint of li.
  for (int i = 1; i < links; ++i) {
    auto joint = std::make_shared<Joint>("j" + std::to_string(i), JointType::Revolute);
    joint->setParentLink("l" + std::to_string(i - 1));
    joint->setChildLink("l" + std::to_string(i));
    robot->addJoint(joint);
  }
  return robot;
}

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

// Whole lists are compared, so a second error or a stray warning fails the case. The 'passed' line
// is expected exactly when validate() returns true, also when a warning was logged.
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

// In the three cycle cases each link on the cycle has exactly one parent joint, so counting
// parents cannot reject them and the cycle search has to. In MissingParent x, y and z are all
// absent, yet only x is reported: j1 comes before j2, and its parent before its child.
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
        // Two parents would give d two poses.
        ValidationCase{"Diamond",
                       makeRobot({"a", "b", "d"},
                                 {rev("j1", "a", "b"), rev("j2", "a", "d"), rev("j3", "b", "d")}),
                       false,
                       {"Link 'd' has multiple parent joints"},
                       {}},
        // Both parents off the root's subtree: the check is not a walk from the root.
        ValidationCase{"SecondParentAwayFromRoot",
                       makeRobot({"a", "b", "x", "y"},
                                 {rev("j1", "a", "b"), rev("j2", "x", "y"), rev("j3", "b", "y")}),
                       false,
                       {"Link 'y' has multiple parent joints"},
                       {}},
        ValidationCase{"DuplicateLinkName",
                       makeRobot({"a", "b", "b"}, {rev("j1", "a", "b")}),
                       false,
                       {"Duplicate link name 'b'"},
                       {}},
        ValidationCase{"DuplicateJointName",
                       makeRobot({"a", "b", "c"}, {rev("j1", "a", "b"), rev("j1", "b", "c")}),
                       false,
                       {"Duplicate joint name 'j1'"},
                       {}},
        ValidationCase{"DisconnectedLinkWarns",
                       makeRobot({"a", "b", "lost"}, {rev("j1", "a", "b")}),
                       true,
                       {},
                       {"Link 'lost' is disconnected from kinematic tree"}}),
    [](const auto& info) { return info.param.name; });

TEST(Validation, DeepChainDoesNotExhaustTheStack) {
  // A search that recursed once per link would need 200000 nested calls here, more than a usual
  // thread stack holds, so validate() has to follow the chain without recursing per link.
  auto robot = revoluteChain("deep", 200000);
  robot->setRootLink("l0");
  EXPECT_TRUE(robot->validate());
}

TEST(Lookups, LaterDuplicateWinsAndAddingRebuildsMaps) {
  auto robot = makeRobot({"a"}, {});
  auto duplicate = std::make_shared<Link>("a");
  robot->addLink(duplicate);
  EXPECT_EQ(robot->getLinks().size(), 2u);
  EXPECT_EQ(robot->getLink("a"), duplicate);
  // This miss runs before the link is added, so an index kept from it would still lack the name in
  // the lookup after addLink().
  EXPECT_EQ(robot->getLink("late"), nullptr);
  robot->addLink(std::make_shared<Link>("late"));
  EXPECT_NE(robot->getLink("late"), nullptr);
  EXPECT_EQ(robot->getJoint("none"), nullptr);
}

TEST(Lookups, ParentChildAndActuatedJointsInJointOrder) {
  auto robot =
      makeRobot({"a", "b", "c"},
                {rev("j1", "a", "b"), {"f", JointType::Fixed, "a", "c"}, rev("j3", "b", "c")});
  // Link c has two parent joints, f and j3, which validate() would reject but the lookup accepts.
  // The first joint in order wins here, unlike duplicate link names, where the last one does.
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

TEST(Lookups, JointsAddedAfterLookupsAreIndexed) {
  auto robot = makeRobot({"a", "b"}, {rev("j1", "a", "b")});
  // Both lookups run before c and j2 are added, so an index built for them must not outlive
  // addLink() and addJoint().
  EXPECT_EQ(robot->getParentJoint("c"), nullptr);
  EXPECT_TRUE(robot->getChildJoints("b").empty());
  robot->addLink(std::make_shared<Link>("c"));
  auto j2 = std::make_shared<Joint>("j2", JointType::Fixed);
  j2->setParentLink("b");
  j2->setChildLink("c");
  robot->addJoint(j2);
  EXPECT_EQ(robot->getParentJoint("c"), j2);
  EXPECT_EQ(robot->getChildJoints("b"), std::vector<std::shared_ptr<Joint>>{j2});
  EXPECT_EQ(robot->getJoint("j2"), j2);
}

TEST(Lookups, BuildMapsFollowsJointsChangedInPlace) {
  auto robot = makeRobot({"a", "b", "c"}, {rev("j1", "a", "b")});
  const auto joint = robot->getJoint("j1");
  // The robot holds this same joint object, so the edit changes its model without a call on the
  // robot. After the rebuild b must have no parent joint left.
  joint->setChildLink("c");
  robot->buildMaps();
  EXPECT_EQ(robot->getParentJoint("c"), joint);
  EXPECT_EQ(robot->getParentJoint("b"), nullptr);
}

// Lookups and validate() follow each joint's current link names whatever the
// order of calls: links named before addJoint, after it, or after it with a
// lookup in between (which indexed the joint under its old names).
enum class LinkNaming { BeforeAdding, AfterAdding, AfterAddingAndALookup };

class LinkEdits : public ::testing::TestWithParam<LinkNaming> {
 protected:
  // Adds a joint from `parent` to `child`, naming its links as the case says.
  std::shared_ptr<Joint> addJoint(Robot& robot, const char* name, const char* parent,
                                  const char* child) {
    auto joint = std::make_shared<Joint>(name, JointType::Revolute);
    if (GetParam() == LinkNaming::BeforeAdding) {
      joint->setParentLink(parent);
      joint->setChildLink(child);
    }
    robot.addJoint(joint);
    // The result is dropped: the call is there to have the joint looked up before its links are
    // named.
    if (GetParam() == LinkNaming::AfterAddingAndALookup) robot.getParentJoint(child);
    if (GetParam() != LinkNaming::BeforeAdding) {
      joint->setParentLink(parent);
      joint->setChildLink(child);
    }
    return joint;
  }
  LogCapture log_{spdlog::level::info};
};

TEST_P(LinkEdits, LookupsSeeTheCurrentLinks) {
  auto robot = makeRobot({"base", "l1", "l2"}, {});
  const auto j1 = addJoint(*robot, "j1", "base", "l1");
  const auto j2 = addJoint(*robot, "j2", "l1", "l2");
  EXPECT_EQ(robot->getParentJoint("l1"), j1);
  EXPECT_EQ(robot->getParentJoint("l2"), j2);
  EXPECT_EQ(robot->getChildJoints("base"), std::vector<std::shared_ptr<Joint>>{j1});
  EXPECT_EQ(robot->getChildJoints(""), std::vector<std::shared_ptr<Joint>>{});
  EXPECT_TRUE(robot->validate());
  // A copy shares the joints, and follows a later edit as well.
  const Robot copy = *robot;
  // j2 moves from l1 to base, so base now has j1 and j2 as child joints and l1 has none. No
  // buildMaps() call follows: the lookups must notice the edit themselves, in the copy too.
  j2->setParentLink("base");
  EXPECT_EQ(copy.getChildJoints("base").size(), 2u);
  EXPECT_TRUE(copy.getChildJoints("l1").empty());
  EXPECT_EQ(robot->getChildJoints("base").size(), 2u);
}

// No joint touches base, so a walk from there sees neither x nor y. The error names x, the first
// of the two in link order, from which the search returns to x through y.
TEST_P(LinkEdits, ValidateFindsACycleCutOffFromTheRoot) {
  auto robot = makeRobot({"base", "x", "y"}, {});
  addJoint(*robot, "jx", "x", "y");
  addJoint(*robot, "jy", "y", "x");
  EXPECT_FALSE(robot->validate());
  EXPECT_EQ(log_.messages("error"), Lines{"Cycle detected in kinematic tree at link 'x'"});
}

// GoogleTest needs a distinct name for each instantiated value. The default branch serves
// AfterAddingAndALookup, so a new enumerator needs its own case or it would get the same name.
std::string linkNamingName(const ::testing::TestParamInfo<LinkNaming>& info) {
  switch (info.param) {
    case LinkNaming::BeforeAdding:
      return "BeforeAdding";
    case LinkNaming::AfterAdding:
      return "AfterAdding";
    default:
      return "AfterAddingAndALookup";
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, LinkEdits,
                         ::testing::Values(LinkNaming::BeforeAdding, LinkNaming::AfterAdding,
                                           LinkNaming::AfterAddingAndALookup),
                         linkNamingName);

// The sizes show that the refused null was not stored, and the last lookup that the existing joint
// can still be found.
TEST(Lookups, NullLinksAndJointsAreRefusedAndChangeNothing) {
  auto robot = makeRobot({"a", "b"}, {rev("j1", "a", "b")});
  EXPECT_THROW(robot->addLink(nullptr), std::invalid_argument);
  EXPECT_THROW(robot->addJoint(nullptr), std::invalid_argument);
  EXPECT_EQ(robot->getLinks().size(), 2u);
  EXPECT_EQ(robot->getJoints().size(), 1u);
  EXPECT_NE(robot->getParentJoint("b"), nullptr);
}

// Lookups on a robot built in code, with no lookup made before the threads
// start: none of them may write shared state.
TEST(Lookups, ConcurrentReadersSeeEveryLinkAndJoint) {
  const int links = 50;
  auto robot = revoluteChain("shared", links);
  // Atomic because the four readers may count at the same moment; 4 threads * 200 rounds * 49
  // joints make 39200 checks in all.
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // The lambda captures by reference, so the threads must be joined before robot and misses go
    // out of scope; joining also completes the count before it is read.
    readers.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        for (int i = 1; i < links; ++i) {
          const std::string link = "l" + std::to_string(i);
          const auto joint = robot->getJoint("j" + std::to_string(i));
          // The null check on joint is needed beside the comparison: if getJoint() and
          // getParentJoint() both returned null, the comparison alone would take them as equal.
          // The chain does not branch, so l(i-1) has exactly one child joint.
          if (!robot->getLink(link) || !joint || robot->getParentJoint(link) != joint ||
              robot->getChildJoints("l" + std::to_string(i - 1)).size() != 1) {
            ++misses;
          }
        }
      }
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(misses, 0);
}

TEST(Lookups, CopiesShareLinksAndJoints) {
  auto robot = makeRobot({"a", "b"}, {rev("j1", "a", "b")});
  const Robot copy = *robot;
  // Pointers are compared, not contents: both robots refer to the same objects, so a joint edited
  // through one of them is changed for the other as well.
  EXPECT_EQ(copy.getLink("b"), robot->getLink("b"));
  EXPECT_EQ(copy.getJoints()[0], robot->getJoints()[0]);
}

}  // namespace
}  // namespace yarvel
