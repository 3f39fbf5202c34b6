// RobustIKSolver: reachable targets on every arm (checked by forward kinematics
// and against the limits), unreachable and hostile targets, reproducibility on
// one and several threads (also under load), cancellation, distance mode, path
// solving, task tolerances with free axes and the cone, and its input errors.
// Budgets here are attempt counts, not time, so that a slow (sanitized) build
// gives the same answers.
#include "yarvel/robust_ik_solver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/example_robots.hpp"
#include "support/log_capture.hpp"
#include "support/test_robots.hpp"
#include "yarvel/forward_kinematics.hpp"
#include "yarvel/jacobian_calculator.hpp"

namespace yarvel {
namespace {

using Eigen::Vector3d;
using Eigen::VectorXd;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTolerance = 1e-5;
constexpr unsigned kSeed = 777;
constexpr double kHalfPi = 1.5707963267948966;

// A revolute base, then a slider along z behind an origin rotated 90 degrees
// about x (so it moves along the parent's -y), then a revolute wrist: a
// prismatic motion applied in the parent frame instead of its own misses the targets.
std::shared_ptr<Robot> rotatedSliderArm() {
  auto robot = testing::makeRobot(
      {"base", "l1", "l2", "tip"},
      {{"j1", JointType::Revolute, "base", "l1", Vector3d(0, 0, 0.3), Vector3d::UnitZ()},
       {"s2", JointType::Prismatic, "l1", "l2", Vector3d(0.2, 0, 0), Vector3d::UnitZ(),
        Vector3d(kHalfPi, 0, 0)},
       {"j3", JointType::Revolute, "l2", "tip", Vector3d(0, 0, 0.1), Vector3d::UnitX()}});
  robot->getJoint("j1")->setLimits({-2.5, 2.5});
  robot->getJoint("s2")->setLimits({0.0, 0.5});
  robot->getJoint("j3")->setLimits({-2.0, 2.0});
  return robot;
}

std::vector<VectorXd> jointBounds(const ForwardKinematics& fk, double unbounded) {
  const auto& joints = fk.getChain().getJoints();
  VectorXd lower(static_cast<Eigen::Index>(joints.size()));
  VectorXd upper(lower.size());
  for (std::size_t i = 0; i < joints.size(); ++i) {
    const auto& limits = joints[i]->getLimits();
    lower[static_cast<Eigen::Index>(i)] = limits ? limits->lower : -unbounded;
    upper[static_cast<Eigen::Index>(i)] = limits ? limits->upper : unbounded;
  }
  return {lower, upper};
}

VectorXd randomInsideLimits(const ForwardKinematics& fk, std::mt19937& rng) {
  const std::vector<VectorXd> bounds = jointBounds(fk, 3.0);
  VectorXd q(bounds[0].size());
  for (Eigen::Index i = 0; i < q.size(); ++i) {
    q[i] = std::uniform_real_distribution<double>(bounds[0][i], bounds[1][i])(rng);
  }
  return q;
}

void expectInsideLimits(const ForwardKinematics& fk, const VectorXd& q) {
  const std::vector<VectorXd> bounds = jointBounds(fk, 50.0);
  ASSERT_EQ(q.size(), bounds[0].size());
  for (Eigen::Index i = 0; i < q.size(); ++i) {
    EXPECT_GE(q[i], bounds[0][i]) << "joint " << i;
    EXPECT_LE(q[i], bounds[1][i]) << "joint " << i;
  }
}

double positionError(const Transform& a, const Transform& b) {
  return (a.translation() - b.translation()).norm();
}

double orientationError(const Transform& a, const Transform& b) {
  return std::abs(Eigen::AngleAxisd(a.rotation().transpose() * b.rotation()).angle());
}

// A robot with its chain, from a bundled file or built here.
struct Arm {
  const char* name;
  std::function<std::shared_ptr<Robot>()> make;
  const char* end_link;
  bool position_only;
};

std::vector<Arm> arms() {
  return {{"arm6", [] { return testing::loadExampleRobot("arm6"); }, "tool0", false},
          {"arm7", [] { return testing::loadExampleRobot("arm7"); }, "tool", false},
          {"planar2", [] { return testing::loadExampleRobot("planar2"); }, "tip", true},
          {"rotatedSlider", rotatedSliderArm, "tip", true}};
}

std::string armName(const ::testing::TestParamInfo<Arm>& info) { return info.param.name; }

class RobustReachableTest : public ::testing::TestWithParam<Arm> {
 protected:
  testing::LogCapture quiet_{spdlog::level::err};
};

// Every target made by forward kinematics of a vector inside the limits is
// solved, and the answer is checked by forward kinematics, not by the status.
TEST_P(RobustReachableTest, SolvesEveryTargetInsideTheLimits) {
  const Arm& arm = GetParam();
  const std::shared_ptr<Robot> robot = arm.make();
  const std::string end_link = arm.end_link;
  RobustIKSolver solver(robot, end_link);
  solver.setTimeBudget(0.0);
  solver.setMaxAttempts(200);
  solver.setPositionOnly(arm.position_only);
  const ForwardKinematics fk(robot, end_link, "");
  std::mt19937 rng(kSeed);
  const VectorXd start = VectorXd::Zero(static_cast<Eigen::Index>(fk.getNumJoints()));
  for (int n = 0; n < 200; ++n) {
    const Transform target = fk.compute(randomInsideLimits(fk, rng));
    const RobustIKResult result = solver.solveDetailed(target, start);
    ASSERT_TRUE(result.status.converged) << "target " << n << ": " << result.status.message;
    ASSERT_TRUE(result.solution.allFinite());
    expectInsideLimits(fk, result.solution);
    const Transform reached = fk.compute(result.solution);
    EXPECT_LT(positionError(reached, target), kTolerance) << "target " << n;
    if (!arm.position_only) {
      EXPECT_LT(orientationError(reached, target), kTolerance);
    }
    EXPECT_NEAR(result.position_error, positionError(reached, target), 1e-12);
    EXPECT_GE(result.attempts, 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Arms, RobustReachableTest, ::testing::ValuesIn(arms()), armName);

class RobustSolverTest : public ::testing::Test {
 protected:
  RobustSolverTest() : robot_(testing::loadExampleRobot("arm6")), fk_(robot_, "tool0", "") {}

  RobustIKSolver makeSolver(std::size_t attempts = 100) const {
    RobustIKSolver solver(robot_, "tool0");
    solver.setTimeBudget(0.0);
    solver.setMaxAttempts(attempts);
    solver.setRandomSeed(kSeed);
    return solver;
  }

  Transform reachable(const VectorXd& q) const { return fk_.compute(q); }
  static Transform farAway() {
    return Transform(Eigen::Isometry3d(Eigen::Translation3d(5.0, 5.0, 5.0)));
  }
  std::vector<Transform> mixedTargets(std::size_t count) const {
    std::mt19937 rng(kSeed);
    std::vector<Transform> targets;
    for (std::size_t i = 0; i < count; ++i) {
      targets.push_back(i % 7 == 3 ? farAway() : reachable(randomInsideLimits(fk_, rng)));
    }
    return targets;
  }

  std::shared_ptr<Robot> robot_;
  ForwardKinematics fk_;
  testing::LogCapture quiet_{spdlog::level::err};
};

// Configurations with three joints within 2 % of a limit (from the near-limit
// benchmark protocol) that 170 attempts (what the 5 ms budget affords) missed
// before the mirrored restarts and the small damping: attempts at the arm7 one
// end held on bounds (the mirrored restarts find it), those at the arm6 ones
// crawl at errors near 1e-5 over a nearly singular Jacobian (the small damping
// lets them finish).
struct NearLimitCase {
  const char* robot;
  const char* end_link;
  std::vector<double> q;
};

TEST(RobustNearLimitTest, TargetsAtTheJointLimitsAreSolvedWithinTheAttemptBudget) {
  const testing::LogCapture quiet{spdlog::level::err};
  const std::vector<NearLimitCase> cases{
      {"arm6",
       "tool0",
       {-0.07623237320, 1.65205263376, 1.20894770755, 2.71807352894, 0.11008531332,
        -6.82146453484}},
      {"arm6",
       "tool0",
       {2.75549024678, 1.67504555044, 1.16988980406, -2.13858171937, -1.10134521805,
        -6.75548451554}},
      {"arm7",
       "tool",
       {-1.51260286544, -1.74357439533, -2.70429278538, -0.06192116191, 2.06555867448,
        0.03962031151, -2.66217683600}},
  };
  for (const NearLimitCase& c : cases) {
    const auto robot = testing::loadExampleRobot(c.robot);
    const VectorXd q =
        Eigen::Map<const VectorXd>(c.q.data(), static_cast<Eigen::Index>(c.q.size()));
    SCOPED_TRACE(std::string(c.robot) + " q = " + ::testing::PrintToString(c.q));
    RobustIKSolver solver(robot, c.end_link);
    solver.setTimeBudget(0.0);
    solver.setMaxAttempts(170);
    const Transform target = ForwardKinematics(robot, c.end_link, "").compute(q);
    const RobustIKResult result = solver.solveDetailed(target, VectorXd());
    EXPECT_TRUE(result.status.converged) << result.attempts << " attempts";
    EXPECT_LT(result.position_error, RobustIKSolver::kDefaultTolerance);
    EXPECT_LT(result.orientation_error, RobustIKSolver::kDefaultTolerance);
  }
}

TEST_F(RobustSolverTest, AnUnreachableTargetReturnsTheBestAttemptAfterTheBudget) {
  RobustIKSolver solver = makeSolver(12);
  const RobustIKResult result = solver.solveDetailed(farAway(), VectorXd::Zero(6));
  EXPECT_FALSE(result.status.converged);
  EXPECT_EQ(result.status.message, "No attempt reached the tolerance");
  EXPECT_EQ(result.attempts, 12u);
  expectInsideLimits(fk_, result.solution);
  // The returned error is that of the solution, and the closest reach of the arm
  // toward (5, 5, 5) is far from it but nowhere near as far as the origin is.
  const double error = positionError(fk_.compute(result.solution), farAway());
  EXPECT_NEAR(result.position_error, error, 1e-12);
  EXPECT_LT(error, Vector3d(5, 5, 5).norm() - 0.5);
}

TEST_F(RobustSolverTest, TheTimeBudgetEndsASearchThatCannotSucceed) {
  RobustIKSolver solver(robot_, "tool0");
  // Room for many attempts of a fraction of a millisecond, so that even a
  // busy machine gets past the first one inside the budget.
  solver.setTimeBudget(0.02);
  const RobustIKResult result = solver.solveDetailed(farAway(), VectorXd::Zero(6));
  EXPECT_FALSE(result.status.converged);
  EXPECT_GT(result.attempts, 1u);
  // One attempt past the budget at most; generous for a loaded machine.
  EXPECT_LT(result.elapsed, 1.0);
}

TEST_F(RobustSolverTest, SameSeedGivesTheSameAnswerAndAnotherSeedMayNot) {
  const std::vector<Transform> targets = mixedTargets(8);
  for (const Transform& target : targets) {
    RobustIKSolver first = makeSolver();
    RobustIKSolver second = makeSolver();
    const RobustIKResult a = first.solveDetailed(target, VectorXd::Zero(6));
    second.solveDetailed(farAway(), VectorXd::Zero(6));  // state left by another search
    const RobustIKResult b = second.solveDetailed(target, VectorXd::Zero(6));
    EXPECT_EQ(a.solution, b.solution);
    EXPECT_EQ(a.attempts, b.attempts);
    EXPECT_EQ(a.status.iterations, b.status.iterations);
  }
}

// Runs under ThreadSanitizer in CI: several workers share the robot and chain,
// and the unreachable targets make them restart.
TEST_F(RobustSolverTest, BatchResultsDoNotDependOnTheThreadCount) {
  const std::vector<Transform> targets = mixedTargets(40);
  RobustIKSolver solver = makeSolver();
  solver.setNumThreads(1);
  const std::vector<RobustIKResult> one = solver.solveBatch(targets, {VectorXd::Zero(6)});
  ASSERT_EQ(one.size(), targets.size());
  for (std::size_t threads : {2u, 4u}) {
    solver.setNumThreads(threads);
    const std::vector<RobustIKResult> many = solver.solveBatch(targets, {VectorXd::Zero(6)});
    for (std::size_t i = 0; i < targets.size(); ++i) {
      EXPECT_EQ(many[i].solution, one[i].solution) << threads << " threads, target " << i;
      EXPECT_EQ(many[i].attempts, one[i].attempts);
      EXPECT_EQ(many[i].status.converged, one[i].status.converged);
    }
  }
  // Target i of a batch is the single solve with the derived seed.
  for (std::size_t i : {0u, 3u, 11u}) {
    RobustIKSolver single = makeSolver();
    single.setRandomSeed(RobustIKSolver::targetSeed(kSeed, i));
    EXPECT_EQ(single.solveDetailed(targets[i], VectorXd::Zero(6)).solution, one[i].solution);
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    EXPECT_EQ(one[i].status.converged, i % 7 != 3) << "target " << i;
    expectInsideLimits(fk_, one[i].solution);
  }
}

// Threads that keep both cores busy for their lifetime, as another process
// would: a batch then gets a fraction of the wall time it gets on an idle machine.
class CpuHog {
 public:
  explicit CpuHog(std::size_t threads) {
    for (std::size_t t = 0; t < threads; ++t) {
      threads_.emplace_back([this] {
        volatile double sink = 0.0;
        while (!stop_.load(std::memory_order_relaxed)) sink = sink + 1.0;
      });
    }
  }
  ~CpuHog() {
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
  }
  CpuHog(const CpuHog&) = delete;
  CpuHog& operator=(const CpuHog&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The attempt budget binds long before the CPU-time budget (20 attempts of the
// unreachable targets take a fraction of a second of CPU even in a sanitized
// build), while the hog takes much of the wall time: the thread's CPU clock
// does not see the load, so 1 and 2 threads give the same answers.
TEST_F(RobustSolverTest, BatchesUnderLoadMatchOnTheThreadCpuClock) {
  const std::vector<Transform> targets = mixedTargets(28);
  RobustIKSolver solver = makeSolver(20);
  solver.setTimeBudget(2.0);
  solver.setBudgetClock(BudgetClock::ThreadCpu);
  solver.setNumThreads(1);
  const std::vector<RobustIKResult> idle = solver.solveBatch(targets, {VectorXd::Zero(6)});
  const CpuHog hog(2);
  solver.setNumThreads(2);
  const std::vector<RobustIKResult> loaded = solver.solveBatch(targets, {VectorXd::Zero(6)});
  for (std::size_t i = 0; i < targets.size(); ++i) {
    EXPECT_EQ(loaded[i].solution, idle[i].solution) << "target " << i;
    EXPECT_EQ(loaded[i].attempts, idle[i].attempts) << "target " << i;
    if (i % 7 == 3) {
      EXPECT_EQ(idle[i].attempts, 20u) << "target " << i;
    }
  }
}

// Each call kind on unreachable targets with a budget far longer than the test,
// cancelled from another thread, or with the token already set.
TEST_F(RobustSolverTest, ACancelledSearchBatchOrPathStopsAndSaysSo) {
  enum class Call { Single, Batch, Path };
  struct Case {
    Call call;
    bool set_before;
  };
  const std::vector<Transform> targets(6, farAway());
  for (const Case& c :
       {Case{Call::Single, false}, Case{Call::Batch, false}, Case{Call::Path, false},
        Case{Call::Single, true}, Case{Call::Batch, true}, Case{Call::Path, true}}) {
    SCOPED_TRACE(::testing::Message()
                 << "call " << static_cast<int>(c.call) << ", set before " << c.set_before);
    RobustIKSolver solver(robot_, "tool0");
    solver.setTimeBudget(3600.0);  // an hour per target: only the token ends the test
    solver.setNumThreads(2);
    const CancelToken token = std::make_shared<std::atomic<bool>>(c.set_before);
    solver.setCancelToken(token);
    std::thread canceller([&token] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      *token = true;
    });
    const auto began = std::chrono::steady_clock::now();
    std::vector<RobustIKResult> results;
    if (c.call == Call::Single) {
      results.push_back(solver.solveDetailed(farAway(), VectorXd::Zero(6)));
    } else if (c.call == Call::Batch) {
      results = solver.solveBatch(targets, {VectorXd::Zero(6)});
    } else {
      results = solver.solvePath(targets, VectorXd::Zero(6)).points;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    canceller.join();
    EXPECT_LT(seconds, 30.0);  // generous for a sanitized build on a loaded machine
    ASSERT_EQ(results.size(), c.call == Call::Single ? 1u : targets.size());
    std::size_t not_begun = 0;
    for (const RobustIKResult& result : results) {
      EXPECT_TRUE(result.cancelled);
      EXPECT_FALSE(result.status.converged);
      EXPECT_NE(result.status.message.find("Cancelled"), std::string::npos)
          << result.status.message;
      expectInsideLimits(fk_, result.solution);
      if (result.attempts == 0) {
        ++not_begun;
        EXPECT_EQ(result.status.message, "Cancelled before the search began");
      }
    }
    // A token set before the call lets no search begin; one set later leaves
    // the targets the workers had not reached (at least the last one of 6).
    if (c.set_before) {
      EXPECT_EQ(not_begun, results.size());
    } else if (c.call != Call::Single) {
      EXPECT_GE(not_begun, 1u);
    } else {
      EXPECT_GE(results.front().attempts, 1u);
    }
    // Cleared, the token lets the solver search again.
    *token = false;
    solver.setTimeBudget(0.0);
    solver.setMaxAttempts(2);
    const RobustIKResult again = solver.solveDetailed(farAway(), VectorXd::Zero(6));
    EXPECT_FALSE(again.cancelled);
    EXPECT_EQ(again.attempts, 2u);
  }
}

TEST_F(RobustSolverTest, BatchTakesOneGuessPerTargetOrOneForAll) {
  const std::vector<Transform> targets = mixedTargets(3);
  RobustIKSolver solver = makeSolver();
  const std::vector<VectorXd> shared{VectorXd::Constant(6, 0.1)};
  const std::vector<VectorXd> each(3, VectorXd::Constant(6, 0.1));
  const auto a = solver.solveBatch(targets, shared);
  const auto b = solver.solveBatch(targets, each);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(a[i].solution, b[i].solution);
  EXPECT_TRUE(solver.solveBatch({}, {}).empty());
}

// Distinct guesses, and the distance mode so that each answer depends on its
// guess: target i of the batch is the single solve from guess i with seed i.
TEST_F(RobustSolverTest, BatchSolvesEachTargetFromItsOwnGuess) {
  std::mt19937 rng(kSeed + 1);
  std::vector<Transform> targets;
  std::vector<VectorXd> guesses;
  for (int i = 0; i < 4; ++i) {
    targets.push_back(reachable(randomInsideLimits(fk_, rng)));
    guesses.push_back(randomInsideLimits(fk_, rng));
  }
  RobustIKSolver solver = makeSolver(20);
  solver.setDistanceMode(true);
  const std::vector<RobustIKResult> batch = solver.solveBatch(targets, guesses);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    RobustIKSolver single = makeSolver(20);
    single.setDistanceMode(true);
    single.setRandomSeed(RobustIKSolver::targetSeed(kSeed, i));
    EXPECT_EQ(batch[i].solution, single.solveDetailed(targets[i], guesses[i]).solution)
        << "target " << i;
  }
}

// What a solve with an empty guess starts from, and whether it leaves its
// answer as the next warm start: told apart by the iterations of a second
// solve of the same target (one from the stored answer, many from mid-range).
TEST_F(RobustSolverTest, TheWarmStartIsUsedForEmptyGuessesAndStoredOnlyWhenEnabled) {
  const Transform target = reachable((VectorXd(6) << 0.9, 0.4, -0.6, 1.1, -0.8, 0.5).finished());
  RobustIKSolver fresh = makeSolver();
  const RobustIKResult from_middle = fresh.solveDetailed(target, VectorXd());
  ASSERT_TRUE(from_middle.status.converged);
  ASSERT_GT(from_middle.status.iterations, 1u);
  for (bool enabled : {true, false}) {
    RobustIKSolver solver = makeSolver();
    SolverConfig config = solver.getSolverConfig();
    config.enable_warm_start = enabled;
    solver.setSolverConfig(config);
    ASSERT_TRUE(solver.solveDetailed(target, VectorXd::Constant(6, 0.2)).status.converged);
    const RobustIKResult again = solver.solveDetailed(target, VectorXd());
    if (enabled) {
      EXPECT_EQ(again.status.iterations, 1u);
    } else {
      EXPECT_EQ(again.solution, from_middle.solution);
      EXPECT_EQ(again.status.iterations, from_middle.status.iterations);
    }
  }
}

// A joint whose limits are written a full turn higher has the same physical
// range, and the arm must solve as many targets as with the limits as written
// (restarts drawn from [-pi, pi] would all clip to the shifted joint's lower limit).
TEST_F(RobustSolverTest, RestartsCoverJointRangesOutsideMinusPiToPi) {
  const std::shared_ptr<Robot> shifted = testing::loadExampleRobot("arm6");
  const auto joint = shifted->getJoint("joint1");
  const double turn = 2.0 * 3.14159265358979323846;
  joint->setLimits({joint->getLimits()->lower + turn, joint->getLimits()->upper + turn});
  const auto solvedCount = [&](const std::shared_ptr<Robot>& robot) {
    const ForwardKinematics fk(robot, "tool0", "");
    RobustIKSolver solver(robot, "tool0");
    solver.setTimeBudget(0.0);
    solver.setMaxAttempts(30);
    std::mt19937 rng(kSeed);
    int solved = 0;
    for (int n = 0; n < 100; ++n) {
      const Transform target = reachable(randomInsideLimits(fk_, rng));
      const RobustIKResult result = solver.solveDetailed(target, VectorXd());
      expectInsideLimits(fk, result.solution);
      solved += result.status.converged &&
                positionError(fk.compute(result.solution), target) < kTolerance;
    }
    return solved;
  };
  const int as_written = solvedCount(robot_);
  EXPECT_GE(as_written, 98);
  EXPECT_EQ(solvedCount(shifted), as_written);
}

// Limits of -inf..inf are accepted (with a warning) by the reader; the search
// must start and answer with finite values all the same.
TEST_F(RobustSolverTest, InfiniteLimitsGiveFiniteAnswers) {
  const std::shared_ptr<Robot> robot = testing::makePlanarArmWithTool();
  robot->getJoint("j1")->setLimits({-kInf, kInf});
  robot->getJoint("j2")->setLimits({-kInf, 0.5});
  RobustIKSolver solver(robot, "tool");
  solver.setTimeBudget(0.0);
  solver.setMaxAttempts(10);
  solver.setPositionOnly(true);
  for (const Transform& target : {farAway(), Transform()}) {
    const RobustIKResult result = solver.solveDetailed(target, VectorXd());
    EXPECT_TRUE(result.solution.allFinite()) << result.solution.transpose();
    EXPECT_LE(result.solution[1], 0.5);
  }
}

// On a redundant arm there are many solutions; the distance mode keeps the
// one nearest the guess among all attempts.
TEST(RobustDistanceModeTest, ReturnsASolutionNoFartherFromTheGuessThanTheFirstFound) {
  testing::LogCapture quiet{spdlog::level::err};
  const auto robot = testing::loadExampleRobot("arm7");
  const ForwardKinematics fk(robot, "tool", "");
  std::mt19937 rng(kSeed);
  for (int n = 0; n < 10; ++n) {
    const Transform target = fk.compute(randomInsideLimits(fk, rng));
    const VectorXd guess = randomInsideLimits(fk, rng);
    RobustIKSolver solver(robot, "tool");
    solver.setTimeBudget(0.0);
    solver.setMaxAttempts(30);
    const RobustIKResult first = solver.solveDetailed(target, guess);
    solver.setDistanceMode(true);
    const RobustIKResult nearest = solver.solveDetailed(target, guess);
    ASSERT_TRUE(first.status.converged);
    ASSERT_TRUE(nearest.status.converged);
    EXPECT_EQ(nearest.attempts, 30u);
    EXPECT_LE((nearest.solution - guess).norm(), (first.solution - guess).norm() + 1e-12);
    EXPECT_LT(positionError(fk.compute(nearest.solution), target), kTolerance);
  }
}

// ---- Task tolerances, free axes and the cone ---------------------------------------------

Transform rotated(const Transform& pose, double angle, const Vector3d& axis) {
  return pose * Transform(Eigen::Isometry3d(Eigen::AngleAxisd(angle, axis)));
}

Transform shifted(const Transform& pose, const Vector3d& offset_in_pose) {
  return pose * Transform(Eigen::Isometry3d(Eigen::Translation3d(offset_in_pose)));
}

// What a task bounds, measured here by forward kinematics: position and rotation
// components along the frame's axes (+inf: not bounded), the position's length,
// and with a tilt axis the angle between the end link's and the target's axis
// in place of the rotation components.
struct TaskBounds {
  TaskFrame frame = TaskFrame::Target;
  Vector3d position = Vector3d::Constant(kInf);
  double distance = kInf;
  Vector3d rotation = Vector3d::Constant(kInf);
  int tilt_axis = -1;
  double tilt = kInf;
};

void expectWithinBounds(const Transform& reached, const Transform& target, const TaskBounds& b) {
  const Eigen::Matrix3d frame =
      b.frame == TaskFrame::Target ? target.rotation() : Eigen::Matrix3d::Identity();
  const Vector3d position = frame.transpose() * (target.translation() - reached.translation());
  EXPECT_LT(position.norm(), b.distance);
  for (int i = 0; i < 3; ++i) EXPECT_LT(std::abs(position[i]), b.position[i]) << "position " << i;
  if (b.tilt_axis >= 0) {
    // The axis of each pose, seen from the frame that stays put.
    const bool target_frame = b.frame == TaskFrame::Target;
    const Vector3d reached_axis = target_frame ? Vector3d(reached.rotation().col(b.tilt_axis))
                                               : Vector3d(reached.rotation().row(b.tilt_axis));
    const Vector3d target_axis = target_frame ? Vector3d(target.rotation().col(b.tilt_axis))
                                              : Vector3d(target.rotation().row(b.tilt_axis));
    const double tilt =
        std::atan2(reached_axis.cross(target_axis).norm(), reached_axis.dot(target_axis));
    EXPECT_LT(tilt, b.tilt);
    return;
  }
  const Eigen::Matrix3d relative =
      b.frame == TaskFrame::Target
          ? Eigen::Matrix3d(reached.rotation().transpose() * target.rotation())
          : Eigen::Matrix3d(target.rotation() * reached.rotation().transpose());
  const Eigen::AngleAxisd angle_axis(relative);
  const Vector3d rotation = angle_axis.angle() * angle_axis.axis();
  for (int i = 0; i < 3; ++i) EXPECT_LT(std::abs(rotation[i]), b.rotation[i]) << "rotation " << i;
}

struct TaskCase {
  const char* name;
  std::function<void(RobustIKSolver&)> configure;
  /// Moves a reached pose along what the task leaves free (or within its tolerances).
  std::function<Transform(const Transform&, double)> move;
  TaskBounds bounds;
};

std::vector<TaskCase> taskCases() {
  const Vector3d x = Vector3d::UnitX();
  const Vector3d z = Vector3d::UnitZ();
  TaskBounds free_z;
  free_z.distance = kTolerance;
  free_z.tilt_axis = 2;
  free_z.tilt = kTolerance;
  TaskBounds free_x = free_z;
  free_x.tilt_axis = 0;
  TaskBounds base_z = free_z;
  base_z.frame = TaskFrame::Base;
  TaskBounds millimetre;
  millimetre.position = Vector3d(1e-3, 1e-3, kTolerance);
  millimetre.rotation = Vector3d::Constant(kTolerance);
  TaskBounds sliding;  // base x free, rotation about base z free, the rest per axis
  sliding.frame = TaskFrame::Base;
  sliding.position = Vector3d(kInf, kTolerance, kTolerance);
  sliding.tilt_axis = 2;
  sliding.tilt = std::sqrt(2.0) * kTolerance;  // each of the two tilt components below 1e-5
  TaskBounds cone = free_z;
  cone.tilt = 0.2;
  return {
      {"FreeZ", [](RobustIKSolver& s) { s.setFreeRotationAxis('z'); },
       [z](const Transform& p, double u) { return rotated(p, 3.0 * u, z); }, free_z},
      {"FreeX", [](RobustIKSolver& s) { s.setFreeRotationAxis('x'); },
       [x](const Transform& p, double u) { return rotated(p, 3.0 * u, x); }, free_x},
      {"FreeBaseZ",
       [](RobustIKSolver& s) {
         s.setTaskTolerances({std::nullopt, std::nullopt, TaskFrame::Base});
         s.setFreeRotationAxis('z');
       },
       [](const Transform& p, double u) {
         // The orientation turned about the base's z, the position kept.
         Eigen::Isometry3d turned(Eigen::AngleAxisd(3.0 * u, Vector3d::UnitZ()) * p.rotation());
         turned.translation() = p.translation();
         return Transform(turned);
       },
       base_z},
      {"MillimetreAcross",
       [](RobustIKSolver& s) {
         s.setTaskTolerances({Vector3d(1e-3, 1e-3, kTolerance), std::nullopt, TaskFrame::Target});
       },
       [](const Transform& p, double u) { return shifted(p, Vector3d(8e-4 * u, -8e-4 * u, 0)); },
       millimetre},
      {"SlidingAlongBaseX",
       [](RobustIKSolver& s) {
         s.setTaskTolerances({Vector3d(kInf, kTolerance, kTolerance),
                              Vector3d(kTolerance, kTolerance, kInf), TaskFrame::Base});
       },
       [](const Transform& p, double u) {
         Eigen::Isometry3d moved(Eigen::AngleAxisd(u, Vector3d::UnitZ()) * p.rotation());
         moved.translation() = p.translation() + Vector3d(0.05 * u, 0, 0);
         return Transform(moved);
       },
       sliding},
      {"Cone", [](RobustIKSolver& s) { s.setCone(0.2); },
       [x, z](const Transform& p, double u) {
         return rotated(rotated(p, 3.0 * u, z), 0.15 * u, x);
       },
       cone},
  };
}

class RobustTaskTest : public ::testing::TestWithParam<TaskCase> {
 protected:
  testing::LogCapture quiet_{spdlog::level::err};
};

// Targets reached by the arm and then moved along what the task leaves free:
// each is solved with its bounded components within their tolerances (by forward
// kinematics), from the arm's own configuration where it stands, and single
// attempts from random starts solve at least as many of them as full-pose ones.
TEST_P(RobustTaskTest, BoundsExactlyItsComponentsAndLeavesTheRestFree) {
  const TaskCase& task = GetParam();
  for (const char* name : {"arm6", "arm7"}) {
    SCOPED_TRACE(name);
    const auto robot = testing::loadExampleRobot(name);
    const std::string end = std::string(name) == "arm6" ? "tool0" : "tool";
    const ForwardKinematics fk(robot, end, "");
    RobustIKSolver solver(robot, end);
    solver.setTimeBudget(0.0);
    solver.setMaxAttempts(200);
    task.configure(solver);
    RobustIKSolver single(solver);
    single.setMaxAttempts(1);
    RobustIKSolver hard_for_full_pose(robot, end);
    hard_for_full_pose.setTimeBudget(0.0);
    hard_for_full_pose.setMaxAttempts(21);
    RobustIKSolver full_pose(robot, end);
    full_pose.setTimeBudget(0.0);
    full_pose.setMaxAttempts(1);
    std::mt19937 rng(kSeed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const VectorXd middle = VectorXd::Zero(static_cast<Eigen::Index>(fk.getNumJoints()));
    int solved_singly = 0;
    int solved_full_pose = 0;
    for (int n = 0; n < 60; ++n) {
      const VectorXd q = randomInsideLimits(fk, rng);
      const Transform target = task.move(fk.compute(q), unit(rng));
      // A pose whose every solution is close to a singularity takes the
      // full-pose search many attempts too; such hard targets have tests of their own.
      if (hard_for_full_pose.solveDetailed(fk.compute(q), middle).attempts > 20) continue;
      const RobustIKResult result = solver.solveDetailed(target, middle);
      ASSERT_TRUE(result.status.converged) << "target " << n;
      expectInsideLimits(fk, result.solution);
      const Transform reached = fk.compute(result.solution);
      expectWithinBounds(reached, target, task.bounds);
      EXPECT_NEAR(result.position_error, positionError(reached, target), 1e-12);
      EXPECT_NEAR(result.orientation_error, orientationError(reached, target), 1e-9);

      const RobustIKResult standing = solver.solveDetailed(target, q);
      EXPECT_EQ(standing.status.iterations, 1u) << "target " << n;
      EXPECT_EQ(standing.solution, q);

      const VectorXd start = randomInsideLimits(fk, rng);
      solved_singly += single.solveDetailed(target, start).status.converged ? 1 : 0;
      solved_full_pose += full_pose.solveDetailed(target, start).status.converged ? 1 : 0;
    }
    EXPECT_GE(solved_singly, solved_full_pose);
  }
}

INSTANTIATE_TEST_SUITE_P(Tasks, RobustTaskTest, ::testing::ValuesIn(taskCases()),
                         [](const ::testing::TestParamInfo<TaskCase>& info) {
                           return info.param.name;
                         });

// The components a result reports, of a pose turned away from the target by a
// known tilt about x and twist about z: across the free axis the tilt's rotation
// vector and on it the twist, in the target's or the base's axes; without a free
// axis the rotation vector in the frame. (No iteration runs: the result is the start.)
TEST_F(RobustSolverTest, ReportsTheComponentsInTheToleranceFrame) {
  const VectorXd q = VectorXd::Constant(6, 0.3);
  const Transform start = reachable(q);
  const double tilt = 0.3;
  const double twist = 2.5;
  const Eigen::Matrix3d relative = Eigen::AngleAxisd(twist, Vector3d::UnitZ()) *
                                   Eigen::AngleAxisd(tilt, Vector3d::UnitX()).matrix();
  const Eigen::AngleAxisd whole(relative);
  // start = target * relative^T (target's axes), or relative^T * target (base axes).
  Eigen::Isometry3d in_target(start.rotation() * relative);
  in_target.translation() = start.translation() + start.rotation() * relative.col(1) * 0.01;
  Eigen::Isometry3d in_base(relative * start.rotation());
  in_base.translation() = start.translation() + Vector3d(0, 0.01, 0);
  struct Case {
    const char* name;
    TaskFrame frame;
    Vector3d rotation;  // per-axis rotation tolerances
    Transform target;
    Vector3d expected;
  };
  const Vector3d free_z(1e-5, 1e-5, kInf);
  const std::vector<Case> cases{
      {"target", TaskFrame::Target, free_z, Transform(in_target), Vector3d(tilt, 0, twist)},
      {"base", TaskFrame::Base, free_z, Transform(in_base), Vector3d(tilt, 0, twist)},
      {"no free axis", TaskFrame::Target, Vector3d::Constant(1e-5), Transform(in_target),
       whole.angle() * whole.axis()},
  };
  SolverConfig config = RobustIKSolver::defaultAttemptConfig();
  config.max_iterations = 0;
  for (const Case& c : cases) {
    RobustIKSolver solver = makeSolver(1);
    solver.setSolverConfig(config);
    solver.setTaskTolerances({Vector3d::Constant(1e-5), c.rotation, c.frame});
    const RobustIKResult result = solver.solveDetailed(c.target, q);
    EXPECT_EQ(result.solution, q);
    EXPECT_TRUE(result.error_components.head<3>().isApprox(Vector3d(0, 0.01, 0), 1e-9))
        << c.name << ": " << result.error_components.transpose();
    EXPECT_TRUE(result.error_components.tail<3>().isApprox(c.expected, 1e-9))
        << c.name << ": " << result.error_components.transpose();
    EXPECT_NEAR(result.orientation_error, whole.angle(), 1e-12);
  }
  // Without a task the components stay zero.
  EXPECT_TRUE(makeSolver().solveDetailed(start, q).error_components.isZero(0.0));
}

// The free axis, the cone and per-axis rotation tolerances replace each other;
// per-axis position tolerances leave the free axis alone.
TEST_F(RobustSolverTest, RotationSettingsReplaceEachOther) {
  RobustIKSolver solver = makeSolver();
  solver.setCone(0.3);
  EXPECT_EQ(solver.getFreeRotationAxis(), 'z');
  EXPECT_EQ(solver.getCone(), 0.3);
  solver.setTaskTolerances({Vector3d::Constant(1e-3), std::nullopt, TaskFrame::Target});
  EXPECT_EQ(solver.getCone(), 0.3);
  solver.setTaskTolerances({std::nullopt, Vector3d::Constant(1e-3), TaskFrame::Base});
  EXPECT_EQ(solver.getFreeRotationAxis(), 0);
  EXPECT_FALSE(solver.getCone());
  solver.setFreeRotationAxis('y');
  EXPECT_FALSE(solver.getTaskTolerances().rotation);
  EXPECT_EQ(solver.getTaskTolerances().frame, TaskFrame::Base);
  RobustIKSolver copy(solver);
  EXPECT_EQ(copy.getFreeRotationAxis(), 'y');
  solver.setFreeRotationAxis(0);
  EXPECT_EQ(solver.getFreeRotationAxis(), 0);
}

TEST_F(RobustSolverTest, AStraightLinePathHasNoJointJump) {
  const VectorXd q0 = (VectorXd(6) << 0.2, -0.8, 1.0, 0.3, 0.9, -0.4).finished();
  const Transform from = reachable(q0);
  const Vector3d shift(0.0, 0.15, -0.1);
  std::vector<Transform> path;
  for (int i = 0; i <= 50; ++i) {
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    pose.linear() = from.rotation();
    pose.translation() = from.translation() + shift * (i / 50.0);
    path.emplace_back(pose);
  }
  const RobustIKSolver solver = makeSolver();
  const PathIKResult result = solver.solvePath(path, q0);
  ASSERT_EQ(result.points.size(), path.size());
  ASSERT_EQ(result.joint_jumps.size(), path.size() - 1);
  for (std::size_t i = 0; i < path.size(); ++i) {
    EXPECT_TRUE(result.points[i].status.converged) << "point " << i;
    expectInsideLimits(fk_, result.points[i].solution);
  }
  // A 5 mm step of the tool needs a few hundredths of a radian, not a flip.
  EXPECT_LT(result.max_joint_jump, 0.1);
  // A jump is the largest change of one joint, not the length of the change.
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    const VectorXd change = result.points[i + 1].solution - result.points[i].solution;
    EXPECT_EQ(result.joint_jumps[i], change.cwiseAbs().maxCoeff()) << "step " << i;
  }
  EXPECT_EQ(result.max_joint_jump,
            *std::max_element(result.joint_jumps.begin(), result.joint_jumps.end()));
  EXPECT_TRUE(result.discontinuities.empty());
}

// Paths generated by joint motions that pass close by a singularity of the
// 6-joint arm (the wrist straight, the elbow stretched): its branches of
// solutions meet there, and a point warm-started from the previous solution
// alone could settle on the neighbouring branch by a small step and follow it
// until a limit forces a jump. Without redundancy the generating motion is the
// continuation, so the solutions must follow it.
TEST_F(RobustSolverTest, APathPastASingularityKeepsItsBranch) {
  struct Case {
    const char* name;
    VectorXd from;
    VectorXd to;
  };
  const std::vector<Case> cases{
      {"wrist", (VectorXd(6) << 0.3, -0.7, 0.4, 0.5, 0.31, 0.6).finished(),
       (VectorXd(6) << 0.5, -0.6, 0.5, 0.7, -0.29, 0.4).finished()},
      {"wrist, slowly turning", (VectorXd(6) << -0.4, 0.2, 0.6, -1.2, 0.205, 1.0).finished(),
       (VectorXd(6) << -0.3, 0.3, 0.5, -1.1, -0.195, 1.1).finished()},
      {"elbow", (VectorXd(6) << 0.1, -0.3, 0.33, 0.2, 0.8, 0.1).finished(),
       (VectorXd(6) << 0.2, -0.2, -0.27, 0.3, 0.7, 0.2).finished()},
  };
  const RobustIKSolver solver = makeSolver();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kSteps = 20;
    std::vector<VectorXd> joints;
    std::vector<Transform> path;
    for (int i = 0; i <= kSteps; ++i) {
      joints.push_back(c.from + (c.to - c.from) * (static_cast<double>(i) / kSteps));
      path.push_back(reachable(joints.back()));
    }
    const double step = (c.to - c.from).cwiseAbs().maxCoeff() / kSteps;
    const PathIKResult result = solver.solvePath(path, c.from);
    ASSERT_EQ(result.points.size(), path.size());
    double deviation = 0.0;
    for (std::size_t i = 0; i < path.size(); ++i) {
      EXPECT_TRUE(result.points[i].status.converged) << "point " << i;
      deviation =
          std::max(deviation, (result.points[i].solution - joints[i]).cwiseAbs().maxCoeff());
    }
    EXPECT_LT(deviation, 1e-3);
    EXPECT_LE(result.max_joint_jump, 2.0 * step);
    EXPECT_TRUE(result.discontinuities.empty());
  }
}

// Three unit links turning about z, stretched out along x at q = 0.
std::shared_ptr<Robot> threeLinkPlanarArm() {
  return testing::makeRobot({"base", "l1", "l2", "l3", "tip"},
                            {{"j1", JointType::Revolute, "base", "l1"},
                             {"j2", JointType::Revolute, "l1", "l2", Vector3d(1, 0, 0)},
                             {"j3", JointType::Revolute, "l2", "l3", Vector3d(1, 0, 0)},
                             {"tip_joint", JointType::Fixed, "l3", "tip", Vector3d(1, 0, 0)}});
}

// A point on the stretched arm's line, nearer the base than its tip.
Transform pointOnTheLineNearerTheBase() {
  Eigen::Isometry3d on_the_line = Eigen::Isometry3d::Identity();
  on_the_line.translation() = Vector3d(2.0, 0.0, 0.0);
  return Transform(on_the_line);
}

// From the stretched-out planar arm, a target on its line nearer the base
// cannot be reached by the warm attempt (every column of the Jacobian is
// perpendicular to the error there, so no step moves), so the point is
// searched with restarts; with three links there is a whole family of
// solutions, and the point must keep the one nearest the previous point, which
// is what the distance mode finds from there with the point's seed, not the
// first one the restarts found.
TEST(RobustPathTest, APointTheWarmAttemptMissesKeepsTheSolutionNearestThePreviousPoint) {
  testing::LogCapture quiet{spdlog::level::err};
  const auto robot = threeLinkPlanarArm();
  const ForwardKinematics fk(robot, "tip", "");
  const VectorXd stretched = VectorXd::Zero(3);
  const Transform on_the_line = pointOnTheLineNearerTheBase();
  const std::vector<Transform> path{fk.compute(stretched), on_the_line};
  const auto configure = [&](RobustIKSolver& solver) {
    solver.setTimeBudget(0.0);
    solver.setMaxAttempts(40);
    solver.setPositionOnly(true);
    solver.setRandomSeed(kSeed);
    // Every solution is far from the stretched arm: the jump guard would search again.
    solver.setMaxJointJump(0.0);
  };
  RobustIKSolver solver(robot, "tip");
  configure(solver);
  const PathIKResult result = solver.solvePath(path, stretched);
  ASSERT_TRUE(result.points[0].status.converged);
  ASSERT_TRUE(result.points[1].status.converged);
  ASSERT_GT(result.points[1].attempts, 1u) << "the warm attempt was meant to miss";

  RobustIKSolver reference(robot, "tip");
  configure(reference);
  reference.setRandomSeed(RobustIKSolver::targetSeed(kSeed, 1));
  const RobustIKResult first = reference.solveDetailed(path[1], stretched);
  reference.setDistanceMode(true);
  const RobustIKResult nearest = reference.solveDetailed(path[1], stretched);
  ASSERT_NE(first.solution, nearest.solution) << "both choices agree: the case shows nothing";
  EXPECT_EQ(result.points[1].solution, nearest.solution);
}

// The same two points with the jump guard on: every solution of the second is
// far from the stretched arm, so the point is reported, and the path goes on.
TEST(RobustPathTest, AForcedBranchSwitchIsReportedAsADiscontinuity) {
  testing::LogCapture quiet{spdlog::level::err};
  const auto robot = threeLinkPlanarArm();
  const ForwardKinematics fk(robot, "tip", "");
  const VectorXd stretched = VectorXd::Zero(3);
  const Transform on_the_line = pointOnTheLineNearerTheBase();
  const std::vector<Transform> path{fk.compute(stretched), on_the_line, on_the_line};
  RobustIKSolver solver(robot, "tip");
  solver.setTimeBudget(0.0);
  solver.setMaxAttempts(40);
  solver.setPositionOnly(true);
  solver.setRandomSeed(kSeed);
  const PathIKResult result = solver.solvePath(path, stretched);
  ASSERT_EQ(result.points.size(), 3u);
  for (const RobustIKResult& point : result.points) EXPECT_TRUE(point.status.converged);
  EXPECT_GT(result.joint_jumps[0], RobustIKSolver::kDefaultMaxJointJump);
  EXPECT_EQ(result.discontinuities, std::vector<std::size_t>{1});
  EXPECT_LT(result.joint_jumps[1], 1e-9) << "the path goes on from the new branch";
}

// A smoothed random walk of `points` joint vectors inside the limits (less a
// step), every joint moving at most `step` per point.
std::vector<VectorXd> smoothJointPath(const ForwardKinematics& fk, std::size_t points, double step,
                                      std::mt19937& rng) {
  const std::vector<VectorXd> bounds = jointBounds(fk, 3.0);
  const VectorXd lower = bounds[0].array() + step;
  const VectorXd upper = bounds[1].array() - step;
  VectorXd q(lower.size());
  for (Eigen::Index j = 0; j < q.size(); ++j) {
    q[j] = std::uniform_real_distribution<double>(lower[j], upper[j])(rng);
  }
  VectorXd velocity = VectorXd::Zero(q.size());
  std::normal_distribution<double> noise(0.0, 0.3 * step);
  std::vector<VectorXd> path{q};
  while (path.size() < points) {
    for (Eigen::Index j = 0; j < q.size(); ++j) {
      velocity[j] = std::clamp(0.9 * velocity[j] + noise(rng), -step, step);
      q[j] = std::clamp(q[j] + velocity[j], lower[j], upper[j]);
    }
    path.push_back(q);
  }
  return path;
}

// Smooth joint paths of the 7-joint arm whose poses the solutions, drifting
// along each pose's family of solutions from point to point, reach a place
// from where the next pose is only reached by a jump (0.9 and 1.9 rad here)
// that the generating path did not make: the path must move over along the
// solutions over the points before instead, in steps no larger than twice the
// generating path's, and report the solutions it settled on: by mending the
// jump (one followed solution) or by following several at once.
class RedundantPathTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RedundantPathTest, MovesOverAheadOfAJump) {
  testing::LogCapture quiet{spdlog::level::err};
  const auto robot = testing::loadExampleRobot("arm7");
  const ForwardKinematics fk(robot, "tool", "");
  constexpr double kStep = 0.05;
  for (const unsigned path_seed : {9u, 49u}) {
    SCOPED_TRACE(path_seed);
    std::mt19937 rng(path_seed);
    const std::vector<VectorXd> joints = smoothJointPath(fk, 60, kStep, rng);
    std::vector<Transform> poses;
    for (const VectorXd& q : joints) poses.push_back(fk.compute(q));
    RobustIKSolver solver(robot, "tool");
    solver.setTimeBudget(0.0);
    solver.setMaxAttempts(40);
    solver.setRandomSeed(kSeed);
    solver.setPathTracks(GetParam());
    // Progress hears of each point once, in order, with the solution the path ends with.
    std::vector<std::size_t> reported;
    std::vector<VectorXd> reported_solutions;
    const PathIKResult result =
        solver.solvePath(poses, joints.front(), 0, [&](std::size_t i, const RobustIKResult& point) {
          reported.push_back(i);
          reported_solutions.push_back(point.solution);
          return true;
        });
    ASSERT_EQ(result.points.size(), poses.size());
    ASSERT_EQ(reported.size(), poses.size());
    for (std::size_t i = 0; i < poses.size(); ++i) {
      EXPECT_EQ(reported[i], i);
      EXPECT_EQ(reported_solutions[i], result.points[i].solution) << "point " << i;
      ASSERT_TRUE(result.points[i].status.converged) << "point " << i;
      expectInsideLimits(fk, result.points[i].solution);
      const Transform reached = fk.compute(result.points[i].solution);
      EXPECT_LT((reached.translation() - poses[i].translation()).norm(), kTolerance) << i;
    }
    EXPECT_TRUE(result.discontinuities.empty());
    EXPECT_LE(result.max_joint_jump, 2.0 * kStep);
    // Stopped by progress, the path ends at the point it was stopped at.
    const PathIKResult stopped = solver.solvePath(
        poses, joints.front(), 0, [](std::size_t i, const RobustIKResult&) { return i < 20; });
    ASSERT_EQ(stopped.points.size(), 21u);
    EXPECT_EQ(stopped.points[20].solution, result.points[20].solution);
    ASSERT_EQ(result.joint_jumps.size(), poses.size() - 1);
    for (std::size_t i = 0; i + 1 < poses.size(); ++i) {
      EXPECT_EQ(result.joint_jumps[i],
                (result.points[i + 1].solution - result.points[i].solution).cwiseAbs().maxCoeff())
          << "step " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Tracks, RedundantPathTest, ::testing::Values(1, 8),
                         [](const auto& info) { return "Tracks" + std::to_string(info.param); });

// Modes on a redundant arm: each returns, among the solutions it found, the
// one its measure ranks best, so it never ranks below the first one found.
TEST(RobustModeTest, EachModeRanksItsSolutionAtLeastAsHighAsTheFirstFound) {
  testing::LogCapture quiet{spdlog::level::err};
  const auto robot = testing::loadExampleRobot("arm7");
  const ForwardKinematics fk(robot, "tool", "");
  const JacobianCalculator jacobian(robot, "tool", "");
  const auto manipulability = [&](const VectorXd& q) {
    const Eigen::MatrixXd j = jacobian.compute(q);
    return std::sqrt((j * j.transpose()).determinant());
  };
  std::mt19937 rng(kSeed);
  const VectorXd q_ref = randomInsideLimits(fk, rng);
  struct Case {
    SolutionMode mode;
    std::function<double(const VectorXd& q, const VectorXd& guess)> cost;  // lower is better
  };
  const std::vector<Case> cases{
      {SolutionMode::Distance, [](const VectorXd& q, const VectorXd& g) { return (q - g).norm(); }},
      {SolutionMode::Posture,
       [&](const VectorXd& q, const VectorXd&) { return (q - q_ref).norm(); }},
      {SolutionMode::Manipulability,
       [&](const VectorXd& q, const VectorXd&) { return -manipulability(q); }}};
  for (const Case& c : cases) {
    double first_total = 0.0;
    double mode_total = 0.0;
    for (int n = 0; n < 8; ++n) {
      const Transform target = fk.compute(randomInsideLimits(fk, rng));
      const VectorXd guess = randomInsideLimits(fk, rng);
      RobustIKSolver solver(robot, "tool");
      solver.setTimeBudget(0.0);
      solver.setMaxAttempts(20);
      solver.setPostureTarget(q_ref);
      const RobustIKResult first = solver.solveDetailed(target, guess);
      solver.setSolutionMode(c.mode);
      const RobustIKResult chosen = solver.solveDetailed(target, guess);
      ASSERT_TRUE(first.status.converged);
      ASSERT_TRUE(chosen.status.converged);
      EXPECT_EQ(chosen.attempts, 20u);
      EXPECT_LE(c.cost(chosen.solution, guess), c.cost(first.solution, guess) + 1e-12);
      EXPECT_LT(positionError(fk.compute(chosen.solution), target), kTolerance);
      first_total += c.cost(first.solution, guess);
      mode_total += c.cost(chosen.solution, guess);
    }
    EXPECT_LT(mode_total, first_total) << "mode " << static_cast<int>(c.mode);
  }
}

// The secondary objectives: the same attempt from the same guess converges as
// without them, as precisely (checked by FK), nearer their optimum.
TEST(RobustObjectiveTest, ObjectivesMoveSolutionsWithoutLosingTheTask) {
  testing::LogCapture quiet{spdlog::level::err};
  const auto robot = testing::loadExampleRobot("arm7");
  const ForwardKinematics fk(robot, "tool", "");
  std::mt19937 rng(kSeed);
  const VectorXd q_ref = randomInsideLimits(fk, rng);
  const std::vector<VectorXd> bounds = jointBounds(fk, 3.0);
  const VectorXd middle = 0.5 * (bounds[0] + bounds[1]);
  struct Case {
    const char* name;
    double posture;
    double limits;
    SolutionMode mode;
    std::function<double(const VectorXd&)> cost;  // lower is better
  };
  const std::vector<Case> cases{{"posture", 1.0, 0.0, SolutionMode::Speed,
                                 [&](const VectorXd& q) { return (q - q_ref).norm(); }},
                                {"limits", 0.0, 1.0, SolutionMode::Speed,
                                 [&](const VectorXd& q) { return (q - middle).norm(); }},
                                {"posture mode", 0.0, 0.0, SolutionMode::Posture,
                                 [&](const VectorXd& q) { return (q - q_ref).norm(); }}};
  for (const Case& c : cases) {
    double plain_total = 0.0;
    double objective_total = 0.0;
    for (int n = 0; n < 20; ++n) {
      const VectorXd q = randomInsideLimits(fk, rng);
      const Transform target = fk.compute(q);
      const VectorXd guess = q + VectorXd::Constant(7, 0.05);
      RobustIKSolver solver(robot, "tool");
      solver.setTimeBudget(0.0);
      solver.setMaxAttempts(1);
      solver.setPostureTarget(q_ref);
      const RobustIKResult plain = solver.solveDetailed(target, guess);
      solver.setPostureWeight(c.posture);
      solver.setLimitAvoidanceWeight(c.limits);
      solver.setSolutionMode(c.mode);
      const RobustIKResult moved = solver.solveDetailed(target, guess);
      ASSERT_EQ(plain.status.converged, moved.status.converged) << c.name << " target " << n;
      if (!plain.status.converged) continue;
      expectInsideLimits(fk, moved.solution);
      const Transform reached = fk.compute(moved.solution);
      EXPECT_LT(positionError(reached, target), kTolerance) << c.name;
      EXPECT_LT(orientationError(reached, target), kTolerance) << c.name;
      plain_total += c.cost(plain.solution);
      objective_total += c.cost(moved.solution);
    }
    EXPECT_LT(objective_total, plain_total) << c.name;
  }
}

// The posture mode's second attempt starts at the posture target: a target the
// posture reaches is solved there, whatever the guess, also on an arm whose
// solutions are isolated points, where the objective cannot move them.
TEST(RobustModeTest, PostureModeReturnsThePostureWhenItSolvesTheTarget) {
  testing::LogCapture quiet{spdlog::level::err};
  for (const auto& [name, end] : {std::pair{"arm6", "tool0"}, std::pair{"arm7", "tool"}}) {
    const auto robot = testing::loadExampleRobot(name);
    const ForwardKinematics fk(robot, end, "");
    std::mt19937 rng(kSeed);
    for (int n = 0; n < 5; ++n) {
      const VectorXd q_ref = randomInsideLimits(fk, rng);
      const VectorXd guess = randomInsideLimits(fk, rng);
      RobustIKSolver solver(robot, end);
      solver.setTimeBudget(0.0);
      solver.setMaxAttempts(2);
      solver.setPostureTarget(q_ref);
      solver.setSolutionMode(SolutionMode::Posture);
      const RobustIKResult result = solver.solveDetailed(fk.compute(q_ref), guess);
      ASSERT_TRUE(result.status.converged) << name;
      EXPECT_LT((result.solution - q_ref).norm(), 1e-6) << name << " target " << n;
    }
  }
}

TEST_F(RobustSolverTest, TheProgressCallbackSeesEachPointInOrderAndCanStopThePath) {
  const VectorXd q0 = VectorXd::Constant(6, 0.3);
  const std::vector<Transform> path(5, reachable(q0));
  for (const std::size_t stop_after : {std::size_t{2}, std::size_t{10}}) {
    std::vector<std::size_t> seen;
    const PathIKResult result =
        makeSolver().solvePath(path, q0, 7, [&](std::size_t index, const RobustIKResult& point) {
          EXPECT_TRUE(point.status.converged);
          seen.push_back(index);
          return seen.size() < stop_after;
        });
    const std::size_t expected = std::min<std::size_t>(stop_after, path.size());
    ASSERT_EQ(seen.size(), expected);
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i);
    EXPECT_EQ(result.points.size(), expected);
  }
}

TEST_F(RobustSolverTest, APathPointOffTheArmIsReportedAndThePathGoesOn) {
  const VectorXd q0 = VectorXd::Constant(6, 0.3);
  const std::vector<Transform> path{reachable(q0), farAway(), reachable(q0)};
  const PathIKResult result = makeSolver().solvePath(path, q0);
  EXPECT_TRUE(result.points[0].status.converged);
  EXPECT_FALSE(result.points[1].status.converged);
  EXPECT_TRUE(result.points[2].status.converged);
}

TEST_F(RobustSolverTest, NonFiniteTargetsFailWithAMessageAndAFiniteAnswer) {
  for (double bad : {kNaN, kInf, -kInf}) {
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    pose.translation().x() = bad;
    RobustIKSolver solver = makeSolver();
    const RobustIKResult result = solver.solveDetailed(Transform(pose), VectorXd::Constant(6, 9.0));
    EXPECT_FALSE(result.status.converged);
    EXPECT_EQ(result.status.message, "Target pose is not finite");
    ASSERT_TRUE(result.solution.allFinite());
    expectInsideLimits(fk_, result.solution);
  }
}

// A weight enters the step and the weighted norm only squared, so a negative
// weight acts like its magnitude instead of pushing the arm away from the target.
TEST_F(RobustSolverTest, NegativeWeightsActLikeTheirMagnitudes) {
  const Transform target = reachable(VectorXd::Constant(6, 0.4));
  RobustIKSolver positive = makeSolver();
  RobustIKSolver negative = makeSolver();
  SolverConfig config = RobustIKSolver::defaultAttemptConfig();
  config.position_weight = -1.0;
  config.orientation_weight = -1.0;
  negative.setSolverConfig(config);
  const RobustIKResult a = positive.solveDetailed(target, VectorXd::Zero(6));
  const RobustIKResult b = negative.solveDetailed(target, VectorXd::Zero(6));
  EXPECT_TRUE(b.status.converged);
  EXPECT_EQ(a.solution, b.solution);
}

struct BadInputCase {
  const char* name;
  std::function<void(RobustIKSolver&)> act;
  const char* message;
};

class RobustBadInputTest : public RobustSolverTest,
                           public ::testing::WithParamInterface<BadInputCase> {};

TEST_P(RobustBadInputTest, ThrowsInvalidArgument) {
  RobustIKSolver solver = makeSolver();
  try {
    GetParam().act(solver);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), GetParam().message);
  }
}

const Transform kSomeTarget{};

INSTANTIATE_TEST_SUITE_P(
    Inputs, RobustBadInputTest,
    ::testing::Values(
        BadInputCase{"ShortGuess",
                     [](RobustIKSolver& s) { s.solveDetailed(kSomeTarget, VectorXd::Zero(5)); },
                     "Initial guess dimension mismatch: it has 5 values, the chain has 6 joints"},
        BadInputCase{
            "NaNGuess",
            [](RobustIKSolver& s) { s.solveDetailed(kSomeTarget, VectorXd::Constant(6, kNaN)); },
            "Initial guess contains NaN or infinite values"},
        BadInputCase{"ZeroBudgets",
                     [](RobustIKSolver& s) {
                       s.setMaxAttempts(0);
                       s.solveDetailed(kSomeTarget, VectorXd::Zero(6));
                     },
                     "Time budget and attempt budget are both 0: the search would never end"},
        BadInputCase{"EndlessTimeBudget",
                     [](RobustIKSolver& s) {
                       s.setMaxAttempts(0);
                       s.setTimeBudget(kInf);
                       s.solveDetailed(kSomeTarget, VectorXd::Zero(6));
                     },
                     "Time budget is over a day and attempt budget is 0: an unreachable target "
                     "would hold the search practically for ever; set an attempt budget"},
        BadInputCase{"EndlessBatchTimeBudget",
                     [](RobustIKSolver& s) {
                       s.setMaxAttempts(0);
                       s.setTimeBudget(1e308);
                       s.solveBatch({kSomeTarget}, {});
                     },
                     "Time budget is over a day and attempt budget is 0: an unreachable target "
                     "would hold the search practically for ever; set an attempt budget"},
        BadInputCase{"NoPathTracks", [](RobustIKSolver& s) { s.setPathTracks(0); },
                     "Path tracks must be at least 1"},
        BadInputCase{"NegativeTimeBudget", [](RobustIKSolver& s) { s.setTimeBudget(-1.0); },
                     "Time budget must be 0 or positive"},
        BadInputCase{"NaNTimeBudget", [](RobustIKSolver& s) { s.setTimeBudget(kNaN); },
                     "Time budget must be 0 or positive"},
        BadInputCase{"NaNPositionTolerance",
                     [](RobustIKSolver& s) {
                       s.setTaskTolerances({Vector3d(1e-3, kNaN, 1e-3), std::nullopt});
                     },
                     "Position tolerances must be positive, or infinite for a free axis; y is nan"},
        BadInputCase{"NegativeRotationTolerance",
                     [](RobustIKSolver& s) {
                       s.setTaskTolerances({std::nullopt, Vector3d(-1.0, 1e-3, kInf)});
                     },
                     "Rotation tolerances must be positive, or infinite for a free axis; x is -1"},
        BadInputCase{"ZeroRotationTolerance",
                     [](RobustIKSolver& s) {
                       s.setTaskTolerances({std::nullopt, Vector3d(1e-3, 1e-3, 0.0)});
                     },
                     "Rotation tolerances must be positive, or infinite for a free axis; z is 0"},
        BadInputCase{"UnknownAxis", [](RobustIKSolver& s) { s.setFreeRotationAxis('w'); },
                     "Free rotation axis must be 'x', 'y' or 'z', got 'w'"},
        BadInputCase{"NaNCone", [](RobustIKSolver& s) { s.setCone(kNaN); },
                     "Cone angle must be in (0, pi] radians, got nan"},
        BadInputCase{"ZeroCone", [](RobustIKSolver& s) { s.setCone(0.0); },
                     "Cone angle must be in (0, pi] radians, got 0"},
        BadInputCase{"WideCone", [](RobustIKSolver& s) { s.setCone(4.0); },
                     "Cone angle must be in (0, pi] radians, got 4"},
        BadInputCase{"BatchGuessCount",
                     [](RobustIKSolver& s) {
                       s.solveBatch({kSomeTarget, kSomeTarget, kSomeTarget},
                                    {VectorXd::Zero(6), VectorXd::Zero(6)});
                     },
                     "Batch needs one initial guess per target, one for all, or none"},
        BadInputCase{"BatchBadGuess",
                     [](RobustIKSolver& s) { s.solveBatch({kSomeTarget}, {VectorXd::Zero(2)}); },
                     "Initial guess dimension mismatch: it has 2 values, the chain has 6 joints"},
        BadInputCase{"PathBadGuess",
                     [](RobustIKSolver& s) { s.solvePath({kSomeTarget}, VectorXd::Zero(7)); },
                     "Initial guess dimension mismatch: it has 7 values, the chain has 6 joints"}),
    [](const ::testing::TestParamInfo<BadInputCase>& info) { return info.param.name; });

}  // namespace
}  // namespace yarvel
