// Forward kinematics, Jacobians and manipulability on the 6- and 7-joint
// example arms, and all link poses of a large generated tree.
//
// The arm benchmarks take the robot as their argument (0: arm6, 1: arm7) so
// that both arms run every case. The *Into cases are the forms that reuse
// their result storage, as an IK loop does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "yarvel/forward_kinematics.hpp"
#include "yarvel/jacobian_calculator.hpp"
#include "yarvel/logger.hpp"
#include "yarvel/urdf_parser.hpp"

namespace {

using yarvel::JacobianType;

// The end link travels with the robot because the two arms name it differently ("tool0" and
// "tool").
struct Arm {
  std::shared_ptr<yarvel::Robot> robot;
  std::string end_link;
  std::string label;
};

// Parses both arms on the first call and keeps them in a function-local static, so later calls
// only pick an entry and the returned reference stays valid for the rest of the benchmarks.
// Callers use it ahead of their timing loop, which keeps file reading out of the measured time.
const Arm& arm(benchmark::State& state) {
  static const std::vector<Arm> arms = [] {
    yarvel::getLogger()->set_level(spdlog::level::warn);
    const std::string dir = YARVEL_ROBOTS_DIR;
    return std::vector<Arm>{{yarvel::URDFParser().parseFile(dir + "/arm6.urdf"), "tool0", "arm6"},
                            {yarvel::URDFParser().parseFile(dir + "/arm7.urdf"), "tool", "arm7"}};
  }();
  // at() throws for anything but 0 or 1; a negative argument turns into a huge index and is
  // refused too.
  const Arm& chosen = arms.at(static_cast<std::size_t>(state.range(0)));
  state.SetLabel(chosen.label);
  return chosen;
}

// The generator is seeded anew on each call, so every benchmark with the same joint count measures
// the same configuration. Values lie in [-1.5, 1.5); joint limits are not consulted.
Eigen::VectorXd sampleJoints(std::size_t dof) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> angle(-1.5, 1.5);
  // NullaryExpr is lazy, but the VectorXd return type forces its evaluation here, while the
  // captured generator and distribution still exist.
  return Eigen::VectorXd::NullaryExpr(static_cast<Eigen::Index>(dof), [&] { return angle(rng); });
}

void BM_ForwardKinematicsCompute(benchmark::State& state) {
  const Arm& a = arm(state);
  const yarvel::ForwardKinematics fk(a.robot, a.end_link, "");
  const Eigen::VectorXd q = sampleJoints(fk.getNumJoints());
  // DoNotOptimize makes the result count as used; otherwise the compiler could drop the call being
  // timed.
  for (auto _ : state) benchmark::DoNotOptimize(fk.compute(q));
}
BENCHMARK(BM_ForwardKinematicsCompute)->Arg(0)->Arg(1);

void BM_ForwardKinematicsComputeInto(benchmark::State& state) {
  const Arm& a = arm(state);
  const yarvel::ForwardKinematics fk(a.robot, a.end_link, "");
  const Eigen::VectorXd q = sampleJoints(fk.getNumJoints());
  // Declared outside the loop so that every pass writes into the same object.
  yarvel::Transform pose;
  for (auto _ : state) {
    fk.compute(q, pose);
    benchmark::DoNotOptimize(pose);
  }
}
BENCHMARK(BM_ForwardKinematicsComputeInto)->Arg(0)->Arg(1);

void BM_ForwardKinematicsComputeToLink(benchmark::State& state) {
  const Arm& a = arm(state);
  const yarvel::ForwardKinematics fk(a.robot, a.end_link, "");
  const Eigen::VectorXd q = sampleJoints(fk.getNumJoints());
  // The link just before the end link: with 8 names, index 6. The chain needs at least two names,
  // since with fewer the unsigned subtraction wraps and at() throws. The name is copied here to
  // keep its lookup out of the timing.
  const std::string link = fk.getChain().getLinkNames().at(fk.getChain().getLinkNames().size() - 2);
  for (auto _ : state) benchmark::DoNotOptimize(fk.computeToLink(q, link));
}
BENCHMARK(BM_ForwardKinematicsComputeToLink)->Arg(0)->Arg(1);

// The name-keyed map of every link below the base (arm7 has a gripper branch).
void BM_ForwardKinematicsAllLinks(benchmark::State& state) {
  const Arm& a = arm(state);
  const yarvel::ForwardKinematics fk(a.robot, a.end_link, "");
  const Eigen::VectorXd q = sampleJoints(fk.getNumJoints());
  for (auto _ : state) benchmark::DoNotOptimize(fk.computeAllLinkTransforms(q));
}
BENCHMARK(BM_ForwardKinematicsAllLinks)->Arg(0)->Arg(1);

// All link poses into a reused list (names from getAllLinkNames()).
void BM_ForwardKinematicsAllLinkPosesInto(benchmark::State& state) {
  const Arm& a = arm(state);
  const yarvel::ForwardKinematics fk(a.robot, a.end_link, "");
  const Eigen::VectorXd q = sampleJoints(fk.getNumJoints());
  // Starts empty, so the first pass has to size it and later passes find the storage in place.
  std::vector<yarvel::Transform> poses;
  for (auto _ : state) {
    fk.computeAllLinkPoses(q, poses);
    benchmark::DoNotOptimize(poses.data());
  }
}
BENCHMARK(BM_ForwardKinematicsAllLinkPosesInto)->Arg(0)->Arg(1);

