// One differential-IK step: a QP on DAQP over the moving entries' velocities.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "ik/sqp/daqp_solver.hpp"
#include "ik/tasks/frame_rows.hpp"
#include "yarvel/task_ik.hpp"

namespace yarvel {
namespace {

/// The highest speed v from which a joint `distance` from its limit still
/// stops there when it moves v dt in this step and then slows by a_max dt per
/// step: v dt + v^2 / (2 a_max) <= distance, with reach = a_max dt.
double stoppingSpeed(double distance, double a_max, double reach) {
  return -reach + std::sqrt(reach * reach + 2.0 * a_max * std::max(distance, 0.0));
}

}  // namespace

/// Buffers of a step, sized once (per task count: grown, never shrunk).
struct DifferentialIK::Workspace {
  explicit Workspace(Eigen::Index joints, Eigen::Index count)
      : velocity(Eigen::VectorXd::Zero(joints)),
        previous(Eigen::VectorXd::Zero(joints)),
        full_rows(6, joints),
        rows(6, count),
        hessian(count, count),
        linear(count),
        lower(count),
        upper(count) {}

  void ensureFrames(std::size_t frames, Eigen::Index joints) {
    while (scratch.size() < frames) scratch.emplace_back(joints);
    if (prepared.capacity() < frames) prepared.reserve(frames);
  }

