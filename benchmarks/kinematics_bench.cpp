// Forward kinematics, Jacobians and manipulability on the 7-joint example arm,
// plus the core Transform and Joint operations they are built from.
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

void BM_TransformCompose(benchmark::State& state) {
  const auto a = yarvel::Transform::fromPositionRPY({0.1, 0.2, 0.3}, {0.4, 0.5, 0.6});
  auto b = yarvel::Transform::fromPositionRPY({-0.3, 0.1, 0.7}, {-0.2, 0.1, 1.1});
  for (auto _ : state) {
    benchmark::DoNotOptimize(b = a * b);
  }
}
BENCHMARK(BM_TransformCompose);

void BM_TransformInverse(benchmark::State& state) {
  auto t = yarvel::Transform::fromPositionRPY({0.1, 0.2, 0.3}, {0.4, 0.5, 0.6});
  for (auto _ : state) {
    benchmark::DoNotOptimize(t = t.inverse());
  }
}
BENCHMARK(BM_TransformInverse);

void BM_TransformFromPositionRPY(benchmark::State& state) {
  Eigen::Vector3d rpy(0.4, 0.5, 0.6);
  for (auto _ : state) {
    benchmark::DoNotOptimize(rpy);
    benchmark::DoNotOptimize(yarvel::Transform::fromPositionRPY({0.1, 0.2, 0.3}, rpy));
  }
}
BENCHMARK(BM_TransformFromPositionRPY);

void BM_RevoluteJointTransform(benchmark::State& state) {
  yarvel::Joint joint("j", yarvel::JointType::Revolute);
  joint.setOrigin(yarvel::Transform::fromPositionRPY({0, 0, 0.3}, {0, 0.2, 0}));
  joint.setAxis(Eigen::Vector3d(0, 1, 0));
  double q = 0.3;
  for (auto _ : state) {
    benchmark::DoNotOptimize(q);
    benchmark::DoNotOptimize(joint.getTransform(q));
  }
}
BENCHMARK(BM_RevoluteJointTransform);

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