// Both kinds: the robot is range(0), the kind range(1).
void BM_Jacobian(benchmark::State& state) {
  const Arm& a = arm(state);
  const yarvel::JacobianCalculator jacobian(a.robot, a.end_link, "");
  // The vector's length must match the chain to the end link. Fetching that chain before the loop
  // also keeps any work ensureChain does out of the timing.
  const Eigen::VectorXd q = sampleJoints(jacobian.ensureChain(a.end_link).getNumJoints());
  const auto type = static_cast<JacobianType>(state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(jacobian.compute(q, type));
  // Replaces the label that arm() set, so it has to come after that call; the result reads like
  // "arm6 Analytic".
  state.SetLabel(a.label + (type == JacobianType::Analytic ? " Analytic" : " Geometric"));
}
BENCHMARK(BM_Jacobian)->ArgsProduct({{0, 1}, {0, 1}});

void BM_JacobianInto(benchmark::State& state) {
  const Arm& a = arm(state);
  const yarvel::JacobianCalculator jacobian(a.robot, a.end_link, "");
  const Eigen::VectorXd q = sampleJoints(jacobian.ensureChain(a.end_link).getNumJoints());
  const auto type = static_cast<JacobianType>(state.range(1));
  // Begins as 0 by 0; only the first pass has to give it its size.
  Eigen::MatrixXd j;
  for (auto _ : state) {
    jacobian.computeInto(q, j, type);
    benchmark::DoNotOptimize(j.data());
  }
  state.SetLabel(a.label + (type == JacobianType::Analytic ? " Analytic" : " Geometric"));
}
BENCHMARK(BM_JacobianInto)->ArgsProduct({{0, 1}, {0, 1}});

void BM_Manipulability(benchmark::State& state) {
  const Arm& a = arm(state);
  const yarvel::JacobianCalculator jacobian(a.robot, a.end_link, "");
  const Eigen::VectorXd q = sampleJoints(jacobian.ensureChain(a.end_link).getNumJoints());
  for (auto _ : state) benchmark::DoNotOptimize(jacobian.getManipulability(q));
}
BENCHMARK(BM_Manipulability)->Arg(0)->Arg(1);

// A random tree of range(0) links (each link hangs from one of the five links
// before it), a revolute joint into each; the chain runs to the last link.
std::shared_ptr<yarvel::Robot> randomTree(int links) {
  auto robot = std::make_shared<yarvel::Robot>("tree");
  // The fixed seed and single draw per link give the same tree for the same size, and make a
  // smaller tree the beginning of a larger one.
  std::mt19937 rng(11);
  robot->addLink(std::make_shared<yarvel::Link>("l0"));
  robot->setRootLink("l0");
  for (int i = 1; i < links; ++i) {
    // The draw is 0 to 4, so the parent is one of i-5 to i-1, clamped to the root near the start:
    // i = 2 with a draw of 4 gives -3, hence 0. The cast keeps the subtraction signed, without
    // which it could not go below zero. As the parent index is below i, the parent link already
    // exists and no cycle can form.
    const int parent = std::max(0, i - 1 - static_cast<int>(rng() % 5));
    const std::string name = "l" + std::to_string(i);
    robot->addLink(std::make_shared<yarvel::Link>(name));
    auto joint =
        std::make_shared<yarvel::Joint>("j" + std::to_string(i), yarvel::JointType::Revolute);
    joint->setParentLink("l" + std::to_string(parent));
    joint->setChildLink(name);
    joint->setOrigin(yarvel::Transform::fromPositionRPY(Eigen::Vector3d(0.01, 0, 0.02),
                                                        Eigen::Vector3d(0, 0, 0.1)));
    // Odd joints turn about z and even ones about y, so consecutive joints in the numbering do not
    // share an axis.
    joint->setAxis(i % 2 ? Eigen::Vector3d::UnitZ() : Eigen::Vector3d::UnitY());
    robot->addJoint(joint);
  }
  return robot;
}

void BM_LargeTreeAllLinks(benchmark::State& state) {
  // The tree benchmarks do not go through arm(), so they set the log level themselves; a filtered
  // run may execute them alone.
  yarvel::getLogger()->set_level(spdlog::level::warn);
  const auto links = static_cast<int>(state.range(0));
  const yarvel::ForwardKinematics fk(randomTree(links), "l" + std::to_string(links - 1), "");
  // Sized by the chain, not the tree: a step back averages 3 links, so 1,000 links give a chain of
  // roughly 333 joints.
  const Eigen::VectorXd q = sampleJoints(fk.getNumJoints());
  for (auto _ : state) benchmark::DoNotOptimize(fk.computeAllLinkTransforms(q));
  // N is the number of links in the whole tree, against which the linear fit is made.
  state.SetComplexityN(state.range(0));
}
// Runs at 1,000, 10,000 and 100,000 links.
BENCHMARK(BM_LargeTreeAllLinks)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

// Construction (chain walk and tree index) of forward kinematics on a long tree.
void BM_LargeTreeConstruction(benchmark::State& state) {
  yarvel::getLogger()->set_level(spdlog::level::warn);
  const auto links = static_cast<int>(state.range(0));
  // Built once ahead of the loop, so generating the tree is not counted.
  const auto robot = randomTree(links);
  const std::string end = "l" + std::to_string(links - 1);
  for (auto _ : state) {
    // The object lives for one pass, so its destruction is timed along with its construction.
    const yarvel::ForwardKinematics fk(robot, end, "");
    benchmark::DoNotOptimize(fk.getNumJoints());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LargeTreeConstruction)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
