// The library's sharing rule: a validated Robot may be read from any number of
// threads at once, while every ForwardKinematics, JacobianCalculator, solver and
// parser belongs to one thread. These tests run that pattern on several threads
// and compare every result with the same work done on one thread beforehand, so
// a data race shows as a wrong value here and as a report under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/example_robots.hpp"
#include "support/robot_files.hpp"
#include "yarvel/forward_kinematics.hpp"
#include "yarvel/ik_solver.hpp"
#include "yarvel/jacobian_calculator.hpp"
#include "yarvel/robust_ik_solver.hpp"
#include "yarvel/urdf_parser.hpp"

namespace yarvel {
namespace {

constexpr int kThreads = 4;

// Runs `work(thread_index)` on kThreads threads that all start together, so
// that their first calls overlap as much as the machine allows.
void runTogether(const std::function<void(int)>& work) {
  std::atomic<int> waiting{kThreads};
  std::vector<std::thread> threads;
  for (int index = 0; index < kThreads; ++index) {
    threads.emplace_back([&, index] {
      --waiting;
      while (waiting.load() > 0) std::this_thread::yield();
      work(index);
    });
  }
  for (auto& thread : threads) thread.join();
}

// What one thread computes for a robot: poses, Jacobians and IK results for a
// fixed list of joint vectors, plus solves toward an unreachable target.
struct Results {
  std::vector<Eigen::Matrix4d> poses;
  std::vector<Eigen::MatrixXd> analytic;
  std::vector<Eigen::MatrixXd> geometric;
  std::vector<Eigen::VectorXd> solutions;
  std::vector<bool> converged;
};

std::vector<Eigen::VectorXd> randomJointVectors(std::size_t dof, int count) {
  std::mt19937 generator(7);
  std::uniform_real_distribution<double> angle(-1.5, 1.5);
  std::vector<Eigen::VectorXd> vectors;
  for (int i = 0; i < count; ++i) {
    Eigen::VectorXd q(dof);
    for (Eigen::Index j = 0; j < q.size(); ++j) q[j] = angle(generator);
    vectors.push_back(q);
  }
  return vectors;
}

// Everything here uses objects of its own; only `robot` is shared.
Results computeAll(const std::shared_ptr<const Robot>& robot, const std::string& end_link,
                   const std::vector<Eigen::VectorXd>& joint_vectors) {
  ForwardKinematics fk(robot, end_link, "");
  JacobianCalculator jacobian(robot, end_link, "");
  SQPIKSolver solver(robot, end_link);
  SolverConfig config;
  config.max_iterations = 20;
  solver.setSolverConfig(config);

  Results results;
  for (const auto& q : joint_vectors) {
    const Transform pose = fk.compute(q);
    results.poses.push_back(pose.asMatrix());
    results.analytic.push_back(jacobian.compute(q, JacobianType::Analytic));
    results.geometric.push_back(jacobian.compute(q, JacobianType::Geometric));

    // A reachable target from a nearby start, then one 10 m away that cannot
    // converge and so logs its failure report.
    const Eigen::VectorXd start = q + Eigen::VectorXd::Constant(q.size(), 0.05);
    const Transform unreachable = Transform::fromPositionRPY({10, 0, 0}, {0, 0, 0});
    for (const Transform& target : {pose, unreachable}) {
      Eigen::VectorXd solution;
      const SolverStatus status = solver.solve(target, start, solution);
      results.solutions.push_back(solution);
      results.converged.push_back(status.converged);
    }
  }
  return results;
}

void expectSameResults(const Results& actual, const Results& expected) {
  ASSERT_EQ(actual.poses.size(), expected.poses.size());
  for (std::size_t i = 0; i < expected.poses.size(); ++i) {
    EXPECT_EQ(actual.poses[i], expected.poses[i]) << "pose " << i;
    EXPECT_EQ(actual.analytic[i], expected.analytic[i]) << "analytic Jacobian " << i;
    EXPECT_EQ(actual.geometric[i], expected.geometric[i]) << "geometric Jacobian " << i;
  }
  ASSERT_EQ(actual.solutions.size(), expected.solutions.size());
  for (std::size_t i = 0; i < expected.solutions.size(); ++i) {
    EXPECT_EQ(actual.solutions[i], expected.solutions[i]) << "solve " << i;
    EXPECT_EQ(actual.converged[i], expected.converged[i]) << "solve " << i;
  }
}

class SharedRobotTest : public ::testing::TestWithParam<testing::ExampleRobot> {};

TEST_P(SharedRobotTest, ThreadsWithTheirOwnSolversAgreeWithOneThread) {
  const std::shared_ptr<const Robot> robot = testing::loadExampleRobot(GetParam().name);
  const std::size_t dof = ForwardKinematics(robot, GetParam().end_link, "").getNumJoints();
  const auto joint_vectors = randomJointVectors(dof, 3);
  const Results expected = computeAll(robot, GetParam().end_link, joint_vectors);
  ASSERT_FALSE(expected.converged.back()) << "the unreachable target must fail";

  std::vector<Results> results(kThreads);
  runTogether(
      [&](int index) { results[index] = computeAll(robot, GetParam().end_link, joint_vectors); });
  for (const Results& result : results) expectSameResults(result, expected);
}

INSTANTIATE_TEST_SUITE_P(Robots, SharedRobotTest, ::testing::ValuesIn(testing::exampleRobots()),
                         [](const auto& info) { return info.param.name; });

// A solver reads its robot only while it is built: a batch or path running
// while another thread edits that robot (joint origins, limits and links,
// new links and joints that reallocate its vectors and tables) works on the
// solver's snapshot and gives the answers it gives on the untouched robot.
TEST(RobotEditedDuringSolvesTest, BatchesAndPathsUseTheSolversSnapshot) {
  const std::shared_ptr<Robot> robot = testing::loadExampleRobot("arm6");
  RobustIKSolver solver(robot, "tool0");
  solver.setTimeBudget(0.0);
  solver.setMaxAttempts(20);
  solver.setNumThreads(2);
  const ForwardKinematics fk(robot, "tool0", "");
  std::vector<Transform> targets;
  for (const auto& q : randomJointVectors(6, 24)) targets.push_back(fk.compute(q));
  targets.push_back(Transform::fromPositionRPY({10, 0, 0}, {0, 0, 0}));
  const std::vector<RobustIKResult> expected = solver.solveBatch(targets, {});
  const PathIKResult expected_path = solver.solvePath(targets, Eigen::VectorXd::Zero(6));

  std::atomic<bool> solving{true};
  std::thread editor([&] {
    const auto joint = robot->getJoint("joint2");
    for (int n = 0; solving.load(); ++n) {
      joint->setOrigin(Transform::fromPositionRPY({0.01 * (n % 7), 0, 0.3}, {0, 0, 0}));
      joint->setLimits({-0.1, 0.1});
      joint->setChildLink(n % 2 ? "nowhere" : "link2");
      const std::string name = "extra" + std::to_string(n);
      robot->addLink(std::make_shared<Link>(name));
      auto extra = std::make_shared<Joint>(name, JointType::Revolute);
      extra->setParentLink("tool0");
      extra->setChildLink(name);
      robot->addJoint(extra);
      robot->getParentJoint(name);  // a lookup that re-indexes the edited joint
    }
  });
  const std::vector<RobustIKResult> during = solver.solveBatch(targets, {});
  const PathIKResult during_path = solver.solvePath(targets, Eigen::VectorXd::Zero(6));
  solving = false;
  editor.join();
  ASSERT_EQ(during.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(during[i].solution, expected[i].solution) << "target " << i;
    EXPECT_EQ(during_path.points[i].solution, expected_path.points[i].solution) << "point " << i;
  }
}

TEST(ConcurrentParseTest, SeparateParsersReadTheSameTextAlike) {
  const std::string text = testing::robotText("arm7");
  const auto reference = URDFParser().parseString(text);

  std::vector<std::shared_ptr<Robot>> robots(kThreads);
  runTogether([&](int index) {
    URDFParser parser;
    for (int repeat = 0; repeat < 5; ++repeat) robots[index] = parser.parseString(text);
  });
  for (const auto& robot : robots) {
    ASSERT_NE(robot, nullptr);
    EXPECT_EQ(robot->getLinks().size(), reference->getLinks().size());
    EXPECT_EQ(robot->getJoints().size(), reference->getJoints().size());
    EXPECT_EQ(robot->getRootLink(), reference->getRootLink());
  }
}

// A robot built in code has not built its name index yet: the first lookups
// from several threads at once must not race on building it.
// NOTE: until Robot builds that index thread-safely, this case races (a
// ThreadSanitizer report, or rarely a wrong answer); it is kept so that the
// ThreadSanitizer run proves the fix.
TEST(ConcurrentLookupTest, FirstLookupsOnARobotBuiltInCodeAgree) {
  constexpr int kLinks = 50;
  auto robot = std::make_shared<Robot>("chain50");
  for (int i = 0; i < kLinks; ++i)
    robot->addLink(std::make_shared<Link>("link" + std::to_string(i)));
  robot->setRootLink("link0");
  for (int i = 1; i < kLinks; ++i) {
    auto joint = std::make_shared<Joint>("joint" + std::to_string(i), JointType::Revolute);
    joint->setParentLink("link" + std::to_string(i - 1));
    joint->setChildLink("link" + std::to_string(i));
    robot->addJoint(joint);
  }
  const std::shared_ptr<const Robot> shared = robot;

  std::vector<int> found(kThreads, 0);
  runTogether([&](int index) {
    for (int i = kLinks - 1; i > 0; --i) {
      const std::string link = "link" + std::to_string(i);
      const auto parent = shared->getParentJoint(link);
      const bool ok = shared->getLink(link) != nullptr && parent != nullptr &&
                      parent->getName() == "joint" + std::to_string(i) &&
                      shared->getJoint("joint" + std::to_string(i)) != nullptr &&
                      shared->getChildJoints(link).size() == (i + 1 < kLinks ? 1u : 0u);
      found[index] += ok ? 1 : 0;
    }
  });
  for (int count : found) EXPECT_EQ(count, kLinks - 1);
}

}  // namespace
}  // namespace yarvel
