// SQPIKSolver: set-up, task error, weights, bounds and the solve loop.
#include <Eigen/Cholesky>
#include <Eigen/Geometry>
#include <Eigen/LU>
#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ik/daqp_solver.hpp"
#include "kinematics/singular_values.hpp"
#include "yarvel/ik_solver.hpp"
#include "yarvel/logger.hpp"

namespace yarvel {
namespace {

using Vector6d = Eigen::Matrix<double, 6, 1>;
using Matrix6d = Eigen::Matrix<double, 6, 6>;

// Relative rotations below this angle count as no orientation error at all.
constexpr double kSmallestOrientationAngle = 1e-9;
// Steps shorter than this are never rescaled (the division would blow up).
constexpr double kSmallestScalableStep = 1e-12;
// An error change below kStagnationDelta for kStagnationRun iterations in a row
// is reported once as stagnation.
constexpr double kStagnationDelta = 1e-6;
constexpr std::size_t kStagnationRun = 10;
// qp_status of an iteration that took the fallback damping step.
constexpr int kFallbackStepStatus = -5;
constexpr std::size_t kHistoryInFailureReport = 10;
// The history is reserved up front, but never more than this: an enormous
// max_iterations must not turn into an enormous allocation before iterating.
constexpr std::size_t kLargestHistoryReserve = 4096;

/// Weights of the position and orientation rows in the current task mode.
struct RowWeights {
  double position;
  double orientation;
};

RowWeights rowWeights(const SolverConfig& config, bool position_only, bool orientation_only) {
  return {orientation_only ? config.position_anchor_weight : config.position_weight,
          position_only ? config.orientation_anchor_weight : config.orientation_weight};
}

/// Scales the first three rows by the position weight and the last three by
/// the orientation weight (the same rows for a 6-row input).
template <typename Derived>
void applyRowWeights(const RowWeights& weights, Eigen::MatrixBase<Derived>& rows) {
  const Eigen::Index count = rows.rows();
  const Eigen::Index head = std::min<Eigen::Index>(3, count);
  const Eigen::Index tail = std::min<Eigen::Index>(3, count);
  rows.topRows(head) *= weights.position;
  rows.bottomRows(tail) *= weights.orientation;
}

/// Position difference, then the rotation vector of R_current^T R_target
/// expressed in base coordinates; points from `current` toward `target`.
Vector6d poseError(const Transform& current, const Transform& target) {
  Vector6d error;
  error.head<3>() = target.translation() - current.translation();
  const Eigen::Matrix3d current_rotation = current.rotation();
  const Eigen::Matrix3d relative = current_rotation.transpose() * target.rotation();
  const Eigen::AngleAxisd angle_axis{Eigen::Quaterniond(relative)};
  if (std::abs(angle_axis.angle()) < kSmallestOrientationAngle) {
    error.tail<3>().setZero();
  } else {
    error.tail<3>() = current_rotation * (angle_axis.angle() * angle_axis.axis());
  }
  return error;
}

/// The pose error at one joint vector, raw and weighted, with its weighted norm.
struct Evaluation {
  Vector6d error = Vector6d::Zero();
  Vector6d weighted = Vector6d::Zero();
  double norm = 0.0;
};

void evaluate(const ForwardKinematics& fk, const Transform& target, const RowWeights& weights,
              const Eigen::VectorXd& q, Evaluation& out) {
  out.error = poseError(fk.compute(q, false), target);
  out.weighted = out.error;
  applyRowWeights(weights, out.weighted);
  out.norm = out.weighted.norm();
}

/// Base damping, raised near singular configurations: the manipulability
/// sqrt|det(J J^T)| of the unweighted Jacobian below the threshold adds up to
/// max_adaptive_regularization.
double damping(const SolverConfig& config, const Eigen::MatrixXd& jacobian) {
  double lambda = config.regularization;
  if (!config.enable_adaptive_regularization) return lambda;
  Matrix6d gram;
  gram.noalias() = jacobian.lazyProduct(jacobian.transpose());
  const double manipulability =
      std::sqrt(std::abs(Eigen::PartialPivLU<Matrix6d>(gram).determinant()));
  if (manipulability < config.manipulability_threshold) {
    const double shortfall = 1.0 - manipulability / config.manipulability_threshold;
    lambda += config.max_adaptive_regularization * shortfall * shortfall;
  }
  return lambda;
}

/// Clamps q element by element into [lower, upper] (over the common length).
void clampInPlace(Eigen::VectorXd& q, const Eigen::VectorXd& lower, const Eigen::VectorXd& upper) {
  const Eigen::Index count = std::min(q.size(), lower.size());
  for (Eigen::Index i = 0; i < count; ++i) q[i] = std::min(std::max(q[i], lower[i]), upper[i]);
}

/// q + alpha * step, clamped element by element into [lower, upper].
void clampedStep(const Eigen::VectorXd& q, double alpha, const Eigen::VectorXd& step,
                 const Eigen::VectorXd& lower, const Eigen::VectorXd& upper, Eigen::VectorXd& out) {
  for (Eigen::Index i = 0; i < q.size(); ++i) {
    out[i] = std::min(std::max(q[i] + alpha * step[i], lower[i]), upper[i]);
  }
}

// ---- Diagnostic reports -------------------------------------------------------------------

void appendList(std::ostringstream& out, const double* values, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out << ", ";
    out << values[i];
  }
}

void appendList(std::ostringstream& out, const Eigen::VectorXd& values) {
  appendList(out, values.data(), static_cast<std::size_t>(values.size()));
}

// A plain division: infinite when only the smallest value is zero, NaN when all are.
double conditionNumber(const Eigen::VectorXd& singular_values) {
  return singular_values[0] / singular_values[singular_values.size() - 1];
}

void appendConditioning(std::ostringstream& out, const Eigen::MatrixXd& jacobian) {
  const Eigen::VectorXd values = detail::singularValues(jacobian);
  out << std::fixed << std::setprecision(2)
      << "  Jacobian condition number: " << conditionNumber(values) << "\n";
  out << std::scientific << std::setprecision(2) << "  Singular values: [";
  appendList(out, values);
  out << "]\n";
}

std::string stagnationReport(std::size_t iteration, double error, const Eigen::MatrixXd& jacobian,
                             const Eigen::VectorXd& q) {
  std::ostringstream out;
  out << "[IK] Stagnation detected at iter " << iteration << ":\n";
  out << std::scientific << std::setprecision(4) << "  Error: " << error << "\n";
  appendConditioning(out, jacobian);
  out << std::fixed << std::setprecision(3) << "  Joint config: [";
  appendList(out, q);
  out << "]";
  return out.str();
}

std::string failureReport(const SolverStatus& status, const Vector6d& error,
                          const Eigen::MatrixXd& jacobian, const Eigen::VectorXd& q) {
  std::ostringstream out;
  out << "[IK] FAILED after " << status.iterations << " iterations:\n";
  out << std::scientific << std::setprecision(4);
  out << "  Final error norm: " << status.final_error_norm << "\n";
  out << "  Position error: [";
  appendList(out, error.data(), 3);
  out << "]\n  Orientation error: [";
  appendList(out, error.data() + 3, 3);
  out << "]\n";
  out << "  Position error norm: " << error.head<3>().norm() << "\n";
  out << "  Orientation error norm: " << error.tail<3>().norm() << "\n";
  appendConditioning(out, jacobian);
  out << std::fixed << std::setprecision(3) << "  Final joint config: [";
  appendList(out, q);
  out << "]\n";
  const std::vector<double>& history = status.error_history;
  const std::size_t shown = std::min(history.size(), kHistoryInFailureReport);
  out << std::scientific << std::setprecision(2) << "  Error history (last 10): [";
  appendList(out, history.data() + (history.size() - shown), shown);
  out << "]";
  return out.str();
}

}  // namespace

