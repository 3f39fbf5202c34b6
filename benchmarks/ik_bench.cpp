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
// Modes (--mode=speed|distance|manipulability|posture, default speed): the
// robust solver returns that mode's solution. Every run reports, over the
// solved targets, posture_distance_mean (Euclidean joint distance to the
// posture target q_ref) and manipulability_mean (Yoshikawa measure), so modes
// compare run against run at the same budget. q_ref is, by --posture-ref:
//   drawn (the default): one configuration per arm drawn uniformly within the
//     limits by a generator of its own seeded with the protocol's seed (the
//     targets are those of the other protocols). A preferred posture is rarely
//     where the search starts, so this is the protocol posture mode is judged on.
//   middle: the middle of the ranges, which is also every solve's start, so
//     speed mode already lands near it and the modes differ little.
// --time-budget=S sets the robust solver's time budget in seconds (default
// the solver's, 0.005). --posture-weight=W sets the solver's posture weight (default: left at 0,
// the solver's default, under which posture mode applies its own objective).
// Path protocol (--protocol=path): --paths=P (default 100) random smooth joint
// paths of 100 points inside the limits (a smoothed random walk, every joint
// step <= 0.05 rad), their end poses solved by solvePath from the path's first
// configuration. Counters: success_rate (points), discontinuities (reported),
// worst_jump_ratio (over the paths, the largest solution jump over the largest
// step of the generating path), paths_over_2x (paths whose ratio is over 2),
// max_jump, time_per_point_us. --max-jump=X sets the solver's max joint jump
// (0: guard off, the plain warm-started path), --path-limit-avoidance=1
// turns the solver's limit avoidance on and --path-tracks=K sets how many
// solutions the solver follows at once.
//
// Free-axis protocol (--protocol=free-axis):
// the same targets each rotated about the end link's z axis by an angle drawn
// uniformly in [-pi, pi), solved by RobustIKSolver with the rotation about the
// target's z free (robust_free_axis/ARM; success: position error and the tilt
// between the end link's and the target's z axes below 1e-5) beside the
// full-pose solver on the unrotated targets (robust/ARM) and on the rotated ones
// (robust_full_pose_rotated/ARM: many of those are out of reach as full poses).
//
// Arms: the bundled arm6 (to tool0) and arm7 (to tool), plus any URDF given as
//   ik_bench --urdf=PATH --end=LINK [--base=LINK] [--targets=N] [--rounds=R]
//            [--protocol=uniform|nearlimit] [--mode=MODE] [--posture-ref=drawn|middle]
//            [--max-attempts=A] [--time-budget-ms=T] [--budget-clock=wall|cpu] [benchmark flags]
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
#include <utility>
#include <vector>

#include "yarvel/forward_kinematics.hpp"
#include "yarvel/ik_solver.hpp"
#include "yarvel/jacobian_calculator.hpp"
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
  Eigen::VectorXd q_ref;  // the posture target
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
std::size_t g_paths = 100;
double g_max_jump = yarvel::RobustIKSolver::kDefaultMaxJointJump;
bool g_path_limit_avoidance = false;
std::size_t g_path_tracks = 1;
bool g_path_protocol = false;
yarvel::SolutionMode g_mode = yarvel::SolutionMode::Speed;
bool g_posture_ref_drawn = true;
double g_posture_weight = 0.0;
// Salt of the posture target's generator: its draw leaves the targets' stream alone.
constexpr unsigned kPostureSeedSalt = 0x5eed;

bool g_free_axis_protocol = false;

