// The core Transform and Joint operations that forward kinematics is built from.
#include <benchmark/benchmark.h>

#include "yarvel/robot_model.hpp"
#include "yarvel/transform.hpp"

namespace {

void BM_TransformCompose(benchmark::State& state) {
  const auto a = yarvel::Transform::fromPositionRPY({0.1, 0.2, 0.3}, {0.4, 0.5, 0.6});
  auto b = yarvel::Transform::fromPositionRPY({-0.3, 0.1, 0.7}, {-0.2, 0.1, 1.1});
  for (auto _ : state) {
    // Storing the product back in b makes each iteration depend on the one before, so the
    // multiplication can't be computed once and lifted out of the loop.
    benchmark::DoNotOptimize(b = a * b);
  }
}
BENCHMARK(BM_TransformCompose);

void BM_TransformInverse(benchmark::State& state) {
  auto t = yarvel::Transform::fromPositionRPY({0.1, 0.2, 0.3}, {0.4, 0.5, 0.6});
  for (auto _ : state) {
    // Each pass inverts the previous result, so t alternates between the starting pose and its
    // inverse, apart from rounding.
    benchmark::DoNotOptimize(t = t.inverse());
  }
}
BENCHMARK(BM_TransformInverse);

void BM_TransformFromPositionRPY(benchmark::State& state) {
  Eigen::Vector3d rpy(0.4, 0.5, 0.6);
  for (auto _ : state) {
    // Makes the compiler treat rpy as possibly modified, so the angle-dependent work can't be
    // folded to a constant or hoisted.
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
    // Same barrier for the joint angle: q stays 0.3, but the compiler may not rely on that.
    benchmark::DoNotOptimize(q);
    benchmark::DoNotOptimize(joint.getTransform(q));
  }
}
BENCHMARK(BM_RevoluteJointTransform);

}  // namespace
