// Forward kinematics, Jacobians and manipulability on the 7-joint example arm.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "yarvel/forward_kinematics.hpp"
#include "yarvel/jacobian_calculator.hpp"
#include "yarvel/logger.hpp"
#include "yarvel/urdf_parser.hpp"

namespace {

using yarvel::JacobianType;

std::shared_ptr<yarvel::Robot> arm7() {
  static const auto robot = [] {
    yarvel::getLogger()->set_level(spdlog::level::warn);
    return yarvel::URDFParser().parseFile(std::string(YARVEL_ROBOTS_DIR) + "/arm7.urdf");
  }();
  return robot;
}

Eigen::VectorXd sampleJoints() {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> angle(-1.5, 1.5);
  return Eigen::VectorXd::NullaryExpr(7, [&] { return angle(rng); });
}

void BM_ForwardKinematicsCompute(benchmark::State& state) {
  const yarvel::ForwardKinematics fk(arm7(), "tool", "");
  const Eigen::VectorXd q = sampleJoints();
  for (auto _ : state) benchmark::DoNotOptimize(fk.compute(q));
}
BENCHMARK(BM_ForwardKinematicsCompute);

void BM_ForwardKinematicsComputeToLink(benchmark::State& state) {
  const yarvel::ForwardKinematics fk(arm7(), "tool", "");
  const Eigen::VectorXd q = sampleJoints();
  const std::string link = "flange";
  for (auto _ : state) benchmark::DoNotOptimize(fk.computeToLink(q, link));
}
BENCHMARK(BM_ForwardKinematicsComputeToLink);

void BM_ForwardKinematicsAllLinks(benchmark::State& state) {
  const yarvel::ForwardKinematics fk(arm7(), "tool", "");
  const Eigen::VectorXd q = sampleJoints();
  for (auto _ : state) benchmark::DoNotOptimize(fk.computeAllLinkTransforms(q));
}
BENCHMARK(BM_ForwardKinematicsAllLinks);

void BM_Jacobian(benchmark::State& state) {
  const yarvel::JacobianCalculator jacobian(arm7(), "tool", "");
  const Eigen::VectorXd q = sampleJoints();
  const auto type = static_cast<JacobianType>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(jacobian.compute(q, type));
  state.SetLabel(type == JacobianType::Analytic ? "Analytic" : "Geometric");
}
BENCHMARK(BM_Jacobian)->Arg(0)->Arg(1);

void BM_Manipulability(benchmark::State& state) {
  const yarvel::JacobianCalculator jacobian(arm7(), "tool", "");
  const Eigen::VectorXd q = sampleJoints();
  for (auto _ : state) benchmark::DoNotOptimize(jacobian.getManipulability(q));
}
BENCHMARK(BM_Manipulability);

}  // namespace
