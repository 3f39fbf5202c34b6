// yarvel beside Pinocchio on the same calls: the end pose, the Analytic
// (base-frame) Jacobian and the Geometric (end-frame) Jacobian of four arms, each
// timed over the same 1,024 random configurations within the joint limits.
// After the timings it prints yarvel's time over Pinocchio's for every robot and
// call (the fastest repetition of each side).
//
// Pinocchio's model is built here from yarvel's chain through Pinocchio's public
// API (the wheel ships no URDF headers for its parser): one joint per moving
// joint, the fixed joints folded into the next joint's placement and into the
// end frame, and a joint about a coordinate axis taken as Pinocchio's joint for
// that axis. Its algorithms are header templates, compiled here with this
// program's flags. Before timing, both libraries' results are compared.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/multibody.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "yarvel/forward_kinematics.hpp"
#include "yarvel/jacobian_calculator.hpp"
#include "yarvel/logger.hpp"
#include "yarvel/urdf_parser.hpp"

namespace {

constexpr std::size_t kConfigurations = 1024;

struct RobotCase {
  const char* label;
  std::string urdf;
  const char* end_link;
};

// example-robot-data has no iiwa: its 7-joint xArm stands in for one.
std::vector<RobotCase> robotCases() {
  const std::string erd = YARVEL_PEERS_ROBOTS_DIR;
  return {{"panda", erd + "/panda_description/urdf/panda.urdf", "panda_hand_tcp"},
          {"ur5", erd + "/ur_description/urdf/ur5_robot.urdf", "tool0"},
          {"xarm7", erd + "/xarm_description/urdf/xarm7.urdf", "link_eef"},
          {"arm7", std::string(YARVEL_ROBOTS_DIR) + "/arm7.urdf", "tool"}};
}

/// One robot as both libraries see it, with the configurations both are fed.
struct Subject {
  std::unique_ptr<yarvel::ForwardKinematics> fk;
  std::unique_ptr<yarvel::JacobianCalculator> jacobian;
  pinocchio::Model model;
  std::unique_ptr<pinocchio::Data> data;
  pinocchio::FrameIndex frame = 0;
  std::vector<Eigen::VectorXd> yarvel_q;
  std::vector<Eigen::VectorXd> pinocchio_q;
};

// Random values within each joint's limits ([-pi, pi] without them), written
// into both libraries' configuration vectors (a joint without limits is two
// entries, cos and sin, in Pinocchio's).
void sampleConfigurations(Subject& s) {
  const auto& joints = s.fk->getChain().getJoints();
  std::mt19937 rng(2024);
  for (std::size_t n = 0; n < kConfigurations; ++n) {
    Eigen::VectorXd q(static_cast<Eigen::Index>(joints.size()));
    Eigen::VectorXd pin_q = pinocchio::neutral(s.model);
    for (std::size_t i = 0; i < joints.size(); ++i) {
      const auto& limits = s.fk->getChain().getJointLimits(i);
      const double lower = limits ? limits->lower : -M_PI, upper = limits ? limits->upper : M_PI;
      const double value = std::uniform_real_distribution<double>(lower, upper)(rng);
      q[static_cast<Eigen::Index>(i)] = value;
      const auto& joint = s.model.joints[s.model.getJointId(joints[i]->getName())];
      if (joint.nq() == 1) {
        pin_q[joint.idx_q()] = value;
      } else {
        pin_q[joint.idx_q()] = std::cos(value);
        pin_q[joint.idx_q() + 1] = std::sin(value);
      }
    }
    s.yarvel_q.push_back(q);
    s.pinocchio_q.push_back(pin_q);
  }
}

pinocchio::JointModel pinocchioJoint(const yarvel::Joint& joint) {
  const Eigen::Vector3d axis = joint.getAxis();
  const bool continuous = joint.getType() == yarvel::JointType::Continuous;
  if (joint.getType() == yarvel::JointType::Prismatic) {
    if (axis == Eigen::Vector3d::UnitX()) return pinocchio::JointModelPX();
    if (axis == Eigen::Vector3d::UnitY()) return pinocchio::JointModelPY();
    if (axis == Eigen::Vector3d::UnitZ()) return pinocchio::JointModelPZ();
    return pinocchio::JointModelPrismaticUnaligned(axis.normalized());
  }
  if (joint.getType() != yarvel::JointType::Revolute && !continuous) {
    throw std::runtime_error("peers_bench: joint '" + joint.getName() + "' has another type");
  }
  if (axis == Eigen::Vector3d::UnitX()) {
    return continuous ? pinocchio::JointModel(pinocchio::JointModelRUBX())
                      : pinocchio::JointModel(pinocchio::JointModelRX());
  }
  if (axis == Eigen::Vector3d::UnitY()) {
    return continuous ? pinocchio::JointModel(pinocchio::JointModelRUBY())
                      : pinocchio::JointModel(pinocchio::JointModelRY());
  }
  if (axis == Eigen::Vector3d::UnitZ()) {
    return continuous ? pinocchio::JointModel(pinocchio::JointModelRUBZ())
                      : pinocchio::JointModel(pinocchio::JointModelRZ());
  }
  if (continuous) return pinocchio::JointModelRevoluteUnboundedUnaligned(axis.normalized());
  return pinocchio::JointModelRevoluteUnaligned(axis.normalized());
}

// The chain as a Pinocchio model; returns the end link's frame.
pinocchio::FrameIndex buildPinocchioModel(const yarvel::KinematicChain& chain,
                                          pinocchio::Model& model) {
  pinocchio::JointIndex parent = 0;
  pinocchio::SE3 placement = pinocchio::SE3::Identity();  // since the last moving joint
  for (const auto& joint : chain.getAllJoints()) {
    const yarvel::Transform origin = joint->getOrigin();
    placement = placement * pinocchio::SE3(origin.rotation(), origin.translation());
    if (!joint->isActuated()) continue;
    if (joint->getMimic()) throw std::runtime_error("peers_bench: mimic joints are not built");
    parent = model.addJoint(parent, pinocchioJoint(*joint), placement, joint->getName());
    placement.setIdentity();
  }
  return model.addFrame(
      pinocchio::Frame(chain.getEndLink(), parent, placement, pinocchio::OP_FRAME));
}

// Both libraries must agree on every call before their times mean anything.
void checkAgreement(const Subject& s, const char* label) {
  pinocchio::Data data(s.model);
  pinocchio::Data::Matrix6x expected = pinocchio::Data::Matrix6x::Zero(6, s.model.nv);
  for (std::size_t n = 0; n < 8; ++n) {
    pinocchio::forwardKinematics(s.model, data, s.pinocchio_q[n]);
    const pinocchio::SE3& pose = pinocchio::updateFramePlacement(s.model, data, s.frame);
    const yarvel::Transform mine = s.fk->compute(s.yarvel_q[n]);
    double error = (mine.rotation() - pose.rotation()).cwiseAbs().maxCoeff() +
                   (mine.translation() - pose.translation()).cwiseAbs().maxCoeff();
    for (const auto frame : {pinocchio::LOCAL_WORLD_ALIGNED, pinocchio::LOCAL}) {
      pinocchio::computeFrameJacobian(s.model, data, s.pinocchio_q[n], s.frame, frame, expected);
      const auto kind = frame == pinocchio::LOCAL ? yarvel::JacobianType::Geometric
                                                  : yarvel::JacobianType::Analytic;
      error += (s.jacobian->compute(s.yarvel_q[n], kind) - expected).cwiseAbs().maxCoeff();
    }
    if (!(error < 1e-9)) {
      throw std::runtime_error(std::string("peers_bench: ") + label +
                               ": yarvel and Pinocchio disagree by " + std::to_string(error));
    }
  }
}

Subject makeSubject(const RobotCase& c) {
  Subject s;
  const auto robot = yarvel::URDFParser().parseFile(c.urdf);
  s.fk = std::make_unique<yarvel::ForwardKinematics>(robot, c.end_link, "");
  s.jacobian = std::make_unique<yarvel::JacobianCalculator>(robot, c.end_link, "");
  s.frame = buildPinocchioModel(s.fk->getChain(), s.model);
  s.data = std::make_unique<pinocchio::Data>(s.model);
  sampleConfigurations(s);
  checkAgreement(s, c.label);
  return s;
}

const Subject& subject(std::size_t robot) {
  static const std::vector<Subject> subjects = [] {
    yarvel::getLogger()->set_level(spdlog::level::warn);
    std::vector<Subject> all;
    for (const RobotCase& c : robotCases()) all.push_back(makeSubject(c));
    return all;
  }();
  return subjects.at(robot);
}

enum class Call { Pose, Analytic, Geometric };

void yarvelCall(benchmark::State& state, std::size_t robot, Call call) {
  const Subject& s = subject(robot);
  yarvel::Transform pose;
  Eigen::MatrixXd j(6, s.model.nv);
  const auto kind =
      call == Call::Geometric ? yarvel::JacobianType::Geometric : yarvel::JacobianType::Analytic;
  std::size_t n = 0;
  for (auto _ : state) {
    const Eigen::VectorXd& q = s.yarvel_q[n++ % kConfigurations];
    if (call == Call::Pose) {
      s.fk->compute(q, pose);
      benchmark::DoNotOptimize(pose);
    } else {
      s.jacobian->computeInto(q, j, kind);
      benchmark::DoNotOptimize(j.data());
    }
  }
}

void pinocchioCall(benchmark::State& state, std::size_t robot, Call call) {
  const Subject& s = subject(robot);
  pinocchio::Data& data = *s.data;
  pinocchio::Data::Matrix6x j = pinocchio::Data::Matrix6x::Zero(6, s.model.nv);
  const auto frame = call == Call::Geometric ? pinocchio::LOCAL : pinocchio::LOCAL_WORLD_ALIGNED;
  std::size_t n = 0;
  for (auto _ : state) {
    const Eigen::VectorXd& q = s.pinocchio_q[n++ % kConfigurations];
    if (call == Call::Pose) {
      pinocchio::forwardKinematics(s.model, data, q);
      benchmark::DoNotOptimize(pinocchio::updateFramePlacement(s.model, data, s.frame));
    } else {
      pinocchio::computeFrameJacobian(s.model, data, q, s.frame, frame, j);
      benchmark::DoNotOptimize(j.data());
    }
  }
}

const char* const kCallNames[] = {"pose", "analytic", "geometric"};

// Each robot's calls side by side: yarvel, then Pinocchio, for each call.
void registerBenchmarks() {
  const auto cases = robotCases();
  for (std::size_t r = 0; r < cases.size(); ++r) {
    for (Call call : {Call::Pose, Call::Analytic, Call::Geometric}) {
      const std::string suffix =
          std::string(cases[r].label) + "/" + kCallNames[static_cast<int>(call)];
      benchmark::RegisterBenchmark(("yarvel/" + suffix).c_str(), yarvelCall, r, call);
      benchmark::RegisterBenchmark(("pinocchio/" + suffix).c_str(), pinocchioCall, r, call);
    }
  }
}

// The console output as usual, and the fastest run of each benchmark kept for
// the table of ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      const std::string name = run.run_name.function_name;
      const double ns = run.GetAdjustedRealTime();
      const auto found = fastest_.find(name);
      if (found == fastest_.end() || ns < found->second) fastest_[name] = ns;
    }
  }

  void printRatios() const {
    std::printf("\nyarvel / Pinocchio (fastest run of each)\n%-8s", "robot");
    for (const char* call : kCallNames) std::printf(" %10s", call);
    std::printf("\n");
    for (const RobotCase& c : robotCases()) {
      std::printf("%-8s", c.label);
      for (const char* call : kCallNames) {
        const std::string suffix = std::string(c.label) + "/" + call;
        const auto mine = fastest_.find("yarvel/" + suffix);
        const auto theirs = fastest_.find("pinocchio/" + suffix);
        if (mine == fastest_.end() || theirs == fastest_.end()) {
          std::printf(" %10s", "-");
        } else {
          std::printf(" %10.2f", mine->second / theirs->second);
        }
      }
      std::printf("\n");
    }
  }

 private:
  std::map<std::string, double> fastest_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  registerBenchmarks();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