/// Buffers of the solve loop, sized for the DOF once and reused by every solve.
struct SQPIKSolver::Workspace {
  explicit Workspace(Eigen::Index dof)
      : lower(dof),
        upper(dof),
        q(dof),
        trial(dof),
        step(dof),
        step_lower(dof),
        step_upper(dof),
        linear(dof),
        negated_linear(dof),
        jacobian(6, dof),
        weighted_jacobian(6, dof),
        hessian(dof, dof),
        ldlt(dof) {}

  Eigen::VectorXd lower;  // joint bounds of the current solve
  Eigen::VectorXd upper;
  Eigen::VectorXd q;      // current joint vector
  Eigen::VectorXd trial;  // line-search candidate
  Eigen::VectorXd step;
  Eigen::VectorXd step_lower;  // bounds on the step: lower - q, upper - q
  Eigen::VectorXd step_upper;
  Eigen::VectorXd linear;  // f = -J_w^T e_w
  Eigen::VectorXd negated_linear;
  Eigen::MatrixXd jacobian;  // unweighted Analytic Jacobian at q
  Eigen::MatrixXd weighted_jacobian;
  Eigen::MatrixXd hessian;
  Eigen::LDLT<Eigen::MatrixXd> ldlt;
  Evaluation current;    // error at q
  Evaluation candidate;  // error at trial
  // The Jacobian calculator's chain and scratch space for the end link, looked
  // up on the first Jacobian and kept: the calculator never drops them.
  const KinematicChain* jacobian_chain = nullptr;
  JacobianCalculator::JointFrameCache* jacobian_cache = nullptr;
};

