// The IK solver's configuration and status records, construction and task
// modes, and the building blocks of the SQP loop: task error, row weights,
// joint bounds and clamp.
#include "yarvel/ik_solver.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "support/test_robots.hpp"

namespace yarvel {
namespace {

using Eigen::AngleAxisd;
using Eigen::MatrixXd;
using Eigen::Vector3d;
using Eigen::VectorXd;
using testing::makePlanarArmWithTool;
using testing::makeRobot;

// Written out in full so that the half turn and quarter turn cases below do not depend on the
// non-standard M_PI macro.
constexpr double kPi = 3.14159265358979323846;

// Pure rotation with a zero translation. The axis is normalised here, so callers can pass
// directions such as (1, 2, 3), but it must not be the zero vector, which has no direction to
// normalise.
Transform rotationAbout(const Vector3d& axis, double angle) {
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
  pose.linear() = AngleAxisd(angle, axis.normalized()).toRotationMatrix();
  return Transform(pose);
}

// Pure offset with an identity rotation, so the orientation entries of a task error between two
// such poses come out as zero.
Transform translation(const Vector3d& offset) {
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
  pose.translation() = offset;
  return Transform(pose);
}

// Six different values, positions 1 to 3 and orientations 4 to 6, so a swapped row or a factor
// applied to the wrong half changes the result.
VectorXd oneToSix() { return (VectorXd(6) << 1, 2, 3, 4, 5, 6).finished(); }

// base -j1-> link1 -j2-> link2 -j3-> link3: revolute with limits [-1, 1],
// revolute without limits, revolute with limits [-0.5, 2]. (A continuous joint
// would be unbounded whatever its limits: see continuous_joint_test.)
std::shared_ptr<Robot> threeJointRobot() {
  // The links sit one unit apart along x, which the bounds tests do not depend on. What matters
  // there is the joint order j1, j2, j3, since it fixes the order of the entries in the bound
  // vectors.
  auto robot = makeRobot({"base", "link1", "link2", "link3"},
                         {{"j1", JointType::Revolute, "base", "link1"},
                          {"j2", JointType::Revolute, "link1", "link2", Vector3d(1, 0, 0)},
                          {"j3", JointType::Revolute, "link2", "link3", Vector3d(1, 0, 0)}});
  // The first two numbers are the lower and upper position limits. j2 gets no such call, which
  // makes it the joint that falls back to unbounded_joint_limit.
  robot->getJoint("j1")->setLimits({-1.0, 1.0, 0.0, 0.0});
  robot->getJoint("j3")->setLimits({-0.5, 2.0, 0.0, 0.0});
  return robot;
}

// ---- Records -----------------------------------------------------------------------------

TEST(SolverConfigTest, DefaultsMatchTheDocumentedTable) {
  // Exact comparison works because both sides come from the same decimal literals. Later tests
  // build on these defaults too: the anchor weights 0.01 and 1e-6 in the task mode test, the
  // margin 1e-4 and the bound 50 in the joint bounds tests. Changing a default means changing
  // those expectations as well.
  const SolverConfig config;
  EXPECT_EQ(config.max_iterations, 64u);
  EXPECT_EQ(config.tolerance, 1e-4);
  EXPECT_EQ(config.regularization, 1e-5);
  EXPECT_EQ(config.max_step_size, 0.5);
  EXPECT_EQ(config.max_line_search_steps, 6u);
  EXPECT_EQ(config.line_search_shrink, 0.5);
  EXPECT_EQ(config.line_search_min_alpha, 0.05);
  EXPECT_EQ(config.line_search_improvement, 1e-6);
  EXPECT_EQ(config.position_weight, 1.0);
  EXPECT_EQ(config.orientation_weight, 1.0);
  EXPECT_EQ(config.position_anchor_weight, 0.01);
  EXPECT_EQ(config.orientation_anchor_weight, 1e-6);
  EXPECT_EQ(config.joint_limit_margin, 1e-4);
  EXPECT_EQ(config.unbounded_joint_limit, 50.0);
  EXPECT_TRUE(config.enable_warm_start);
  EXPECT_TRUE(config.enable_adaptive_regularization);
  EXPECT_EQ(config.manipulability_threshold, 0.1);
  EXPECT_EQ(config.max_adaptive_regularization, 0.1);
}

// A fresh status must not look like a success, so converged starts out false. The zero-joint tests
// below rely on the same values for iterations and error_history when solve returns early.
TEST(SolverStatusTest, DefaultIsEmpty) {
  const SolverStatus status;
  EXPECT_FALSE(status.converged);
  EXPECT_EQ(status.iterations, 0u);
  EXPECT_EQ(status.final_error_norm, 0.0);
  EXPECT_EQ(status.final_step_norm, 0.0);
  EXPECT_EQ(status.qp_status, 0);
  EXPECT_TRUE(status.message.empty());
  EXPECT_TRUE(status.error_history.empty());
}

// Checks the whole record on its way through setSolverConfig and getSolverConfig. A new field
// needs an entry both in the assignments and in the read-back, otherwise losing it would go
// unnoticed.
TEST(SolverConfigTest, SolverStartsWithDefaultsAndKeepsEveryFieldOfAReplacement) {
  SQPIKSolver solver(makePlanarArmWithTool(), "tool");
  const SolverConfig& initial = solver.getSolverConfig();
  EXPECT_EQ(initial.max_iterations, 64u);
  EXPECT_EQ(initial.manipulability_threshold, 0.1);
  EXPECT_EQ(initial.max_adaptive_regularization, 0.1);
  EXPECT_TRUE(initial.enable_adaptive_regularization);

  // Every value set here differs from its default, and no two floating-point fields share a value.
  // A field that is dropped in the copy, or two that are swapped, therefore shows up in the
  // comparison below.
  SolverConfig changed;
  changed.max_iterations = 7;
  changed.tolerance = 2e-3;
  changed.regularization = 0.0;
  changed.max_step_size = -1.0;  // taken as given: nothing is validated
  changed.max_line_search_steps = 0;
  changed.line_search_shrink = 1.0;
  changed.line_search_min_alpha = 0.2;
  changed.line_search_improvement = 0.1;
  changed.position_weight = 2.0;
  changed.orientation_weight = 3.0;
  changed.position_anchor_weight = 4.0;
  changed.orientation_anchor_weight = 5.0;
  changed.joint_limit_margin = 0.25;
  changed.unbounded_joint_limit = 9.0;
  changed.enable_warm_start = false;
  changed.enable_adaptive_regularization = false;
  changed.manipulability_threshold = 0.3;
  changed.max_adaptive_regularization = 0.7;
  solver.setSolverConfig(changed);

  const SolverConfig& stored = solver.getSolverConfig();
  EXPECT_EQ(stored.max_iterations, 7u);
  EXPECT_EQ(stored.tolerance, 2e-3);
  EXPECT_EQ(stored.regularization, 0.0);
  EXPECT_EQ(stored.max_step_size, -1.0);
  EXPECT_EQ(stored.max_line_search_steps, 0u);
  EXPECT_EQ(stored.line_search_shrink, 1.0);
  EXPECT_EQ(stored.line_search_min_alpha, 0.2);
  EXPECT_EQ(stored.line_search_improvement, 0.1);
  EXPECT_EQ(stored.position_weight, 2.0);
  EXPECT_EQ(stored.orientation_weight, 3.0);
  EXPECT_EQ(stored.position_anchor_weight, 4.0);
  EXPECT_EQ(stored.orientation_anchor_weight, 5.0);
  EXPECT_EQ(stored.joint_limit_margin, 0.25);
  EXPECT_EQ(stored.unbounded_joint_limit, 9.0);
  EXPECT_FALSE(stored.enable_warm_start);
  EXPECT_FALSE(stored.enable_adaptive_regularization);
  EXPECT_EQ(stored.manipulability_threshold, 0.3);
  EXPECT_EQ(stored.max_adaptive_regularization, 0.7);
}

// ---- Construction ------------------------------------------------------------------------

struct ConstructionCase {
  // Becomes the last part of the test name, so it may hold only letters, digits and underscores.
  const char* name;
  const char* end_link;
  const char* base_link;
  // Compared as a whole with what(), so rewording an error in the solver means editing this text
  // too.
  const char* message;
};

class SolverConstructionTest : public ::testing::TestWithParam<ConstructionCase> {};

// The message is checked as well as the type, because a bad end link and a bad base link raise the
// same exception type. FAIL() covers the case where the constructor accepts the links; without it
// the test would pass silently. An exception of another type is not caught here and gtest reports
// it as a failure.
TEST_P(SolverConstructionTest, RejectsLinksNotInTheRobot) {
  const ConstructionCase& c = GetParam();
  try {
    SQPIKSolver solver(makePlanarArmWithTool(), c.end_link, c.base_link);
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), c.message);
  }
}