// The targets of the free-axis protocol: each rotated about its own z axis.
std::vector<Transform> rotatedAboutZ(const std::vector<Transform>& targets) {
  std::mt19937 rng(kSeed + 1);
  std::uniform_real_distribution<double> angle(-kPi, kPi);
  std::vector<Transform> rotated;
  rotated.reserve(targets.size());
  for (const Transform& target : targets) {
    const Eigen::Isometry3d spin(Eigen::AngleAxisd(angle(rng), Eigen::Vector3d::UnitZ()));
    rotated.push_back(target * Transform(spin));
  }
  return rotated;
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
  protocol.q_ref = protocol.start;
  if (g_posture_ref_drawn) {
    std::mt19937 posture_rng(kSeed ^ kPostureSeedSalt);
    for (Eigen::Index i = 0; i < dof; ++i) {
      protocol.q_ref[i] =
          std::uniform_real_distribution<double>(protocol.lower[i], protocol.upper[i])(posture_rng);
    }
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

// With `free_z`, the angle between the z axes stands for the orientation error.
bool withinTolerance(const Transform& reached, const Transform& target, bool free_z = false) {
  const double position = (reached.translation() - target.translation()).norm();
  if (free_z) {
    const Eigen::Vector3d reached_z = reached.rotation().col(2);
    const Eigen::Vector3d target_z = target.rotation().col(2);
    const double tilt = std::atan2(reached_z.cross(target_z).norm(), reached_z.dot(target_z));
    return position < kTolerance && tilt < kTolerance;
  }
  const Eigen::AngleAxisd relative(reached.rotation().transpose() * target.rotation());
  return position < kTolerance && std::abs(relative.angle()) < kTolerance;
}

enum class Solver { SQPDefaults, Robust, RobustFullPoseRotated, RobustFreeAxis };

void BM_Protocol(benchmark::State& state, const Arm& arm, Solver kind) {
  yarvel::getLogger()->set_level(spdlog::level::err);
  Protocol protocol = makeProtocol(arm);
  const bool free_z = kind == Solver::RobustFreeAxis;
  if (free_z || kind == Solver::RobustFullPoseRotated) {
    protocol.targets = rotatedAboutZ(protocol.targets);
  }
  const ForwardKinematics fk(protocol.robot, arm.end_link, arm.base_link);
  yarvel::SQPIKSolver sqp(protocol.robot, arm.end_link, arm.base_link);
  yarvel::RobustIKSolver robust = makeRobust(protocol, arm);
  robust.setSolutionMode(g_mode);
  robust.setPostureTarget(protocol.q_ref);
  robust.setPostureWeight(g_posture_weight);
  const yarvel::JacobianCalculator jacobian(protocol.robot, arm.end_link, arm.base_link);
  double posture_distance = 0.0;
  double manipulability = 0.0;
  if (free_z) robust.setFreeRotationAxis('z');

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
    attempts = iterations = posture_distance = manipulability = 0.0;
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
      const bool solved = inside && withinTolerance(fk.compute(solution), target, free_z);
      successes += solved ? 1 : 0;
      failed_attempts += solved ? 0.0 : solve_attempts;
      if (solved) {
        posture_distance += (solution - protocol.q_ref).norm();
        const Eigen::MatrixXd j = jacobian.compute(solution);
        manipulability += std::sqrt(std::abs((j * j.transpose()).determinant()));
      }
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
  state.counters["posture_distance_mean"] = posture_distance / static_cast<double>(successes);
  state.counters["manipulability_mean"] = manipulability / static_cast<double>(successes);
  yarvel::getLogger()->set_level(spdlog::level::info);
}

constexpr std::size_t kPathPoints = 100;
constexpr double kLargestPathStep = 0.05;

// A smoothed random walk inside the limits (kept 0.05 rad off them), every
// joint's step at most kLargestPathStep.
std::vector<Eigen::VectorXd> randomSmoothPath(const Protocol& protocol, std::mt19937& rng) {
  const Eigen::Index dof = protocol.lower.size();
  const Eigen::VectorXd lower = protocol.lower.array() + kLargestPathStep;
  const Eigen::VectorXd upper = protocol.upper.array() - kLargestPathStep;
  Eigen::VectorXd q(dof);
  Eigen::VectorXd velocity = Eigen::VectorXd::Zero(dof);
  for (Eigen::Index i = 0; i < dof; ++i) {
    q[i] = std::uniform_real_distribution<double>(lower[i], upper[i])(rng);
  }
  std::normal_distribution<double> noise(0.0, 0.01);
  std::vector<Eigen::VectorXd> path{q};
  while (path.size() < kPathPoints) {
    for (Eigen::Index i = 0; i < dof; ++i) {
      velocity[i] = std::clamp(0.9 * velocity[i] + noise(rng), -kLargestPathStep, kLargestPathStep);
      if (q[i] + velocity[i] < lower[i] || q[i] + velocity[i] > upper[i])
        velocity[i] = -velocity[i];
      q[i] = std::clamp(q[i] + velocity[i], lower[i], upper[i]);
    }
    path.push_back(q);
  }
  return path;
}

void BM_Paths(benchmark::State& state, const Arm& arm) {
  yarvel::getLogger()->set_level(spdlog::level::err);
  const std::size_t saved_targets = g_targets;
  g_targets = 0;
  const Protocol protocol = makeProtocol(arm);
  g_targets = saved_targets;
  const ForwardKinematics fk(protocol.robot, arm.end_link, arm.base_link);
  yarvel::RobustIKSolver solver(protocol.robot, arm.end_link, arm.base_link);
  solver.setSolutionMode(g_mode);
  solver.setMaxJointJump(g_max_jump);
  solver.setPathLimitAvoidance(g_path_limit_avoidance);
  solver.setPathTracks(g_path_tracks);
  std::size_t points = 0;
  std::size_t solved = 0;
  std::size_t discontinuities = 0;
  std::size_t over = 0;
  double worst_ratio = 0.0;
  double max_jump = 0.0;
  double seconds = 0.0;
  for (auto _ : state) {
    std::mt19937 rng(kSeed);
    for (std::size_t p = 0; p < g_paths; ++p) {
      const std::vector<Eigen::VectorXd> joints = randomSmoothPath(protocol, rng);
      std::vector<Transform> poses;
      double largest_step = 0.0;
      for (std::size_t i = 0; i < joints.size(); ++i) {
        poses.push_back(fk.compute(joints[i]));
        if (i > 0) {
          largest_step = std::max(largest_step, (joints[i] - joints[i - 1]).cwiseAbs().maxCoeff());
        }
      }
      const auto begin = std::chrono::steady_clock::now();
      const yarvel::PathIKResult result = solver.solvePath(poses, joints.front());
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      for (std::size_t i = 0; i < poses.size(); ++i) {
        const Eigen::VectorXd& q = result.points[i].solution;
        solved += insideLimits(protocol, q) && withinTolerance(fk.compute(q), poses[i]) ? 1 : 0;
      }
      points += poses.size();
      discontinuities += result.discontinuities.size();
      const double ratio = result.max_joint_jump / largest_step;
      worst_ratio = std::max(worst_ratio, ratio);
      over += ratio > 2.0 ? 1 : 0;
      max_jump = std::max(max_jump, result.max_joint_jump);
    }
  }
  state.counters["paths"] = static_cast<double>(g_paths);
  state.counters["success_rate"] = static_cast<double>(solved) / static_cast<double>(points);
  state.counters["discontinuities"] = static_cast<double>(discontinuities);
  state.counters["worst_jump_ratio"] = worst_ratio;
  state.counters["paths_over_2x"] = static_cast<double>(over);
  state.counters["max_jump"] = max_jump;
  state.counters["time_per_point_us"] = 1e6 * seconds / static_cast<double>(points);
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
  if (g_path_protocol) {
    benchmark::RegisterBenchmark(("robust_path/" + stored.label).c_str(), BM_Paths, stored)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    return;
  }
  if (g_free_axis_protocol) {
    benchmark::RegisterBenchmark(("robust/" + stored.label).c_str(), BM_Protocol, stored,
                                 Solver::Robust)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("robust_full_pose_rotated/" + stored.label).c_str(), BM_Protocol,
                                 stored, Solver::RobustFullPoseRotated)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("robust_free_axis/" + stored.label).c_str(), BM_Protocol, stored,
                                 Solver::RobustFreeAxis)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    return;
  }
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
      if (p != "uniform" && p != "nearlimit" && p != "path" && p != "free-axis") {
        std::fprintf(stderr,
                     "ik_bench: --protocol takes uniform, nearlimit, path or free-axis, not %s\n",
                     p.c_str());
        return 2;
      }
      g_kind = p == "nearlimit" ? TargetKind::NearLimit : TargetKind::Uniform;
      g_path_protocol = p == "path";
      g_free_axis_protocol = p == "free-axis";
    } else if (const std::string paths = flagValue(argument, "paths"); !paths.empty()) {
      g_paths = static_cast<std::size_t>(std::strtoull(paths.c_str(), nullptr, 10));
    } else if (const std::string j = flagValue(argument, "max-jump"); !j.empty()) {
      g_max_jump = std::strtod(j.c_str(), nullptr);
    } else if (const std::string t = flagValue(argument, "path-tracks"); !t.empty()) {
      g_path_tracks = static_cast<std::size_t>(std::strtoull(t.c_str(), nullptr, 10));
    } else if (const std::string a = flagValue(argument, "path-limit-avoidance"); !a.empty()) {
      g_path_limit_avoidance = a != "0";
    } else if (const std::string m = flagValue(argument, "mode"); !m.empty()) {
      const std::vector<std::pair<std::string, yarvel::SolutionMode>> modes{
          {"speed", yarvel::SolutionMode::Speed},
          {"distance", yarvel::SolutionMode::Distance},
          {"manipulability", yarvel::SolutionMode::Manipulability},
          {"posture", yarvel::SolutionMode::Posture}};
      const auto found = std::find_if(modes.begin(), modes.end(),
                                      [&](const auto& mode) { return mode.first == m; });
      if (found == modes.end()) {
        std::fprintf(stderr, "unknown --mode=%s\n", m.c_str());
        return 2;
      }
      g_mode = found->second;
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
    } else if (const std::string ref = flagValue(argument, "posture-ref"); !ref.empty()) {
      if (ref != "drawn" && ref != "middle") {
        std::fprintf(stderr, "ik_bench: --posture-ref takes drawn or middle, not %s\n",
                     ref.c_str());
        return 2;
      }
      g_posture_ref_drawn = ref == "drawn";
    } else if (const std::string w = flagValue(argument, "posture-weight"); !w.empty()) {
      g_posture_weight = std::strtod(w.c_str(), nullptr);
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
