#include "ik/sqp/daqp_solver.hpp"

#include <cstring>
#include <stdexcept>
#include <vector>

extern "C" {
#include "api.h"
#include "constants.h"
#include "daqp.h"
#include "types.h"
#include "utils.h"
}

namespace yarvel {

static_assert(sizeof(c_float) == sizeof(double), "DAQP must be built in double precision");
static_assert(DaQPSolver::kRejectedInput == DAQP_EXIT_UNSUPPORTED,
              "the rejection flag mirrors DAQP's unsupported-problem flag");

namespace {

// What DAQP's one-shot solve asks of its set-up: the unconstrained optimum is
// tried first, and equality rows may be eliminated (bounds alone have none).
constexpr int kOneShotMask = DAQP_UPDATE_unconstrained | DAQP_UPDATE_eliminate;
// The parts of the problem that a set-up forms from the data.
constexpr int kFormEverything = kOneShotMask | DAQP_UPDATE_Rinv | DAQP_UPDATE_M | DAQP_UPDATE_v |
                                DAQP_UPDATE_d | DAQP_UPDATE_sense;

// Every constraint is a simple bound on one variable: no A, no sense array.
void describeBoundedProblem(DAQPProblem& problem, int num_variables, double* hessian,
                            double* linear, double* lower, double* upper) {
  std::memset(&problem, 0, sizeof(problem));
  problem.n = num_variables;
  problem.m = num_variables;
  problem.ms = num_variables;
  problem.H = hessian;
  problem.f = linear;
  problem.A = nullptr;
  problem.blower = lower;
  problem.bupper = upper;
  problem.sense = nullptr;
}

}  // namespace

// The wrapper relies on what daqp_update_ldp and daqp_solve of DAQP 0.11.0 do
// (cmake/daqp.cmake refuses other versions). Marking every part of the problem
// as new makes the update put back all else that a fresh set-up leaves behind:
// - daqp_update_ldp_core keeps only the factor's bits of the state, and
//   daqp_update_R clears those, prox_mask and n_prox, and moves the factor
//   between Rinv and RinvD as the new Hessian needs;
// - daqp_update_R (diagonal Hessian) or daqp_normalize_Rinv rewrites the
//   scaling of every bound, and every constraint here is a bound;
// - daqp_update_M, or the unconstrained check that returns before it, empties
//   the working set with reset_daqp_workspace;
// - x (which u aliases) and xold trade buffers in the unconstrained check and
//   in daqp_prox; which is which does not matter, as a solve writes xold before
//   reading it (a fresh set-up leaves it uninitialised);
// - daqp_solve sets outer_iter and clears the timer, daqp_ldp clears soft_slack.
// Nothing resets the content of x: see solve().
struct DaQPSolver::Workspace {
  DAQPWorkspace work;
  // work.qp points here for good. These two point at the caller's data and the
  // solver's buffers only during a call, so that nothing is left pointing at
  // memory that may be freed before the next call.
  DAQPProblem problem;
  DAQPResult result;
  std::vector<double> zero_start;
  bool is_set_up = false;

  /// Sets DAQP up for `variables` variables on a placeholder problem (unit
  /// Hessian, bounds [-1, 1]); is_set_up tells whether DAQP accepted it.
  void setUp(int variables) {
    std::memset(&work, 0, sizeof(work));
    std::vector<double> hessian(static_cast<std::size_t>(variables) * variables, 0.0);
    for (int i = 0; i < variables; ++i) hessian[static_cast<std::size_t>(i) * variables + i] = 1.0;
    std::vector<double> linear(static_cast<std::size_t>(variables), 0.0);
    std::vector<double> lower(static_cast<std::size_t>(variables), -1.0);
    std::vector<double> upper(static_cast<std::size_t>(variables), 1.0);
    describeBoundedProblem(problem, variables, hessian.data(), linear.data(), lower.data(),
                           upper.data());
    // On failure setup_daqp_main has freed what it allocated.
    is_set_up = setup_daqp_main(&problem, &work, nullptr, kOneShotMask) >= 0;
    forgetData();
    zero_start.assign(static_cast<std::size_t>(variables), 0.0);
  }

  /// Solves the problem described in `problem` into `result`; returns the exit flag.
  int solve() {
    // As the one-shot solve: a set-up error is the answer, otherwise solve.
    const int setup_flag = daqp_update_ldp(kFormEverything, &work, &problem);
    if (setup_flag < 0) return setup_flag;
    // The proximal path (a singular Hessian) starts from x, which a fresh
    // set-up zeroes and the last solve left at its solution: no update resets
    // it. daqp_set_primal_start writes x unless the update found the
    // unconstrained optimum, which x then holds and daqp_solve returns as is.
    daqp_set_primal_start(&work, zero_start.data());
    daqp_solve(&result, &work);
    return result.exitflag;
  }

  void forgetData() {
    problem.H = nullptr;
    problem.f = nullptr;
    problem.blower = nullptr;
    problem.bupper = nullptr;
    result.x = nullptr;
    result.lam = nullptr;
  }