// The third case has two wrong names and fixes the order of the checks: base before end. In the
// last one the empty base stands for the root and is accepted, so the end link is what gets
// refused.
INSTANTIATE_TEST_SUITE_P(
    Links, SolverConstructionTest,
    ::testing::Values(
        ConstructionCase{"UnknownEnd", "nowhere", "base", "End link not present in robot model"},
        ConstructionCase{"UnknownBase", "tool", "nowhere", "Base link not present in robot model"},
        ConstructionCase{"BothUnknownReportsBaseFirst", "nowhere", "elsewhere",
                         "Base link not present in robot model"},
        ConstructionCase{"UnknownEndWithRootBase", "nowhere", "",
                         "End link not present in robot model"}),
    [](const ::testing::TestParamInfo<ConstructionCase>& info) { return info.param.name; });

// The link name is a valid one for the planar arm, so the null pointer is the sole reason to
// refuse. The exact text shows that the pointer is checked before anything is looked up in the
// robot.
TEST(SolverConstructionTest, RejectsANullRobot) {
  try {
    SQPIKSolver solver(nullptr, "tool");
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "IKSolver requires valid robot pointer");
  }
}

// Both links exist, so the name checks pass and the failure comes from building the chain: tool
// lies below link1, and no path leads down from tool to link1. std::runtime_error and
// std::invalid_argument are unrelated branches of the standard hierarchy, so this expectation
// tells the two failures apart.
TEST(SolverConstructionTest, PassesOnTheChainErrorForABaseThatIsNotAnAncestor) {
  EXPECT_THROW(SQPIKSolver(makePlanarArmWithTool(), "link1", "tool"), std::runtime_error);
}

