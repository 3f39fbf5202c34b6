#include "ik/daqp_solver.hpp"

#include <cstring>
#include <stdexcept>

extern "C" {
#include "api.h"
#include "constants.h"
#include "types.h"
}

namespace yarvel {

static_assert(sizeof(c_float) == sizeof(double), "DAQP must be built in double precision");
static_assert(DaQPSolver::kRejectedInput == DAQP_EXIT_UNSUPPORTED,
              "the rejection flag mirrors DAQP's unsupported-problem flag");

struct DaQPSolver::ResultRecord {
  DAQPResult result;
};

DaQPSolver::DaQPSolver(int num_variables)
    : num_variables_(num_variables), qp_result_(std::make_unique<ResultRecord>()) {
  std::memset(&qp_result_->result, 0, sizeof(DAQPResult));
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

  DAQPProblem problem;
  std::memset(&problem, 0, sizeof(problem));
  problem.n = num_variables_;
  problem.m = num_variables_;
  problem.ms = num_variables_;  // every constraint is a simple bound
  // DAQP only reads H and f; its interface is not const-qualified.
  problem.H = const_cast<double*>(hessian.data());
  problem.f = const_cast<double*>(linear.data());
  problem.A = nullptr;
  problem.bupper = upper_buffer_.data();
  problem.blower = lower_buffer_.data();
  problem.sense = nullptr;

  DAQPResult& result = qp_result_->result;
  std::memset(&result, 0, sizeof(DAQPResult));
  result.x = primal_buffer_.data();
  result.lam = dual_buffer_.data();
  result.exitflag = DAQP_EXIT_ITERLIMIT;

  daqp_quadprog(&result, &problem, nullptr);
  return result.exitflag;
}

}  // namespace yarvel
