// Forward kinematics and the Jacobian sit in every control loop and every IK
// iteration: they must not touch the heap beyond their result. This program
// interposes glibc's malloc family (which operator new and Eigen both use) to
// count heap allocations; it also replaces operator new, to make one
// allocation fail on purpose: what the library promises when memory runs out
// is tested here too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "support/example_robots.hpp"
#include "yarvel/forward_kinematics.hpp"
#include "yarvel/ik_solver.hpp"
#include "yarvel/jacobian_calculator.hpp"
#include "yarvel/logger.hpp"
#include "yarvel/robust_ik_solver.hpp"
#include "yarvel/task_ik.hpp"

namespace {
std::atomic<long> g_allocations{0};
// When 0 or more: the number of operator new calls, on any thread, that still
// succeed before one throws std::bad_alloc (and the countdown stops). Only
// operator new fails: DAQP's C code does not check what malloc returns.
std::atomic<long> g_failure_countdown{-1};

bool newFails() {
  long left = g_failure_countdown.load();
  while (left >= 0) {
    if (g_failure_countdown.compare_exchange_weak(left, left - 1)) return left == 0;
  }
  return false;
}
}  // namespace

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

void* operator new(std::size_t size) {
  if (newFails()) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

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

// The differential step of a control loop allocates nothing once it has seen
// its task count, whether the tasks are in the base frame or relative to a link.
TEST_F(HotPathAllocations, DifferentialStepAllocatesNothingAfterTheFirst) {
  TaskIKSolver solver(*robot_);
  DifferentialIK step(solver);
  const auto n = static_cast<Eigen::Index>(solver.getNumJoints());
  step.setAccelerationLimits(Eigen::VectorXd::Constant(n, 20.0));
  Eigen::VectorXd q = Eigen::VectorXd::Constant(n, 0.3);
  TaskSet tasks;
  tasks.frames.resize(2);
  tasks.frames[0].link = "tool";
  tasks.frames[0].target =
      Transform::fromPositionRPY(Eigen::Vector3d(0.4, 0.1, 0.5), Eigen::Vector3d(3.1, 0, 0));
  tasks.frames[1].link = "finger_left";
  tasks.frames[1].relative_to = "hand";
  tasks.frames[1].position_only = true;
  tasks.posture = PostureTask{Eigen::VectorXd::Zero(n), 1e-3};
  step.step(q, tasks, 1e-3);
  EXPECT_EQ(allocationsDuring([&] {
              for (int i = 0; i < 10; ++i) q += step.step(q, tasks, 1e-3) * 1e-3;
            }),
            0);
}

// Runs `f` with its operator new call number `n` (counting from 0) failing;
// false when `f` made fewer than n + 1 of them, so that nothing failed.
template <typename F>
bool withAllocationFailing(long n, F&& f) {
  g_failure_countdown = n;
  f();
  const bool failed = g_failure_countdown.load() < 0;
  g_failure_countdown = -1;
  return failed;
}

// Adding a link or a joint either works or throws and leaves the robot as it
// was, whichever of its allocations fails.
TEST(OutOfMemory, AddingToARobotIsAllOrNothing) {
  getLogger()->set_level(spdlog::level::warn);
  for (const bool adds_joint : {true, false}) {
    bool failed = true;
    for (long n = 0; failed; ++n) {
      auto robot = testing::loadExampleRobot("arm6");
      const std::size_t links = robot->getLinks().size();
      const std::size_t joints = robot->getJoints().size();
      auto link = std::make_shared<Link>("extra");
      auto joint = std::make_shared<Joint>("extra_joint", JointType::Revolute);
      joint->setParentLink("tool0");
      joint->setChildLink("extra");
      bool threw = false;
      failed = withAllocationFailing(n, [&] {
        try {
          adds_joint ? robot->addJoint(joint) : robot->addLink(link);
        } catch (const std::bad_alloc&) {
          threw = true;
        }
      });
      if (!threw) continue;
      EXPECT_EQ(robot->getLinks().size(), links) << "allocation " << n;
      EXPECT_EQ(robot->getJoints().size(), joints) << "allocation " << n;
      EXPECT_EQ(robot->getLink("extra"), nullptr) << "allocation " << n;
      EXPECT_EQ(robot->getJoint("extra_joint"), nullptr) << "allocation " << n;
      EXPECT_TRUE(robot->getChildJoints("tool0").empty()) << "allocation " << n;
      EXPECT_EQ(robot->getParentJoint("link2")->getName(), "joint2") << "allocation " << n;
      EXPECT_TRUE(robot->validate());
    }
  }
  getLogger()->set_level(spdlog::level::info);
}

// A batch on several threads whose memory runs out, in a worker or while its
// threads start, reports it as an exception: no thread is left unjoined
// (which would end the program).
TEST(OutOfMemory, ABatchThatRunsOutOfMemoryThrowsAndJoinsItsThreads) {
  getLogger()->set_level(spdlog::level::off);
  const auto robot = testing::loadExampleRobot("arm6");
  RobustIKSolver solver(robot, "tool0");
  solver.setTimeBudget(0.0);
  solver.setMaxAttempts(2);
  solver.setNumThreads(3);
  const ForwardKinematics fk(robot, "tool0", "");
  const std::vector<Transform> targets(6, fk.compute(Eigen::VectorXd::Constant(6, 0.2)));
  int reported = 0;
  bool failed = true;
  for (long n = 0; failed; ++n) {
    failed = withAllocationFailing(n, [&] {
      try {
        solver.solveBatch(targets, {});
      } catch (const std::bad_alloc&) {
        ++reported;
      } catch (const std::system_error&) {  // a thread that could not start
        ++reported;
      }
    });
  }
  EXPECT_GT(reported, 0);
  getLogger()->set_level(spdlog::level::info);
}

}  // namespace
}  // namespace yarvel