TEST(SolverConstructionTest, EmptyLinksMeanTheRootAndGiveAChainWithoutJoints) {
  SQPIKSolver solver(makePlanarArmWithTool(), "", "");
  // Two entries of 7 act as a marker: zeroing or overwriting the output would be visible. The
  // guess has five entries, which fits neither this vector nor a chain with zero joints.
  VectorXd solution = VectorXd::Constant(2, 7.0);
  const SolverStatus status = solver.solve(Transform(), VectorXd::Constant(5, 1.0), solution);
  EXPECT_FALSE(status.converged);
  EXPECT_EQ(status.iterations, 0u);
  EXPECT_EQ(status.message, "No actuated joints in chain");
  EXPECT_TRUE(status.error_history.empty());
  // The guess is not even looked at, and the output is left alone.
  EXPECT_EQ(solution, VectorXd::Constant(2, 7.0));
}

// Reaches the empty chain by naming the same inner link twice, without the empty-string shorthand
// for the root. The output starts with size 0 and must stay that way.
TEST(SolverConstructionTest, EndLinkEqualToANonRootBaseIsAZeroJointChain) {
  SQPIKSolver solver(makePlanarArmWithTool(), "link2", "link2");
  VectorXd solution;
  EXPECT_EQ(solver.solve(Transform(), VectorXd(), solution).message, "No actuated joints in chain");
  EXPECT_EQ(solution.size(), 0);
}

// ---- Task modes --------------------------------------------------------------------------

TEST(TaskModeTest, ModesAreExclusiveAndAFailedSetterChangesNothing) {
  // Default weights apply: 1 for an active row, 0.01 for position rows and 1e-6 for orientation
  // rows that are merely anchored. The tests read the mode through weightError, so a setter that
  // throws after changing its flag would give the wrong factors here.
  SQPIKSolver solver(makePlanarArmWithTool(), "tool");
  solver.setPositionOnly(true);
  try {
    solver.setOrientationOnly(true);
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Cannot enable position-only and orientation-only simultaneously");
  }
  solver.setOrientationOnly(false);  // clearing the inactive mode always works
  // Still position-only: orientation rows carry the anchor weight.
  EXPECT_TRUE(solver.weightError(oneToSix())
                  .isApprox((VectorXd(6) << 1, 2, 3, 4e-6, 5e-6, 6e-6).finished()));

  // The active mode has to be switched off before the other can be switched on, since the second
  // setter refuses while the first flag is set.
  solver.setPositionOnly(false);
  solver.setOrientationOnly(true);
  EXPECT_THROW(solver.setPositionOnly(true), std::invalid_argument);
  // Orientation-only survived the refused call above: the position rows shrink by 0.01, so 2
  // becomes 0.02, while the orientation rows keep their full weight of 1.
  EXPECT_TRUE(solver.weightError(oneToSix())
                  .isApprox((VectorXd(6) << 0.01, 0.02, 0.03, 4, 5, 6).finished()));
}

// The two flags select the mode, and the two scales are the factors expected on rows 0 to 2 and
// rows 3 to 5. Setting both flags would make the second setter throw.
struct WeightCase {
  const char* name;
  bool position_only;
  bool orientation_only;
  double position_scale;
  double orientation_scale;
};

