// The SQP building blocks shared by the IK solvers.
#include "ik/sqp/sqp_steps.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "ik/robust/collision_steps.hpp"
#include "ik/sqp/daqp_solver.hpp"

namespace yarvel {
namespace detail {
namespace {

using Matrix6d = Eigen::Matrix<double, 6, 6>;

// Relative rotations below this angle count as no orientation error at all.
constexpr double kSmallestOrientationAngle = 1e-9;
// Steps shorter than this are never rescaled (the division would blow up).
constexpr double kSmallestScalableStep = 1e-12;

/// q + alpha * step, clamped element by element into [lower, upper].
void clampedStep(const Eigen::VectorXd& q, double alpha, const Eigen::VectorXd& step,
                 const Eigen::VectorXd& lower, const Eigen::VectorXd& upper, Eigen::VectorXd& out) {
  for (Eigen::Index i = 0; i < q.size(); ++i) {
    out[i] = std::min(std::max(q[i] + alpha * step[i], lower[i]), upper[i]);
  }
}

// Damping of the Gram matrix in the null-space projector, relative to its
// trace: rows of (nearly) zero weight count as free, not as constraints.
constexpr double kProjectorDamping = 1e-12;

/// Adds the secondary objective to the step's QP: with N the projector onto the
/// null space of the weighted Jacobian and C the diagonal weights, the Hessian
/// gains N C N and the linear term -N C (target - q).
void addSecondaryObjective(StepWorkspace& ws, SecondaryObjective& secondary) {
  const Eigen::MatrixXd& jacobian = ws.weighted_jacobian;
  secondary.gram.noalias() = jacobian.lazyProduct(jacobian.transpose());
  const double damping = kProjectorDamping * (1.0 + secondary.gram.trace());
  secondary.gram.diagonal().array() += damping;
  // N = I - J^T (J J^T + eps I)^-1 J
  secondary.projector.noalias() =
      -jacobian.transpose() *
      Eigen::LDLT<Eigen::Matrix<double, 6, 6>>(secondary.gram).solve(jacobian);
  secondary.projector.diagonal().array() += 1.0;
  secondary.weighted_projector.noalias() =
      secondary.weights.asDiagonal() * secondary.projector;  // C N
  ws.hessian.noalias() += secondary.projector * secondary.weighted_projector;
  secondary.pull = secondary.weights.cwiseProduct(secondary.target - ws.q);
  ws.linear.noalias() -= secondary.projector * secondary.pull;
}

/// True when row `row` of a per-component task is bounded, by its own
/// tolerance or by its group's norm; a free row has weight zero.
bool rowBounded(const TaskRows& task, Eigen::Index row) {
  if (std::isfinite(task.bound[row])) return true;
  if (row < 3) return std::isfinite(task.position_norm);
  return std::isfinite(task.rotation_norm) && row - 3 != task.free_axis;
}

/// `value` moved toward zero by `band`, and zero inside it.
double insensitive(double value, double band) {
  if (std::abs(value) <= band) return 0.0;
  return value > 0.0 ? value - band : value + band;
}

/// Shortens `rows` by `band` (radially), and zeroes it when it is no longer.
template <typename Rows>
void insensitiveNorm(Rows&& rows, double band) {
  const double length = rows.norm();
  if (length <= band) {
    rows.setZero();
  } else {
    rows *= (length - band) / length;
  }
}

/// The repulsion of the near contacts: for each pair under the activation
/// distance, weight / 2 (activation - d - g dq)^2 added to the step's QP.
void addRepulsion(StepWorkspace& ws, const ContactStep& contacts) {
  const ContactRows& rows = *contacts.rows;
  for (Eigen::Index i = 0; i < rows.count; ++i) {
    const double shortfall = contacts.activation - rows.distances[i];
    if (shortfall <= 0.0) continue;
    const auto gradient = rows.gradients.row(i);
    ws.hessian.noalias() += contacts.weight * gradient.transpose() * gradient;
    ws.linear.noalias() -= contacts.weight * shortfall * gradient.transpose();
  }
}

/// The step's QP with each near contact as a soft row: g dq >= target - d.
int solveWithContactRows(StepWorkspace& ws, DaQPSolver& qp, const ContactStep& contacts) {
  const ContactRows& rows = *contacts.rows;
  const Eigen::VectorXd row_lower =
      Eigen::VectorXd::Constant(rows.count, contacts.target) - rows.distances.head(rows.count);
  const Eigen::VectorXd row_upper =
      Eigen::VectorXd::Constant(rows.count, std::numeric_limits<double>::infinity());
  return qp.solveQP(ws.hessian, ws.linear, ws.step_lower, ws.step_upper,
                    rows.gradients.topRows(rows.count), row_lower, row_upper);
}

}  // namespace

double SecondaryObjective::cost(const Eigen::VectorXd& q) const {
  return 0.5 * (q - target).cwiseAbs2().dot(weights);
}

RowWeights rowWeights(const SolverConfig& config, bool position_only, bool orientation_only) {
  return {orientation_only ? config.position_anchor_weight : config.position_weight,
          position_only ? config.orientation_anchor_weight : config.orientation_weight};
}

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

Vector6d taskComponents(const Transform& current, const Transform& target, const Vector6d& error,
                        const TaskRows& task, bool with_twist) {
  Vector6d components;
  const Eigen::Matrix3d target_rotation = target.rotation();
  if (task.target_frame) {
    components.head<3>().noalias() = target_rotation.transpose() * error.head<3>();
  } else {
    components.head<3>() = error.head<3>();
  }
  if (task.free_axis < 0) {
    if (task.target_frame) {
      components.tail<3>().noalias() = target_rotation.transpose() * error.tail<3>();
    } else {
      components.tail<3>() = error.tail<3>();
    }
    return components;
  }
  // The rotation from current to target in the frame's coordinates is a
  // twist about the axis after a swing: relative = twist * swing. The swing
  // alone moves the axis, from where the end link's axis is (in the frame's
  // coordinates) onto the axis itself; its angle is the tilt, and its rotation
  // vector follows the frame's rows of the angular Jacobian.
  const Eigen::Matrix3d current_rotation = current.rotation();
  const Eigen::Index axis = task.free_axis;
  const Eigen::Matrix3d relative =
      task.target_frame ? Eigen::Matrix3d(current_rotation.transpose() * target_rotation)
                        : Eigen::Matrix3d(target_rotation * current_rotation.transpose());
  const Eigen::Vector3d unit = Eigen::Vector3d::Unit(axis);
  const Eigen::Vector3d tilted = relative.row(axis).transpose();  // relative^T * unit
  const Eigen::Vector3d across = tilted.cross(unit);
  const double sine = across.norm();
  const double tilt = std::atan2(sine, tilted.dot(unit));
  Eigen::Vector3d swing_vector = Eigen::Vector3d::Zero();
  if (sine > kSmallestOrientationAngle) {
    swing_vector = (tilt / sine) * across;
  } else if (tilt > 1.0) {
    // Upside down: any axis across will do; the one toward the frame's next axis.
    swing_vector = tilt * Eigen::Vector3d::Unit((axis + 1) % 3);
  }
  components.tail<3>() = swing_vector;
  if (with_twist) {
    // twist = relative * swing^T, a rotation about the axis: its angle from
    // the two entries of the plane across the axis.
    const Eigen::Matrix3d swing =
        swing_vector.isZero(0.0)
            ? Eigen::Matrix3d::Identity()
            : Eigen::Matrix3d(Eigen::AngleAxisd(swing_vector.norm(), swing_vector.normalized()));
    const Eigen::Index next = (axis + 1) % 3;
    const Eigen::Index last = (axis + 2) % 3;
    const Eigen::Matrix3d twist = relative * swing.transpose();
    components[3 + axis] = std::atan2(twist(last, next), twist(next, next));
  }
  return components;
}

void weightTaskRows(const TaskRows& task, const RowWeights& weights, const Vector6d& components,
                    Vector6d& weighted) {
  for (Eigen::Index row = 0; row < 6; ++row) {
    if (!rowBounded(task, row)) {
      weighted[row] = 0.0;
    } else if (std::isfinite(task.bound[row])) {
      weighted[row] = insensitive(components[row], kInsensitiveShare * task.bound[row]);
    } else {
      weighted[row] = components[row];
    }
  }
  if (std::isfinite(task.position_norm)) {
    insensitiveNorm(weighted.head<3>(), kInsensitiveShare * task.position_norm);
  }
  if (std::isfinite(task.rotation_norm)) {
    // The free axis's row is zero already, so the norm is that of the others.
    insensitiveNorm(weighted.tail<3>(), kInsensitiveShare * task.rotation_norm);
  }
  weighted.head<3>() *= weights.position;
  weighted.tail<3>() *= weights.orientation;
}

void weightedJacobian(const RowWeights& weights, const Transform& target, const Evaluation& at,
                      Eigen::MatrixXd& out) {
  const Eigen::MatrixXd& jacobian = at.jacobian;
  if (!weights.task.active) {
    out = jacobian;
    applyRowWeights(weights, out);
    return;
  }
  if (weights.task.target_frame) {
    const Eigen::Matrix3d to_target = target.rotation().transpose();
    out.topRows<3>().noalias() = to_target * jacobian.topRows<3>();
    out.bottomRows<3>().noalias() = to_target * jacobian.bottomRows<3>();
  } else {
    out = jacobian;
  }
  for (Eigen::Index row = 0; row < 6; ++row) {
    const double weight = row < 3 ? weights.position : weights.orientation;
    out.row(row) *= rowBounded(weights.task, row) ? weight : 0.0;
  }
}

void evaluate(const JacobianCalculator& kinematics, const Transform& target,
              const RowWeights& weights, const Eigen::VectorXd& q, Evaluation& out) {
  Transform pose;
  kinematics.computePoseAndJacobian(q, pose, out.jacobian);
  evaluateError(pose, target, weights, out);
}

void evaluateError(const Transform& pose, const Transform& target, const RowWeights& weights,
                   Evaluation& out) {
  if (weights.task.free_axis >= 0) {
    // The tilt and the position are all a free-axis task needs: the rotation
    // vector's logarithm, the dearest part of the error, is left out.
    out.error.head<3>() = target.translation() - pose.translation();
    out.error.tail<3>().setZero();
  } else {
    out.error = poseError(pose, target);
  }
  if (weights.task.active) {
    out.components = taskComponents(pose, target, out.error, weights.task, false);
    weightTaskRows(weights.task, weights, out.components, out.weighted);
  } else {
    out.weighted = out.error;
    applyRowWeights(weights, out.weighted);
  }
  out.norm = out.weighted.norm();
}

double adaptiveDamping(const SolverConfig& config, const Eigen::MatrixXd& jacobian) {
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

void jointBounds(const KinematicChain& chain, const SolverConfig& config, double margin,
                 Eigen::VectorXd& lower, Eigen::VectorXd& upper) {
  // The chain's copies of the limits: the robot's joints may be changed by
  // another thread while a solver runs.
  const auto dof = static_cast<Eigen::Index>(chain.getNumJoints());
  lower.resize(dof);
  upper.resize(dof);
  for (Eigen::Index i = 0; i < dof; ++i) {
    const auto& limits = chain.getJointLimits(static_cast<std::size_t>(i));
    if (limits) {
      lower[i] = limits->lower - margin;
      upper[i] = limits->upper + margin;
    } else {
      lower[i] = -config.unbounded_joint_limit;
      upper[i] = config.unbounded_joint_limit;
    }
  }
}

void clampInPlace(Eigen::VectorXd& q, const Eigen::VectorXd& lower, const Eigen::VectorXd& upper) {
  const Eigen::Index count = std::min(q.size(), lower.size());
  for (Eigen::Index i = 0; i < count; ++i) q[i] = std::min(std::max(q[i], lower[i]), upper[i]);
}

StepWorkspace::StepWorkspace(Eigen::Index dof)
    : lower(dof),
      upper(dof),
      q(dof),
      trial(dof),
      step(dof),
      step_lower(dof),
      step_upper(dof),
      linear(dof),
      negated_linear(dof),
      weighted_jacobian(6, dof),
      hessian(dof, dof),
      ldlt(dof),
      current(dof),
      candidate(dof) {}

StepOutcome takeStep(StepWorkspace& ws, DaQPSolver* qp, const SolverConfig& config,
                     const RowWeights& weights, double damping,
                     const JacobianCalculator& kinematics, const Transform& target,
                     SecondaryObjective* secondary, const ContactStep* contacts) {
  StepOutcome outcome;
  const bool near_contacts = contacts != nullptr && contacts->rows->count > 0;
  const bool contact_rows = near_contacts && contacts->as_constraints;
  const Eigen::Index dof = ws.q.size();
  weightedJacobian(weights, target, ws.current, ws.weighted_jacobian);

  ws.hessian.noalias() = ws.weighted_jacobian.transpose().lazyProduct(ws.weighted_jacobian);
  ws.hessian.diagonal().array() += damping;
  ws.linear.noalias() = -ws.weighted_jacobian.transpose() * ws.current.weighted;
  if (secondary != nullptr) addSecondaryObjective(ws, *secondary);
  if (near_contacts && !contact_rows) addRepulsion(ws, *contacts);
  // The QP's variable is the step, so its bounds are the joint bounds relative to q.
  ws.step_lower = ws.lower - ws.q;
  ws.step_upper = ws.upper - ws.q;

  int qp_flag = 0;
  if (qp != nullptr && qp->getNumVariables() != 0) {
    qp_flag = contact_rows ? solveWithContactRows(ws, *qp, *contacts)
                           : qp->solveQP(ws.hessian, ws.linear, ws.step_lower, ws.step_upper);
    outcome.qp_status = qp_flag;
    if (qp_flag > 0) {
      ws.step = Eigen::Map<const Eigen::VectorXd>(qp->getSolution().data(), dof);
      // Not expected with the finite data solveQP lets through, but a
      // non-finite "solution" must not be walked along.
      if (!ws.step.allFinite()) qp_flag = DaQPSolver::kRejectedInput;
    }
  }
  if (qp_flag <= 0) {
    // Fallback damping step: the unconstrained minimiser of the same QP. It
    // ignores the bounds; the clamps below restore them.
    outcome.qp_status = kFallbackStepStatus;
    ws.negated_linear = -ws.linear;
    ws.ldlt.compute(ws.hessian);
    ws.step = ws.ldlt.solve(ws.negated_linear);
    // A non-finite error (NaN or infinite target) gives a non-finite step;
    // staying put keeps the joint vector finite.
    if (!ws.step.allFinite()) ws.step.setZero();
  }

  const double step_norm = ws.step.norm();
  outcome.step_norm = step_norm;
  if (step_norm > config.max_step_size && step_norm > kSmallestScalableStep) {
    ws.step *= config.max_step_size / step_norm;
  }

  double alpha = 1.0;
  const double error = ws.current.norm;
  for (std::size_t trial = 0; trial < (near_contacts ? 0 : config.max_line_search_steps); ++trial) {
    if (alpha < config.line_search_min_alpha) break;
    clampedStep(ws.q, alpha, ws.step, ws.lower, ws.upper, ws.trial);
    evaluate(kinematics, target, weights, ws.trial, ws.candidate);
    if (ws.candidate.norm + config.line_search_improvement < error) {
      ws.q.swap(ws.trial);
      std::swap(ws.current, ws.candidate);
      outcome.accepted = true;
      return outcome;
    }
    alpha *= config.line_search_shrink;
  }
  // No trial improved enough: take the full step anyway, so that the solve can
  // leave a plateau; its error is measured by the next iteration.
  clampedStep(ws.q, 1.0, ws.step, ws.lower, ws.upper, ws.trial);
  // An unchanged q would make every later iteration repeat this one exactly.
  outcome.moved = ws.trial != ws.q;
  ws.q.swap(ws.trial);
  return outcome;
}

}  // namespace detail
}  // namespace yarvel
