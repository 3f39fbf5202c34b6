#pragma once

// Building blocks shared by the IK solvers: the task error, the row weights of
// the task modes, joint bounds, and one damped SQP step (DAQP with a fallback,
// step-length limit and line search). Each solver owns its loop around them.

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <cstddef>
#include <limits>

#include "yarvel/forward_kinematics.hpp"
#include "yarvel/ik_solver.hpp"
#include "yarvel/jacobian_calculator.hpp"
#include "yarvel/kinematic_chain.hpp"
#include "yarvel/transform.hpp"

namespace yarvel {

class DaQPSolver;

namespace detail {

using Vector6d = Eigen::Matrix<double, 6, 1>;

/// qp_status of an iteration that took the fallback damping step.
constexpr int kFallbackStepStatus = -5;

/// A task that constrains the pose error component by component: the six rows
/// are the position and rotation errors expressed in the base or the target
/// frame; with a free rotation axis the rotation rows are the swing (the
/// rotation vector that tilts the axis, two components) and the twist angle
/// about the axis. A component is bounded by its own tolerance (`bound`,
/// +infinity: none), and the position rows and the rotation rows other than the
/// free axis's may also be bounded together by a norm (+infinity: none). A row
/// bounded by neither is free: its weight in the step is zero.
struct TaskRows {
  bool active = false;  ///< false: the plain rows of RowWeights (base frame, norm tolerances)
  bool target_frame = true;
  int free_axis = -1;  ///< 0, 1, 2: the rotation rows are swing and twist about this axis
  Vector6d bound = Vector6d::Constant(std::numeric_limits<double>::infinity());
  double position_norm = std::numeric_limits<double>::infinity();
  double rotation_norm = std::numeric_limits<double>::infinity();
};

/// Share of a tolerance inside which a bounded row no longer pulls the step
/// (its error counts as zero): the rows aim inside their band, not at its
/// centre, so a loose tolerance is met in fewer iterations.
constexpr double kInsensitiveShare = 0.5;

/// Weights of the position and orientation rows in the current task mode, and
/// the per-component task when there is one.
struct RowWeights {
  double position;
  double orientation;
  TaskRows task{};
};

RowWeights rowWeights(const SolverConfig& config, bool position_only, bool orientation_only);

/// Scales the first three rows by the position weight and the last three by
/// the orientation weight (the same rows for a 6-row input).
template <typename Derived>
void applyRowWeights(const RowWeights& weights, Eigen::MatrixBase<Derived>& rows) {
  const Eigen::Index count = rows.rows();
  const Eigen::Index head = count < 3 ? count : 3;
  rows.topRows(head) *= weights.position;
  rows.bottomRows(head) *= weights.orientation;
}

/// Position difference, then the rotation vector of R_current^T R_target
/// expressed in base coordinates; points from `current` toward `target`.
Vector6d poseError(const Transform& current, const Transform& target);

/// The components of a per-component task (TaskRows), from the base-frame
/// `error` of poseError(current, target): the position difference and the
/// rotation vector in the task's frame, or with a free axis the swing's rotation
/// vector (zero along the axis) and, in the axis's entry, the twist angle (0
/// unless `with_twist`: the step does not need it). Like the error they point
/// from `current` toward `target`.
Vector6d taskComponents(const Transform& current, const Transform& target, const Vector6d& error,
                        const TaskRows& task, bool with_twist = true);

/// The weighted rows of a per-component task: each bounded row scaled by its
/// group's weight, with the error inside kInsensitiveShare of its tolerance
/// counted as zero (per component, and radially for a norm bound); free rows zero.
void weightTaskRows(const TaskRows& task, const RowWeights& weights, const Vector6d& components,
                    Vector6d& weighted);

/// The pose error at one joint vector, raw and weighted, with its weighted
/// norm, and the unweighted Analytic Jacobian there (with a free axis the raw
/// error's rotation entries are left zero: the components hold the tilt): both come from one pass
/// over the chain, so an accepted line-search trial already holds the Jacobian
/// that the next step needs.
struct Evaluation {
  explicit Evaluation(Eigen::Index dof) : jacobian(6, dof) {}

