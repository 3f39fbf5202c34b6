// The collision checker on the panda of example-robot-data (its collision
// meshes as convex hulls, the matrix sampled from 10,000 configurations):
// isColliding and minimumDistance per configuration, and distances() over
// every checked pair, on random in-limit configurations. The robot comes from
// the corpus check's venv (build/corpus-venv, made by scripts/corpus_check.sh)
// or from the folder of YARVEL_ROBOT_DATA_SHARE (the `share` folder holding
// example-robot-data); without it the benchmarks report an error and skip.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "yarvel/collision.hpp"
#include "yarvel/urdf_parser.hpp"

namespace {

std::string robotDataShare() {
  if (const char* share = std::getenv("YARVEL_ROBOT_DATA_SHARE")) return share;
  return YARVEL_CORPUS_SHARE;
}

struct PandaScene {
  std::unique_ptr<yarvel::CollisionChecker> checker;
  std::vector<Eigen::VectorXd> samples;
  std::string problem;
};

PandaScene& pandaScene() {
  static PandaScene scene = [] {
    PandaScene made;
    const std::string share = robotDataShare();
    const std::string urdf = share + "/example-robot-data/robots/panda_description/urdf/panda.urdf";
    if (share.empty() || !std::filesystem::exists(urdf)) {
      made.problem = "no panda at '" + urdf + "' (run scripts/corpus_check.sh once)";
      return made;
    }
    yarvel::ResourceOptions resources;
    resources.package_dirs = {share};
    const auto robot = yarvel::URDFParser().parseFile(urdf);
    const auto matrix = yarvel::computeDisabledCollisions(robot, {10000, 0}, resources);
    made.checker = std::make_unique<yarvel::CollisionChecker>(robot, matrix, resources);
    std::mt19937_64 random(1);
    const auto joints = robot->getIndependentJoints();
    for (int i = 0; i < 1024; ++i) {
      Eigen::VectorXd q(static_cast<Eigen::Index>(joints.size()));
      for (std::size_t j = 0; j < joints.size(); ++j) {
        const auto& limits = *joints[j]->getLimits();
        q[static_cast<Eigen::Index>(j)] =
            std::uniform_real_distribution<double>(limits.lower, limits.upper)(random);
      }
      made.samples.push_back(q);
    }
    return made;
  }();
  return scene;
}

template <typename Query>
void runOnSamples(benchmark::State& state, Query query) {
  PandaScene& scene = pandaScene();
  if (!scene.problem.empty()) {
    state.SkipWithError(scene.problem.c_str());
    return;
  }
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(query(*scene.checker, scene.samples[next]));
    next = (next + 1) % scene.samples.size();
  }
  state.counters["pairs"] = static_cast<double>(scene.checker->getCheckedPairs().size());
}

void BM_PandaIsColliding(benchmark::State& state) {
  runOnSamples(state, [](yarvel::CollisionChecker& checker, const Eigen::VectorXd& q) {
    return checker.isColliding(q);
  });
}
BENCHMARK(BM_PandaIsColliding)->Unit(benchmark::kMicrosecond);

void BM_PandaMinimumDistance(benchmark::State& state) {
  runOnSamples(state, [](yarvel::CollisionChecker& checker, const Eigen::VectorXd& q) {
    return checker.minimumDistance(q)->distance;
  });
}
BENCHMARK(BM_PandaMinimumDistance)->Unit(benchmark::kMicrosecond);

void BM_PandaAllDistances(benchmark::State& state) {
  runOnSamples(state, [](yarvel::CollisionChecker& checker, const Eigen::VectorXd& q) {
    return checker.distances(q).size();
  });
}
BENCHMARK(BM_PandaAllDistances)->Unit(benchmark::kMicrosecond);

}  // namespace
