// IK on reachable targets, SQPIKSolver (library defaults) and RobustIKSolver side by side.
//
// Protocol: N seeded random joint vectors, their end poses as targets, every
// solve started from the middle of the joint ranges. --protocol=uniform (the
// default) draws each joint uniformly within its limits (joints without limits:
// [-pi, pi]); --protocol=nearlimit draws so, then puts 3 joints with finite
// limits (all of them on a chain with fewer), chosen at random, within 2 % of
// their range from one of their limits (the lower or the upper at random):
// configurations that sit on the limits, where the bounds of the search are active. A solve
// succeeds when its solution lies inside the real joint limits and its position error (m) and
// orientation error (rad) are both below 1e-5, measured here by forward
// kinematics, whatever the solver reports. Counters per run:
//   success_rate, outside_limits (solutions outside the limits, count)
//   time_mean_us, time_median_us, time_p95_us  wall time per solve
//   attempts_mean (RobustIKSolver), iter_mean (iterations per solve)
//   attempts_p99, attempts_max, failed_attempts_mean (attempts of the failed solves: what the
//   budget afforded them)
// Batch throughput: RobustIKSolver::solveBatch on 1 thread and on all threads,
// targets per second and the speed-up, measured in the same run: the two
// alternate for --rounds rounds (default 5) and the medians are compared.
//
// Arms: the bundled arm6 (to tool0) and arm7 (to tool), plus any URDF given as
//   ik_bench --urdf=PATH --end=LINK [--base=LINK] [--targets=N] [--rounds=R]
//            [--protocol=uniform|nearlimit] [--max-attempts=A] [--time-budget-ms=T]
//            [--budget-clock=wall|cpu] [benchmark flags]
// --targets sets N for every arm (default 10000). --max-attempts and --time-budget-ms set
// RobustIKSolver's budgets (defaults: no attempt budget, 5 ms); an attempt budget with
// --time-budget-ms=0 makes the counters independent of the machine and its load;
// --budget-clock=cpu counts the budget on the thread's CPU time (default: the solver's choice). The
// library logger is raised to error level, so failure reports are neither built nor printed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "yarvel/forward_kinematics.hpp"
#include "yarvel/ik_solver.hpp"
#include "yarvel/logger.hpp"
#include "yarvel/robust_ik_solver.hpp"
#include "yarvel/urdf_parser.hpp"