SQPIKSolver::SQPIKSolver(std::shared_ptr<const Robot> robot, const std::string& end_link,
                         const std::string& base_link)
    : IKSolver(std::move(robot), end_link, base_link),
      fk_solver_(robot_, end_link_, base_link_),
      jacobian_calculator_(robot_, end_link_, base_link_),
      qp_solver_(std::make_unique<DaQPSolver>(static_cast<int>(fk_solver_.getNumJoints()))),
      workspace_(
          std::make_unique<Workspace>(static_cast<Eigen::Index>(fk_solver_.getNumJoints()))) {}

SQPIKSolver::~SQPIKSolver() = default;

Eigen::VectorXd SQPIKSolver::buildTaskError(const Transform& current,
                                            const Transform& target) const {
  return poseError(current, target);
}

Eigen::VectorXd SQPIKSolver::weightError(const Eigen::VectorXd& error) const {
  Eigen::VectorXd weighted = error;
  applyRowWeights(rowWeights(config_, position_only_, orientation_only_), weighted);
  return weighted;
}

Eigen::MatrixXd SQPIKSolver::weightJacobian(const Eigen::MatrixXd& jacobian) const {
  Eigen::MatrixXd weighted = jacobian;
  applyRowWeights(rowWeights(config_, position_only_, orientation_only_), weighted);
  return weighted;
}

void SQPIKSolver::computeJointBounds(Eigen::VectorXd& lower, Eigen::VectorXd& upper) const {
  const auto& joints = fk_solver_.getChain().getJoints();
  const auto dof = static_cast<Eigen::Index>(joints.size());
  lower.resize(dof);
  upper.resize(dof);
  for (Eigen::Index i = 0; i < dof; ++i) {
    const auto& limits = joints[static_cast<std::size_t>(i)]->getLimits();
    if (limits) {
      lower[i] = limits->lower - config_.joint_limit_margin;
      upper[i] = limits->upper + config_.joint_limit_margin;
    } else {
      lower[i] = -config_.unbounded_joint_limit;
      upper[i] = config_.unbounded_joint_limit;
    }
  }
}

void SQPIKSolver::clampToJointLimits(Eigen::VectorXd& q) const {
  Eigen::VectorXd lower;
  Eigen::VectorXd upper;
  computeJointBounds(lower, upper);
  clampInPlace(q, lower, upper);
}

