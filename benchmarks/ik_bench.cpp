// IK on the 6- and 7-joint example arms: 1,000 seeded random reachable targets
// (forward kinematics of random joint vectors inside the limits), solved from a
// zero guess and from a random guess inside the limits. Each benchmark runs the
// whole set once and reports, as counters:
//   success_rate   fraction of solves that converged
//   iter_median    median SQP iterations per solve (iter_p95: 95th percentile)
//   time_median_us median wall time per solve in microseconds (time_p95_us)
//   us_per_iteration  total solve time over total iterations
// The library logger is raised to error level, so the failure reports of the
// solves that do not converge are neither built nor printed.
//
// The default configuration is measured, and beside it the same set without
// adaptive damping: these arms are small, their manipulability stays below the
// default threshold of 0.1, so the default solve is damped in every iteration.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "yarvel/forward_kinematics.hpp"
#include "yarvel/ik_solver.hpp"
#include "yarvel/logger.hpp"
#include "yarvel/urdf_parser.hpp"

namespace {

using yarvel::ForwardKinematics;
using yarvel::Robot;
using yarvel::SQPIKSolver;
using yarvel::Transform;

constexpr std::size_t kTargets = 1000;
constexpr unsigned kSeed = 20261215;

enum class Start { Zero, Random };
enum class Damping { Adaptive, BaseOnly };

struct Problem {
  Transform target;
  Eigen::VectorXd guess;
};

Eigen::VectorXd randomInsideLimits(const ForwardKinematics& fk, std::mt19937& rng) {
  const auto& joints = fk.getChain().getJoints();
  Eigen::VectorXd q(static_cast<Eigen::Index>(joints.size()));
  for (std::size_t i = 0; i < joints.size(); ++i) {
    const auto& limits = joints[i]->getLimits();
    const double lower = limits ? limits->lower : -3.14159;
    const double upper = limits ? limits->upper : 3.14159;
    q[static_cast<Eigen::Index>(i)] = std::uniform_real_distribution<double>(lower, upper)(rng);
  }
  return q;
}

std::vector<Problem> makeProblems(const std::shared_ptr<const Robot>& robot,
                                  const std::string& end_link, Start start) {
  const ForwardKinematics fk(robot, end_link, "");
  std::mt19937 rng(kSeed);
  std::vector<Problem> problems;
  problems.reserve(kTargets);
  for (std::size_t i = 0; i < kTargets; ++i) {
    const Eigen::VectorXd q = randomInsideLimits(fk, rng);
    Eigen::VectorXd guess = randomInsideLimits(fk, rng);
    if (start == Start::Zero) guess.setZero();
    problems.push_back({fk.compute(q), guess});
  }
  return problems;
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[index];
}

void BM_SolveReachableTargets(benchmark::State& state, const std::string& robot_name,
                              const std::string& end_link, Start start, Damping damping) {
  yarvel::getLogger()->set_level(spdlog::level::err);
  const std::shared_ptr<const Robot> robot =
      yarvel::URDFParser().parseFile(std::string(YARVEL_ROBOTS_DIR) + "/" + robot_name + ".urdf");
  SQPIKSolver solver(robot, end_link);
  yarvel::SolverConfig config;
  config.enable_adaptive_regularization = damping == Damping::Adaptive;
  solver.setSolverConfig(config);
  const std::vector<Problem> problems = makeProblems(robot, end_link, start);

  std::vector<double> iterations;
  std::vector<double> micros;
  std::size_t converged = 0;
  Eigen::VectorXd solution;
  for (auto _ : state) {
    iterations.clear();
    micros.clear();
    converged = 0;
    for (const Problem& problem : problems) {
      const auto begin = std::chrono::steady_clock::now();
      const yarvel::SolverStatus status = solver.solve(problem.target, problem.guess, solution);
      const auto end = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(solution.data());
      micros.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
      iterations.push_back(static_cast<double>(status.iterations));
      converged += status.converged ? 1 : 0;
    }
  }
  state.counters["success_rate"] = static_cast<double>(converged) / problems.size();
  state.counters["iter_median"] = percentile(iterations, 0.5);
  state.counters["iter_p95"] = percentile(iterations, 0.95);
  state.counters["time_median_us"] = percentile(micros, 0.5);
  state.counters["time_p95_us"] = percentile(micros, 0.95);
  double total_micros = 0.0;
  double total_iterations = 0.0;
  for (std::size_t i = 0; i < micros.size(); ++i) {
    total_micros += micros[i];
    total_iterations += iterations[i];
  }
  state.counters["us_per_iteration"] = total_micros / std::max(total_iterations, 1.0);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * problems.size()));
  yarvel::getLogger()->set_level(spdlog::level::info);
}

BENCHMARK_CAPTURE(BM_SolveReachableTargets, arm6_zero_guess, "arm6", "tool0", Start::Zero,
                  Damping::Adaptive)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SolveReachableTargets, arm6_random_guess, "arm6", "tool0", Start::Random,
                  Damping::Adaptive)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SolveReachableTargets, arm6_zero_guess_no_adaptive_damping, "arm6", "tool0",
                  Start::Zero, Damping::BaseOnly)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SolveReachableTargets, arm6_random_guess_no_adaptive_damping, "arm6", "tool0",
                  Start::Random, Damping::BaseOnly)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SolveReachableTargets, arm7_zero_guess, "arm7", "tool", Start::Zero,
                  Damping::Adaptive)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SolveReachableTargets, arm7_random_guess, "arm7", "tool", Start::Random,
                  Damping::Adaptive)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SolveReachableTargets, arm7_zero_guess_no_adaptive_damping, "arm7", "tool",
                  Start::Zero, Damping::BaseOnly)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SolveReachableTargets, arm7_random_guess_no_adaptive_damping, "arm7", "tool",
                  Start::Random, Damping::BaseOnly)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
