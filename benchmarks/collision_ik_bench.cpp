// Collision-free IK with a cheap collision model, to compare the two ways
// collision-aware steps keep off contacts (CollisionAvoidance::Constraint and
// ::Repulsion) at the same budget, and against IK without the query.
//
// Model: every link of the chain below the base carries two spheres of radius
// --radius (default 0.06 m), at its origin and halfway to its child's origin;
// a table is the half-space below z = --table (default 0, the base's foot).
// Self pairs: spheres of links at least two joints apart, less the pairs in
// contact in more than half of 2,000 random configurations (a sampled
// allowed-collision matrix). Targets: N (--targets, default 2000) random
// in-limit configurations that are collision-free, their end poses solved from
// the middle of the ranges with the default time budget. A solve succeeds when
// it converged, its pose errors measured by forward kinematics are below 1e-5
// and the model finds no contact at its solution. The variants alternate per
// target, so load changes hit them alike. Counters: success_rate,
// time_median_us, time_mean_us, time_p99_us (wall time), cpu_p99_us,
// cpu_max_us and cpu_over_5500us_share (the solving thread's CPU time: how far
// a solve overruns the 5 ms budget, whatever the load), attempts_mean, and
// success_per_ms (successes per millisecond of solving).
//
// Real model (benchmarks collision_free_real/*): yarvel's CollisionChecker on
// the panda and the UR5 of example-robot-data (collision meshes as convex
// hulls, the allowed-collision matrix sampled from 10,000 configurations), a
// table (a 2 x 2 x 0.1 m box whose top is 1 cm below the base's foot, --table
// does not move it) as an obstacle. The robots come from the corpus check's
// venv (build/corpus-venv, made by scripts/corpus_check.sh) or from the folder
// of YARVEL_ROBOT_DATA_SHARE. --solutions=FILE writes the checked pairs, the
// table and every solve (variant, target, joint vector) for
// scripts/collision_ik_check.py, which verifies them with Pinocchio + coal.
//   collision_ik_bench [--targets=N] [--radius=R] [--table=Z] [--margin=M] [--solutions=FILE]
//                      [benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "yarvel/collision.hpp"
#include "yarvel/collision_query.hpp"
#include "yarvel/forward_kinematics.hpp"
#include "yarvel/logger.hpp"
#include "yarvel/robust_ik_solver.hpp"
#include "yarvel/urdf_parser.hpp"

namespace {

using Eigen::Vector3d;
using Eigen::VectorXd;
using yarvel::Proximity;
using yarvel::Transform;

std::size_t g_targets = 2000;
double g_radius = 0.06;
double g_table = 0.0;
double g_margin = 0.0;
std::string g_solutions;  // file for the real model's solutions, "" for none

struct Ball {
  std::size_t link;  // index into the query's link names
  Vector3d local;    // centre in the link's frame
  bool meets_table = true;
};

// Spheres on the chain's links against a table and against each other.
class SphereModel : public yarvel::CollisionQuery {
 public:
  SphereModel(const std::shared_ptr<const yarvel::Robot>& robot, const std::string& end_link)
      : fk_(std::make_shared<yarvel::ForwardKinematics>(robot, end_link, "")) {
    const auto& links = fk_->getChain().getLinkNames();
    for (std::size_t i = 1; i < links.size(); ++i) {
      names_.push_back(links[i]);
      Vector3d to_child = Vector3d::Zero();
      if (i + 1 < links.size()) {
        to_child = robot->getParentJoint(links[i + 1])->getOrigin().translation();
      }
      balls_.push_back({i - 1, Vector3d::Zero()});
      if (to_child.norm() > g_radius) balls_.push_back({i - 1, 0.5 * to_child});
    }
    for (std::size_t a = 0; a < balls_.size(); ++a) {
      for (std::size_t b = a + 1; b < balls_.size(); ++b) {
        if (balls_[b].link >= balls_[a].link + 2) pairs_.emplace_back(a, b);
      }
    }
  }

