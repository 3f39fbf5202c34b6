// SQPIKSolver: set-up, task error, weights, bounds and the solve loop.
#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ik/sqp/daqp_solver.hpp"
#include "ik/sqp/sqp_steps.hpp"
#include "kinematics/singular_values.hpp"
#include "model/log.hpp"
#include "yarvel/ik_solver.hpp"

namespace yarvel {
namespace {

using detail::evaluate;
using detail::RowWeights;
using detail::Vector6d;

// An error change below kStagnationDelta for kStagnationRun iterations in a row
// is reported once as stagnation.
constexpr double kStagnationDelta = 1e-6;
constexpr std::size_t kStagnationRun = 10;
constexpr std::size_t kHistoryInFailureReport = 10;
// The history is reserved up front, but never more than this: an enormous
// max_iterations must not turn into an enormous allocation before iterating.
constexpr std::size_t kLargestHistoryReserve = 4096;
// The history keeps at most this many entries: once full, its older half is
// dropped, so that a solve of any length holds a bounded amount of memory.
constexpr std::size_t kLargestHistory = 1 << 16;

void recordError(std::vector<double>& history, double error) {
  if (history.size() == kLargestHistory) {
    history.erase(history.begin(), history.begin() + kLargestHistory / 2);
  }
  history.push_back(error);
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

/// Counts iterations whose error changed by less than kStagnationDelta; true
/// on the iteration that completes a run of kStagnationRun of them (reported once).
bool completesStagnation(double previous_error, double error, std::size_t& stall_count) {
  if (std::abs(previous_error - error) < kStagnationDelta) {
    return ++stall_count == kStagnationRun;
  }
  stall_count = 0;
  return false;
}

/// A step that left q bit for bit unchanged is a fixed point: q, and so
/// everything computed from it, is the same in every later iteration. Records
/// their outcome without running them (the stagnation report they would have
/// logged, their errors in the history, the iteration count), so that an
/// enormous max_iterations ends at once.
void fastForwardFixedPoint(SolverStatus& status, const SolverConfig& config, std::size_t iteration,
                           std::size_t stall_count, double error, const Eigen::MatrixXd& jacobian,
                           const Eigen::VectorXd& q) {
  const std::size_t repeats = config.max_iterations - status.iterations;
  if (stall_count < kStagnationRun && repeats >= kStagnationRun - stall_count &&
      detail::shouldLog(spdlog::level::warn)) {
    const std::size_t report_at = iteration + (kStagnationRun - stall_count);
    detail::logWarn("{}", stagnationReport(report_at, error, jacobian, q));
  }
  for (std::size_t n = 0; n < std::min(repeats, kLargestHistory); ++n) {
    recordError(status.error_history, error);
  }
  status.iterations = config.max_iterations;
}

// The first joint vector of a solve (q holds the chain's DOF entries): the
// guess, else the warm start, else zeros.
void startVector(const Eigen::VectorXd& initial_guess,
                 const std::optional<Eigen::VectorXd>& warm_start, Eigen::VectorXd& q) {
  if (initial_guess.size() == q.size()) {
    q = initial_guess;
  } else if (initial_guess.size() != 0) {
    throw std::invalid_argument("Initial guess dimension mismatch");
  } else if (warm_start && warm_start->size() == q.size()) {
    q = *warm_start;
  } else {
    q.setZero();
  }
}

// The message of a solve that ended at q; one that did not converge takes its
// final error from `at` (the evaluation at q) and is reported as a warning.
void endSolve(SolverStatus& status, const detail::Evaluation& at, const Eigen::VectorXd& q) {
  if (status.converged) {
    status.message = "IK converged";
    detail::logDebug("[IK] Success: iterations={}, final_error={:.6e}", status.iterations,
                     status.final_error_norm);
    return;
  }
  status.final_error_norm = at.norm;
  status.message = "Maximum iterations reached";
  if (detail::shouldLog(spdlog::level::warn)) {
    detail::logWarn("{}", failureReport(status, at.error, at.jacobian, q));
  }
}

}  // namespace

struct SQPIKSolver::Workspace : detail::StepWorkspace {
  using detail::StepWorkspace::StepWorkspace;
};

SQPIKSolver::SQPIKSolver(std::shared_ptr<const Robot> robot, const std::string& end_link,
                         const std::string& base_link)
    : IKSolver(std::move(robot), end_link, base_link),
      fk_solver_(robot_, end_link_, base_link_),
      jacobian_calculator_(robot_, end_link_, base_link_),
      qp_solver_(std::make_unique<DaQPSolver>(static_cast<int>(fk_solver_.getNumJoints()))),
      workspace_(
          std::make_unique<Workspace>(static_cast<Eigen::Index>(fk_solver_.getNumJoints()))) {
  // The calculator builds its chain on first use; building it here keeps that
  // work (and its log line) out of the first solve.
  jacobian_calculator_.ensureChain(jacobian_calculator_.resolveLink(""));
}

SQPIKSolver::~SQPIKSolver() = default;

Eigen::VectorXd SQPIKSolver::buildTaskError(const Transform& current,
                                            const Transform& target) const {
  return detail::poseError(current, target);
}

Eigen::VectorXd SQPIKSolver::weightError(const Eigen::VectorXd& error) const {
  Eigen::VectorXd weighted = error;
  detail::applyRowWeights(detail::rowWeights(config_, position_only_, orientation_only_), weighted);
  return weighted;
}

Eigen::MatrixXd SQPIKSolver::weightJacobian(const Eigen::MatrixXd& jacobian) const {
  Eigen::MatrixXd weighted = jacobian;
  detail::applyRowWeights(detail::rowWeights(config_, position_only_, orientation_only_), weighted);
  return weighted;
}

void SQPIKSolver::computeJointBounds(Eigen::VectorXd& lower, Eigen::VectorXd& upper) const {
  detail::jointBounds(fk_solver_.getChain(), config_, config_.joint_limit_margin, lower, upper);
}

void SQPIKSolver::clampToJointLimits(Eigen::VectorXd& q) const {
  Eigen::VectorXd lower;
  Eigen::VectorXd upper;
  computeJointBounds(lower, upper);
  detail::clampInPlace(q, lower, upper);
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
  startVector(initial_guess, warm_start_, ws.q);

  // The bounds do not depend on q, so one computation serves the clamp and the loop.
  computeJointBounds(ws.lower, ws.upper);
  detail::clampInPlace(ws.q, ws.lower, ws.upper);

  const SolverConfig& config = config_;
  const RowWeights weights = detail::rowWeights(config, position_only_, orientation_only_);
  status.error_history.reserve(std::min(config.max_iterations, kLargestHistoryReserve));
  detail::logDebug("[IK] Starting solve: DOF={}, max_iter={}, tolerance={}", dof,
                   config.max_iterations, config.tolerance);

  double previous_error = std::numeric_limits<double>::max();
  std::size_t stall_count = 0;
  // True while ws.current holds the error at ws.q, so that an accepted
  // line-search trial is not evaluated a second time by the next iteration.
  bool current_is_valid = false;

  for (std::size_t iteration = 0; iteration < config.max_iterations; ++iteration) {
    if (!current_is_valid) evaluate(jacobian_calculator_, target_pose, weights, ws.q, ws.current);
    current_is_valid = true;
    const double error = ws.current.norm;
    status.iterations = iteration + 1;
    recordError(status.error_history, error);

    if (error < config.tolerance) {
      status.converged = true;
      status.final_error_norm = error;
      detail::logDebug("[IK] Converged at iteration {}: error={:.6e}", iteration, error);
      break;
    }

    const bool stagnated = completesStagnation(previous_error, error, stall_count);
    if (stagnated && detail::shouldLog(spdlog::level::warn)) {
      detail::logWarn("{}", stagnationReport(iteration, error, ws.current.jacobian, ws.q));
    }
    const detail::StepOutcome step = detail::takeStep(
        ws, qp_solver_.get(), config, weights, detail::adaptiveDamping(config, ws.current.jacobian),
        jacobian_calculator_, target_pose);
    status.qp_status = step.qp_status;
    status.final_step_norm = step.step_norm;
    current_is_valid = step.accepted;
    if (!step.moved) {
      fastForwardFixedPoint(status, config, iteration, stall_count, error, ws.current.jacobian,
                            ws.q);
      break;
    }
    previous_error = error;
  }

  solution = ws.q;
  // A NaN guess leaves q NaN; storing it would spoil every later warm start.
  if (config.enable_warm_start && ws.q.allFinite()) warm_start_ = ws.q;

  if (!status.converged && !current_is_valid) {
    evaluate(jacobian_calculator_, target_pose, weights, ws.q, ws.current);
  }
  endSolve(status, ws.current, ws.q);
  return status;
}

}  // namespace yarvel