  ~Workspace() {
    // The calls with which the one-shot solve frees its workspace, after a
    // solve or a failed update, whichever buffers those swapped or aliased.
    if (!is_set_up) return;
    free_daqp_workspace(&work);
    free_daqp_ldp(&work);
  }
};

DaQPSolver::DaQPSolver(int num_variables)
    : num_variables_(num_variables), workspace_(std::make_unique<Workspace>()) {
  std::memset(&workspace_->result, 0, sizeof(DAQPResult));
  // Without variables there is nothing to set up; should DAQP refuse the
  // placeholder, every call takes the one-shot solve instead.
  if (num_variables_ > 0) workspace_->setUp(num_variables_);
}

DaQPSolver::~DaQPSolver() = default;

int DaQPSolver::solveQP(const Eigen::MatrixXd& hessian, const Eigen::VectorXd& linear,
                        const Eigen::VectorXd& lower, const Eigen::VectorXd& upper) {
  if (lower.size() != num_variables_ || upper.size() != num_variables_) {
    throw std::invalid_argument("DaQPSolver bounds size mismatch");
  }
  lower_buffer_.assign(lower.data(), lower.data() + num_variables_);
  upper_buffer_.assign(upper.data(), upper.data() + num_variables_);
  primal_buffer_.assign(static_cast<std::size_t>(num_variables_), 0.0);
  dual_buffer_.assign(static_cast<std::size_t>(num_variables_), 0.0);

  // DAQP reports NaN data as solved with a NaN solution and silently drops NaN
  // bounds; infinite bounds it handles, so only those are let through.
  if (!hessian.allFinite() || !linear.allFinite() || lower.hasNaN() || upper.hasNaN()) {
    return kRejectedInput;
  }

  Workspace& qp = *workspace_;
  // DAQP only reads H and f; its interface is not const-qualified.
  describeBoundedProblem(qp.problem, num_variables_, const_cast<double*>(hessian.data()),
                         const_cast<double*>(linear.data()), lower_buffer_.data(),
                         upper_buffer_.data());

  DAQPResult& result = qp.result;
  std::memset(&result, 0, sizeof(DAQPResult));
  result.x = primal_buffer_.data();
  result.lam = dual_buffer_.data();
  result.exitflag = DAQP_EXIT_ITERLIMIT;

  int flag = 0;
  if (qp.is_set_up) {
    flag = qp.solve();
  } else {
    daqp_quadprog(&result, &qp.problem, nullptr);
    flag = result.exitflag;
  }
  qp.forgetData();
  return flag;
}

int DaQPSolver::solveQP(const Eigen::MatrixXd& hessian, const Eigen::VectorXd& linear,
                        const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
                        const Eigen::MatrixXd& rows, const Eigen::VectorXd& row_lower,
                        const Eigen::VectorXd& row_upper) {
  const auto n = static_cast<Eigen::Index>(num_variables_);
  const Eigen::Index k = rows.rows();
  if (k == 0) return solveQP(hessian, linear, lower, upper);
  if (lower.size() != n || upper.size() != n || rows.cols() != n || row_lower.size() != k ||
      row_upper.size() != k) {
    throw std::invalid_argument("DaQPSolver bounds size mismatch");
  }
  primal_buffer_.assign(static_cast<std::size_t>(n), 0.0);
  if (!hessian.allFinite() || !linear.allFinite() || !rows.allFinite() || lower.hasNaN() ||
      upper.hasNaN() || row_lower.hasNaN() || row_upper.hasNaN()) {
    return kRejectedInput;
  }
  const auto m = static_cast<std::size_t>(n + k);
  lower_buffer_.assign(lower.data(), lower.data() + n);
  lower_buffer_.insert(lower_buffer_.end(), row_lower.data(), row_lower.data() + k);
  upper_buffer_.assign(upper.data(), upper.data() + n);
  upper_buffer_.insert(upper_buffer_.end(), row_upper.data(), row_upper.data() + k);
  dual_buffer_.assign(m, 0.0);
  // DAQP reads A row by row.
  const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> row_major = rows;
  std::vector<int> sense(m, 0);
  for (std::size_t i = static_cast<std::size_t>(n); i < m; ++i) sense[i] = DAQP_SOFT;

  DAQPProblem problem;
  describeBoundedProblem(problem, num_variables_, const_cast<double*>(hessian.data()),
                         const_cast<double*>(linear.data()), lower_buffer_.data(),
                         upper_buffer_.data());
  problem.m = static_cast<int>(m);
  problem.A = const_cast<double*>(row_major.data());
  problem.sense = sense.data();
  DAQPResult result;
  std::memset(&result, 0, sizeof(DAQPResult));
  result.x = primal_buffer_.data();
  result.lam = dual_buffer_.data();
  result.exitflag = DAQP_EXIT_ITERLIMIT;
  daqp_quadprog(&result, &problem, nullptr);
  return result.exitflag;
}

}  // namespace yarvel
