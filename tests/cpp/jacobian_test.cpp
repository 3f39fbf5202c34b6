/*
 * Checks Jacobians of kinematic chains in two ways: against columns and metrics worked out by
 * hand, and against finite differences of forward kinematics on larger robots. Rows 0 to 2 are
 * linear and rows 3 to 5 angular; the analytic kind is in base coordinates, the geometric kind in
 * the end link's own frame. A calculator gets a robot, an end link and a base link, builds a chain
 * for a target link the first time that target is used, and reuses it afterwards. Manipulability,
 * condition number and singularity tests are derived from the same matrix. The last tests call the
 * lower-level steps directly, where the caller must supply a chain, a cache and a correctly sized
 * matrix.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "support/example_robots.hpp"
#include "support/log_capture.hpp"
#include "support/numeric_jacobian.hpp"
#include "support/test_robots.hpp"
#include "yarvel/forward_kinematics.hpp"
#include "yarvel/jacobian_calculator.hpp"

namespace yarvel {
namespace {

using Eigen::MatrixXd;
using Eigen::Vector3d;
using Eigen::VectorXd;
using testing::makePlanarArmWithTool;
using testing::makeRobot;

using Column = Eigen::Matrix<double, 6, 1>;

// Makes the vector length equal to the number of listed values, so vec({0}) is one joint at zero.
// Writing VectorXd(1) instead would give one uninitialised entry.
VectorXd vec(std::initializer_list<double> values) {
  VectorXd v(static_cast<Eigen::Index>(values.size()));
  Eigen::Index i = 0;
  for (double value : values) v[i++] = value;
  return v;
}

// One revolute joint about Z, target offset by (1, 0, 0) through a fixed joint.
std::shared_ptr<Robot> singleJointWithOffsetTool() {
  // At joint angle q the tool sits at (cos q, sin q, 0), so its analytic column is (-sin q, cos q,
  // 0, 0, 0, 1). The expected columns and the sqrt(2) metrics below follow from this.
  return makeRobot({"base", "l1", "tool"},
                   {{"j1", JointType::Revolute, "base", "l1"},
                    {"fix", JointType::Fixed, "l1", "tool", Vector3d(1, 0, 0)}});
}

struct ColumnCase {
  const char* name;
  double q;
  JacobianType type;
  Column expected;
};

class SingleJointColumn : public ::testing::TestWithParam<ColumnCase> {};

// The shape is asserted first, because taking column 0 and subtracting a six-entry vector is valid
// only for a 6 x 1 result.
TEST_P(SingleJointColumn, MatchesHandComputedTwist) {
  const auto& c = GetParam();
  const JacobianCalculator jacobian(singleJointWithOffsetTool(), "tool", "");
  const MatrixXd j = jacobian.compute(vec({c.q}), c.type);
  ASSERT_EQ(j.rows(), 6);
  ASSERT_EQ(j.cols(), 1);
  EXPECT_LT((j.col(0) - c.expected).norm(), 1e-12) << j.transpose();
}

// After a quarter turn the tool is at (0, 1, 0) and moves along -x in base coordinates. Turning
// that velocity back into the tool frame gives +y again, which is why both geometric cases expect
// the same column.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SingleJointColumn,
    ::testing::Values(ColumnCase{"AnalyticAtZero", 0.0, JacobianType::Analytic,
                                 (Column() << 0, 1, 0, 0, 0, 1).finished()},
                      ColumnCase{"AnalyticQuarterTurn", M_PI / 2, JacobianType::Analytic,
                                 (Column() << -1, 0, 0, 0, 0, 1).finished()},
                      // In the tool's own frame the tool always moves along its y axis and
                      // turns about its z axis.
                      ColumnCase{"GeometricAtZero", 0.0, JacobianType::Geometric,
                                 (Column() << 0, 1, 0, 0, 0, 1).finished()},
                      ColumnCase{"GeometricQuarterTurn", M_PI / 2, JacobianType::Geometric,
                                 (Column() << 0, 1, 0, 0, 0, 1).finished()}),
    [](const auto& info) { return info.param.name; });

// A slide moves everything behind it along its axis without turning it. Neither the joint value
// 0.7 nor the offsets 2 and 3 may appear in the column, and with no rotation involved the
// comparison can be exact.
TEST(Jacobian, PrismaticColumnIsItsAxis) {
  const JacobianCalculator jacobian(
      makeRobot({"base", "a", "b"},
                {{"slide", JointType::Prismatic, "base", "a", Vector3d(0, 2, 0), Vector3d::UnitX()},
                 {"fix", JointType::Fixed, "a", "b", Vector3d(0, 0, 3)}}),
      "b", "");
  EXPECT_EQ(Column(jacobian.compute(vec({0.7})).col(0)), (Column() << 1, 0, 0, 0, 0, 0).finished());
}

// The pose has a rotation about all three axes and a non-zero position, so a missing transpose or
// a position mixed into the result would show.
TEST(Jacobian, ConversionRoundTripsAndEqualKindsCopy) {
  const MatrixXd j = MatrixXd::Random(6, 4);
  const Transform pose = Transform::fromPositionRPY(Vector3d(0.3, -1, 2), Vector3d(0.4, -0.2, 1.3));
  const MatrixXd geometric =
      JacobianCalculator::convertJacobian(j, pose, JacobianType::Analytic, JacobianType::Geometric);
  const MatrixXd back = JacobianCalculator::convertJacobian(
      geometric, pose, JacobianType::Geometric, JacobianType::Analytic);
  EXPECT_LT((back - j).norm(), 1e-14);
  // Conversion only changes the axes in which the velocity is written. There is no lever-arm term
  // from the position (0.3, -1, 2), because both kinds describe the velocity of the same point.
  const MatrixXd expected_linear = pose.rotation().transpose() * j.topRows<3>();
  EXPECT_TRUE(geometric.topRows<3>().isApprox(expected_linear, 1e-15));
  // With equal kinds the matrix must come back bit for bit, so the conversion may not rotate there
  // and back.
  for (auto kind : {JacobianType::Analytic, JacobianType::Geometric}) {
    EXPECT_EQ(JacobianCalculator::convertJacobian(j, pose, kind, kind), j);
  }
}

// Both refusals use the same exception type. The second matrix has the right six rows, so its
// message proves that the unknown kind was the reason and not the shape.
TEST(Jacobian, ConversionRejectsBadInput) {
  EXPECT_THROW(JacobianCalculator::convertJacobian(MatrixXd::Zero(5, 2), Transform(),
                                                   JacobianType::Analytic, JacobianType::Geometric),
               std::invalid_argument);
  try {
    JacobianCalculator::convertJacobian(MatrixXd::Zero(6, 2), Transform(), JacobianType::Analytic,
                                        static_cast<JacobianType>(7));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unsupported Jacobian conversion requested");
  }
}

// Covers which target an omitted argument means, which vector lengths are accepted and when chains
// are built.
TEST(Jacobian, TargetsDefaultsAndChainReuse) {
  const JacobianCalculator jacobian(makePlanarArmWithTool(), "tool", "");
  const VectorXd q = vec({0.3, -0.4});  // the whole chain's values serve every target on it
  {
    // Starts capturing after the constructor and before the first compute. The expected count
    // therefore also shows that the chain to the end link is built on first use and not during
    // construction.
    testing::LogCapture log;
    // Leaving out the target means the constructor's end link. Both calls share one chain, so
    // together they count as a single construction in the log.
    EXPECT_EQ(jacobian.compute(q), jacobian.compute(q, JacobianType::Analytic, "tool"));
    EXPECT_EQ(jacobian.compute(q, JacobianType::Analytic, "link1").cols(), 1);
    EXPECT_EQ(jacobian.compute(q, JacobianType::Analytic, "base").cols(), 0);
    // One chain per target: three targets, three chain constructions.
    EXPECT_EQ(log.messages("info").size(), 6u);
    // A repeated target must add no messages; the count of 6 corresponds to two info messages per
    // chain built.
    jacobian.compute(q, JacobianType::Analytic, "link1");
    EXPECT_EQ(log.messages("info").size(), 6u);
  }
  // Too few values, and more than the chain has: a vector of another chain,
  // whose tail used to be dropped without a word.
  const std::vector<std::tuple<VectorXd, std::string, std::string>> refused = {
      {vec({0.3}), "", "Joint vector size is smaller than chain DOF for Jacobian computation"},
      {vec({0.3, -0.4, 42.0}), "",
       "Joint vector size (3) does not match chain DOF (2) for Jacobian computation"},
      {vec({0.3, -0.4, 42.0}), "link1",
       "Joint vector size (3) does not match chain DOF (1) for Jacobian computation"},
  };
  // A length is accepted if it equals the target's own joint count or that of the calculator's
  // whole chain. For link1 that means 1 or 2, so three values are refused even though the first
  // one could have been used.
  for (const auto& [values, target, message] : refused) {
    try {
      jacobian.compute(values, JacobianType::Analytic, target);
      FAIL() << message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), message.c_str());
    }
  }
  EXPECT_EQ(jacobian.compute(vec({0.3}), JacobianType::Analytic, "link1").cols(), 1);
}

// The robot has two branches below base: one to a, the other through side to side_tip. That gives
// pairs of existing links with no path from one down to the other.
TEST(Jacobian, ConstructionAndTargetErrors) {
  const auto robot = makeRobot({"base", "a", "side", "side_tip"},
                               {{"j", JointType::Revolute, "base", "a"},
                                {"s", JointType::Revolute, "base", "side"},
                                {"t", JointType::Revolute, "side", "side_tip", Vector3d(1, 0, 0)}});
  EXPECT_THROW(JacobianCalculator(nullptr, "a", ""), std::invalid_argument);
  try {
    JacobianCalculator(robot, "nope", "");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "End link not found in robot model: nope");
  }
  try {
    JacobianCalculator(robot, "a", "nada");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Base link not found in robot model: nada");
  }
  // The error surfaces on every call for that target, and other targets still work.
  const JacobianCalculator jacobian(robot, "a", "side");
  // Runs twice so that a failed first attempt cannot leave a half-built chain behind that the
  // second call would then accept.
  for (int call = 0; call < 2; ++call) {
    EXPECT_THROW(jacobian.compute(vec({0})), std::runtime_error);
    // The vector is checked against the target's chain alone.
    EXPECT_EQ(jacobian.compute(vec({0.5}), JacobianType::Analytic, "side_tip").cols(), 1);
    // From side to side_tip there is one joint. The calculator's own chain from side to a cannot
    // be built, so there is no second length to accept and two values are refused.
    EXPECT_THROW(jacobian.compute(vec({0.5, 0.1}), JacobianType::Analytic, "side_tip"),
                 std::invalid_argument);
  }
  EXPECT_THROW(jacobian.getManipulability(vec({0})), std::runtime_error);
  // side_tip lies right on the axis of its joint, so its column is a pure rotation (0, 0, 0, 0, 0,
  // 1) and the manipulability is 1.
  EXPECT_GT(jacobian.getManipulability(vec({0.5}), JacobianType::Analytic, "side_tip"), 0.0);
  const JacobianCalculator both_root(robot, "", "");
  EXPECT_EQ(both_root.compute(VectorXd()).cols(), 0);
}

// The last three fields are the expected results. An infinite condition marks a chain that has
// lost all motion and selects a different check in the test body.
struct MetricCase {
  const char* name;
  std::shared_ptr<Robot> robot;
  std::string end;
  VectorXd q;
  JacobianType type;
  double manipulability;
  double condition;
  bool singular;  // with the default threshold
};

class Metrics : public ::testing::TestWithParam<MetricCase> {};

TEST_P(Metrics, MatchHandComputedValues) {
  const auto& c = GetParam();
  const JacobianCalculator jacobian(c.robot, c.end, "");
  EXPECT_NEAR(jacobian.getManipulability(c.q, c.type), c.manipulability, 1e-12);
  const double condition = jacobian.getConditionNumber(c.q, c.type);
  // The difference of two infinities is NaN, so the infinite case is tested by its class and not
  // by distance.
  if (std::isinf(c.condition)) {
    EXPECT_TRUE(std::isinf(condition));
  } else {
    EXPECT_NEAR(condition, c.condition, 1e-9);
  }
  // The threshold has to be written out because the Jacobian kind comes after it in the argument
  // list.
  EXPECT_EQ(jacobian.isSingular(c.q, 1e-6, c.type), c.singular);
}

const double kInf = std::numeric_limits<double>::infinity();

// Manipulability is sqrt(det(J^T J)) and the condition number is the ratio of the largest to the
// smallest singular value. Stretched, the columns (0, 2, 0, 0, 0, 1) and (0, 1, 0, 0, 0, 1) give
// [[5, 3], [3, 2]] with determinant 1 and eigenvalues (7 ± 3 sqrt(5)) / 2; their product is 1, so
// the ratio's root equals the larger one. Bent, the matrix is [[3, 2], [2, 2]] with determinant 2
// and eigenvalues (5 ± sqrt(17)) / 2. A zero axis gives a zero column.
INSTANTIATE_TEST_SUITE_P(
    Cases, Metrics,
    ::testing::Values(MetricCase{"OneJointAnalytic", singleJointWithOffsetTool(), "tool", vec({0}),
                                 JacobianType::Analytic, std::sqrt(2.0), 1.0, false},
                      MetricCase{"OneJointGeometric", singleJointWithOffsetTool(), "tool", vec({0}),
                                 JacobianType::Geometric, std::sqrt(2.0), 1.0, false},
                      MetricCase{"PlanarStretched", makePlanarArmWithTool(), "tool", vec({0, 0}),
                                 JacobianType::Analytic, 1.0, (7 + 3 * std::sqrt(5.0)) / 2, false},
                      MetricCase{"PlanarBent", makePlanarArmWithTool(), "tool", vec({0, M_PI / 2}),
                                 JacobianType::Analytic, std::sqrt(2.0),
                                 std::sqrt((5 + std::sqrt(17.0)) / (5 - std::sqrt(17.0))), false},
                      MetricCase{"ZeroAxis",
                                 makeRobot({"base", "a"}, {{"j", JointType::Revolute, "base", "a",
                                                            Vector3d::Zero(), Vector3d::Zero()}}),
                                 "a", vec({0.2}), JacobianType::Analytic, 0.0, kInf, true},
                      // No joints: manipulability of the empty Gram matrix is 1, but a chain
                      // that cannot move is reported singular with an infinite condition number.
                      MetricCase{"NoJoints", makePlanarArmWithTool(), "base", VectorXd(),
                                 JacobianType::Analytic, 1.0, kInf, true}),
    [](const auto& info) { return info.param.name; });

TEST(Metrics, NearlySingularJacobianHasALargeFiniteConditionNumber) {
  // The second axis scaled by 1e-9: J = [c1, 1e-9 c2] with c1 = (0, 2, 0, 0, 0, 1) and
  // c2 = (0, 1, 0, 0, 0, 1), so J^T J = [[5, 3e-9], [3e-9, 2e-18]] and sigma_min is about
  // 4.5e-10: small, but far above machine epsilon.
  const JacobianCalculator jacobian(
      makeRobot(
          {"base", "link1", "link2", "tool"},
          {{"j1", JointType::Revolute, "base", "link1"},
           {"j2", JointType::Revolute, "link1", "link2", Vector3d(1, 0, 0), Vector3d(0, 0, 1e-9)},
           {"t", JointType::Fixed, "link2", "tool", Vector3d(1, 0, 0)}}),
      "tool", "");
  // The test depends on the joint axis being used at its given length. If it were normalised, this
  // would be the ordinary stretched arm with a condition number near 6.85.
  const VectorXd q = vec({0, 0});
  const double condition = jacobian.getConditionNumber(q);
  ASSERT_TRUE(std::isfinite(condition));
  // The largest singular value is about sqrt(5) and the smallest about 1e-9 / sqrt(5), so their
  // ratio is 5e9. It is divided out to get a relative tolerance.
  EXPECT_NEAR(condition / 5e9, 1.0, 1e-6);
  // The determinant is 5 * 2e-18 - 9e-18 = 1e-18, whose square root is 1e-9.
  EXPECT_NEAR(jacobian.getManipulability(q), 1e-9, 1e-15);
  // The two thresholds lie on either side of the smallest singular value, so the same matrix is
  // singular for one caller and regular for the other.
  EXPECT_TRUE(jacobian.isSingular(q, 1e-6));
  EXPECT_FALSE(jacobian.isSingular(q, 1e-12));
}

// The position has one entry and the velocity none, which does not fit the two-joint arm. The
// expected error is still the one about the missing implementation, and its text is the same for
// both kinds.
TEST(Metrics, DerivativeIsNotImplemented) {
  const JacobianCalculator jacobian(makePlanarArmWithTool(), "tool", "");
  for (auto kind : {JacobianType::Analytic, JacobianType::Geometric}) {
    try {
      jacobian.computeJacobianDerivative(vec({1}), VectorXd(), kind);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "computeJacobianDerivative not implemented for Analytical Jacobian");
    }
  }
}

// A NaN angle spreads through sine and cosine into the matrix. None of these calls may throw, so
// callers have to look for NaN themselves.
TEST(Metrics, NonFiniteInputGivesNaNNotACrash) {
  const JacobianCalculator jacobian(makePlanarArmWithTool(), "tool", "");
  const VectorXd q = vec({std::nan(""), 0.1});
  EXPECT_TRUE(jacobian.compute(q).hasNaN());
  EXPECT_NO_THROW(jacobian.getManipulability(q));
  // The SVD refuses non-finite input; the measures must not read its unset values.
  EXPECT_TRUE(std::isnan(jacobian.getConditionNumber(q)));
  // False here means only that singularity was not established. It must not be read as a sign of a
  // well-conditioned arm.
  EXPECT_FALSE(jacobian.isSingular(q));
}

class ExampleRobotJacobian : public ::testing::TestWithParam<testing::ExampleRobot> {};

// Tests the analytic formulas against an independent result: small joint changes pushed through
// ForwardKinematics for the same robot and end link. A mistake shared by both classes, such as a
// misread joint origin, would not be seen here.
TEST_P(ExampleRobotJacobian, AgreesWithFiniteDifferencesOfForwardKinematics) {
  const auto robot = testing::loadExampleRobot(GetParam().name);
  const ForwardKinematics fk(robot, GetParam().end_link, "");
  const JacobianCalculator jacobian(robot, GetParam().end_link, "");
  const auto n = static_cast<Eigen::Index>(fk.getNumJoints());
  // Fixed so that a failure can be repeated, and printed with the failing configuration.
  const unsigned seed = 20261215;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> angle(-M_PI, M_PI);
  std::vector<VectorXd> configurations{VectorXd::Zero(n)};
  // Puts the second joint almost, but not exactly, at zero, where a formula with a small-angle
  // branch could go wrong. The guard keeps a one-joint robot from writing past the end of the
  // vector. With the zero pose and the 20 random ones this makes 22 configurations.
  VectorXd near_singular = VectorXd::Zero(n);
  if (n > 1) near_singular[1] = 1e-7;
  configurations.push_back(near_singular);
  for (int i = 0; i < 20; ++i)
    configurations.push_back(VectorXd::NullaryExpr(n, [&] { return angle(rng); }));

  for (const auto& q : configurations) {
    for (auto kind : {JacobianType::Analytic, JacobianType::Geometric}) {
      const MatrixXd expected = testing::numericJacobian(fk, q, kind);
      const MatrixXd actual = jacobian.compute(q, kind);
      // Compares the worst single entry, so one wrong element cannot hide in an average. The limit
      // of 1e-7 leaves room for the error of the finite differences. maxCoeff needs at least one
      // element, so each robot in the list must have a movable joint.
      EXPECT_LT((actual - expected).cwiseAbs().maxCoeff(), 1e-7)
          << "seed " << seed << " kind " << static_cast<int>(kind) << " q " << q.transpose();
    }
  }
}

// The list from exampleRobots decides what is covered: a robot added there is tested here without
// further changes, provided its name is valid in a test name.
INSTANTIATE_TEST_SUITE_P(Robots, ExampleRobotJacobian,
                         ::testing::ValuesIn(testing::exampleRobots()),
                         [](const auto& info) { return info.param.name; });

// Small robots whose faults the example arms would not show, checked against
// the same finite differences at a few configurations.
struct FixtureCase {
  const char* name;
  std::shared_ptr<Robot> robot;
  std::string end;
};

class FixtureJacobian : public ::testing::TestWithParam<FixtureCase> {};

// The number of values comes from the chain and not from the number of joints listed, because the
// planar joint takes three. Both matrices are printed on failure, since a wrong column usually
// points to the joint at fault.
TEST_P(FixtureJacobian, AgreesWithFiniteDifferencesOfForwardKinematics) {
  const auto& c = GetParam();
  const ForwardKinematics fk(c.robot, c.end, "");
  const JacobianCalculator jacobian(c.robot, c.end, "");
  const auto n = static_cast<Eigen::Index>(fk.getNumJoints());
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> value(-1.5, 1.5);
  for (int sample = 0; sample < 5; ++sample) {
    // Has to be stored as a VectorXd. With auto it would remain an unevaluated expression that
    // draws new random numbers at each read, and the two matrices would belong to different
    // configurations.
    const VectorXd q = VectorXd::NullaryExpr(n, [&] { return value(rng); });
    for (auto kind : {JacobianType::Analytic, JacobianType::Geometric}) {
      const MatrixXd expected = testing::numericJacobian(fk, q, kind);
      const MatrixXd actual = jacobian.compute(q, kind);
      EXPECT_LT((actual - expected).cwiseAbs().maxCoeff(), 1e-7)
          << "kind " << static_cast<int>(kind) << " q " << q.transpose() << "\n"
          << actual << "\n\n"
          << expected;
    }
  }
}

// After the link names, each joint row gives its origin, axis and roll-pitch-yaw. The axis (0.6,
// 0.8, 0) already has length 1, which matters because axes are used at their given length. In the
// planar case the chain has 1 + 3 + 1 = 5 columns, so the last joint fills column 4; code that
// took the joint's position in the chain as its column would put it in column 2.
INSTANTIATE_TEST_SUITE_P(
    Robots, FixtureJacobian,
    ::testing::Values(
        // A slide behind a rotated origin: its motion is along its own axis, which
        // is not the parent's.
        FixtureCase{"PrismaticBehindRotatedOrigin",
                    makeRobot({"base", "a", "b", "tool"},
                              {{"turn", JointType::Revolute, "base", "a", Vector3d(0, 0, 0.3),
                                Vector3d::UnitY()},
                               {"slide", JointType::Prismatic, "a", "b", Vector3d(0.2, 0, 0),
                                Vector3d::UnitX(), Vector3d(0.3, -0.5, 1.2)},
                               {"tcp", JointType::Fixed, "b", "tool", Vector3d(0, 0.1, 0.2)}}),
                    "tool"},
        // Negative and general axes behind rotated origins.
        FixtureCase{"SignedAxes",
                    makeRobot({"base", "a", "b", "c", "tool"},
                              {{"r1", JointType::Revolute, "base", "a", Vector3d::Zero(),
                                -Vector3d::UnitX(), Vector3d(0.2, 0.1, 0)},
                               {"r2", JointType::Continuous, "a", "b", Vector3d(0, 0.3, 0),
                                -Vector3d::UnitY(), Vector3d(0, 0.7, 0)},
                               {"r3", JointType::Revolute, "b", "c", Vector3d(0.2, 0, 0),
                                Vector3d(0.6, 0.8, 0), Vector3d(-0.4, 0, 0.9)},
                               {"tcp", JointType::Fixed, "c", "tool", Vector3d(0.1, 0.1, 0.1),
                                Vector3d::UnitZ(), Vector3d(0, 0, 0.5)}}),
                    "tool"},
        // A planar joint's three entries between turns about other axes.
        FixtureCase{"PlanarJointBetweenRevoluteOnes",
                    makeRobot({"base", "a", "b", "tool"},
                              {{"r1", JointType::Revolute, "base", "a"},
                               {"plane", JointType::Planar, "a", "b", Vector3d(0.5, 0, 0)},
                               {"r2", JointType::Revolute, "b", "tool", Vector3d(0.5, 0, 0),
                                Vector3d::UnitY()}}),
                    "tool"}),
    [](const auto& info) { return info.param.name; });

// The target is the base itself, so the chain is empty. The result must still have six rows, so
// that code stacking or multiplying it needs no special case.
TEST(Jacobian, NoJointsGivesEmptyMatricesOfBothKinds) {
  const JacobianCalculator jacobian(makePlanarArmWithTool(), "base", "");
  for (auto kind : {JacobianType::Analytic, JacobianType::Geometric}) {
    EXPECT_EQ(jacobian.compute(VectorXd(), kind).cols(), 0);
    // Starts as 0 x 0 and must be reshaped to 6 x 0, even though there is nothing to write into
    // it.
    MatrixXd into;
    jacobian.computeInto(VectorXd(), into, kind);
    EXPECT_EQ(into.rows(), 6);
    EXPECT_EQ(into.cols(), 0);
  }
  EXPECT_EQ(JacobianCalculator::convertJacobian(MatrixXd(6, 0), Transform(), JacobianType::Analytic,
                                                JacobianType::Geometric)
                .cols(),
            0);
}

// The comparisons are exact on purpose: the in-place forms have to run the same arithmetic as
// compute, in the same order, and not merely come close.
TEST(Jacobian, InPlaceFormsEqualComputeAndForwardKinematics) {
  const auto robot = testing::loadExampleRobot("arm7");
  const JacobianCalculator jacobian(robot, "tool", "");
  const ForwardKinematics fk(robot, "tool", "");
  const VectorXd q = vec({0.3, -0.4, 0.5, 1.2, -0.6, 1.4, 0.7});
  for (auto kind : {JacobianType::Analytic, JacobianType::Geometric}) {
    MatrixXd into(2, 2);  // the wrong shape is replaced
    jacobian.computeInto(q, into, kind);
    EXPECT_EQ(into, jacobian.compute(q, kind));
    Transform pose;
    MatrixXd with_pose;
    // Delivers pose and Jacobian from one call. The pose must match ForwardKinematics to the last
    // bit, so a change in the order of operations in either class can break this test.
    jacobian.computePoseAndJacobian(q, pose, with_pose, kind);
    EXPECT_EQ(with_pose, into);
    EXPECT_EQ(pose.asMatrix(), fk.compute(q).asMatrix());
  }
  MatrixXd into;
  // Six values for a seven-joint arm: the in-place form applies the same length check as compute.
  EXPECT_THROW(jacobian.computeInto(q.head(6), into), std::invalid_argument);
}

// A calculator works on the chain it built at first use, not on the live robot. Code that edits a
// joint must create a new calculator for the edit to take effect.
TEST(Jacobian, ChangedJointAfterFirstUseChangesNothing) {
  const auto robot = makePlanarArmWithTool();
  const JacobianCalculator jacobian(robot, "tool", "");
  const VectorXd q = vec({0.4, -0.9});
  // This call builds the chain, so it has to come before the joint is moved.
  const MatrixXd before = jacobian.compute(q, JacobianType::Geometric);
  robot->getJoint("j2")->setOrigin(
      Transform::fromPositionRPY(Vector3d(3, 0, 0), Vector3d(0, 0.2, 0)));
  EXPECT_EQ(jacobian.compute(q, JacobianType::Geometric), before);
  // A new calculator sees the change.
  const JacobianCalculator rebuilt(robot, "tool", "");
  // The new origin moves the second joint from 1 to 3 units along x and tilts it, which changes
  // the matrix by far more than 0.1. This shows that the edit did reach the robot and that the
  // equality above is not trivial.
  EXPECT_GT((rebuilt.compute(q, JacobianType::Geometric) - before).norm(), 0.1);
}

// The building blocks that the SQP loop calls directly check what they are given.
struct BuildingBlockCase {
  const char* name;
  Eigen::Index values;
  std::size_t cache_dof;
  Eigen::Index rows, cols;
  const char* message;
};

class BuildingBlockChecks : public ::testing::TestWithParam<BuildingBlockCase> {};

// Each case uses a new calculator, so the cache is created with the size under test and not taken
// over from another case.
TEST_P(BuildingBlockChecks, ThrowInvalidArgument) {
  const auto& c = GetParam();
  const JacobianCalculator jacobian(makePlanarArmWithTool(), "tool", "");
  // An empty link name resolves to the end link from the constructor, here tool, which is the same
  // key the cache is requested under.
  const KinematicChain& chain = jacobian.ensureChain(jacobian.resolveLink(""));
  auto& cache = jacobian.ensureCache("tool", c.cache_dof);
  MatrixXd j(c.rows, c.cols);
  try {
    // Unlike computeInto, this step does not reshape its output; a matrix of the wrong size is an
    // error. That lets a loop reuse its buffers, but the caller must size them beforehand.
    jacobian.computeAnalyticalJacobian(VectorXd::Zero(c.values), chain, cache, j);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), c.message);
  }
}

// Each row breaks exactly one of the requirements, so the message shows which check responded.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildingBlockChecks,
    ::testing::Values(
        BuildingBlockCase{"ShortVector", 1, 2, 6, 2,
                          "Joint vector size is smaller than chain DOF for Jacobian computation"},
        BuildingBlockCase{"SmallCache", 2, 1, 6, 2,
                          "Jacobian cache is sized for 1 joints, the chain has 2"},
        BuildingBlockCase{"NarrowMatrix", 2, 2, 6, 1, "Jacobian matrix is 6 x 1, expected 6 x 2"},
        BuildingBlockCase{"ShortMatrix", 2, 2, 3, 2, "Jacobian matrix is 3 x 2, expected 6 x 2"}),
    [](const auto& info) { return info.param.name; });

// With the first joint at a quarter turn and the second at zero, the arm points along +y: the
// second joint is at (0, 1, 0) and the tool at (0, 2, 0). The cache holds these in base
// coordinates after the call.
TEST(Jacobian, BuildingBlocksFillTheCache) {
  const JacobianCalculator jacobian(makePlanarArmWithTool(), "tool", "");
  const KinematicChain& chain = jacobian.ensureChain("tool");
  // Must be a reference, because the values checked below are written into the calculator's own
  // cache entry.
  auto& cache = jacobian.ensureCache("tool", 2);
  MatrixXd j(6, 2);
  jacobian.computeAnalyticalJacobian(vec({M_PI / 2, 0}), chain, cache, j);
  EXPECT_LT((cache.end_position - Vector3d(0, 2, 0)).norm(), 1e-12);
  EXPECT_LT((cache.joint_positions[1] - Vector3d(0, 1, 0)).norm(), 1e-12);
  // Exact, since turning about z leaves the z axis itself unchanged.
  EXPECT_EQ(cache.joint_axes[0], Vector3d::UnitZ());
  EXPECT_EQ(j, jacobian.compute(vec({M_PI / 2, 0})));
}

}  // namespace
}  // namespace yarvel
