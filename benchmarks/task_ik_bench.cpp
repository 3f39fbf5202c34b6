// The differential-IK step of a control loop.
//
// BM_DifferentialStep: one DifferentialIK::step on the bundled arm7 (7 arm
// joints, two fingers frozen) with one frame task, a posture and the position
// and velocity limits, the target moving on a circle of 0.1 m at 0.5 m/s at
// 1 kHz, q integrated from the velocities.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "yarvel/task_ik.hpp"
#include "yarvel/urdf_parser.hpp"

namespace {

using yarvel::Transform;

std::shared_ptr<yarvel::Robot> loadArm7() {
  return yarvel::URDFParser().parseFile(std::string(YARVEL_ROBOTS_DIR) + "/arm7.urdf");
}

Transform linkPose(const yarvel::TaskIKSolver& solver, const Eigen::VectorXd& q,
                   const std::string& link) {
  std::vector<Transform> poses;
  solver.getKinematics().computePoses(q, poses);
  return poses[static_cast<std::size_t>(solver.getKinematics().indexOf(link))];
}

void BM_DifferentialStep(benchmark::State& state) {
  const auto robot = loadArm7();
  yarvel::TaskIKSolver solver(*robot);
  solver.freeze({"finger_left_joint"});
  yarvel::DifferentialIK step(solver);
  Eigen::VectorXd q(static_cast<Eigen::Index>(solver.getNumJoints()));
  q.setZero();
  q.head<7>() << 0.0, -0.3, 0.0, 1.8, 0.0, 1.6, 0.7;
  const Transform start = linkPose(solver, q, "tool");
  yarvel::TaskSet tasks;
  tasks.frames.resize(1);
  tasks.frames[0].link = "tool";
  tasks.posture = yarvel::PostureTask{q, 1e-4, 1.0};
  const Eigen::Quaterniond rotation(start.rotation());
  const Eigen::Vector3d centre = start.translation() - Eigen::Vector3d(0.1, 0, 0);
  long i = 0;
  for (auto _ : state) {
    const double angle = 5.0 * 1e-3 * static_cast<double>(++i);
    tasks.frames[0].target = Transform::fromPositionQuaternion(
        centre + 0.1 * Eigen::Vector3d(std::cos(angle), std::sin(angle), 0.0), rotation);
    q += step.step(q, tasks, 1e-3) * 1e-3;
    benchmark::DoNotOptimize(q.data());
  }
}
BENCHMARK(BM_DifferentialStep)->Unit(benchmark::kMicrosecond);

}  // namespace
