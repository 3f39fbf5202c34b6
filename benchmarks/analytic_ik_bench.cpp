// Closed-form IK: every solution of one pose (AnalyticIKSolver::solveAll), and an
// unreachable pose, on the six-joint arms whose axes decompose: the bundled arm6
// and the UR5, UR10, KUKA KR 6 and ABB IRB 4600 fixtures (tests/python/data).
//
// Protocol: 1000 seeded random joint vectors drawn uniformly within the limits,
// their end poses as targets, each solved from the middle of the joint ranges;
// the benchmark cycles through them, so its time per iteration is the mean
// over targets. Counters: solutions_mean (solutions per pose, whole-turn
// variants included: the UR arms' +/-2 pi ranges give about 28 per branch).
// ur5_unlimited is the UR5 with its joints continuous (each joint takes the
// turn nearest the seed): the branches alone, without the variants. The unreachable pose lies 10 m
// from the base, so the closed form answers from its first subproblem (no search).
//
// Run: analytic_ik_bench [--benchmark_repetitions=N --benchmark_report_aggregates_only=true]
// for medians over repetitions.
#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "yarvel/analytic_ik.hpp"
#include "yarvel/forward_kinematics.hpp"
#include "yarvel/urdf_parser.hpp"

namespace {

using yarvel::AnalyticIKSolver;
using yarvel::Transform;

struct Arm {
  const char* name;
  std::string path;
  bool unlimited = false;  ///< every revolute joint read as continuous
};

const std::vector<Arm>& arms() {
  static const std::vector<Arm> list = {
      {"arm6", std::string(YARVEL_ROBOTS_DIR) + "/arm6.urdf"},
      {"ur5", std::string(YARVEL_TEST_DATA_DIR) + "/ur5_arm.urdf"},
      {"ur5_unlimited", std::string(YARVEL_TEST_DATA_DIR) + "/ur5_arm.urdf", true},
      {"ur10", std::string(YARVEL_TEST_DATA_DIR) + "/ur10_arm.urdf"},
      {"kr6", std::string(YARVEL_TEST_DATA_DIR) + "/kr6_arm.urdf"},
      {"irb4600", std::string(YARVEL_TEST_DATA_DIR) + "/irb4600_arm.urdf"},
  };
  return list;
}

std::shared_ptr<yarvel::Robot> load(const Arm& arm) {
  std::ifstream file(arm.path);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::string revolute = "type=\"revolute\"";
  for (std::size_t at = text.find(revolute); arm.unlimited && at != std::string::npos;
       at = text.find(revolute, at)) {
    text.replace(at, revolute.size(), "type=\"continuous\"");
  }
  return yarvel::URDFParser().parseString(text);
}

std::vector<Transform> reachableTargets(const std::shared_ptr<yarvel::Robot>& robot,
                                        std::size_t count) {
  const yarvel::ForwardKinematics fk(robot, "tool0", "");
  std::mt19937_64 generator(42);
  std::vector<Transform> targets;
  for (std::size_t i = 0; i < count; ++i) {
    Eigen::VectorXd q(6);
    for (Eigen::Index j = 0; j < 6; ++j) {
      const auto& limits = fk.getChain().getJointLimits(static_cast<std::size_t>(j));
      const double low = limits ? limits->lower : -M_PI;
      const double high = limits ? limits->upper : M_PI;
      q[j] = std::uniform_real_distribution<double>(low, high)(generator);
    }
    targets.push_back(fk.compute(q));
  }
  return targets;
}

void solveAllReachable(benchmark::State& state, const Arm& arm) {
  const auto robot = load(arm);
  const AnalyticIKSolver solver(robot, "tool0");
  if (!solver.hasClosedForm()) {
    state.SkipWithError("no closed form");
    return;
  }
  const std::vector<Transform> targets = reachableTargets(robot, 1000);
  const Eigen::VectorXd seed;
  std::size_t index = 0;
  std::size_t solutions = 0;
  for (auto _ : state) {
    const auto all = solver.solveAll(targets[index], seed);
    solutions += static_cast<std::size_t>(all.solutions.rows());
    benchmark::DoNotOptimize(all.solutions.data());
    index = (index + 1) % targets.size();
  }
  state.counters["solutions_mean"] =
      static_cast<double>(solutions) / static_cast<double>(state.iterations());
}

void solveAllUnreachable(benchmark::State& state, const Arm& arm) {
  const auto robot = load(arm);
  const AnalyticIKSolver solver(robot, "tool0");
  const Transform far =
      Transform::fromPositionRPY(Eigen::Vector3d(10, 0, 0), Eigen::Vector3d::Zero());
  const Eigen::VectorXd seed;
  for (auto _ : state) {
    const auto all = solver.solveAll(far, seed);
    if (all.solutions.rows() != 0) state.SkipWithError("an unreachable pose was solved");
    benchmark::DoNotOptimize(all.solutions.data());
  }
}

const bool registered = [] {
  for (const Arm& arm : arms()) {
    benchmark::RegisterBenchmark((std::string("solve_all/") + arm.name).c_str(),
                                 [&arm](benchmark::State& state) { solveAllReachable(state, arm); })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(
        (std::string("unreachable/") + arm.name).c_str(),
        [&arm](benchmark::State& state) { solveAllUnreachable(state, arm); })
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

}  // namespace
