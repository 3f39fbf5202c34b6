// Whole-tree kinematics: link poses against the chains' forward kinematics on
// every chain of the bundled robots and of a fixture with mimic joints (on a
// side branch, before their source, chained, driven from above the base),
// Jacobians against finite differences, the joint vector's names, limits and
// ranges, and the snapshot rule.

#include "yarvel/tree_kinematics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/example_robots.hpp"
#include "support/numeric_jacobian.hpp"
#include "support/test_robots.hpp"
#include "yarvel/forward_kinematics.hpp"

namespace yarvel {
namespace {

using Eigen::Vector3d;
using testing::makeRobot;

constexpr double kPi = 3.14159265358979323846;
constexpr double kInf = std::numeric_limits<double>::infinity();

// An arm with a two-finger gripper on l1 (finger_m mimics finger, m3 mimics
// finger_m), a wrist joint on l2 that mimics j1, and a side branch on the base
// whose first joint mimics the joint after it through a non-unit axis.
std::shared_ptr<Robot> mimicTree() {
  auto robot = makeRobot(
      {"base", "l1", "l2", "l3", "tool", "fa", "fb", "fc", "a", "tip"},
      {{"j1", JointType::Revolute, "base", "l1", Vector3d(0, 0, 0.1), Vector3d::UnitZ()},
       {"j2", JointType::Revolute, "l1", "l2", Vector3d(0, 0, 0.3), Vector3d::UnitY(),
        Vector3d(0.1, 0, 0.2)},
       {"wrist_m", JointType::Revolute, "l2", "l3", Vector3d(0.25, 0, 0), -Vector3d::UnitX()},
       {"tool_joint", JointType::Fixed, "l3", "tool", Vector3d(0.1, 0.02, 0)},
       {"finger", JointType::Prismatic, "l1", "fa", Vector3d(0, 0.05, 0.1), Vector3d::UnitY()},
       {"finger_m", JointType::Prismatic, "l1", "fb", Vector3d(0, -0.05, 0.1), -Vector3d::UnitY()},
       {"m3", JointType::Prismatic, "fb", "fc", Vector3d(0, 0, 0.02), Vector3d::UnitZ()},
       {"early", JointType::Revolute, "base", "a", Vector3d(0.2, 0, 0), Vector3d::UnitX()},
       {"late", JointType::Continuous, "a", "tip", Vector3d(0.2, 0.1, 0), Vector3d(0.6, 0.8, 0),
        Vector3d(0, 0.3, 0)}});
  robot->getJoint("j1")->setLimits({-2.0, 2.0, 1, 1});
  robot->getJoint("j2")->setLimits({-1.0, 1.5, 1, 1});
  robot->getJoint("wrist_m")->setLimits({-2.0, 2.0, 1, 1});
  robot->getJoint("finger")->setLimits({0.0, 0.04, 1, 1});
  robot->getJoint("finger_m")->setLimits({0.0, 0.04, 1, 1});
  robot->getJoint("late")->setLimits({-1.0, 1.0, 1, 1});  // continuous: ignored
  robot->getJoint("wrist_m")->setMimic({"j1", -1.0, 0.0});
  robot->getJoint("finger_m")->setMimic({"finger", 1.0, 0.0});
  robot->getJoint("m3")->setMimic({"finger_m", 2.0, 0.01});
  robot->getJoint("early")->setMimic({"late", 1.5, -0.2});
  return robot;
}

struct TreeRobot {
  std::string name;
  std::shared_ptr<Robot> (*load)();
};

const TreeRobot kRobots[] = {
    {"arm7", [] { return testing::loadExampleRobot("arm7"); }},
    {"arm6", [] { return testing::loadExampleRobot("arm6"); }},
    {"planar2", [] { return testing::loadExampleRobot("planar2"); }},
    {"MimicTree", mimicTree},
};

Eigen::VectorXd randomValues(std::size_t size, std::mt19937& random) {
  std::uniform_real_distribution<double> value(-1.5, 1.5);
  Eigen::VectorXd q(static_cast<Eigen::Index>(size));
  for (Eigen::Index i = 0; i < q.size(); ++i) q[i] = value(random);
  return q;
}

class TreeOnRobot : public ::testing::TestWithParam<TreeRobot> {};

// Every link's chain from the root: the tree gives the link the pose the chain's
// forward kinematics does, bit for bit, with the chain's values placed into the
// whole vector (the other entries hold values of their own, which must not leak in).
TEST_P(TreeOnRobot, PosesEqualEveryChainsForwardKinematics) {
  const auto robot = GetParam().load();
  const TreeKinematics tree(*robot);
  std::mt19937 random(7);
  std::vector<Transform> poses;
  for (std::size_t link = 1; link < tree.getLinkNames().size(); ++link) {
    const std::string& name = tree.getLinkNames()[link];
    SCOPED_TRACE(name);
    const ForwardKinematics fk(robot, name, "");
    const std::vector<int> entries = tree.entriesOfChain(fk.getChain());
    for (int sample = 0; sample < 3; ++sample) {
      const Eigen::VectorXd chain_q = randomValues(fk.getNumJoints(), random);
      Eigen::VectorXd q = randomValues(tree.getNumJoints(), random);
      TreeKinematics::placeChainValues(entries, chain_q, q);
      tree.computePoses(q, poses);
      EXPECT_EQ(poses[link].asMatrix(), fk.compute(chain_q).asMatrix());
    }
  }
}

// Both kinds, for every link, at zero and at random configurations.
TEST_P(TreeOnRobot, JacobiansMatchFiniteDifferences) {
  const auto robot = GetParam().load();
  const TreeKinematics tree(*robot);
  std::mt19937 random(11);
  std::vector<Eigen::VectorXd> configurations{
      Eigen::VectorXd::Zero(static_cast<Eigen::Index>(tree.getNumJoints()))};
  for (int sample = 0; sample < 3; ++sample) {
    configurations.push_back(randomValues(tree.getNumJoints(), random));
  }
  std::vector<Transform> poses;
  Eigen::MatrixXd jacobian;
  for (int link = 1; link < static_cast<int>(tree.getLinkNames().size()); ++link) {
    SCOPED_TRACE(tree.getLinkNames()[static_cast<std::size_t>(link)]);
    const auto poseOf = [&](const Eigen::VectorXd& q) {
      std::vector<Transform> all;
      tree.computePoses(q, all);
      return all[static_cast<std::size_t>(link)];
    };
    for (const auto& q : configurations) {
      for (const JacobianType type : {JacobianType::Analytic, JacobianType::Geometric}) {
        tree.computeJacobian(q, link, type, poses, jacobian);
        EXPECT_LT((jacobian - testing::numericJacobian(poseOf, q, type)).cwiseAbs().maxCoeff(),
                  1e-7);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Robots, TreeOnRobot, ::testing::ValuesIn(kRobots),
                         [](const auto& info) { return info.param.name; });

TEST(TreeKinematics, JointVectorIsTheIndependentJointsInTheRobotsOrder) {
  const auto robot = mimicTree();
  const TreeKinematics tree(*robot);
  EXPECT_EQ(tree.getJointNames(), (std::vector<std::string>{"j1", "j2", "finger", "late"}));
  std::vector<std::string> independent;
  for (const auto& joint : robot->getIndependentJoints()) independent.push_back(joint->getName());
  EXPECT_EQ(tree.getJointNames(), independent);
  EXPECT_EQ(tree.entryOf("finger"), 2);
  EXPECT_EQ(tree.entryOf("finger_m"), -1);  // a mimic takes no entry
  // Limits: the joint's own; none for a continuous joint whatever its <limit> says.
  ASSERT_TRUE(tree.getJointLimits()[1]);
  EXPECT_EQ(tree.getJointLimits()[1]->lower, -1.0);
  EXPECT_FALSE(tree.getJointLimits()[3]);
  EXPECT_EQ(tree.getRanges()[3], std::make_pair(-kPi, kPi));
  EXPECT_EQ(tree.getLinkNames().front(), "base");
  EXPECT_EQ(tree.parentOf(tree.indexOf("tool")), tree.indexOf("l3"));
  EXPECT_TRUE(tree.hasRigidParentJoint(tree.indexOf("tool")));
  EXPECT_FALSE(tree.hasRigidParentJoint(tree.indexOf("fb")));  // a mimic moves
  EXPECT_FALSE(tree.hasRigidParentJoint(0));
  EXPECT_EQ(tree.parentJointName(tree.indexOf("fc")), "m3");
}

// Below l1 the wrist mimic's source, j1, is above the base: it still takes an
// entry, and moves the wrist only (nothing else below l1 depends on it).
TEST(TreeKinematics, SubtreeKeepsTheSourceOfAMimicAboveItsBase) {
  const auto robot = mimicTree();
  const TreeKinematics tree(*robot, "l1");
  EXPECT_EQ(tree.getJointNames(), (std::vector<std::string>{"j1", "j2", "finger"}));
  EXPECT_EQ(tree.getBaseLink(), "l1");
  EXPECT_EQ(tree.indexOf("base"), -1);
  const ForwardKinematics fk(robot, "l3", "l1");
  const Eigen::VectorXd chain_q = Eigen::Vector2d(0.4, 0.7);  // chain slots: j2, then j1
  ASSERT_EQ(tree.entriesOfChain(fk.getChain()), (std::vector<int>{1, 0}));
  Eigen::VectorXd q = Eigen::Vector3d(0.0, 0.0, 0.01);
  TreeKinematics::placeChainValues(tree.entriesOfChain(fk.getChain()), chain_q, q);
  std::vector<Transform> poses;
  tree.computePoses(q, poses);
  EXPECT_EQ(poses[static_cast<std::size_t>(tree.indexOf("l3"))].asMatrix(),
            fk.compute(chain_q).asMatrix());
  EXPECT_DOUBLE_EQ(tree.jacobian(q, "l2").col(0).norm(), 0.0);
}

TEST(JointRange, OneRuleForJointsWithAndWithoutBounds) {
  struct RangeCase {
    const char* name;
    std::optional<JointLimits> bounds;
    std::pair<double, double> expected;
  };
  const RangeCase cases[] = {
      {"Bounds", JointLimits{-1.0, 2.0}, {-1.0, 2.0}},
      {"NoBounds", std::nullopt, {-kPi, kPi}},
      {"OpenAbove", JointLimits{5.0, kInf}, {5.0, 5.0 + 2 * kPi}},
      {"OpenBelow", JointLimits{-kInf, 0.5}, {0.5 - 2 * kPi, 0.5}},
  };
  for (const auto& c : cases) EXPECT_EQ(jointRange(c.bounds), c.expected) << c.name;
}

TEST(TreeKinematics, RefusesWhatItCannotCompute) {
  const auto robot = mimicTree();
  EXPECT_THROW(TreeKinematics(*robot, "nowhere"), std::invalid_argument);
  const TreeKinematics tree(*robot);
  std::vector<Transform> poses;
  EXPECT_THROW(tree.computePoses(Eigen::VectorXd::Zero(3), poses), std::invalid_argument);
  Eigen::VectorXd q = Eigen::VectorXd::Zero(4);
  q[1] = std::nan("");
  EXPECT_THROW(tree.computePoses(q, poses), std::invalid_argument);
  EXPECT_THROW(tree.jacobian(Eigen::VectorXd::Zero(4), "nowhere"), std::invalid_argument);
  Eigen::MatrixXd jacobian;
  EXPECT_THROW(
      tree.computeJacobian(Eigen::VectorXd::Zero(4), 99, JacobianType::Analytic, poses, jacobian),
      std::out_of_range);
  Eigen::VectorXd whole = Eigen::VectorXd::Zero(4);
  EXPECT_THROW(TreeKinematics::placeChainValues({0, 1}, Eigen::VectorXd::Zero(3), whole),
               std::invalid_argument);
  EXPECT_THROW(TreeKinematics::placeChainValues({0, -1}, Eigen::VectorXd::Zero(2), whole),
               std::invalid_argument);
  // A mimic that cannot be followed is a robot the tree refuses.
  robot->getJoint("m3")->setMimic({"missing", 1.0, 0.0});
  EXPECT_THROW(TreeKinematics{*robot}, std::invalid_argument);
}

// Built, the tree never reads the robot again: a moved joint changes nothing.
TEST(TreeKinematics, IsASnapshotOfTheRobot) {
  const auto robot = mimicTree();
  const TreeKinematics tree(*robot);
  const Eigen::VectorXd q = Eigen::Vector4d(0.3, -0.2, 0.01, 0.5);
  std::vector<Transform> before;
  tree.computePoses(q, before);
  robot->getJoint("j2")->setOrigin(Transform::fromPositionRPY(Vector3d(3, 0, 0), Vector3d::Zero()));
  robot->getJoint("j1")->setAxis(Vector3d::UnitX());
  std::vector<Transform> after;
  tree.computePoses(q, after);
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(before[i].asMatrix(), after[i].asMatrix()) << tree.getLinkNames()[i];
  }
}

}  // namespace
}  // namespace yarvel
