#pragma once

#include <Eigen/Core>
#include <memory>
#include <vector>

namespace yarvel {

/// One bounded quadratic program per call, solved with DAQP:
///
///   minimise 0.5 x^T H x + f^T x  subject to  lower <= x <= upper.
///
/// DAQP's workspace is set up once, at construction, and kept: a call fills in
/// the new problem and returns the workspace to the state a fresh set-up would
/// leave, so the answer is bit for bit that of DAQP's one-shot solve, without
/// its allocations (a one-shot solve sets up and frees some twenty buffers).
/// A call allocates nothing. DAQP's types stay inside daqp_solver.cpp: its
/// headers have generic names and must not leak into the rest of the library.
class DaQPSolver {
 public:
  /// A solver for problems with `num_variables` variables (the DOF).
  explicit DaQPSolver(int num_variables);
  ~DaQPSolver();
  DaQPSolver(const DaQPSolver&) = delete;
  DaQPSolver& operator=(const DaQPSolver&) = delete;

  int getNumVariables() const { return num_variables_; }

  /// Solves the QP with DAQP's default settings and returns DAQP's exit flag:
  /// positive means solved, and the solution is then in getSolution().
  /// `hessian` is num_variables x num_variables and symmetric, `linear` has
  /// num_variables entries. Throws std::invalid_argument when a bound vector
  /// has the wrong length. Data that DAQP cannot handle safely (a non-finite
  /// Hessian or linear term, a NaN bound) is not passed on: the call returns
  /// kRejectedInput, a failure flag, instead.
  int solveQP(const Eigen::MatrixXd& hessian, const Eigen::VectorXd& linear,
              const Eigen::VectorXd& lower, const Eigen::VectorXd& upper);

  /// The QP with general rows besides the bounds: row_lower <= rows x <=
  /// row_upper, each row soft (DAQP may violate it, at a high cost, when the
  /// rows and bounds leave no feasible point). `rows` is k x num_variables.
  /// A one-shot solve, which allocates: it serves the few steps that avoid
  /// collisions, not the plain ones. The same checks and flags as solveQP.
  int solveQP(const Eigen::MatrixXd& hessian, const Eigen::VectorXd& linear,
              const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
              const Eigen::MatrixXd& rows, const Eigen::VectorXd& row_lower,
              const Eigen::VectorXd& row_upper);

  /// The primal solution of the last call (num_variables entries).
  const std::vector<double>& getSolution() const { return primal_buffer_; }

  /// Exit flag returned for input that is not handed to DAQP. DAQP answers
  /// NaN data with "optimal" and a NaN solution, so such data must be caught
  /// before the call. The value is DAQP's own "unsupported problem" flag.
  static constexpr int kRejectedInput = -8;

 private:
  struct Workspace;  // DAQP's workspace, problem and result, defined next to the DAQP calls

  int num_variables_;
  std::unique_ptr<Workspace> workspace_;
  std::vector<double> lower_buffer_;
  std::vector<double> upper_buffer_;
  std::vector<double> primal_buffer_;
  std::vector<double> dual_buffer_;
};

}  // namespace yarvel