  Eigen::VectorXd velocity;
  Eigen::VectorXd previous;
  Eigen::MatrixXd full_rows;
  Eigen::MatrixXd rows;
  Eigen::MatrixXd hessian;
  Eigen::VectorXd linear;
  Eigen::VectorXd lower;
  Eigen::VectorXd upper;
  std::vector<Transform> poses;
  std::vector<detail::FrameScratch> scratch;
  std::vector<detail::PreparedFrame> prepared;
};

DifferentialIK::DifferentialIK(const TaskIKSolver& solver)
    : tree_(solver.tree_), lower_(solver.lower_), upper_(solver.upper_), moving_(solver.moving_) {
  const auto joints = static_cast<Eigen::Index>(tree_->getNumJoints());
  velocity_limits_.setConstant(joints, std::numeric_limits<double>::infinity());
  for (Eigen::Index i = 0; i < joints; ++i) {
    const auto& limits = tree_->getJointLimits()[static_cast<std::size_t>(i)];
    if (limits && limits->velocity > 0.0) velocity_limits_[i] = limits->velocity;
  }
  const auto count = static_cast<Eigen::Index>(moving_.size());
  ws_ = std::make_unique<Workspace>(joints, count);
  qp_ = std::make_unique<DaQPSolver>(static_cast<int>(count));
  // A first evaluation sizes the tree's pose buffer.
  tree_->computePoses(Eigen::VectorXd::Zero(joints), ws_->poses);
}

DifferentialIK::~DifferentialIK() = default;

void DifferentialIK::setDamping(double damping) {
  if (!(damping > 0.0) || !std::isfinite(damping)) {
    throw std::invalid_argument("Damping must be positive and finite");
  }
  damping_ = damping;
}

void DifferentialIK::setAccelerationLimits(const Eigen::VectorXd& limits) {
  if (limits.size() != 0 && limits.size() != static_cast<Eigen::Index>(tree_->getNumJoints())) {
    throw std::invalid_argument("Acceleration limits must hold one value per joint, or none");
  }
  for (Eigen::Index i = 0; i < limits.size(); ++i) {
    if (!(limits[i] > 0.0)) {
      throw std::invalid_argument("Acceleration limits must be positive (infinity: none)");
    }
  }
  acceleration_limits_ = limits;
}

void DifferentialIK::reset() { ws_->previous.setZero(); }

const Eigen::VectorXd& DifferentialIK::step(const Eigen::VectorXd& q, const TaskSet& tasks,
                                            double dt) {
  const TreeKinematics& tree = *tree_;
  Workspace& ws = *ws_;
  const auto joints = static_cast<Eigen::Index>(tree.getNumJoints());
  if (!(dt > 0.0) || !std::isfinite(dt)) {
    throw std::invalid_argument("Time step must be positive and finite");
  }
  if (q.size() != joints || !q.allFinite()) {
    throw std::invalid_argument("Joint vector must hold " + std::to_string(joints) +
                                " finite values");
  }
  if (tasks.posture) detail::checkPosture(tree, *tasks.posture);
  ws.ensureFrames(tasks.frames.size(), joints);
  ws.prepared.clear();
  for (const FrameTask& task : tasks.frames)
    ws.prepared.push_back(detail::prepareFrame(tree, task));

  // 0.5 v^T H v + f^T v: each task's rows A = W J dt aim at b = gain W e.
  const auto count = static_cast<Eigen::Index>(moving_.size());
  ws.hessian.setZero();
  ws.hessian.diagonal().setConstant(damping_ * dt * dt);
  ws.linear.setZero();
  for (std::size_t k = 0; k < tasks.frames.size(); ++k) {
    detail::FrameScratch& scratch = ws.scratch[k];
    detail::evaluateFrame(tree, ws.prepared[k], tasks.frames[k].target, q, ws.poses, scratch);
    detail::movingRows(ws.prepared[k], tasks.frames[k].target, scratch, moving_, ws.full_rows,
                       ws.rows);
    ws.rows *= dt;
    ws.hessian.noalias() += ws.rows.transpose() * ws.rows;
    ws.linear.noalias() -= tasks.frames[k].gain * ws.rows.transpose() * scratch.evaluation.weighted;
  }
  if (tasks.posture && tasks.posture->weight > 0.0) {
    const PostureTask& posture = *tasks.posture;
    const double w = posture.weight * dt * dt;
    for (Eigen::Index j = 0; j < count; ++j) {
      const int entry = moving_[static_cast<std::size_t>(j)];
      ws.hessian(j, j) += w;
      ws.linear[j] -= posture.weight * dt * posture.gain * (posture.target[entry] - q[entry]);
    }
  }
  const bool limit_acceleration = acceleration_limits_.size() != 0;
  for (Eigen::Index j = 0; j < count; ++j) {
    const int entry = moving_[static_cast<std::size_t>(j)];
    const double v_max = velocity_limits_[entry];
    double low = std::max(-v_max, (lower_[entry] - q[entry]) / dt);
    double high = std::min(v_max, (upper_[entry] - q[entry]) / dt);
    if (limit_acceleration && std::isfinite(acceleration_limits_[entry])) {
      // Slow enough to stop at the limit, then the change allowed in one step;
      // where the two conflict, the limit wins and the joint brakes as hard as it must.
      const double a_max = acceleration_limits_[entry];
      const double reach = a_max * dt;
      high = std::min(high, stoppingSpeed(upper_[entry] - q[entry], a_max, reach));
      low = std::max(low, -stoppingSpeed(q[entry] - lower_[entry], a_max, reach));
      low = std::min(std::max(low, ws.previous[entry] - reach), high);
      high = std::max(std::min(high, ws.previous[entry] + reach), low);
    }
    // A q outside its bounds: back toward them as fast as the velocity limit allows.
    if (low > high) low = high = std::min(std::max(low > 0.0 ? low : high, -v_max), v_max);
    ws.lower[j] = low;
    ws.upper[j] = high;
  }

  ws.velocity.setZero();
  if (count > 0 && qp_->solveQP(ws.hessian, ws.linear, ws.lower, ws.upper) > 0) {
    const std::vector<double>& solution = qp_->getSolution();
    for (Eigen::Index j = 0; j < count; ++j) {
      const double v = solution[static_cast<std::size_t>(j)];
      ws.velocity[moving_[static_cast<std::size_t>(j)]] = std::isfinite(v) ? v : 0.0;
    }
  }
  ws.previous = ws.velocity;
  return ws.velocity;
}

}  // namespace yarvel
