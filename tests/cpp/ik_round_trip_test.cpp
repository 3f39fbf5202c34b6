// Forward kinematics followed by inverse kinematics on the example robots:
// seeded random joint vectors inside the limits give reachable targets, which
// are solved from a zero guess and from a guess near the generating vector.
// Every converged solution must reproduce the target within the tolerance and
// stay inside the joint bounds; enough of them must converge.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>

#include "support/example_robots.hpp"
#include "support/log_capture.hpp"
#include "yarvel/forward_kinematics.hpp"
#include "yarvel/ik_solver.hpp"

namespace yarvel {
namespace {

using Eigen::VectorXd;

constexpr unsigned kSeed = 4242;
constexpr int kTargets = 100;
// Largest random offset of each joint for the nearby guess (radians or metres).
constexpr double kNearbyOffset = 0.2;

enum class Start { Zero, Nearby };

struct RoundTripCase {
  const char* robot;
  const char* end_link;
  Start start;
  bool adaptive_damping;
  double min_success_rate;
};

std::string caseName(const ::testing::TestParamInfo<RoundTripCase>& info) {
  return std::string(info.param.robot) +
         (info.param.start == Start::Zero ? "FromZero" : "FromNearbyGuess") +
         (info.param.adaptive_damping ? "" : "WithoutAdaptiveDamping");
}

class RoundTripTest : public ::testing::TestWithParam<RoundTripCase> {
 protected:
  static VectorXd randomInsideLimits(const ForwardKinematics& fk, std::mt19937& rng) {
    const auto& joints = fk.getChain().getJoints();
    VectorXd q(static_cast<Eigen::Index>(joints.size()));
    for (std::size_t i = 0; i < joints.size(); ++i) {
      const auto& limits = joints[i]->getLimits();
      const double lower = limits ? limits->lower : -3.0;
      const double upper = limits ? limits->upper : 3.0;
      q[static_cast<Eigen::Index>(i)] = std::uniform_real_distribution<double>(lower, upper)(rng);
    }
    return q;
  }

  static VectorXd nearby(const VectorXd& q, std::mt19937& rng) {
    std::uniform_real_distribution<double> offset(-kNearbyOffset, kNearbyOffset);
    VectorXd guess = q;
    for (Eigen::Index i = 0; i < guess.size(); ++i) guess[i] += offset(rng);
    return guess;
  }

  testing::LogCapture quiet_{spdlog::level::err};
};

TEST_P(RoundTripTest, ConvergedSolutionsReachTheTargetInsideTheBounds) {
  const RoundTripCase& c = GetParam();
  const auto robot = testing::loadExampleRobot(c.robot);
  const ForwardKinematics fk(robot, c.end_link, "");
  SQPIKSolver solver(robot, c.end_link);
  SolverConfig config;
  config.enable_adaptive_regularization = c.adaptive_damping;
  solver.setSolverConfig(config);
  const double tolerance = solver.getSolverConfig().tolerance;
  VectorXd lower;
  VectorXd upper;
  solver.computeJointBounds(lower, upper);

  std::mt19937 rng(kSeed);
  int converged = 0;
  for (int i = 0; i < kTargets; ++i) {
    SCOPED_TRACE("seed " + std::to_string(kSeed) + ", target " + std::to_string(i));
    const VectorXd q = randomInsideLimits(fk, rng);
    const VectorXd guess = c.start == Start::Zero ? VectorXd::Zero(q.size()) : nearby(q, rng);
    const Transform target = fk.compute(q);

    VectorXd solution;
    const SolverStatus status = solver.solve(target, guess, solution);
    ASSERT_EQ(solution.size(), q.size());
    ASSERT_TRUE(solution.allFinite());
    EXPECT_TRUE((solution.array() >= lower.array()).all() &&
                (solution.array() <= upper.array()).all())
        << "solution " << solution.transpose();
    ASSERT_EQ(status.error_history.size(), status.iterations);
    ASSERT_LE(status.iterations, solver.getSolverConfig().max_iterations);
    if (!status.converged) continue;

    ++converged;
    EXPECT_EQ(status.message, "IK converged");
    EXPECT_EQ(status.final_error_norm, status.error_history.back());
    EXPECT_TRUE(std::all_of(status.error_history.begin(), status.error_history.end() - 1,
                            [&](double error) { return error >= tolerance; }));
    // Judged independently of the solver's own bookkeeping: the pose of the
    // solution against the target, in metres and radians.
    const Transform reached = fk.compute(solution);
    EXPECT_LT((reached.translation() - target.translation()).norm(), tolerance);
    const Eigen::AngleAxisd rotation_error(reached.rotation().transpose() * target.rotation());
    EXPECT_LT(rotation_error.angle(), tolerance);
  }
  const double rate = static_cast<double>(converged) / kTargets;
  EXPECT_GE(rate, c.min_success_rate);
  RecordProperty("success_rate", std::to_string(rate));
}

// Floors well below the rates measured on 1,000 targets (in brackets). With
// the default configuration the adaptive damping is always on for these small
// arms (their manipulability stays below the 0.1 threshold), which slows the
// solve down so that many targets need more than 64 iterations; without it,
// nearly every target converges from a nearby guess. From the zero guess the
// arms start at a limit-bound, singular posture, and on targets that need a
// large rotation the planar arm folds its elbow into the joint limit and stays.
INSTANTIATE_TEST_SUITE_P(
    ExampleRobots, RoundTripTest,
    ::testing::Values(RoundTripCase{"arm7", "tool", Start::Zero, true, 0.15},       // [0.30]
                      RoundTripCase{"arm7", "tool", Start::Nearby, true, 0.35},     // [0.55]
                      RoundTripCase{"arm7", "tool", Start::Zero, false, 0.5},       // [0.67]
                      RoundTripCase{"arm7", "tool", Start::Nearby, false, 0.97},    // [1.00]
                      RoundTripCase{"arm6", "tool0", Start::Zero, true, 0.12},      // [0.25]
                      RoundTripCase{"arm6", "tool0", Start::Nearby, true, 0.3},     // [0.46]
                      RoundTripCase{"arm6", "tool0", Start::Zero, false, 0.75},     // [0.89]
                      RoundTripCase{"arm6", "tool0", Start::Nearby, false, 0.97},   // [1.00]
                      RoundTripCase{"planar2", "tip", Start::Zero, true, 0.6},      // [0.76]
                      RoundTripCase{"planar2", "tip", Start::Nearby, true, 0.97}),  // [1.00]
    caseName);

}  // namespace
}  // namespace yarvel
