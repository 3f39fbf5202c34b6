#include "yarvel/forward_kinematics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "support/log_capture.hpp"
#include "support/test_robots.hpp"

namespace yarvel {
namespace {

using Eigen::Vector3d;
using Eigen::VectorXd;
using testing::makePlanarArmWithTool;
using testing::makeRobot;

VectorXd vec(std::initializer_list<double> values) {
  VectorXd v(static_cast<Eigen::Index>(values.size()));
  Eigen::Index i = 0;
  for (double value : values) v[i++] = value;
  return v;
}

Eigen::Matrix3d rotZ(double a) {
  return Eigen::AngleAxisd(a, Vector3d::UnitZ()).toRotationMatrix();
}

void expectPose(const Transform& actual, const Vector3d& translation,
                const Eigen::Matrix3d& rotation) {
  EXPECT_LT((actual.translation() - translation).norm(), 1e-12) << actual.translation().transpose();
  EXPECT_LT((actual.rotation() - rotation).norm(), 1e-12) << actual.rotation();
}

TEST(ForwardKinematics, PlanarArmEndPose) {
  const ForwardKinematics fk(makePlanarArmWithTool(), "tool", "");
  expectPose(fk.compute(vec({M_PI / 2, 0})), Vector3d(0, 2, 0), rotZ(M_PI / 2));
  expectPose(fk.compute(vec({M_PI / 2, -M_PI / 2})), Vector3d(1, 1, 0), rotZ(0));
}

TEST(ForwardKinematics, LinkPosesIncludeFixedJointsAndAgreeWithAllLinks) {
  const ForwardKinematics fk(makePlanarArmWithTool(), "tool", "");
  const VectorXd q = vec({M_PI / 2, 0});
  expectPose(fk.computeToLink(q, "tool"), Vector3d(0, 2, 0), rotZ(M_PI / 2));
  expectPose(fk.computeToLink(q, "link2"), Vector3d(0, 1, 0), rotZ(M_PI / 2));
  expectPose(fk.computeToLink(q, "link1"), Vector3d::Zero(), rotZ(M_PI / 2));
  expectPose(fk.computeToLink(q, "base"), Vector3d::Zero(), rotZ(0));

  const auto all = fk.computeAllLinkTransforms(q);
  for (const auto& link : {"base", "link1", "link2", "tool"}) {
    EXPECT_TRUE(all.at(link).asMatrix().isApprox(fk.computeToLink(q, link).asMatrix(), 1e-14))
        << link;
  }
  // The child of actuated joint i, fixed joints before it included.
  expectPose(fk.computeToJointIndex(q, 0), Vector3d::Zero(), rotZ(M_PI / 2));
  expectPose(fk.computeToJointIndex(q, 1), Vector3d(0, 1, 0), rotZ(M_PI / 2));
  expectPose(fk.computeToJointIndex(q, std::numeric_limits<std::size_t>::max()), Vector3d(0, 1, 0),
             rotZ(M_PI / 2));
}

TEST(ForwardKinematics, FixedJointBeforeActuatedJointIsComposed) {
  // base -fixed(+z 1)-> mount -rev Z(+x 1)-> arm: joint 0's child sits at (1, 0, 1).
  const ForwardKinematics fk(
      makeRobot({"base", "mount", "arm"},
                {{"m", JointType::Fixed, "base", "mount", Vector3d(0, 0, 1)},
                 {"j", JointType::Revolute, "mount", "arm", Vector3d(1, 0, 0)}}),
      "arm", "");
  expectPose(fk.computeToJointIndex(vec({0.3}), 0), Vector3d(1, 0, 1), rotZ(0.3));
  expectPose(fk.computeToLink(vec({0.3}), "mount"), Vector3d(0, 0, 1), rotZ(0));
}

TEST(ForwardKinematics, ZeroDofChain) {
  const ForwardKinematics fk(makePlanarArmWithTool(), "link1", "link1");
  EXPECT_TRUE(fk.compute(VectorXd()).asMatrix().isIdentity(0.0));
  const auto all = fk.computeAllLinkTransforms(VectorXd());
  EXPECT_EQ(all.size(), 3u);  // link1 and everything below it
  EXPECT_EQ(all.count("base"), 0u);
}

TEST(ForwardKinematics, SideBranchesSitAtZero) {
  auto robot = makeRobot(
      {"base", "hand", "finger", "tool"},
      {{"wrist", JointType::Revolute, "base", "hand"},
       {"slide", JointType::Prismatic, "hand", "finger", Vector3d(0, 0.1, 0), Vector3d::UnitY()},
       {"tcp", JointType::Fixed, "hand", "tool", Vector3d(0, 0, 0.2)}});
  const ForwardKinematics fk(robot, "tool", "");
  const auto all = fk.computeAllLinkTransforms(vec({M_PI / 2, 99.0}));  // extra entry ignored
  expectPose(all.at("finger"), Vector3d(-0.1, 0, 0), rotZ(M_PI / 2));
  expectPose(all.at("tool"), Vector3d(0, 0, 0.2), rotZ(M_PI / 2));
}

struct SizeCase {
  const char* name;
  std::function<void(const ForwardKinematics&)> call;
  const char* message;
};

class WrongSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(WrongSize, ThrowsInvalidArgument) {
  const ForwardKinematics fk(makePlanarArmWithTool(), "tool", "");
  try {
    GetParam().call(fk);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WrongSize,
    ::testing::Values(SizeCase{"ComputeTooLong",
                               [](const auto& fk) {
                                 fk.compute(vec({0, 0, 0}));
                               },
                               "Joint angles size (3) does not match number of joints (2)"},
                      SizeCase{"ComputeTooShort", [](const auto& fk) { fk.compute(vec({0})); },
                               "Joint angles size (1) does not match number of joints (2)"},
                      SizeCase{"ToLink", [](const auto& fk) { fk.computeToLink(vec({0}), "tool"); },
                               "Joint angles size does not match number of joints"},
                      SizeCase{"ToUnknownLink",
                               [](const auto& fk) {
                                 fk.computeToLink(vec({0, 0}), "nowhere");
                               },
                               "Target link 'nowhere' not found in kinematic chain"},
                      SizeCase{"AllLinksTooShort",
                               [](const auto& fk) { fk.computeAllLinkTransforms(vec({0})); },
                               "Joint angles size (1) is less than number of actuated joints (2)"}),
    [](const auto& info) { return info.param.name; });

std::shared_ptr<Robot> limitedRobot(JointType type) {
  auto robot = makeRobot({"base", "l1"}, {{"joint1", type, "base", "l1"}});
  robot->getJoint("joint1")->setLimits({-3.14, 3.14, 0, 0});
  return robot;
}

TEST(JointLimits, RevoluteAndPrismaticValuesAreChecked) {
  for (JointType type : {JointType::Revolute, JointType::Prismatic}) {
    const ForwardKinematics fk(limitedRobot(type), "l1", "");
    try {
      fk.compute(vec({3.5}), true);
      FAIL() << "no exception for type " << static_cast<int>(type);
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(),
                   "Joint 'joint1' value 3.500000 is out of bounds [-3.140000, 3.140000]");
    }
    EXPECT_NO_THROW(fk.compute(vec({3.14}), true));  // limits are inclusive
    EXPECT_NO_THROW(fk.compute(vec({3.5}), false));  // unchecked unless asked
  }
  const ForwardKinematics continuous(limitedRobot(JointType::Continuous), "l1", "");
  EXPECT_NO_THROW(continuous.compute(vec({3.5}), true));
}

TEST(JointLimits, SizeCheckComesBeforeLimitsAndLimitsBeforeLookup) {
  const ForwardKinematics fk(limitedRobot(JointType::Revolute), "l1", "");
  EXPECT_THROW(fk.computeToLink(vec({9, 9}), "nowhere", true), std::invalid_argument);
  EXPECT_THROW(fk.computeToLink(vec({9}), "nowhere", true), std::runtime_error);
}

TEST(ForwardKinematics, FloatingJointTakesItsOwnEntryAndWarns) {
  auto robot = makeRobot({"base", "a", "b", "c"},
                         {{"r1", JointType::Revolute, "base", "a"},
                          {"float", JointType::Floating, "a", "b", Vector3d(1, 0, 0)},
                          {"r2", JointType::Revolute, "b", "c"}});
  const ForwardKinematics fk(robot, "c", "");
  ASSERT_EQ(fk.getNumJoints(), 3u);
  testing::LogCapture log;
  expectPose(fk.compute(vec({0, 5.0, M_PI / 2})), Vector3d(1, 0, 0), rotZ(M_PI / 2));
  EXPECT_EQ(log.messages("warning"), std::vector<std::string>{"Joint type not fully supported: 4"});
}

TEST(ForwardKinematics, NonFiniteValuesGiveNaNNotACrash) {
  const ForwardKinematics fk(makePlanarArmWithTool(), "tool", "");
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_TRUE(fk.compute(vec({bad, 0})).translation().hasNaN());
  }
}

}  // namespace
}  // namespace yarvel