  // Drops the pairs in contact in more than half of `samples` (a sphere at
  // the foot of the arm always touches the table).
  void disableUsualContacts(const std::vector<VectorXd>& samples) {
    std::vector<std::size_t> contacts(pairs_.size(), 0);
    std::vector<std::size_t> on_table(balls_.size(), 0);
    for (const VectorXd& q : samples) {
      centres(q);
      for (std::size_t p = 0; p < pairs_.size(); ++p) {
        contacts[p] += selfDistance(pairs_[p]) <= 0.0 ? 1 : 0;
      }
      for (std::size_t i = 0; i < balls_.size(); ++i) {
        on_table[i] += tableDistance(i) <= 0.0 ? 1 : 0;
      }
    }
    for (std::size_t i = 0; i < balls_.size(); ++i) {
      balls_[i].meets_table = 2 * on_table[i] <= samples.size();
    }
    std::vector<std::pair<std::size_t, std::size_t>> kept;
    for (std::size_t p = 0; p < pairs_.size(); ++p) {
      if (2 * contacts[p] <= samples.size()) kept.push_back(pairs_[p]);
    }
    pairs_ = kept;
  }

  bool isColliding(const VectorXd& q, double margin) override {
    for (const Proximity& pair : proximities(q, margin)) {
      if (margin > 0.0 || pair.distance <= 0.0) return true;
    }
    return false;
  }

  std::vector<Proximity> proximities(const VectorXd& q, double within) override {
    centres(q);
    std::vector<Proximity> near;
    for (std::size_t i = 0; i < balls_.size(); ++i) {
      const Vector3d& c = centres_[i];
      const double distance = tableDistance(i);
      if (balls_[i].meets_table && distance < within) {
        near.push_back({names_[balls_[i].link], "table", true, distance,
                        c - g_radius * Vector3d::UnitZ(), Vector3d(c.x(), c.y(), g_table)});
      }
    }
    for (const auto& pair : pairs_) {
      const double distance = selfDistance(pair);
      if (distance < within) {
        const Vector3d& ca = centres_[pair.first];
        const Vector3d& cb = centres_[pair.second];
        const Vector3d n = (cb - ca).normalized();
        near.push_back({names_[balls_[pair.first].link], names_[balls_[pair.second].link], false,
                        distance, ca + g_radius * n, cb - g_radius * n});
      }
    }
    std::sort(near.begin(), near.end(),
              [](const Proximity& x, const Proximity& y) { return x.distance < y.distance; });
    return near;
  }

  std::unique_ptr<yarvel::CollisionQuery> clone() const override {
    return std::make_unique<SphereModel>(*this);
  }

 private:
  void centres(const VectorXd& q) {
    fk_->computeAllLinkPoses(q, poses_);
    const auto& all = fk_->getAllLinkNames();
    centres_.resize(balls_.size());
    for (std::size_t i = 0; i < balls_.size(); ++i) {
      const auto index = static_cast<std::size_t>(
          std::find(all.begin(), all.end(), names_[balls_[i].link]) - all.begin());
      centres_[i] = poses_[index].asMatrix().topLeftCorner<3, 3>() * balls_[i].local +
                    poses_[index].translation();
    }
  }

  double tableDistance(std::size_t ball) const { return centres_[ball].z() - g_radius - g_table; }

  double selfDistance(const std::pair<std::size_t, std::size_t>& pair) const {
    return (centres_[pair.first] - centres_[pair.second]).norm() - 2.0 * g_radius;
  }