namespace {

using yarvel::ForwardKinematics;
using yarvel::Robot;
using yarvel::Transform;

constexpr unsigned kSeed = 20261215;
constexpr double kTolerance = 1e-5;
constexpr double kPi = 3.14159265358979323846;

struct Arm {
  std::string label;
  std::string path;
  std::string end_link;
  std::string base_link;
};

struct Protocol {
  std::shared_ptr<const Robot> robot;
  std::vector<Transform> targets;
  Eigen::VectorXd start;
  Eigen::VectorXd lower;
  Eigen::VectorXd upper;
};

enum class TargetKind { Uniform, NearLimit };

std::size_t g_targets = 10000;
std::size_t g_rounds = 5;
TargetKind g_kind = TargetKind::Uniform;
std::size_t g_max_attempts = 0;
double g_time_budget = yarvel::RobustIKSolver::kDefaultTimeBudget;
yarvel::BudgetClock g_clock = yarvel::BudgetClock::Automatic;

// RobustIKSolver with the budgets of the command line.
yarvel::RobustIKSolver makeRobust(const Protocol& protocol, const Arm& arm) {
  yarvel::RobustIKSolver solver(protocol.robot, arm.end_link, arm.base_link);
  solver.setMaxAttempts(g_max_attempts);
  solver.setTimeBudget(g_time_budget);
  solver.setBudgetClock(g_clock);
  return solver;
}

// Joints the near-limit protocol puts near a limit, and how near (share of the range).
constexpr std::size_t kNearLimitJoints = 3;
constexpr double kNearLimitShare = 0.02;

// Moves kNearLimitJoints of the joints with finite limits (`limited`) to within
// kNearLimitShare of their range from a limit.
void moveNearLimits(const Protocol& protocol, std::vector<Eigen::Index> limited, std::mt19937& rng,
                    Eigen::VectorXd& q) {
  std::shuffle(limited.begin(), limited.end(), rng);
  const std::size_t count = std::min(kNearLimitJoints, limited.size());
  for (std::size_t k = 0; k < count; ++k) {
    const Eigen::Index i = limited[k];
    const double range = protocol.upper[i] - protocol.lower[i];
    const double inset = std::uniform_real_distribution<double>(0.0, kNearLimitShare)(rng) * range;
    q[i] = std::bernoulli_distribution(0.5)(rng) ? protocol.upper[i] - inset
                                                 : protocol.lower[i] + inset;
  }
}

Protocol makeProtocol(const Arm& arm) {
  Protocol protocol;
  protocol.robot = yarvel::URDFParser().parseFile(arm.path);
  const ForwardKinematics fk(protocol.robot, arm.end_link, arm.base_link);
  const auto& joints = fk.getChain().getJoints();
  const auto dof = static_cast<Eigen::Index>(joints.size());
  protocol.lower.resize(dof);
  protocol.upper.resize(dof);
  for (Eigen::Index i = 0; i < dof; ++i) {
    // The chain's bounds: none for a continuous joint, narrowed for mimics.
    const auto& limits = fk.getChain().getJointLimits(static_cast<std::size_t>(i));
    protocol.lower[i] = limits ? limits->lower : -kPi;
    protocol.upper[i] = limits ? limits->upper : kPi;
  }
  protocol.start = 0.5 * (protocol.lower + protocol.upper);
  std::vector<Eigen::Index> limited;
  for (Eigen::Index i = 0; i < dof; ++i) {
    if (fk.getChain().getJointLimits(static_cast<std::size_t>(i))) limited.push_back(i);
  }
  std::mt19937 rng(kSeed);
  Eigen::VectorXd q(dof);
  for (std::size_t n = 0; n < g_targets; ++n) {
    for (Eigen::Index i = 0; i < dof; ++i) {
      q[i] = std::uniform_real_distribution<double>(protocol.lower[i], protocol.upper[i])(rng);
    }
    if (g_kind == TargetKind::NearLimit) moveNearLimits(protocol, limited, rng, q);
    protocol.targets.push_back(fk.compute(q));
  }
  return protocol;
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[index];
}

bool insideLimits(const Protocol& protocol, const Eigen::VectorXd& q) {
  return q.size() == protocol.lower.size() && (q.array() >= protocol.lower.array()).all() &&
         (q.array() <= protocol.upper.array()).all();
}

bool withinTolerance(const Transform& reached, const Transform& target) {
  const double position = (reached.translation() - target.translation()).norm();
  const Eigen::AngleAxisd relative(reached.rotation().transpose() * target.rotation());
  return position < kTolerance && std::abs(relative.angle()) < kTolerance;
}

enum class Solver { SQPDefaults, Robust };

void BM_Protocol(benchmark::State& state, const Arm& arm, Solver kind) {
  yarvel::getLogger()->set_level(spdlog::level::err);
  const Protocol protocol = makeProtocol(arm);
  const ForwardKinematics fk(protocol.robot, arm.end_link, arm.base_link);
  yarvel::SQPIKSolver sqp(protocol.robot, arm.end_link, arm.base_link);
  yarvel::RobustIKSolver robust = makeRobust(protocol, arm);

  std::vector<double> micros;
  std::vector<double> attempt_counts;
  double failed_attempts = 0.0;
  double attempts = 0.0;
  double iterations = 0.0;
  std::size_t successes = 0;
  std::size_t outside = 0;
  Eigen::VectorXd solution;
  for (auto _ : state) {
    micros.clear();
    attempt_counts.clear();
    failed_attempts = 0.0;
    attempts = iterations = 0.0;
    successes = outside = 0;
    for (const Transform& target : protocol.targets) {
      const auto begin = std::chrono::steady_clock::now();
      std::size_t solve_iterations = 0;
      double solve_attempts = 1.0;
      if (kind == Solver::SQPDefaults) {
        solve_iterations = sqp.solve(target, protocol.start, solution).iterations;
      } else {
        yarvel::RobustIKResult result = robust.solveDetailed(target, protocol.start);
        solve_iterations = result.status.iterations;
        solve_attempts = static_cast<double>(result.attempts);
        solution = std::move(result.solution);
      }
      const auto end = std::chrono::steady_clock::now();
      micros.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
      iterations += static_cast<double>(solve_iterations);
      attempts += solve_attempts;
      attempt_counts.push_back(solve_attempts);
      const bool inside = insideLimits(protocol, solution);
      outside += inside ? 0 : 1;
      const bool success = inside && withinTolerance(fk.compute(solution), target);
      successes += success ? 1 : 0;
      failed_attempts += success ? 0.0 : solve_attempts;
    }
  }
  const double count = static_cast<double>(protocol.targets.size());
  double total = 0.0;
  for (double value : micros) total += value;
  state.counters["success_rate"] = static_cast<double>(successes) / count;
  state.counters["outside_limits"] = static_cast<double>(outside);
  state.counters["time_mean_us"] = total / count;
  state.counters["time_median_us"] = percentile(micros, 0.5);
  state.counters["time_p95_us"] = percentile(micros, 0.95);
  state.counters["attempts_mean"] = attempts / count;
  state.counters["iter_mean"] = iterations / count;
  state.counters["attempts_p99"] = percentile(attempt_counts, 0.99);
  state.counters["attempts_max"] = percentile(attempt_counts, 1.0);
  const double failures = count - static_cast<double>(successes);
  state.counters["failed_attempts_mean"] = failures > 0.0 ? failed_attempts / failures : 0.0;
  state.counters["targets"] = count;
  yarvel::getLogger()->set_level(spdlog::level::info);
}

// Targets per second of one solveBatch over the whole protocol, and the
// process CPU time it took per target (all threads together), in microseconds.
struct BatchTiming {
  double targets_per_s;
  double cpu_us_per_target;
};

double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

BatchTiming batchThroughput(const yarvel::RobustIKSolver& solver, const Protocol& protocol) {
  const double cpu_begin = processCpuSeconds();
  const auto begin = std::chrono::steady_clock::now();
  const std::vector<yarvel::RobustIKResult> results =
      solver.solveBatch(protocol.targets, {protocol.start});
  const auto end = std::chrono::steady_clock::now();
  const double cpu = processCpuSeconds() - cpu_begin;
  benchmark::DoNotOptimize(results.data());
  const auto count = static_cast<double>(results.size());
  return {count / std::chrono::duration<double>(end - begin).count(), 1e6 * cpu / count};
}

// The machine is shared and its load changes by the second, so one timing of
// each thread count says little: the two counts alternate for g_rounds rounds,
// and the speed-up is the ratio of the medians (its range over the rounds is
// reported too). The CPU time per target (all threads together) tells work the
// threads add by getting in each other's way from time the machine did not
// give: it stays level when the threads scale and only the cores are short.
void BM_BatchThroughput(benchmark::State& state, const Arm& arm) {
  yarvel::getLogger()->set_level(spdlog::level::err);
  const Protocol protocol = makeProtocol(arm);
  yarvel::RobustIKSolver solver = makeRobust(protocol, arm);
  const std::size_t all = std::max(1U, std::thread::hardware_concurrency());
  std::vector<double> single;
  std::vector<double> parallel;
  std::vector<double> ratios;
  std::vector<double> single_cpu;
  std::vector<double> parallel_cpu;
  for (auto _ : state) {
    for (std::size_t round = 0; round < g_rounds; ++round) {
      solver.setNumThreads(1);
      const BatchTiming one = batchThroughput(solver, protocol);
      solver.setNumThreads(all);
      const BatchTiming many = batchThroughput(solver, protocol);
      single.push_back(one.targets_per_s);
      parallel.push_back(many.targets_per_s);
      single_cpu.push_back(one.cpu_us_per_target);
      parallel_cpu.push_back(many.cpu_us_per_target);
      ratios.push_back(many.targets_per_s / one.targets_per_s);
    }
  }
  const double single_median = percentile(single, 0.5);
  const double parallel_median = percentile(parallel, 0.5);
  state.counters["targets_per_s_1_thread"] = single_median;
  state.counters["targets_per_s_all_threads"] = parallel_median;
  state.counters["threads"] = static_cast<double>(all);
  state.counters["rounds"] = static_cast<double>(single.size());
  state.counters["speedup"] = parallel_median / single_median;
  state.counters["speedup_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["speedup_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["cpu_us_per_target_1_thread"] = percentile(single_cpu, 0.5);
  state.counters["cpu_us_per_target_all_threads"] = percentile(parallel_cpu, 0.5);
  yarvel::getLogger()->set_level(spdlog::level::info);
}

std::vector<Arm> g_arms;

void registerArm(const Arm& arm) {
  g_arms.push_back(arm);
  const Arm& stored = g_arms.back();
  benchmark::RegisterBenchmark(("sqp_defaults/" + stored.label).c_str(), BM_Protocol, stored,
                               Solver::SQPDefaults)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("robust/" + stored.label).c_str(), BM_Protocol, stored,
                               Solver::Robust)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("robust_batch/" + stored.label).c_str(), BM_BatchThroughput, stored)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
}

