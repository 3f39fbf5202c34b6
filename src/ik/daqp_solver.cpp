#include "ik/daqp_solver.hpp"

#include <algorithm>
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

struct DaQPSolver::Workspace {
  DAQPWorkspace work;
  DAQPProblem problem;
  DAQPResult result;
  int num_variables = 0;
  // The buffers of the set-up. Solves swap and alias some of these pointers
  // (the diagonal-Hessian and proximal paths do), so every solve starts again
  // from the set-up's assignment, and so does the release.
  c_float* cholesky_inverse = nullptr;
  c_float* iterate = nullptr;
  c_float* previous_iterate = nullptr;

  /// Sets DAQP up for `num_variables` variables on a placeholder problem (unit
  /// Hessian, bounds [-1, 1]); false when DAQP refuses it.
  bool setUp(int variables) {
    num_variables = variables;
    std::memset(&work, 0, sizeof(work));
    std::vector<double> hessian(static_cast<std::size_t>(variables) * variables, 0.0);
    for (int i = 0; i < variables; ++i) hessian[static_cast<std::size_t>(i) * variables + i] = 1.0;
    std::vector<double> linear(static_cast<std::size_t>(variables), 0.0);
    std::vector<double> lower(static_cast<std::size_t>(variables), -1.0);
    std::vector<double> upper(static_cast<std::size_t>(variables), 1.0);
    describeBoundedProblem(problem, variables, hessian.data(), linear.data(), lower.data(),
                           upper.data());
    if (setup_daqp_main(&problem, &work, nullptr, kOneShotMask) < 0) return false;
    cholesky_inverse = work.Rinv != nullptr ? work.Rinv : work.RinvD;
    iterate = work.u;
    previous_iterate = work.xold;
    return cholesky_inverse != nullptr && iterate != nullptr && previous_iterate != nullptr &&
           work.scaling != nullptr && work.prox_mask != nullptr && work.eq == nullptr;
  }

  /// Puts back what a fresh set-up leaves behind: the buffers in their places,
  /// a zero iterate, no regularised directions, no state, an empty working set
  /// and unit scaling of the bounds. What else the solve reads it writes first.
  void startFresh() {
    work.Rinv = cholesky_inverse;
    work.RinvD = nullptr;
    work.u = iterate;
    work.x = iterate;
    work.xold = previous_iterate;
    std::fill(iterate, iterate + num_variables, 0.0);
    std::fill(work.prox_mask, work.prox_mask + num_variables, 0);
    work.n_prox = 0;
    work.state = 0;
    work.soft_slack = 0;
    work.outer_iter = 1;
    work.timer = nullptr;
    reset_daqp_workspace(&work);
    std::fill(work.scaling, work.scaling + num_variables, 1.0);
  }

  ~Workspace() {
    if (iterate == nullptr) return;
    startFresh();
    free_daqp_workspace(&work);
    free_daqp_ldp(&work);
  }
};

DaQPSolver::DaQPSolver(int num_variables)
    : num_variables_(num_variables), workspace_(std::make_unique<Workspace>()) {
  std::memset(&workspace_->result, 0, sizeof(DAQPResult));
  // Without variables there is nothing to set up; should DAQP refuse the
  // placeholder, every call takes the one-shot solve instead.
  if (num_variables_ <= 0 || !workspace_->setUp(num_variables_)) {
    workspace_ = std::make_unique<Workspace>();
  }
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

  if (qp.iterate == nullptr) {
    daqp_quadprog(&result, &qp.problem, nullptr);
    return result.exitflag;
  }
  // As the one-shot solve: a set-up error is the answer, otherwise solve.
  qp.startFresh();
  const int setup_flag = daqp_update_ldp(kFormEverything, &qp.work, &qp.problem);
  if (setup_flag < 0) {
    result.exitflag = setup_flag;
    return result.exitflag;
  }
  daqp_solve(&result, &qp.work);
  return result.exitflag;
}

}  // namespace yarvel