  std::shared_ptr<yarvel::ForwardKinematics> fk_;
  std::vector<std::string> names_;
  std::vector<Ball> balls_;
  std::vector<std::pair<std::size_t, std::size_t>> pairs_;
  std::vector<Transform> poses_;
  std::vector<Vector3d> centres_;
};

struct Arm {
  std::string label;
  std::string path;
  std::string end_link;
};

// A solve whose CPU time passes this has overrun the default 5 ms budget by 10 %.
constexpr double kOverrunUs = 5500.0;

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

struct Tally {
  std::vector<double> times_us;
  std::vector<double> cpu_times_us;  // the solving thread's CPU time: what a budget overrun is
  std::size_t successes = 0;
  std::size_t attempts = 0;
};

// Random in-limit joint vectors of a chain (continuous joints in [-pi, pi]).
class Sampler {
 public:
  explicit Sampler(const yarvel::ForwardKinematics& fk) {
    const auto dof = static_cast<Eigen::Index>(fk.getNumJoints());
    lower_.resize(dof);
    upper_.resize(dof);
    for (Eigen::Index i = 0; i < dof; ++i) {
      const auto& limits = fk.getChain().getJointLimits(static_cast<std::size_t>(i));
      lower_[i] = limits ? limits->lower : -3.14159;
      upper_[i] = limits ? limits->upper : 3.14159;
    }
  }
  VectorXd draw() {
    VectorXd q(lower_.size());
    for (Eigen::Index i = 0; i < q.size(); ++i) {
      q[i] = std::uniform_real_distribution<double>(lower_[i], upper_[i])(rng_);
    }
    return q;
  }
  VectorXd middle() const { return 0.5 * (lower_ + upper_); }

