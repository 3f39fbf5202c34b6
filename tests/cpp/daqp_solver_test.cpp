// The QP wrapper keeps one DAQP workspace for all its solves. Each solve must
// give exactly what DAQP's one-shot solve gives on the same data, whatever the
// solves before it left in the workspace: the same exit flag and the same
// solution, bit for bit. One wrapper runs through a long mixed sequence of
// problems (active and inactive bounds, equal and infinite bounds, infeasible
// bounds, diagonal, nearly singular and partly zero Hessians), and every answer
// is compared with a one-shot solve; so is every kind of problem as the first
// solve of a new wrapper and after every other kind.
#include "ik/sqp/daqp_solver.hpp"

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include "api.h"
#include "types.h"
}

namespace yarvel {
namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

struct Problem {
  MatrixXd hessian;
  VectorXd linear;
  VectorXd lower;
  VectorXd upper;
  std::string kind;
};

struct OneShotAnswer {
  int flag;
  std::vector<double> solution;
};

OneShotAnswer solveOnce(const Problem& p) {
  const int n = static_cast<int>(p.linear.size());
  std::vector<double> lower(p.lower.data(), p.lower.data() + n);
  std::vector<double> upper(p.upper.data(), p.upper.data() + n);
  MatrixXd hessian = p.hessian;
  VectorXd linear = p.linear;
  std::vector<double> x(static_cast<std::size_t>(n), 0.0);
  std::vector<double> lam(static_cast<std::size_t>(n), 0.0);
  DAQPProblem problem;
  std::memset(&problem, 0, sizeof(problem));
  problem.n = n;
  problem.m = n;
  problem.ms = n;
  problem.H = hessian.data();
  problem.f = linear.data();
  problem.bupper = upper.data();
  problem.blower = lower.data();
  DAQPResult result;
  std::memset(&result, 0, sizeof(result));
  result.x = x.data();
  result.lam = lam.data();
  daqp_quadprog(&result, &problem, nullptr);
  return {result.exitflag, x};
}

constexpr int kNumKinds = 10;

// Problems of every kind the IK loop can produce, and some it should not. The
// singular Hessians take DAQP's proximal path, which starts from the iterate
// and marks the regularised directions in the workspace.
Problem makeProblem(int n, int index, std::mt19937_64& rng) {
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  const double infinity = std::numeric_limits<double>::infinity();
  Problem p;
  const MatrixXd jacobian = MatrixXd::NullaryExpr(6, n, [&] { return normal(rng); });
  p.hessian = jacobian.transpose() * jacobian;
  p.hessian.diagonal().array() += 1e-3;
  p.linear = VectorXd::NullaryExpr(n, [&] { return normal(rng); });
  p.lower = VectorXd::Constant(n, -10.0);
  p.upper = VectorXd::Constant(n, 10.0);
  switch (index % kNumKinds) {
    case 0:
      p.kind = "inactive bounds";
      break;
    case 1:
      p.kind = "active bounds";
      p.lower = VectorXd::NullaryExpr(n, [&] { return -0.05 + 0.04 * uniform(rng); });
      p.upper = VectorXd::NullaryExpr(n, [&] { return 0.05 + 0.04 * uniform(rng); });
      break;
    case 2:
      p.kind = "equal bounds";
      p.lower[0] = p.upper[0] = 0.01;
      p.upper[n - 1] = 0.0;
      break;
    case 3:
      p.kind = "infinite bounds";
      p.lower[0] = -infinity;
      p.upper[n - 1] = infinity;
      break;
    case 4:
      p.kind = "crossed bounds";
      p.lower[n - 1] = 1.0;
      p.upper[n - 1] = -1.0;
      break;
    case 5:
      p.kind = "diagonal Hessian";
      p.hessian = VectorXd::NullaryExpr(n, [&] { return 0.5 + uniform(rng) * 0.4; }).asDiagonal();
      p.lower = VectorXd::Constant(n, -0.1);
      break;
    case 6:
      p.kind = "nearly singular Hessian";
      p.hessian = jacobian.topRows(1).transpose() * jacobian.topRows(1);
      p.hessian.diagonal().array() += 1e-12;
      break;
    case 7:
      p.kind = "diagonal Hessian, zero entries";
      p.hessian = VectorXd::NullaryExpr(n, [&] { return 0.5 + uniform(rng) * 0.4; }).asDiagonal();
      for (int i = 0; i < n; i += 2) p.hessian(i, i) = 0.0;
      p.lower = VectorXd::Constant(n, -0.2);
      p.upper = VectorXd::Constant(n, 0.3);
      break;
    case 8:
      p.kind = "Hessian with a zero row";
      p.hessian.row(n - 1).setZero();
      p.hessian.col(n - 1).setZero();
      p.lower[n - 1] = -0.5;
      p.upper[n - 1] = 0.5;
      break;
    default:
      p.kind = "large damping, tight bounds";
      p.hessian.diagonal().array() += 100.0;
      p.lower = VectorXd::Constant(n, -1e-3);
      p.upper = VectorXd::Constant(n, 1e-3);
      break;
  }
  return p;
}

class PersistentWorkspace : public ::testing::TestWithParam<int> {};

TEST_P(PersistentWorkspace, EverySolveMatchesAOneShotSolveBitForBit) {
  const int n = GetParam();
  std::mt19937_64 rng(static_cast<std::uint64_t>(n) * 7919);
  DaQPSolver solver(n);
  for (int index = 0; index < 400; ++index) {
    const Problem p = makeProblem(n, index, rng);
    const OneShotAnswer expected = solveOnce(p);
    const int flag = solver.solveQP(p.hessian, p.linear, p.lower, p.upper);
    ASSERT_EQ(flag, expected.flag) << "problem " << index << " (" << p.kind << ")";
    ASSERT_EQ(std::memcmp(solver.getSolution().data(), expected.solution.data(),
                          expected.solution.size() * sizeof(double)),
              0)
        << "problem " << index << " (" << p.kind << ")";
  }
}

// Each kind as the first solve after the set-up, then after each kind: the
// long sequence above only ever meets one kind after the one before it.
TEST_P(PersistentWorkspace, EveryKindMatchesAOneShotSolveFirstAndAfterEveryKind) {
  const int n = GetParam();
  std::mt19937_64 rng(static_cast<std::uint64_t>(n) * 104729);
  for (int first = 0; first < kNumKinds; ++first) {
    for (int second = 0; second < kNumKinds; ++second) {
      DaQPSolver solver(n);
      for (const int kind : {first, second}) {
        const Problem p = makeProblem(n, kind, rng);
        const OneShotAnswer expected = solveOnce(p);
        const int flag = solver.solveQP(p.hessian, p.linear, p.lower, p.upper);
        const std::string where = p.kind + (kind == first ? " first" : " after another kind");
        ASSERT_EQ(flag, expected.flag) << where << ", kinds " << first << ", " << second;
        ASSERT_EQ(std::memcmp(solver.getSolution().data(), expected.solution.data(),
                              expected.solution.size() * sizeof(double)),
                  0)
            << where << ", kinds " << first << ", " << second;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PersistentWorkspace, ::testing::Values(1, 2, 6, 7, 12));

TEST(DaQPSolverInput, NonFiniteDataIsRejectedAndTheNextSolveIsUnaffected) {
  DaQPSolver solver(2);
  const MatrixXd hessian = MatrixXd::Identity(2, 2);
  const VectorXd bound = VectorXd::Constant(2, 1.0);
  const VectorXd nan_linear = VectorXd::Constant(2, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(solver.solveQP(hessian, nan_linear, -bound, bound), DaQPSolver::kRejectedInput);
  const VectorXd linear(VectorXd::Constant(2, -0.5));
  ASSERT_GT(solver.solveQP(hessian, linear, -bound, bound), 0);
  EXPECT_EQ(solver.getSolution(), (std::vector<double>{0.5, 0.5}));
  EXPECT_THROW(solver.solveQP(hessian, linear, VectorXd::Zero(3), bound), std::invalid_argument);
}

}  // namespace
}  // namespace yarvel