class RowWeightTest : public ::testing::TestWithParam<WeightCase> {
 protected:
  // Distinct weights, so that every mode picks a different pair.
  static SolverConfig distinctWeights() {
    SolverConfig config;
    config.position_weight = 2.0;
    config.orientation_weight = 3.0;
    config.position_anchor_weight = 0.5;
    config.orientation_anchor_weight = 0.25;
    return config;
  }
};

// Exact equality is possible because small integers times 2, 3, 0.5 or 0.25 are represented
// without rounding. Other weights in distinctWeights might need a tolerance.
TEST_P(RowWeightTest, ScalesPositionAndOrientationRowsOfErrorAndJacobian) {
  const WeightCase& c = GetParam();
  SQPIKSolver solver(makePlanarArmWithTool(), "tool");
  solver.setSolverConfig(distinctWeights());
  solver.setPositionOnly(c.position_only);
  solver.setOrientationOnly(c.orientation_only);

  VectorXd expected = oneToSix();
  expected.head<3>() *= c.position_scale;
  expected.tail<3>() *= c.orientation_scale;
  EXPECT_EQ(solver.weightError(oneToSix()), expected);

  // The second column is the negative of the first, so the test sees that the factors belong to
  // rows, are the same for both columns and leave the sign alone.
  MatrixXd jacobian(6, 2);
  jacobian.col(0) = oneToSix();
  jacobian.col(1) = -oneToSix();
  const MatrixXd weighted = solver.weightJacobian(jacobian);
  EXPECT_EQ(weighted.col(0), expected);
  EXPECT_EQ(weighted.col(1), -expected);
}

// Position-only keeps the position weight 2 and swaps the orientation weight 3 for its anchor
// 0.25. Orientation-only keeps 3 and swaps 2 for the anchor 0.5.
INSTANTIATE_TEST_SUITE_P(Modes, RowWeightTest,
                         ::testing::Values(WeightCase{"FullPose", false, false, 2.0, 3.0},
                                           WeightCase{"PositionOnly", true, false, 2.0, 0.25},
                                           WeightCase{"OrientationOnly", false, true, 0.5, 3.0}),
                         [](const ::testing::TestParamInfo<WeightCase>& info) {
                           return info.param.name;
                         });

// Can share its name with the fixture because the parameterised tests are registered under the
// Modes/ prefix, which makes them a separate suite for gtest.
TEST(RowWeightTest, DefaultWeightsLeaveTheErrorUnchanged) {
  SQPIKSolver solver(makePlanarArmWithTool(), "tool");
  EXPECT_EQ(solver.weightError(oneToSix()), oneToSix());
}

// ---- Task error --------------------------------------------------------------------------

struct TaskErrorCase {
  const char* name;
  Transform current;
  Transform target;
  // Translation difference first, then the rotation vector, whose direction is the axis and whose
  // length is the angle in radians.
  Eigen::Matrix<double, 6, 1> expected;
};

class TaskErrorTest : public ::testing::TestWithParam<TaskErrorCase> {};

// The size is asserted before the loop, because reading six entries from a shorter vector would be
// out of range. The tolerance of 1e-12 absorbs the rounding of the sines and cosines in the poses.
TEST_P(TaskErrorTest, PointsFromTheCurrentPoseTowardTheTarget) {
  const TaskErrorCase& c = GetParam();
  SQPIKSolver solver(makePlanarArmWithTool(), "tool");
  const VectorXd error = solver.buildTaskError(c.current, c.target);
  ASSERT_EQ(error.size(), 6);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(error[i], c.expected[i], 1e-12) << "entry " << i;
}

Eigen::Matrix<double, 6, 1> six(double a, double b, double c, double d, double e, double f) {
  return (Eigen::Matrix<double, 6, 1>() << a, b, c, d, e, f).finished();
}