std::string flagValue(const std::string& argument, const std::string& name) {
  const std::string prefix = "--" + name + "=";
  return argument.rfind(prefix, 0) == 0 ? argument.substr(prefix.size()) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  // Our own flags are taken out before Google Benchmark reads the rest.
  Arm extra{"", "", "", ""};
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (const std::string v = flagValue(argument, "urdf"); !v.empty()) {
      extra.path = v;
    } else if (const std::string e = flagValue(argument, "end"); !e.empty()) {
      extra.end_link = e;
    } else if (const std::string b = flagValue(argument, "base"); !b.empty()) {
      extra.base_link = b;
    } else if (const std::string n = flagValue(argument, "targets"); !n.empty()) {
      g_targets = static_cast<std::size_t>(std::strtoull(n.c_str(), nullptr, 10));
    } else if (const std::string p = flagValue(argument, "protocol"); !p.empty()) {
      if (p != "uniform" && p != "nearlimit") {
        std::fprintf(stderr, "ik_bench: --protocol takes uniform or nearlimit, not %s\n",
                     p.c_str());
        return 2;
      }
      g_kind = p == "nearlimit" ? TargetKind::NearLimit : TargetKind::Uniform;
    } else if (const std::string a = flagValue(argument, "max-attempts"); !a.empty()) {
      g_max_attempts = static_cast<std::size_t>(std::strtoull(a.c_str(), nullptr, 10));
    } else if (const std::string t = flagValue(argument, "time-budget-ms"); !t.empty()) {
      g_time_budget = 1e-3 * std::strtod(t.c_str(), nullptr);
    } else if (const std::string c = flagValue(argument, "budget-clock"); !c.empty()) {
      if (c != "wall" && c != "cpu") {
        std::fprintf(stderr, "ik_bench: --budget-clock takes wall or cpu, not %s\n", c.c_str());
        return 2;
      }
      g_clock = c == "cpu" ? yarvel::BudgetClock::ThreadCpu : yarvel::BudgetClock::Wall;
    } else if (const std::string r = flagValue(argument, "rounds"); !r.empty()) {
      g_rounds = std::max<std::size_t>(1, std::strtoull(r.c_str(), nullptr, 10));
    } else {
      rest.push_back(argv[i]);
    }
  }
  g_arms.reserve(3);
  const std::string robots = YARVEL_ROBOTS_DIR;
  registerArm({"arm6", robots + "/arm6.urdf", "tool0", ""});
  registerArm({"arm7", robots + "/arm7.urdf", "tool", ""});
  if (!extra.path.empty()) {
    extra.label = extra.path.substr(extra.path.find_last_of('/') + 1) + ":" + extra.end_link;
    registerArm(extra);
  }
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
