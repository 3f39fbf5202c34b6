// Continuous joints turn without end whatever their <limit> says: the chain
// gives them no bounds, so the IK solvers and the limit check let them reach
// any angle, while the joint keeps the limits as read.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "yarvel/forward_kinematics.hpp"
#include "yarvel/ik_solver.hpp"
#include "yarvel/kinematic_chain.hpp"
#include "yarvel/robust_ik_solver.hpp"
#include "yarvel/urdf_parser.hpp"

namespace yarvel {
namespace {

using Eigen::VectorXd;

// base -spin (continuous about Z, with `limit` inside)-> arm -tool_joint
// (fixed, +x 1)-> tool.
std::shared_ptr<Robot> spinner(const std::string& limit) {
  return URDFParser().parseString(R"(<robot name="spinner"><link name="base"/><link name="arm"/>
    <link name="tool"/>
    <joint name="spin" type="continuous"><parent link="base"/><child link="arm"/>
      <axis xyz="0 0 1"/>)" + limit +
                                  R"(</joint>
    <joint name="tool_joint" type="fixed"><parent link="arm"/><child link="tool"/>
      <origin xyz="1 0 0"/></joint></robot>)");
}

struct LimitCase {
  const char* name;
  std::string element;
  std::optional<JointLimits> parsed;
};

class ContinuousJoint : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ContinuousJoint, KeepsItsLimitsButIsNeverBoundedByThem) {
  const auto& c = GetParam();
  const auto robot = spinner(c.element);
  const auto& parsed = robot->getJoint("spin")->getLimits();
  ASSERT_EQ(parsed.has_value(), c.parsed.has_value());
  if (parsed) {
    EXPECT_EQ(parsed->lower, c.parsed->lower);
    EXPECT_EQ(parsed->upper, c.parsed->upper);
    EXPECT_EQ(parsed->effort, c.parsed->effort);
    EXPECT_EQ(parsed->velocity, c.parsed->velocity);
  }

  const ForwardKinematics fk(robot, "tool", "");
  EXPECT_FALSE(fk.getChain().getJointLimits(0));
  const VectorXd far = VectorXd::Constant(1, 3.0);
  EXPECT_NO_THROW(fk.checkJointLimits(far));

  SQPIKSolver sqp(robot, "tool");
  VectorXd lower, upper;
  sqp.computeJointBounds(lower, upper);
  const double unbounded = sqp.getSolverConfig().unbounded_joint_limit;
  EXPECT_EQ(lower, VectorXd::Constant(1, -unbounded));
  EXPECT_EQ(upper, VectorXd::Constant(1, unbounded));

  // 3 rad away from the start: out of reach of any bounds read from <limit>.
  const Transform target = fk.compute(far);
  RobustIKSolver robust(robot, "tool");
  robust.setTimeBudget(0.0);
  robust.setMaxAttempts(20);
  const RobustIKResult result = robust.solveDetailed(target, VectorXd::Zero(1));
  ASSERT_TRUE(result.status.converged) << result.status.message;
  EXPECT_NEAR(std::remainder(result.solution[0] - 3.0, 2 * M_PI), 0.0, 1e-5);

  VectorXd solution;
  EXPECT_TRUE(sqp.solve(target, VectorXd::Zero(1), solution).converged);
  EXPECT_LT((fk.compute(solution).translation() - target.translation()).norm(), 1e-4);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ContinuousJoint,
    ::testing::Values(LimitCase{"NoLimitElement", "", std::nullopt},
                      // The reader stores 0 for the absent lower and upper: no range to keep to.
                      LimitCase{"EffortAndVelocityOnly", R"(<limit effort="5" velocity="2"/>)",
                                JointLimits{0.0, 0.0, 5.0, 2.0}},
                      LimitCase{"LowerAndUpper",
                                R"(<limit lower="-0.5" upper="0.5" effort="5" velocity="2"/>)",
                                JointLimits{-0.5, 0.5, 5.0, 2.0}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace yarvel
