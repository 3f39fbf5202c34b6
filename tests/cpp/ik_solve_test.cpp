// The SQP solve loop: convergence and failure paths with their log output,
// warm start, task modes, damping and step limiting, the fallback step when
// DAQP fails, and bad (non-finite) input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/example_robots.hpp"
#include "support/log_capture.hpp"
#include "support/test_robots.hpp"
#include "yarvel/forward_kinematics.hpp"
#include "yarvel/ik_solver.hpp"
#include "yarvel/logger.hpp"

namespace yarvel {
namespace {

using Eigen::Vector3d;
using Eigen::VectorXd;
using testing::LogCapture;
using testing::makePlanarArmWithTool;
using testing::makeRobot;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

VectorXd vec(std::initializer_list<double> values) {
  VectorXd v(static_cast<Eigen::Index>(values.size()));
  Eigen::Index i = 0;
  for (double value : values) v[i++] = value;
  return v;
}

Transform pose(const Vector3d& position, const Eigen::Matrix3d& rotation) {
  Eigen::Isometry3d isometry = Eigen::Isometry3d::Identity();
  isometry.linear() = rotation;
  isometry.translation() = position;
  return Transform(isometry);
}

Transform translation(const Vector3d& position) {
  return pose(position, Eigen::Matrix3d::Identity());
}

// One prismatic joint along x without limits (bounds +/-50): every quantity of
// an iteration can be worked out by hand.
std::shared_ptr<Robot> slider() {
  return makeRobot({"base", "slide"}, {{"s", JointType::Prismatic, "base", "slide",
                                        Vector3d::Zero(), Vector3d::UnitX()}});
}

// The planar arm (tool at (2, 0, 0) for q = 0) cannot move along z: a target
// raised by 0.5 leaves an error of exactly 0.5 that no step reduces.
Transform raisedPlanarTarget() { return translation(Vector3d(2, 0, 0.5)); }

// Text of the two multi-line reports for the raised target at q = (0, 0):
// J has columns (0, 2, 0, 0, 0, 1) and (0, 1, 0, 0, 0, 1), singular values
// sqrt((7 +/- sqrt(45)) / 2) = 2.618 and 0.382.
constexpr const char* kRaisedTargetConditioning =
    "  Jacobian condition number: 6.85\n"
    "  Singular values: [2.62e+00, 3.82e-01]\n";

std::string raisedTargetFailureReport(std::size_t iterations, const std::string& history) {
  return "[IK] FAILED after " + std::to_string(iterations) +
         " iterations:\n"
         "  Final error norm: 5.0000e-01\n"
         "  Position error: [0.0000e+00, 0.0000e+00, 5.0000e-01]\n"
         "  Orientation error: [0.0000e+00, 0.0000e+00, 0.0000e+00]\n"
         "  Position error norm: 5.0000e-01\n"
         "  Orientation error norm: 0.0000e+00\n" +
         std::string(kRaisedTargetConditioning) +
         "  Final joint config: [0.000, 0.000]\n"
         "  Error history (last 10): [" +
         history + "]";
}

std::vector<std::string> withPrefix(const std::vector<std::string>& messages,
                                    const std::string& prefix) {
  std::vector<std::string> result;
  for (const auto& message : messages) {
    if (message.rfind(prefix, 0) == 0) result.push_back(message);
  }
  return result;
}

SolverConfig withIterations(std::size_t iterations) {
  SolverConfig config;
  config.max_iterations = iterations;
  return config;
}

// ---- Convergence and failure -------------------------------------------------------------

TEST(SolveLoopTest, ATargetAtTheClampedGuessConvergesInTheFirstIteration) {
  const auto robot = testing::loadExampleRobot("arm7");
  SQPIKSolver solver(robot, "tool");
  const ForwardKinematics fk(robot, "tool", "");
  const VectorXd guess = vec({5.0, 0.1, -0.2, 1.0, 0.3, -1.0, 0.4});  // joints 1 and 6 outside
  VectorXd clamped = guess;
  solver.clampToJointLimits(clamped);
  ASSERT_NE(clamped, guess);

  LogCapture log(spdlog::level::debug);
  VectorXd solution;
  const SolverStatus status = solver.solve(fk.compute(clamped), guess, solution);

  EXPECT_TRUE(status.converged);
  EXPECT_EQ(status.iterations, 1u);
  EXPECT_EQ(status.error_history, std::vector<double>{0.0});
  EXPECT_EQ(status.final_error_norm, 0.0);
  EXPECT_EQ(status.qp_status, 0);
  EXPECT_EQ(status.final_step_norm, 0.0);
  EXPECT_EQ(status.message, "IK converged");
  EXPECT_EQ(solution, clamped);
  EXPECT_EQ(log.messages("debug"),
            (std::vector<std::string>{"[IK] Starting solve: DOF=7, max_iter=64, tolerance=0.0001",
                                      "[IK] Converged at iteration 0: error=0.000000e+00",
                                      "[IK] Success: iterations=1, final_error=0.000000e+00"}));
  EXPECT_TRUE(log.messages("warning").empty());
}

TEST(SolveLoopTest, ZeroIterationsEvaluatesTheStartAndReportsAnEmptyHistory) {
  SQPIKSolver solver(makePlanarArmWithTool(), "tool");
  solver.setSolverConfig(withIterations(0));
  LogCapture log;
  VectorXd solution;
  const SolverStatus status = solver.solve(raisedPlanarTarget(), VectorXd::Zero(2), solution);

  EXPECT_FALSE(status.converged);
  EXPECT_EQ(status.iterations, 0u);
  EXPECT_TRUE(status.error_history.empty());
  EXPECT_EQ(status.final_error_norm, 0.5);
  EXPECT_EQ(status.final_step_norm, 0.0);
  EXPECT_EQ(status.qp_status, 0);
  EXPECT_EQ(status.message, "Maximum iterations reached");
  EXPECT_EQ(solution, VectorXd::Zero(2));
  EXPECT_EQ(log.messages("warning"), std::vector<std::string>{raisedTargetFailureReport(0, "")});
}

TEST(SolveLoopTest, AStalledSolveReportsStagnationOnceAndFailsWithTheLastTenErrors) {
  SQPIKSolver solver(makePlanarArmWithTool(), "tool");
  solver.setSolverConfig(withIterations(40));
  LogCapture log;
  VectorXd solution;
  const SolverStatus status = solver.solve(raisedPlanarTarget(), VectorXd::Zero(2), solution);

  EXPECT_FALSE(status.converged);
  EXPECT_EQ(status.iterations, 40u);
  EXPECT_EQ(status.error_history, std::vector<double>(40, 0.5));
  EXPECT_EQ(status.final_step_norm, 0.0);
  EXPECT_GT(status.qp_status, 0);
  // Errors repeat from iteration 1 on, so the tenth repeat is iteration 10;
  // the counter keeps running without a reset, so there is no second report.
  const std::string stagnation = std::string(
                                     "[IK] Stagnation detected at iter 10:\n"
                                     "  Error: 5.0000e-01\n") +
                                 kRaisedTargetConditioning + "  Joint config: [0.000, 0.000]";
  std::string history = "5.00e-01";
  for (int i = 1; i < 10; ++i) history += ", 5.00e-01";
  EXPECT_EQ(log.messages("warning"),
            (std::vector<std::string>{stagnation, raisedTargetFailureReport(40, history)}));
}

struct HistoryCase {
  std::size_t iterations;
  std::size_t first_listed;
};

class FailureHistoryTest : public ::testing::TestWithParam<HistoryCase> {};

// An unreachable target with a changing error: the report lists the tail of
// the history in order.
TEST_P(FailureHistoryTest, ListsAtMostTheLastTenErrors) {
  const HistoryCase& c = GetParam();
  SQPIKSolver solver(makePlanarArmWithTool(), "tool");
  solver.setSolverConfig(withIterations(c.iterations));
  LogCapture log;
  VectorXd solution;
  const SolverStatus status =
      solver.solve(translation(Vector3d(3, 1, 0)), vec({0.3, 0.2}), solution);
  ASSERT_FALSE(status.converged);
  ASSERT_EQ(status.error_history.size(), c.iterations);

  std::ostringstream expected;
  expected << std::scientific << std::setprecision(2) << "  Error history (last 10): [";
  for (std::size_t i = c.first_listed; i < c.iterations; ++i) {
    if (i > c.first_listed) expected << ", ";
    expected << status.error_history[i];
  }
  expected << "]";
  const auto reports = withPrefix(log.messages("warning"), "[IK] FAILED after ");
  ASSERT_EQ(reports.size(), 1u);
  const std::string& report = reports.front();
  EXPECT_EQ(report.substr(report.rfind('\n') + 1), expected.str());
}

INSTANTIATE_TEST_SUITE_P(Lengths, FailureHistoryTest,
                         ::testing::Values(HistoryCase{3, 0}, HistoryCase{10, 0},
                                           HistoryCase{25, 15}));

TEST(SolveLoopTest, ReportsAreNotLoggedWhenWarningsAreOff) {
  SQPIKSolver solver(makePlanarArmWithTool(), "tool");
  solver.setSolverConfig(withIterations(20));
  LogCapture log(spdlog::level::err);
  VectorXd solution;
  const SolverStatus status = solver.solve(raisedPlanarTarget(), VectorXd::Zero(2), solution);
  EXPECT_EQ(status.message, "Maximum iterations reached");
  EXPECT_EQ(status.final_error_norm, 0.5);
  EXPECT_TRUE(log.lines().empty());
}

TEST(SolveLoopTest, ReusedBuffersDoNotCarryStateFromOneSolveToTheNext) {
  const auto robot = testing::loadExampleRobot("arm6");
  const ForwardKinematics fk(robot, "tool0", "");
  SQPIKSolver solver(robot, "tool0");
  LogCapture quiet(spdlog::level::err);
  const Transform first = fk.compute(vec({0.4, 0.3, -0.2, 0.5, 0.6, -0.7}));
  const Transform second = fk.compute(vec({-1.0, 0.8, 0.5, -1.5, -0.9, 2.0}));
  const VectorXd guess = VectorXd::Zero(6);

  VectorXd before;
  const SolverStatus a = solver.solve(first, guess, before);
  VectorXd unused;
  solver.solve(second, vec({1, 1, 1, 1, 1, 1}), unused);
  VectorXd after;
  const SolverStatus b = solver.solve(first, guess, after);

  EXPECT_EQ(before, after);
  EXPECT_EQ(a.iterations, b.iterations);
  EXPECT_EQ(a.error_history, b.error_history);
  EXPECT_EQ(a.qp_status, b.qp_status);
  EXPECT_EQ(a.final_step_norm, b.final_step_norm);
}

// Exit code 0 when a solve with the given budget and tolerance ends with a
// bounded history (and converged when `must_converge`); run in a child process
// under an alarm, so that a fault that keeps it iterating fails the test
// instead of hanging it.
void solveWithHugeBudgetAndExit(std::shared_ptr<Robot> robot, const std::string& end_link,
                                const Transform& target, const VectorXd& guess,
                                std::size_t iterations, double tolerance, bool must_converge) {
  alarm(60);
  getLogger()->set_level(spdlog::level::off);
  SQPIKSolver solver(std::move(robot), end_link);
  SolverConfig config = withIterations(iterations);
  config.tolerance = tolerance;
  solver.setSolverConfig(config);
  VectorXd solution;
  const SolverStatus status = solver.solve(target, guess, solution);
  const bool bounded =
      status.error_history.size() <= std::min<std::size_t>(status.iterations, 1 << 16);
  std::exit(bounded && (status.converged || !must_converge) && solution.allFinite() ? 0 : 1);
}

struct HugeBudgetCase {
  const char* name;
  std::size_t iterations;
  double tolerance;
  bool reachable;
};

class HugeBudgetTest : public ::testing::TestWithParam<HugeBudgetCase> {};

TEST_P(HugeBudgetTest, EndsInBoundedTimeAndMemory) {
  const HugeBudgetCase& c = GetParam();
  const ForwardKinematics fk(makePlanarArmWithTool(), "tool", "");
  const Transform target = c.reachable ? fk.compute(vec({0.5, 0.5})) : raisedPlanarTarget();
  const VectorXd guess = c.reachable ? vec({0.4, 0.6}) : vec({0.0, 0.0});
  EXPECT_EXIT(solveWithHugeBudgetAndExit(makePlanarArmWithTool(), "tool", target, guess,
                                         c.iterations, c.tolerance, c.tolerance > 0.0),
              ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, HugeBudgetTest,
    ::testing::Values(HugeBudgetCase{"SizeMaxConverges", std::numeric_limits<std::size_t>::max(),
                                     1e-4, true},
                      HugeBudgetCase{"BillionWithZeroToleranceReachable", 1000000000, 0.0, true},
                      // Stalled at once: the joint vector stops changing, a fixed point.
                      HugeBudgetCase{"BillionWithZeroToleranceStalled", 1000000000, 0.0, false}),
    [](const ::testing::TestParamInfo<HugeBudgetCase>& info) { return info.param.name; });

// ---- Warm start --------------------------------------------------------------------------

// Solves with no iteration, so the solution is the (clamped) start vector.
class WarmStartTest : public ::testing::Test {
 protected:
  WarmStartTest() : solver_(makePlanarArmWithTool(), "tool") {
    solver_.setSolverConfig(withIterations(0));
  }

  VectorXd startFor(const VectorXd& guess) {
    VectorXd solution;
    solver_.solve(raisedPlanarTarget(), guess, solution);
    return solution;
  }

  void disableWarmStart() {
    SolverConfig config = solver_.getSolverConfig();
    config.enable_warm_start = false;
    solver_.setSolverConfig(config);
  }

  LogCapture quiet_{spdlog::level::err};
  SQPIKSolver solver_;
};

TEST_F(WarmStartTest, WithoutAUsableWarmStartAnEmptyGuessStartsAtZero) {
  EXPECT_EQ(startFor(VectorXd()), VectorXd::Zero(2));
  solver_.setWarmStart(VectorXd());
  EXPECT_EQ(startFor(VectorXd()), VectorXd::Zero(2));
  solver_.setWarmStart(vec({1, 2, 3}));
  EXPECT_EQ(startFor(VectorXd()), VectorXd::Zero(2));
}

TEST_F(WarmStartTest, EverySolveStoresItsResultEvenWithoutConverging) {
  EXPECT_EQ(startFor(vec({0.7, -0.4})), vec({0.7, -0.4}));
  EXPECT_EQ(startFor(VectorXd()), vec({0.7, -0.4}));
  solver_.setWarmStart(vec({60, 1}));  // clamped like any other start
  EXPECT_EQ(startFor(VectorXd()), vec({50, 1}));
}

TEST_F(WarmStartTest, AGivenWarmStartIsUsedButNotOverwrittenWhenDisabled) {
  disableWarmStart();
  solver_.setWarmStart(vec({0.25, 0.5}));
  EXPECT_EQ(startFor(vec({1.0, 1.0})), vec({1.0, 1.0}));
  EXPECT_EQ(startFor(VectorXd()), vec({0.25, 0.5}));
}

TEST_F(WarmStartTest, AGuessOfTheWrongLengthThrowsAndChangesNothing) {
  solver_.setWarmStart(vec({0.25, 0.5}));
  VectorXd solution = vec({9, 9});
  try {
    solver_.solve(raisedPlanarTarget(), vec({1, 2, 3}), solution);
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Initial guess dimension mismatch");
  }
  EXPECT_EQ(solution, vec({9, 9}));
  EXPECT_EQ(startFor(VectorXd()), vec({0.25, 0.5}));
}

TEST(WarmStartSolveTest, ASecondSolveStartsFromTheFirstSolution) {
  const auto robot = testing::loadExampleRobot("arm6");
  const ForwardKinematics fk(robot, "tool0", "");
  SQPIKSolver solver(robot, "tool0");
  LogCapture quiet(spdlog::level::err);
  const Transform target = fk.compute(vec({0.3, 0.2, -0.1, 0.4, 0.5, -0.3}));
  VectorXd first;
  ASSERT_TRUE(solver.solve(target, VectorXd::Zero(6), first).converged);
  VectorXd second;
  const SolverStatus status = solver.solve(target, VectorXd(), second);
  EXPECT_TRUE(status.converged);
  EXPECT_EQ(status.iterations, 1u);
  EXPECT_EQ(second, first);
}

// ---- Task modes --------------------------------------------------------------------------

struct ModeCase {
  const char* name;
  bool position_only;
  double anchor_weight;  // weight of the de-emphasised rows
  bool converges;
};

// Targets that the planar arm can meet only in part, so the full pose fails:
// - for position-only, a reachable position (q = (0, pi/2)) with the tool
//   tilted out of the plane;
// - for orientation-only, a reachable orientation (q1 + q2 = 0.7) one metre
//   above the plane.
// The mode converges on the part it weights fully as long as the anchor weight
// keeps the other part below the tolerance: it still enters the convergence test.
class TaskModeSolveTest : public ::testing::TestWithParam<ModeCase> {
 protected:
  static Transform target(bool position_only) {
    if (position_only) {
      return pose(Vector3d(1, 1, 0), Eigen::AngleAxisd(1.0, Vector3d::UnitX()).toRotationMatrix());
    }
    return pose(Vector3d(0, 0, 1), Eigen::AngleAxisd(0.7, Vector3d::UnitZ()).toRotationMatrix());
  }
};

TEST_P(TaskModeSolveTest, ConvergesOnThePartOfThePoseTheModeWeights) {
  const ModeCase& c = GetParam();
  const auto robot = makePlanarArmWithTool();
  const ForwardKinematics fk(robot, "tool", "");
  SQPIKSolver solver(robot, "tool");
  LogCapture quiet(spdlog::level::err);
  VectorXd solution;
  EXPECT_FALSE(solver.solve(target(c.position_only), vec({0.3, 0.3}), solution).converged);

  SolverConfig config;
  if (c.position_only) {
    config.orientation_anchor_weight = c.anchor_weight;
    solver.setPositionOnly(true);
  } else {
    config.position_anchor_weight = c.anchor_weight;
    solver.setOrientationOnly(true);
  }
  solver.setSolverConfig(config);
  const SolverStatus status = solver.solve(target(c.position_only), vec({0.3, 0.3}), solution);
  const VectorXd error = solver.buildTaskError(fk.compute(solution), target(c.position_only));
  EXPECT_NEAR(status.final_error_norm, solver.weightError(error).norm(), 1e-12);
  ASSERT_EQ(status.converged, c.converges);
  if (!c.converges) return;
  const double weighted_part = c.position_only ? error.head<3>().norm() : error.tail<3>().norm();
  EXPECT_LT(weighted_part, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, TaskModeSolveTest,
    ::testing::Values(ModeCase{"PositionOnly", true, 1e-6, true},
                      ModeCase{"PositionOnlyHeavyAnchor", true, 1.0, false},
                      ModeCase{"OrientationOnlyFreePosition", false, 0.0, true},
                      ModeCase{"OrientationOnlyDefaultAnchor", false, 0.01, false}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return info.param.name; });

// ---- Damping, step limit, line search ----------------------------------------------------

struct StepCase {
  const char* name;
  bool adaptive;
  double regularization;
  double max_step_size;
  double line_search_improvement;
  std::size_t max_line_search_steps;
  double step_norm;  // computed step, before limiting
  double reached;    // joint value after the one iteration
};

class SliderStepTest : public ::testing::TestWithParam<StepCase> {};

// One iteration on the slider toward x = 2: J = (1, 0, 0, 0, 0, 0), so the
// QP step is 2 / (1 + damping); J J^T is singular (manipulability 0), so the
// adaptive damping adds its full 0.1.
TEST_P(SliderStepTest, OneIterationTowardTwo) {
  const StepCase& c = GetParam();
  SQPIKSolver solver(slider(), "slide");
  SolverConfig config = withIterations(1);
  config.enable_adaptive_regularization = c.adaptive;
  config.regularization = c.regularization;
  config.max_step_size = c.max_step_size;
  config.line_search_improvement = c.line_search_improvement;
  config.max_line_search_steps = c.max_line_search_steps;
  solver.setSolverConfig(config);
  LogCapture quiet(spdlog::level::err);
  VectorXd solution;
  const SolverStatus status = solver.solve(translation(Vector3d(2, 0, 0)), vec({0.0}), solution);
  EXPECT_EQ(status.qp_status, 1);
  EXPECT_NEAR(status.final_step_norm, c.step_norm, 1e-9);
  EXPECT_NEAR(solution[0], c.reached, 1e-9);
  EXPECT_NEAR(status.final_error_norm, 2.0 - c.reached, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Configs, SliderStepTest,
    ::testing::Values(
        StepCase{"AdaptiveDampingNearSingularity", true, 1e-5, 0.5, 1e-6, 6, 2.0 / 1.10001, 0.5},
        StepCase{"BaseDampingOnly", false, 1e-5, 0.5, 1e-6, 6, 2.0 / 1.00001, 0.5},
        StepCase{"UndampedStepIsLimited", false, 0.0, 0.5, 1e-6, 6, 2.0, 0.5},
        StepCase{"UnlimitedStepReachesTheTarget", false, 0.0, 10.0, 1e-6, 6, 2.0, 2.0},
        // No trial improves by 10: the full (limited) step is taken anyway.
        StepCase{"RejectedTrialsStillTakeTheFullStep", false, 0.0, 0.5, 10.0, 6, 2.0, 0.5},
        StepCase{"NoLineSearchTakesTheFullStep", false, 0.0, 0.5, 1e-6, 0, 2.0, 0.5}),
    [](const ::testing::TestParamInfo<StepCase>& info) { return info.param.name; });

// The step-length limit applies to every step longer than max_step_size, short
// ones included: 0.02 toward x = 0.02 is cut to 0.005.
TEST(StepLimitTest, AShortStepIsLimitedToo) {
  SQPIKSolver solver(slider(), "slide");
  SolverConfig config = withIterations(1);
  config.enable_adaptive_regularization = false;
  config.regularization = 0.0;
  config.max_step_size = 0.005;
  solver.setSolverConfig(config);
  LogCapture quiet(spdlog::level::err);
  VectorXd solution;
  const SolverStatus status = solver.solve(translation(Vector3d(0.02, 0, 0)), vec({0.0}), solution);
  EXPECT_NEAR(status.final_step_norm, 0.02, 1e-12);
  EXPECT_NEAR(solution[0], 0.005, 1e-12);
}

// Steady progress is not stagnation: 30 limited steps of 0.05 toward x = 2
// lower the error by 0.05 each, so the only warning is the failure report.
TEST(StagnationTest, SteadyProgressIsNeverReportedAsStagnation) {
  SQPIKSolver solver(slider(), "slide");
  SolverConfig config = withIterations(30);
  config.max_step_size = 0.05;
  solver.setSolverConfig(config);
  LogCapture log;
  VectorXd solution;
  const SolverStatus status = solver.solve(translation(Vector3d(2, 0, 0)), vec({0.0}), solution);
  EXPECT_FALSE(status.converged);
  EXPECT_NEAR(solution[0], 1.5, 1e-9);
  const std::vector<std::string> warnings = log.messages("warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("[IK] FAILED after 30 iterations", 0), 0u) << warnings[0];
}

struct OvershootCase {
  const char* name;
  std::size_t max_line_search_steps;
  double shrink;
  double reached;
  double error;
};

class SliderOvershootTest : public ::testing::TestWithParam<OvershootCase> {};

// With the Hessian damped to 0.25 (a negative regularization, taken as given),
// the step toward x = 1 is 4. The line search tries alpha = 1, s, s^2, ... and
// takes the first that improves: 0.25 for s = 0.5, 0.3 for s = 0.3, 0.36 for
// s = 0.6; without line search the full step is taken even though the error triples.
TEST_P(SliderOvershootTest, FullStepOnlyWhenNoTrialIsAccepted) {
  const OvershootCase& c = GetParam();
  SQPIKSolver solver(slider(), "slide");
  SolverConfig config = withIterations(1);
  config.enable_adaptive_regularization = false;
  config.regularization = -0.75;
  config.max_step_size = 10.0;
  config.max_line_search_steps = c.max_line_search_steps;
  config.line_search_shrink = c.shrink;
  solver.setSolverConfig(config);
  LogCapture quiet(spdlog::level::err);
  VectorXd solution;
  const SolverStatus status = solver.solve(translation(Vector3d(1, 0, 0)), vec({0.0}), solution);
  EXPECT_NEAR(status.final_step_norm, 4.0, 1e-9);
  EXPECT_NEAR(solution[0], c.reached, 1e-9);
  EXPECT_NEAR(status.final_error_norm, c.error, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(LineSearch, SliderOvershootTest,
                         ::testing::Values(OvershootCase{"Searched", 6, 0.5, 1.0, 0.0},
                                           OvershootCase{"ShrinkByPointThree", 6, 0.3, 1.2, 0.2},
                                           OvershootCase{"ShrinkByPointSix", 6, 0.6, 1.44, 0.44},
                                           OvershootCase{"FullStep", 0, 0.5, 4.0, 3.0}),
                         [](const ::testing::TestParamInfo<OvershootCase>& info) {
                           return info.param.name;
                         });

struct AdaptiveCase {
  const char* name;
  double threshold;
  double reached;
};

class AdaptiveDampingTest : public ::testing::TestWithParam<AdaptiveCase> {};

// Three sliders and three revolute joints through one point: J = I, so the
// manipulability is 1 and one step toward x = 2 moves 2 / (1 + damping). With
// max_adaptive_regularization 1 the damping is the squared shortfall 1 - 1/threshold.
TEST_P(AdaptiveDampingTest, DampingIsQuadraticInTheShortfall) {
  const AdaptiveCase& c = GetParam();
  const auto robot =
      makeRobot({"b", "l1", "l2", "l3", "l4", "l5", "tip"},
                {{"px", JointType::Prismatic, "b", "l1", Vector3d::Zero(), Vector3d::UnitX()},
                 {"py", JointType::Prismatic, "l1", "l2", Vector3d::Zero(), Vector3d::UnitY()},
                 {"pz", JointType::Prismatic, "l2", "l3", Vector3d::Zero(), Vector3d::UnitZ()},
                 {"rx", JointType::Revolute, "l3", "l4", Vector3d::Zero(), Vector3d::UnitX()},
                 {"ry", JointType::Revolute, "l4", "l5", Vector3d::Zero(), Vector3d::UnitY()},
                 {"rz", JointType::Revolute, "l5", "tip", Vector3d::Zero(), Vector3d::UnitZ()}});
  SQPIKSolver solver(robot, "tip");
  SolverConfig config = withIterations(1);
  config.regularization = 0.0;
  config.max_step_size = 10.0;
  config.manipulability_threshold = c.threshold;
  config.max_adaptive_regularization = 1.0;
  solver.setSolverConfig(config);
  LogCapture quiet(spdlog::level::err);
  VectorXd solution;
  solver.solve(translation(Vector3d(2, 0, 0)), VectorXd::Zero(6), solution);
  EXPECT_NEAR(solution[0], c.reached, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Thresholds, AdaptiveDampingTest,
    ::testing::Values(AdaptiveCase{"ShortfallHalf", 2.0, 2.0 / 1.25},
                      AdaptiveCase{"ShortfallThreeQuarters", 4.0, 2.0 / 1.5625},
                      AdaptiveCase{"AtTheThreshold", 1.0, 2.0}),
    [](const ::testing::TestParamInfo<AdaptiveCase>& info) { return info.param.name; });

// The QP's variable is the step, so its bounds are the joint bounds minus q:
// a slider limited to [0, 1] at 0.9, pulled toward x = -5, goes down by the
// full step limit of 0.5 (absolute bounds [0, 1] on the step would let it
// move up by at most 0.1 and never down).
TEST(StepBoundsTest, AreRelativeToTheCurrentJointValues) {
  const auto robot = slider();
  robot->getJoint("s")->setLimits({0.0, 1.0});
  SQPIKSolver solver(robot, "slide");
  SolverConfig config = withIterations(1);
  config.max_step_size = 0.5;
  solver.setSolverConfig(config);
  LogCapture quiet(spdlog::level::err);
  VectorXd solution;
  const SolverStatus status = solver.solve(translation(Vector3d(-5, 0, 0)), vec({0.9}), solution);
  EXPECT_GT(status.qp_status, 0);
  EXPECT_NEAR(solution[0], 0.4, 1e-12);
}

struct ToleranceCase {
  const char* name;
  double tolerance;
  bool converged;
};

class StrictToleranceTest : public ::testing::TestWithParam<ToleranceCase> {};

// The slider at 0 with the target at x = 0.5 has an error of exactly 0.5.
TEST_P(StrictToleranceTest, ConvergesOnlyStrictlyBelowTheTolerance) {
  SQPIKSolver solver(slider(), "slide");
  SolverConfig config = withIterations(1);
  config.tolerance = GetParam().tolerance;
  solver.setSolverConfig(config);
  LogCapture quiet(spdlog::level::err);
  VectorXd solution;
  const SolverStatus status = solver.solve(translation(Vector3d(0.5, 0, 0)), vec({0.0}), solution);
  EXPECT_EQ(status.converged, GetParam().converged);
  EXPECT_EQ(status.error_history.front(), 0.5);
}

INSTANTIATE_TEST_SUITE_P(
    Tolerances, StrictToleranceTest,
    ::testing::Values(ToleranceCase{"EqualToTheError", 0.5, false},
                      ToleranceCase{"JustAboveTheError", std::nextafter(0.5, 1.0), true}),
    [](const ::testing::TestParamInfo<ToleranceCase>& info) { return info.param.name; });

// ---- DAQP failure and fallback step ------------------------------------------------------

TEST(FallbackStepTest, CrossedJointLimitsMakeTheQPInfeasibleAndTheFallbackStillConverges) {
  // j2's limits are crossed (lower 1 > upper -1): it is clamped to its upper
  // bound, and the bound QP has no feasible point in any iteration.
  const auto robot = makePlanarArmWithTool();
  robot->getJoint("j2")->setLimits({1.0, -1.0, 0.0, 0.0});
  SQPIKSolver solver(robot, "tool");
  const ForwardKinematics fk(robot, "tool", "");
  const double j2 = -1.0 + 1e-4;
  const Transform target = fk.compute(vec({0.8, j2}));

  LogCapture quiet(spdlog::level::err);
  VectorXd solution;
  const SolverStatus status = solver.solve(target, VectorXd::Zero(2), solution);
  EXPECT_TRUE(status.converged);
  EXPECT_GT(status.iterations, 1u);
  EXPECT_EQ(status.qp_status, -5);
  EXPECT_EQ(solution[1], j2);
  EXPECT_NEAR(solution[0], 0.8, 1e-4);
}

TEST(FallbackStepTest, AnInfeasibleQPInTheLastIterationOfAFailedSolveLeavesMinusFive) {
  const auto robot = makePlanarArmWithTool();
  robot->getJoint("j1")->setLimits({0.5, -0.5, 0.0, 0.0});
  SQPIKSolver solver(robot, "tool");
  solver.setSolverConfig(withIterations(5));
  LogCapture quiet(spdlog::level::err);
  VectorXd solution;
  const SolverStatus status = solver.solve(translation(Vector3d(0, 2, 0)), vec({0, 0.5}), solution);
  EXPECT_FALSE(status.converged);
  EXPECT_EQ(status.qp_status, -5);
}

// ---- Bad input ---------------------------------------------------------------------------

struct BadInputCase {
  const char* name;
  Transform target;
  VectorXd guess;
};

class BadInputTest : public ::testing::TestWithParam<BadInputCase> {
 protected:
  static Transform reachable() {
    const auto robot = testing::loadExampleRobot("arm6");
    return ForwardKinematics(robot, "tool0", "").compute(vec({0.3, 0.2, -0.1, 0.4, 0.5, -0.3}));
  }
};

// Non-finite data never reaches DAQP (which would call it solved), the joint
// vector stays put instead of turning NaN, and every iteration still runs.
TEST_P(BadInputTest, EndsUnconvergedAfterTheIterationBudget) {
  const BadInputCase& c = GetParam();
  const auto robot = testing::loadExampleRobot("arm6");
  SQPIKSolver solver(robot, "tool0");
  LogCapture log;
  VectorXd solution;
  SolverStatus status;
  ASSERT_NO_THROW(status = solver.solve(c.target, c.guess, solution));
  EXPECT_FALSE(status.converged);
  EXPECT_EQ(status.iterations, 64u);
  EXPECT_EQ(status.message, "Maximum iterations reached");
  const auto reports = withPrefix(log.messages("warning"), "[IK] FAILED after 64 iterations:");
  ASSERT_EQ(reports.size(), 1u);

  EXPECT_EQ(status.qp_status, -5);
  if (c.guess.allFinite()) {
    EXPECT_EQ(solution, c.guess);
  } else {
    // The Jacobian at a NaN joint vector has no singular values to speak of.
    EXPECT_NE(reports.front().find("  Singular values: [nan, nan, nan, nan, nan, nan]\n"),
              std::string::npos);
  }
  // The warm start left by a bad solve is still usable.
  VectorXd next;
  EXPECT_TRUE(solver.solve(reachable(), VectorXd(), next).converged);
}

const VectorXd kSmallGuess = vec({0.1, 0.1, 0.1, 0.1, 0.1, 0.1});

INSTANTIATE_TEST_SUITE_P(
    NonFinite, BadInputTest,
    ::testing::Values(
        BadInputCase{"NaNTargetPosition", translation(Vector3d(kNaN, 0.1, 0.3)), kSmallGuess},
        BadInputCase{"InfiniteTargetPosition", translation(Vector3d(0.2, -kInf, 0.3)), kSmallGuess},
        BadInputCase{"NaNTargetRotation",
                     pose(Vector3d(0.2, 0.1, 0.3), Eigen::Matrix3d::Constant(kNaN)), kSmallGuess},
        BadInputCase{"NaNGuess", translation(Vector3d(0.2, 0.1, 0.3)),
                     vec({0.1, kNaN, 0.1, 0.1, 0.1, 0.1})}),
    [](const ::testing::TestParamInfo<BadInputCase>& info) { return info.param.name; });

TEST(BadInputTest, AnInfiniteGuessIsClampedToItsBoundLikeAnyOtherGuess) {
  const auto robot = testing::loadExampleRobot("arm6");
  SQPIKSolver solver(robot, "tool0");
  solver.setSolverConfig(withIterations(0));
  LogCapture quiet(spdlog::level::err);
  VectorXd lower;
  VectorXd upper;
  solver.computeJointBounds(lower, upper);
  VectorXd solution;
  solver.solve(Transform(), vec({kInf, -kInf, 0, 0, 0, 0}), solution);
  EXPECT_EQ(solution, vec({upper[0], lower[1], 0, 0, 0, 0}));
}

}  // namespace
}  // namespace yarvel
