// Forward kinematics and the Jacobian sit in every control loop and every IK
// iteration: they must not touch the heap beyond their result. This program
// interposes glibc's malloc family (which operator new and Eigen both use) to
// count heap allocations.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <vector>

#include "support/example_robots.hpp"
#include "yarvel/forward_kinematics.hpp"
#include "yarvel/ik_solver.hpp"
#include "yarvel/jacobian_calculator.hpp"
#include "yarvel/logger.hpp"

namespace {
std::atomic<long> g_allocations{0};
}

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);

void* malloc(std::size_t size) {
  ++g_allocations;
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  ++g_allocations;
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
  ++g_allocations;
  return __libc_realloc(pointer, size);
}
}

namespace yarvel {
namespace {

template <typename F>
long allocationsDuring(F&& f) {
  const long before = g_allocations.load();
  f();
  return g_allocations.load() - before;
}

class HotPathAllocations : public ::testing::Test {
 protected:
  void SetUp() override {
    getLogger()->set_level(spdlog::level::warn);
    robot_ = testing::loadExampleRobot("arm7");
  }
  void TearDown() override { getLogger()->set_level(spdlog::level::info); }
  std::shared_ptr<Robot> robot_;
};

TEST_F(HotPathAllocations, ForwardKinematicsAllocatesNothing) {
  const ForwardKinematics fk(robot_, "tool", "");
  const Eigen::VectorXd q = Eigen::VectorXd::Constant(7, 0.3);
  EXPECT_EQ(allocationsDuring([&] { fk.compute(q); }), 0);
  EXPECT_EQ(allocationsDuring([&] { fk.compute(q, true); }), 0);
}

TEST_F(HotPathAllocations, RepeatedJacobianAllocatesOnlyItsResult) {
  const JacobianCalculator jacobian(robot_, "tool", "");
  const Eigen::VectorXd q = Eigen::VectorXd::Constant(7, 0.3);
  jacobian.compute(q);  // first call builds the chain and the cache
  EXPECT_EQ(allocationsDuring([&] { jacobian.compute(q); }), 1);
}

TEST_F(HotPathAllocations, InPlaceFormsAllocateNothingOnceSized) {
  const ForwardKinematics fk(robot_, "tool", "");
  const JacobianCalculator jacobian(robot_, "tool", "");
  const Eigen::VectorXd q = Eigen::VectorXd::Constant(7, 0.3);
  Transform pose;
  Eigen::MatrixXd j;
  std::vector<Transform> poses;
  jacobian.computeInto(q, j);  // sizes the matrix and builds the chain
  fk.computeAllLinkPoses(q, poses);
  EXPECT_EQ(allocationsDuring([&] { fk.compute(q, pose, true); }), 0);
  EXPECT_EQ(allocationsDuring([&] { fk.computeAllLinkPoses(q, poses); }), 0);
  for (auto kind : {JacobianType::Analytic, JacobianType::Geometric}) {
    EXPECT_EQ(allocationsDuring([&] { jacobian.computeInto(q, j, kind); }), 0);
    EXPECT_EQ(allocationsDuring([&] { jacobian.computePoseAndJacobian(q, pose, j, kind); }), 0);
  }
  // The Geometric kind comes from the same pass: its result is the only allocation.
  jacobian.compute(q, JacobianType::Geometric);
  EXPECT_EQ(allocationsDuring([&] { jacobian.compute(q, JacobianType::Geometric); }), 1);
}

// An IK solve allocates its result and a little bookkeeping, never per
// iteration: a solve of 40 iterations allocates no more than one of 5. The
// target is out of reach, so every solve runs all its iterations.
TEST_F(HotPathAllocations, IKIterationsAllocateNothing) {
  getLogger()->set_level(spdlog::level::off);  // the failure report is text
  SQPIKSolver solver(robot_, "tool");
  const Eigen::VectorXd guess = Eigen::VectorXd::Constant(7, 0.3);
  const Transform unreachable =
      Transform::fromPositionRPY(Eigen::Vector3d(5.0, 0.0, 0.0), Eigen::Vector3d::Zero());
  const auto allocationsOfSolve = [&](std::size_t iterations) {
    SolverConfig config = solver.getSolverConfig();
    config.max_iterations = iterations;
    solver.setSolverConfig(config);
    Eigen::VectorXd solution;
    solver.solve(unreachable, guess, solution);  // warms every buffer for this config
    SolverStatus status;
    const long count =
        allocationsDuring([&] { status = solver.solve(unreachable, guess, solution); });
    EXPECT_EQ(status.iterations, iterations);
    return count;
  };
  EXPECT_EQ(allocationsOfSolve(40), allocationsOfSolve(5));
}

}  // namespace
}  // namespace yarvel