  Vector6d error = Vector6d::Zero();
  Vector6d components = Vector6d::Zero();  ///< of a per-component task (else unset)
  Vector6d weighted = Vector6d::Zero();
  double norm = 0.0;
  Eigen::MatrixXd jacobian;
};

/// The Jacobian rows the step uses at an evaluation: its unweighted Jacobian
/// with the weights of the task mode; for a per-component task turned into the
/// task's frame with the weights of its rows. (Carrying the angular rows
/// through the swing, so that a spin about the end link's own tilted axis lands
/// on the free row, was tried: more attempts on arm6, no fewer on arm7.)
void weightedJacobian(const RowWeights& weights, const Transform& target, const Evaluation& at,
                      Eigen::MatrixXd& out);

/// The error part of an evaluation (error, components, weighted, norm) of a
/// link at `pose`; the Jacobian is left to the caller. Allocates nothing.
void evaluateError(const Transform& pose, const Transform& target, const RowWeights& weights,
                   Evaluation& out);

/// Evaluates the calculator's end link at q. Allocates nothing.
void evaluate(const JacobianCalculator& kinematics, const Transform& target,
              const RowWeights& weights, const Eigen::VectorXd& q, Evaluation& out);

/// Base damping, raised near singular configurations: the manipulability
/// sqrt|det(J J^T)| of the unweighted Jacobian below the threshold adds up to
/// max_adaptive_regularization, quadratically in the shortfall.
double adaptiveDamping(const SolverConfig& config, const Eigen::MatrixXd& jacobian);

/// Bounds of the chain's joints: limits widened by `margin` on both sides;
/// joints without limits get +/- config.unbounded_joint_limit.
void jointBounds(const KinematicChain& chain, const SolverConfig& config, double margin,
                 Eigen::VectorXd& lower, Eigen::VectorXd& upper);

/// Clamps q element by element into [lower, upper] (over the common length).
void clampInPlace(Eigen::VectorXd& q, const Eigen::VectorXd& lower, const Eigen::VectorXd& upper);

/// Buffers of an SQP loop, sized for the DOF once and reused by every solve.
struct StepWorkspace {
  explicit StepWorkspace(Eigen::Index dof);

  Eigen::VectorXd lower;  // joint bounds of the current solve
  Eigen::VectorXd upper;
  Eigen::VectorXd q;      // current joint vector
  Eigen::VectorXd trial;  // line-search candidate
  Eigen::VectorXd step;
  Eigen::VectorXd step_lower;  // bounds on the step: lower - q, upper - q
  Eigen::VectorXd step_upper;
  Eigen::VectorXd linear;  // f = -J_w^T e_w
  Eigen::VectorXd negated_linear;
  Eigen::MatrixXd weighted_jacobian;
  Eigen::MatrixXd hessian;
  Eigen::LDLT<Eigen::MatrixXd> ldlt;
  Evaluation current;    // error and Jacobian at q
  Evaluation candidate;  // error and Jacobian at trial
};

/// A secondary objective of a step, 0.5 * sum_j weights_j (q_j - target_j)^2,
/// minimised only in the null space of the weighted task Jacobian, so that the
/// task part of the step is the one without it. The matrices are the step's
/// scratch, sized on first use.
struct SecondaryObjective {
  Eigen::VectorXd weights;  ///< per joint, >= 0
  Eigen::VectorXd target;   ///< per joint
  Eigen::MatrixXd projector;
  Eigen::MatrixXd weighted_projector;
  Eigen::Matrix<double, 6, 6> gram;
  Eigen::VectorXd pull;

  /// 0.5 * sum_j weights_j (q_j - target_j)^2.
  double cost(const Eigen::VectorXd& q) const;
};

struct ContactRows;

/// The near contacts that a collision-aware step keeps away from.
struct ContactStep {
  const ContactRows* rows = nullptr;
  /// True: each pair is a soft row of the QP, its linearised distance at least
  /// `target`; false: a cost of `weight` / 2 times the square of its linearised
  /// shortfall below `activation`.
  bool as_constraints = true;
  double target = 0.0;
  double activation = 0.0;
  double weight = 1.0;
};

/// What one step did.
struct StepOutcome {
  int qp_status = 0;       ///< DAQP's exit flag, or kFallbackStepStatus
  double step_norm = 0.0;  ///< length of the step before the step-length limit
  bool accepted = false;   ///< a line-search trial improved the error; ws.current is its error
  bool moved = true;       ///< false when the joint vector came out bit for bit unchanged
};

/// One damped SQP step from ws.q. Needs ws.current (the evaluation at ws.q)
/// and ws.lower/ws.upper. Solves the bounded QP with
/// DAQP (the unconstrained minimiser when DAQP fails), limits the step length,
/// line-searches, and moves ws.q. When no trial is accepted the full step is
/// taken and ws.current is stale (outcome.accepted false). `secondary`, when
/// given, adds its objective in the task's null space. `contacts`, when given
/// with rows, shapes the step (see ContactStep), which is then taken whole:
/// the line search measures the pose error alone and would shorten the push away.
StepOutcome takeStep(StepWorkspace& ws, DaQPSolver* qp, const SolverConfig& config,
                     const RowWeights& weights, double damping,
                     const JacobianCalculator& kinematics, const Transform& target,
                     SecondaryObjective* secondary = nullptr,
                     const ContactStep* contacts = nullptr);

}  // namespace detail
}  // namespace yarvel