// The translation case subtracts current from target: (0 - 1, 4 - 2, 3.5 - 3) gives (-1, 2, 0.5).
// At a half turn the sine is practically zero, so a formula that relies on it alone would lose the
// axis; the expected result is still the full angle pi about +x.
INSTANTIATE_TEST_SUITE_P(
    Poses, TaskErrorTest,
    ::testing::Values(
        TaskErrorCase{"Identical", rotationAbout(Vector3d(1, 2, 3), 0.7),
                      rotationAbout(Vector3d(1, 2, 3), 0.7), six(0, 0, 0, 0, 0, 0)},
        TaskErrorCase{"Translation", translation(Vector3d(1, 2, 3)),
                      translation(Vector3d(0, 4, 3.5)), six(-1, 2, 0.5, 0, 0, 0)},
        TaskErrorCase{"QuarterTurnAboutZ", Transform(), rotationAbout(Vector3d::UnitZ(), kPi / 2),
                      six(0, 0, 0, 0, 0, kPi / 2)},
        TaskErrorCase{"HalfTurnKeepsAngleAtPi", Transform(), rotationAbout(Vector3d::UnitX(), kPi),
                      six(0, 0, 0, kPi, 0, 0)},
        TaskErrorCase{"NegativeRotationGivesNegativeVector", Transform(),
                      rotationAbout(Vector3d::UnitY(), -0.3), six(0, 0, 0, 0, -0.3, 0)},
        // Relative rotation of 0.1 about the current frame's z axis, which is
        // -y in base coordinates after a quarter turn about x.
        TaskErrorCase{
            "ExpressedInBaseCoordinates", rotationAbout(Vector3d::UnitX(), kPi / 2),
            rotationAbout(Vector3d::UnitX(), kPi / 2) * rotationAbout(Vector3d::UnitZ(), 0.1),
            six(0, 0, 0, 0, -0.1, 0)}),
    [](const ::testing::TestParamInfo<TaskErrorCase>& info) { return info.param.name; });

// Brackets the cut-off: an angle of 5e-10 must be flushed to exact zeros, while 1e-8 must come
// through.
TEST(TaskErrorTest, RotationsBelowTheAngleThresholdGiveExactlyZero) {
  SQPIKSolver solver(makePlanarArmWithTool(), "tool");
  const VectorXd tiny = solver.buildTaskError(Transform(), rotationAbout(Vector3d(0, 1, 1), 5e-10));
  EXPECT_EQ(tiny.tail<3>(), Vector3d::Zero());
  // cos(1e-8) differs from 1 by 5e-17 and rounds to 1 in double precision, so the trace of this
  // matrix looks like that of the identity. The angle can be recovered to 1e-15 only from the
  // off-diagonal entries, which hold about 1e-8.
  const VectorXd small = solver.buildTaskError(Transform(), rotationAbout(Vector3d::UnitZ(), 1e-8));
  EXPECT_NEAR(small[5], 1e-8, 1e-15);
}

// ---- Joint bounds ------------------------------------------------------------------------

TEST(JointBoundsTest, LimitsAreWidenedByTheMarginAndMissingLimitsUseTheUnboundedValue) {
  SQPIKSolver solver(threeJointRobot(), "link3");
  // Passed in empty: computeJointBounds has to give both vectors one entry per chain joint.
  VectorXd lower;
  VectorXd upper;
  solver.computeJointBounds(lower, upper);
  // The expected values are written as the same subtraction, so they round the same way and can be
  // compared exactly. The margin is not added to the joint without limits, which gets plain -50
  // and 50.
  EXPECT_EQ(lower, (VectorXd(3) << -1.0 - 1e-4, -50.0, -0.5 - 1e-4).finished());
  EXPECT_EQ(upper, (VectorXd(3) << 1.0 + 1e-4, 50.0, 2.0 + 1e-4).finished());

  // The same solver must use the new settings on the next call, so bounds kept from the first call
  // would fail here. j3 shows the arithmetic: -0.5 - 0.5 = -1 and 2 + 0.5 = 2.5.
  SolverConfig config;
  config.joint_limit_margin = 0.5;
  config.unbounded_joint_limit = 3.0;
  solver.setSolverConfig(config);
  solver.computeJointBounds(lower, upper);
  EXPECT_EQ(lower, (VectorXd(3) << -1.5, -3.0, -1.0).finished());
  EXPECT_EQ(upper, (VectorXd(3) << 1.5, 3.0, 2.5).finished());
}

TEST(JointBoundsTest, ClampMovesOnlyEntriesOutsideTheBoundsToTheNearerBound) {
  SQPIKSolver solver(threeJointRobot(), "link3");
  // The middle value is far outside any usual joint range but still within the fallback bounds of
  // -50 and 50, so it must not move.
  VectorXd inside = (VectorXd(3) << 0.3, -49.0, 1.9).finished();
  const VectorXd unchanged = inside;
  solver.clampToJointLimits(inside);
  EXPECT_EQ(inside, unchanged);

  // One entry is too low and two are too high. The clamp works in place and uses the widened
  // bounds, so -7 becomes -1.0001 and not -1: a clamped value may exceed the joint's own limit by
  // the margin.
  VectorXd outside = (VectorXd(3) << -7.0, 60.0, 2.5).finished();
  solver.clampToJointLimits(outside);
  EXPECT_EQ(outside, (VectorXd(3) << -1.0 - 1e-4, 50.0, 2.0 + 1e-4).finished());
}

}  // namespace
}  // namespace yarvel
