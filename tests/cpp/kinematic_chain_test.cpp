/*
 * Builds chains on small hand-made robots and checks the walk from an end link up through parent
 * joints to a base link. The chain lists its joints from base to end, while findPath returns them
 * from the start upward. Joints that move also get slots in the joint vector, several for a
 * floating one, so the tests compare the joint list and the slot list separately. The rest covers
 * the exact errors and log lines of construction, and walks that cannot reach their goal.
 */
#include "yarvel/kinematic_chain.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/log_capture.hpp"
#include "support/test_robots.hpp"

namespace yarvel {
namespace {

using testing::makeRobot;

// Reduces joints to names so that lists compare by value and print readably; a joint that fills
// several slots appears once for each.
std::vector<std::string> namesOf(const std::vector<std::shared_ptr<Joint>>& joints) {
  std::vector<std::string> names;
  for (const auto& joint : joints) names.push_back(joint->getName());
  return names;
}

// base -j1-> l1 -fix-> l2 -j2-> l3 (end), with a side branch l1 -side-> s
std::shared_ptr<Robot> branchedRobot() {
  return makeRobot({"base", "l1", "l2", "l3", "s"},
                   {{"j1", JointType::Revolute, "base", "l1"},
                    {"fix", JointType::Fixed, "l1", "l2", Eigen::Vector3d(0, 0, 0.5)},
                    {"j2", JointType::Floating, "l2", "l3"},
                    {"side", JointType::Prismatic, "l1", "s"}});
}

TEST(KinematicChain, PathWithFixedJointBetweenActuatedOnes) {
  // Must exist before the chain, whose constructor writes the expected lines. The debug level is
  // needed for the second of them.
  testing::LogCapture log(spdlog::level::debug);
  const KinematicChain chain(branchedRobot(), "l3", "");
  EXPECT_EQ(chain.getBaseLink(), "base");  // empty base means the root link
  EXPECT_EQ(namesOf(chain.getAllJoints()), (std::vector<std::string>{"j1", "fix", "j2"}));
  // A floating joint takes six slots of the joint vector.
  EXPECT_EQ(namesOf(chain.getJoints()),
            (std::vector<std::string>{"j1", "j2", "j2", "j2", "j2", "j2", "j2"}));
  EXPECT_EQ(chain.getJointNames(),
            (std::vector<std::string>{"j1", "j2_x", "j2_y", "j2_z", "j2_rx", "j2_ry", "j2_rz"}));
  EXPECT_EQ(chain.getNumJoints(), 7u);
  EXPECT_EQ(chain.getLinkNames(), (std::vector<std::string>{"base", "l1", "l2", "l3"}));
  // One transform per joint on the path, fixed ones included, so index 1 is `fix` and not the
  // second moving joint.
  ASSERT_EQ(chain.getStaticTransforms().size(), 3u);
  EXPECT_EQ(chain.getStaticTransforms()[1].translation(), Eigen::Vector3d(0, 0, 0.5));
  // The whole log is compared, so an added or reordered message fails here. The total of 3 counts
  // joints; the 7 counts slots, 1 for `j1` plus 6 for `j2`.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"info: Building kinematic chain from 'base' to 'l3'",
                                      "debug: Chain has 3 total joints, 7 actuated",
                                      "info: Kinematic chain built with 7 actuated joints"}));
}

// Equal links are a valid request and not an error: the chain holds that one link and no joints.
TEST(KinematicChain, BaseEqualToEndGivesEmptyChain) {
  const KinematicChain chain(branchedRobot(), "l1", "l1");
  EXPECT_EQ(chain.getNumJoints(), 0u);
  EXPECT_TRUE(chain.getAllJoints().empty() && chain.getStaticTransforms().empty());
  EXPECT_EQ(chain.getLinkNames(), std::vector<std::string>{"l1"});
}

struct ChainErrorCase {
  const char* name;
  std::string end;
  std::string base;
  std::string message;
  // True for an unknown link name, false when both links exist but the walk from end to base
  // fails.
  bool invalid_argument;
};

class ChainErrors : public ::testing::TestWithParam<ChainErrorCase> {};

TEST_P(ChainErrors, ThrowExactMessage) {
  const auto& c = GetParam();
  // Neither exception type derives from the other, so the handler that runs shows which kind was
  // thrown, and the flag confirms it.
  try {
    KinematicChain(branchedRobot(), c.end, c.base);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_TRUE(c.invalid_argument);
    EXPECT_EQ(e.what(), c.message);
  } catch (const std::runtime_error& e) {
    EXPECT_FALSE(c.invalid_argument);
    EXPECT_EQ(e.what(), c.message);
  }
}

// The first case has two bad names and fixes the order of the checks: end before base. In the last
// two the walk climbs from the end link, does not meet the wanted base and stops at the root,
// which is why the message names `base`. A base below the end is not found, since the walk does
// not descend.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChainErrors,
    ::testing::Values(
        ChainErrorCase{"UnknownEndReportedFirst", "nope", "nada",
                       "End link 'nope' not found in robot", true},
        ChainErrorCase{"UnknownBase", "l3", "nada", "Base link 'nada' not found in robot", true},
        ChainErrorCase{"BaseInOtherBranch", "l3", "s",
                       "No path found from 'l3' to 's': link 'base' has no parent joint", false},
        ChainErrorCase{"BaseBelowEnd", "l1", "l3",
                       "No path found from 'l1' to 'l3': link 'base' has no parent joint", false}),
    [](const auto& info) { return info.param.name; });

TEST(KinematicChain, NullRobotIsRejected) {
  EXPECT_THROW(KinematicChain(nullptr, "a", "b"), std::invalid_argument);
}

TEST(KinematicChain, WalkEndsOnCyclicParentRelation) {
  // b and c are each other's parent; not a valid robot, but the walk must end.
  auto robot = makeRobot({"a", "b", "c"}, {{"j1", JointType::Revolute, "b", "c"},
                                           {"j2", JointType::Revolute, "c", "b"}});
  // From `b` the parents alternate between `c` and `b` without meeting `a`, so the constructor has
  // to notice the loop and throw.
  EXPECT_THROW(KinematicChain(robot, "b", "a"), std::runtime_error);
  // A trivial chain that can be built on this robot, used to call findPath directly; that reports
  // the same loop with an empty path instead of an exception.
  const KinematicChain chain(robot, "a", "a");
  EXPECT_TRUE(chain.findPath("b", "a").empty());
}

TEST(KinematicChain, FindPathRunsFromTheStartUpward) {
  const KinematicChain chain(branchedRobot(), "l3", "base");
  EXPECT_EQ(namesOf(chain.findPath("l3", "base")), (std::vector<std::string>{"j2", "fix", "j1"}));
  // `s` is not on this chain, yet findPath accepts it. An empty result means either no path, as
  // here, or equal links, as in the next check, so callers must tell the two apart themselves.
  EXPECT_TRUE(chain.findPath("s", "l3").empty());
  EXPECT_TRUE(chain.findPath("l2", "l2").empty());
}

}  // namespace
}  // namespace yarvel