 private:
  VectorXd lower_;
  VectorXd upper_;
  std::mt19937 rng_{20261216};
};

// Solves collision-free targets without a query, with Constraint and with
// Repulsion, alternating per target, and reports the counters listed on top.
// `log`, when given, receives a line per solve: variant, success, target
// (position, quaternion x y z w) and the solution.
void compareVariants(benchmark::State& state, const std::shared_ptr<const yarvel::Robot>& robot,
                     const std::string& end_link, Sampler& sampler,
                     const std::shared_ptr<yarvel::CollisionQuery>& model, std::ostream* log) {
  const yarvel::ForwardKinematics fk(robot, end_link, "");
  std::vector<Transform> targets;
  std::size_t drawn = 0;
  while (targets.size() < g_targets) {
    const VectorXd q = sampler.draw();
    ++drawn;
    if (!model->isColliding(q, g_margin)) targets.push_back(fk.compute(q));
    if (drawn > 1000 * (targets.size() + 10)) {
      state.SkipWithError("hardly any collision-free configuration: is the table too high?");
      return;
    }
  }
  const VectorXd start = sampler.middle();

  const char* labels[] = {"plain", "constraint", "repulsion"};
  std::vector<yarvel::RobustIKSolver> solvers(3, yarvel::RobustIKSolver(robot, end_link));
  solvers[1].setCollisionQuery(model, g_margin);
  solvers[1].setCollisionAvoidance(yarvel::CollisionAvoidance::Constraint);
  solvers[2].setCollisionQuery(model->clone(), g_margin);
  solvers[2].setCollisionAvoidance(yarvel::CollisionAvoidance::Repulsion);
  std::vector<Tally> tallies(3);
  for (auto _ : state) {
    for (const Transform& target : targets) {
      for (std::size_t v = 0; v < solvers.size(); ++v) {
        const double cpu_begin = threadCpuSeconds();
        const auto begin = std::chrono::steady_clock::now();
        const yarvel::RobustIKResult result = solvers[v].solveDetailed(target, start);
        const auto end = std::chrono::steady_clock::now();
        const double cpu_end = threadCpuSeconds();
        Tally& tally = tallies[v];
        tally.times_us.push_back(1e6 * std::chrono::duration<double>(end - begin).count());
        tally.cpu_times_us.push_back(1e6 * (cpu_end - cpu_begin));
        tally.attempts += result.attempts;
        const Transform reached = fk.compute(result.solution);
        const bool reached_target =
            (reached.translation() - target.translation()).norm() < 1e-5 &&
            Eigen::AngleAxisd(reached.rotation().transpose() * target.rotation()).angle() < 1e-5;
        const bool success = result.status.converged && reached_target &&
                             !model->isColliding(result.solution, g_margin);
        tally.successes += success ? 1 : 0;
        if (log != nullptr) {
          const auto [position, quaternion] = target.asPositionQuaternion();
          *log << "solve " << labels[v] << ' ' << success << ' ' << position.transpose() << ' '
               << quaternion.coeffs().transpose() << ' ' << result.solution.transpose() << '\n';
        }
      }
    }
  }
  for (std::size_t v = 0; v < solvers.size(); ++v) {
    const Tally& tally = tallies[v];
    const auto count = static_cast<double>(tally.times_us.size());
    double total = 0.0;
    for (double t : tally.times_us) total += t;
    const std::string name = labels[v];
    state.counters[name + "_success_rate"] = static_cast<double>(tally.successes) / count;
    state.counters[name + "_time_median_us"] = percentile(tally.times_us, 0.5);
    state.counters[name + "_time_mean_us"] = total / count;
    state.counters[name + "_time_p99_us"] = percentile(tally.times_us, 0.99);
    state.counters[name + "_cpu_p99_us"] = percentile(tally.cpu_times_us, 0.99);
    state.counters[name + "_cpu_max_us"] = percentile(tally.cpu_times_us, 1.0);
    const auto over = std::count_if(tally.cpu_times_us.begin(), tally.cpu_times_us.end(),
                                    [](double t) { return t > kOverrunUs; });
    state.counters[name + "_cpu_over_5500us_share"] = static_cast<double>(over) / count;
    state.counters[name + "_attempts_mean"] = static_cast<double>(tally.attempts) / count;
    state.counters[name + "_success_per_ms"] = 1e3 * static_cast<double>(tally.successes) / total;
  }
  state.counters["free_share_of_draws"] =
      static_cast<double>(targets.size()) / static_cast<double>(drawn);
}

void BM_CollisionFree(benchmark::State& state, const Arm& arm) {
  yarvel::getLogger()->set_level(spdlog::level::err);
  const auto robot = yarvel::URDFParser().parseFile(arm.path);
  Sampler sampler(yarvel::ForwardKinematics(robot, arm.end_link, ""));
  auto model = std::make_shared<SphereModel>(robot, arm.end_link);
  std::vector<VectorXd> samples;
  for (int i = 0; i < 2000; ++i) samples.push_back(sampler.draw());
  model->disableUsualContacts(samples);
  compareVariants(state, robot, arm.end_link, sampler, model, nullptr);
  yarvel::getLogger()->set_level(spdlog::level::info);
}

std::string robotDataShare() {
  if (const char* share = std::getenv("YARVEL_ROBOT_DATA_SHARE")) return share;
  return YARVEL_CORPUS_SHARE;
}

// The real checker on an example-robot-data arm over a table. The table's top
// is 1 cm below the robot's lowest point at zero (the foot of its base), which
// the checker finds from a probe box far below.
void BM_CollisionFreeReal(benchmark::State& state, const Arm& arm) {
  const std::string share = robotDataShare();
  const std::string urdf = share + "/example-robot-data/robots/" + arm.path;
  if (share.empty() || !std::filesystem::exists(urdf)) {
    state.SkipWithError(("no robot at '" + urdf + "' (run scripts/corpus_check.sh once)").c_str());
    return;
  }
  yarvel::getLogger()->set_level(spdlog::level::err);
  yarvel::ResourceOptions resources;
  resources.package_dirs = {share};
  const auto robot = yarvel::URDFParser().parseFile(urdf);
  const auto matrix = yarvel::computeDisabledCollisions(robot, {10000, 0}, resources);
  yarvel::CollisionChecker checker(robot, matrix, resources);
  yarvel::Obstacle table{"table", {}, Transform()};
  table.geometry.type = yarvel::GeometryType::Box;
  table.geometry.box_size = Vector3d(2.0, 2.0, 0.1);
  const double probe_top = -10.0;
  table.pose = Transform::fromPositionQuaternion(Vector3d(0, 0, probe_top - 0.05),
                                                 Eigen::Quaterniond::Identity());
  checker.addObstacle(table);
  // Joints off the chain (the panda's fingers) rest in the middle of their ranges: closed
  // fingers touch each other.
  VectorXd rest = VectorXd::Zero(static_cast<Eigen::Index>(checker.getJointNames().size()));
  for (std::size_t j = 0; j < checker.getJointNames().size(); ++j) {
    const auto& limits = robot->getJoint(checker.getJointNames()[j])->getLimits();
    if (limits) rest[static_cast<Eigen::Index>(j)] = 0.5 * (limits->lower + limits->upper);
  }
  double foot = 0.0;  // the lowest point of the robot at zero, its base's foot on these arms
  for (const Proximity& p : checker.distances(rest)) {
    if (p.b_is_obstacle) foot = std::min(foot, p.point_a.z());
  }
  table.pose = Transform::fromPositionQuaternion(Vector3d(0, 0, foot - 0.01 - 0.05),
                                                 Eigen::Quaterniond::Identity());
  checker.moveObstacle("table", table.pose);
  std::shared_ptr<yarvel::CollisionQuery> model = checker.forChain("", arm.end_link, rest);
  Sampler sampler(yarvel::ForwardKinematics(robot, arm.end_link, ""));

  std::ofstream file;
  if (!g_solutions.empty()) {
    file.open(g_solutions, std::ios::app);
    file.precision(17);
    file << "robot " << arm.label << ' ' << arm.path << ' ' << arm.end_link << '\n';
    file << "joints";
    const yarvel::ForwardKinematics fk(robot, arm.end_link, "");
    for (const auto& joint : fk.getChain().getJoints()) {
      file << ' ' << joint->getName();
    }
    file << "\nrest";
    for (std::size_t j = 0; j < checker.getJointNames().size(); ++j) {
      file << ' ' << checker.getJointNames()[j] << ' ' << rest[static_cast<Eigen::Index>(j)];
    }
    file << "\ntable " << table.geometry.box_size.transpose() << ' '
         << table.pose.translation().transpose() << '\n';
    for (const auto& [a, b] : checker.getCheckedPairs()) file << "pair " << a << ' ' << b << '\n';
  }
  compareVariants(state, robot, arm.end_link, sampler, model, file.is_open() ? &file : nullptr);
  state.counters["checked_pairs"] = static_cast<double>(checker.getCheckedPairs().size());
  state.counters["table_top_z"] = foot - 0.01;
  yarvel::getLogger()->set_level(spdlog::level::info);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&](const char* flag) {
      return arg.rfind(flag, 0) == 0 ? arg.c_str() + std::strlen(flag) : nullptr;
    };
    if (const char* v = value("--targets=")) {
      g_targets = std::strtoul(v, nullptr, 10);
    } else if (const char* r = value("--radius=")) {
      g_radius = std::strtod(r, nullptr);
    } else if (const char* z = value("--table=")) {
      g_table = std::strtod(z, nullptr);
    } else if (const char* m = value("--margin=")) {
      g_margin = std::strtod(m, nullptr);
    } else if (const char* f = value("--solutions=")) {
      g_solutions = f;
    } else {
      rest.push_back(argv[i]);
    }
  }
  const std::string robots = YARVEL_ROBOTS_DIR;
  static const Arm arms[] = {{"arm6", robots + "/arm6.urdf", "tool0"},
                             {"arm7", robots + "/arm7.urdf", "tool"}};
  for (const Arm& arm : arms) {
    benchmark::RegisterBenchmark(("collision_free/" + arm.label).c_str(), BM_CollisionFree, arm)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  static const Arm real_arms[] = {{"panda", "panda_description/urdf/panda.urdf", "panda_hand"},
                                  {"ur5", "ur_description/urdf/ur5_robot.urdf", "tool0"}};
  for (const Arm& arm : real_arms) {
    benchmark::RegisterBenchmark(("collision_free_real/" + arm.label).c_str(), BM_CollisionFreeReal,
                                 arm)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  if (!g_solutions.empty()) std::ofstream(g_solutions, std::ios::trunc);
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
