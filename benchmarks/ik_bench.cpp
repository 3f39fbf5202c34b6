// IK on reachable targets, SQPIKSolver (library defaults) and RobustIKSolver side by side.
//
// Protocol: N seeded random joint vectors drawn uniformly within the limits
// (joints without limits: [-pi, pi]), their end poses as targets, every solve
// started from the middle of the joint ranges. A solve succeeds when its
// solution lies inside the real joint limits and its position error (m) and
// orientation error (rad) are both below 1e-5, measured here by forward
// kinematics, whatever the solver reports. Counters per run:
//   success_rate, outside_limits (solutions outside the limits, count)
//   time_mean_us, time_median_us, time_p95_us  wall time per solve
//   attempts_mean (RobustIKSolver), iter_mean (iterations per solve)
// Batch throughput: RobustIKSolver::solveBatch on 1 thread and on all threads,
// targets per second and the speed-up, measured in the same run: the two
// alternate for --rounds rounds (default 5) and the medians are compared.
//
// Protocols (--protocol=NAME): uniform (the above, the default) and free-axis:
// the same targets each rotated about the end link's z axis by an angle drawn
// uniformly in [-pi, pi), solved by RobustIKSolver with the rotation about the
// target's z free (robust_free_axis/ARM; success: position error and the tilt
// between the end link's and the target's z axes below 1e-5) beside the
// full-pose solver on the unrotated targets (robust/ARM) and on the rotated ones
// (robust_full_pose_rotated/ARM: many of those are out of reach as full poses).
//
// Arms: the bundled arm6 (to tool0) and arm7 (to tool), plus any URDF given as
//   ik_bench --urdf=PATH --end=LINK [--base=LINK] [--targets=N] [--rounds=R] [benchmark flags]
// --targets sets N for every arm (default 10000). The library logger is raised
// to error level, so failure reports are neither built nor printed.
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

std::size_t g_targets = 10000;
std::size_t g_rounds = 5;
std::string g_protocol = "uniform";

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
  std::mt19937 rng(kSeed);
  Eigen::VectorXd q(dof);
  for (std::size_t n = 0; n < g_targets; ++n) {
    for (Eigen::Index i = 0; i < dof; ++i) {
      q[i] = std::uniform_real_distribution<double>(protocol.lower[i], protocol.upper[i])(rng);
    }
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

// With `free_z`, the angle between the z axes stands for the orientation error.
bool withinTolerance(const Transform& reached, const Transform& target, bool free_z) {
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
  yarvel::RobustIKSolver robust(protocol.robot, arm.end_link, arm.base_link);
  if (free_z) robust.setFreeRotationAxis('z');

  std::vector<double> micros;
  double attempts = 0.0;
  double iterations = 0.0;
  std::size_t successes = 0;
  std::size_t outside = 0;
  Eigen::VectorXd solution;
  for (auto _ : state) {
    micros.clear();
    attempts = iterations = 0.0;
    successes = outside = 0;
    for (const Transform& target : protocol.targets) {
      const auto begin = std::chrono::steady_clock::now();
      std::size_t solve_iterations = 0;
      if (kind == Solver::SQPDefaults) {
        solve_iterations = sqp.solve(target, protocol.start, solution).iterations;
        attempts += 1.0;
      } else {
        yarvel::RobustIKResult result = robust.solveDetailed(target, protocol.start);
        solve_iterations = result.status.iterations;
        attempts += static_cast<double>(result.attempts);
        solution = std::move(result.solution);
      }
      const auto end = std::chrono::steady_clock::now();
      micros.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
      iterations += static_cast<double>(solve_iterations);
      const bool inside = insideLimits(protocol, solution);
      outside += inside ? 0 : 1;
      successes += inside && withinTolerance(fk.compute(solution), target, free_z) ? 1 : 0;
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
  yarvel::RobustIKSolver solver(protocol.robot, arm.end_link, arm.base_link);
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
  if (g_protocol == "free-axis") {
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
      if (p != "uniform" && p != "free-axis") {
        std::fprintf(stderr, "ik_bench: unknown protocol '%s' (uniform, free-axis)\n", p.c_str());
        return 2;
      }
      g_protocol = p;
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