SolverStatus SQPIKSolver::solve(const Transform& target_pose, const Eigen::VectorXd& initial_guess,
                                Eigen::VectorXd& solution) {
  SolverStatus status;
  const auto dof = static_cast<Eigen::Index>(fk_solver_.getNumJoints());
  if (dof == 0) {
    status.message = "No actuated joints in chain";
    return status;
  }

  Workspace& ws = *workspace_;
  if (initial_guess.size() == dof) {
    ws.q = initial_guess;
  } else if (initial_guess.size() != 0) {
    throw std::invalid_argument("Initial guess dimension mismatch");
  } else if (warm_start_ && warm_start_->size() == dof) {
    ws.q = *warm_start_;
  } else {
    ws.q.setZero();
  }

  // The bounds do not depend on q, so one computation serves the clamp and the loop.
  computeJointBounds(ws.lower, ws.upper);
  clampInPlace(ws.q, ws.lower, ws.upper);

  const SolverConfig& config = config_;
  const RowWeights weights = rowWeights(config, position_only_, orientation_only_);
  const std::shared_ptr<spdlog::logger> logger = getLogger();
  status.error_history.reserve(std::min(config.max_iterations, kLargestHistoryReserve));
  logger->debug("[IK] Starting solve: DOF={}, max_iter={}, tolerance={}", dof,
                config.max_iterations, config.tolerance);

  const auto computeJacobian = [&] {
    if (ws.jacobian_chain == nullptr) {
      const std::string link = jacobian_calculator_.resolveLink("");
      ws.jacobian_chain = &jacobian_calculator_.ensureChain(link);
      ws.jacobian_cache =
          &jacobian_calculator_.ensureCache(link, ws.jacobian_chain->getNumJoints());
    }
    jacobian_calculator_.computeAnalyticalJacobian(ws.q, *ws.jacobian_chain, *ws.jacobian_cache,
                                                   ws.jacobian);
  };

  double previous_error = std::numeric_limits<double>::max();
  std::size_t stall_count = 0;
  // True while ws.current holds the error at ws.q, so that an accepted
  // line-search trial is not evaluated a second time by the next iteration.
  bool current_is_valid = false;

  for (std::size_t iteration = 0; iteration < config.max_iterations; ++iteration) {
    if (!current_is_valid) evaluate(fk_solver_, target_pose, weights, ws.q, ws.current);
    current_is_valid = true;
    const double error = ws.current.norm;
    status.iterations = iteration + 1;
    status.error_history.push_back(error);

    if (error < config.tolerance) {
      status.converged = true;
      status.final_error_norm = error;
      logger->debug("[IK] Converged at iteration {}: error={:.6e}", iteration, error);
      break;
    }

    bool stagnated = false;
    if (std::abs(previous_error - error) < kStagnationDelta) {
      stagnated = ++stall_count == kStagnationRun;
    } else {
      stall_count = 0;
    }

    computeJacobian();
    if (stagnated && logger->should_log(spdlog::level::warn)) {
      logger->warn("{}", stagnationReport(iteration, error, ws.jacobian, ws.q));
    }
    ws.weighted_jacobian = ws.jacobian;
    applyRowWeights(weights, ws.weighted_jacobian);

    ws.hessian.noalias() = ws.weighted_jacobian.transpose().lazyProduct(ws.weighted_jacobian);
    ws.hessian.diagonal().array() += damping(config, ws.jacobian);
    ws.linear.noalias() = -ws.weighted_jacobian.transpose() * ws.current.weighted;
    ws.step_lower = ws.lower - ws.q;
    ws.step_upper = ws.upper - ws.q;

    int qp_flag = 0;
    if (qp_solver_ && qp_solver_->getNumVariables() != 0) {
      qp_flag = qp_solver_->solveQP(ws.hessian, ws.linear, ws.step_lower, ws.step_upper);
      status.qp_status = qp_flag;
      if (qp_flag > 0) {
        ws.step = Eigen::Map<const Eigen::VectorXd>(qp_solver_->getSolution().data(), dof);
        // Not expected with the finite data solveQP lets through, but a
        // non-finite "solution" must not be walked along.
        if (!ws.step.allFinite()) qp_flag = DaQPSolver::kRejectedInput;
      }
    }
    if (qp_flag <= 0) {
      // Fallback damping step: the unconstrained minimiser of the same QP. It
      // ignores the bounds; the clamps below restore them.
      status.qp_status = kFallbackStepStatus;
      ws.negated_linear = -ws.linear;
      ws.ldlt.compute(ws.hessian);
      ws.step = ws.ldlt.solve(ws.negated_linear);
      // A non-finite error (NaN or infinite target) gives a non-finite step;
      // staying put keeps the joint vector finite.
      if (!ws.step.allFinite()) ws.step.setZero();
    }

    const double step_norm = ws.step.norm();
    status.final_step_norm = step_norm;
    if (step_norm > config.max_step_size && step_norm > kSmallestScalableStep) {
      ws.step *= config.max_step_size / step_norm;
    }

    double alpha = 1.0;
    double accepted_error = error;
    bool accepted = false;
    for (std::size_t trial = 0; trial < config.max_line_search_steps; ++trial) {
      if (alpha < config.line_search_min_alpha) break;
      clampedStep(ws.q, alpha, ws.step, ws.lower, ws.upper, ws.trial);
      evaluate(fk_solver_, target_pose, weights, ws.trial, ws.candidate);
      if (ws.candidate.norm + config.line_search_improvement < accepted_error) {
        ws.q.swap(ws.trial);
        std::swap(ws.current, ws.candidate);
        accepted_error = ws.current.norm;
        accepted = true;
        break;
      }
      alpha *= config.line_search_shrink;
    }
    if (!accepted) {
      // No trial improved enough: take the full step anyway, so that the solve
      // can leave a plateau; its error is measured by the next iteration.
      clampedStep(ws.q, 1.0, ws.step, ws.lower, ws.upper, ws.q);
      current_is_valid = false;
    }
    previous_error = error;
  }

  solution = ws.q;
  // A NaN guess leaves q NaN; storing it would spoil every later warm start.
  if (config.enable_warm_start && ws.q.allFinite()) warm_start_ = ws.q;

  if (status.converged) {
    status.message = "IK converged";
    logger->debug("[IK] Success: iterations={}, final_error={:.6e}", status.iterations,
                  status.final_error_norm);
    return status;
  }

  if (!current_is_valid) evaluate(fk_solver_, target_pose, weights, ws.q, ws.current);
  status.final_error_norm = ws.current.norm;
  status.message = "Maximum iterations reached";
  if (logger->should_log(spdlog::level::warn)) {
    computeJacobian();
    logger->warn("{}", failureReport(status, ws.current.error, ws.jacobian, ws.q));
  }
  return status;
}

}  // namespace yarvel
