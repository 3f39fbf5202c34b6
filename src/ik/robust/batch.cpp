// RobustIKSolver::solveBatch: independent targets shared among threads, a solver copy per thread.
#include <algorithm>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ik/robust/search_state.hpp"
#include "parallel/thread_pool.hpp"
#include "yarvel/robust_ik_solver.hpp"

namespace yarvel {

std::vector<RobustIKResult> RobustIKSolver::solveBatch(const std::vector<Transform>& targets,
                                                       const std::vector<Eigen::VectorXd>& guesses,
                                                       std::size_t first_index) const {
  const std::size_t count = targets.size();
  if (guesses.size() > 1 && guesses.size() != count) {
    throw std::invalid_argument("Batch needs one initial guess per target, one for all, or none");
  }
  detail::checkBudgets(time_budget_, max_attempts_);
  // Every start is checked before any thread runs, so that a bad guess throws here.
  std::vector<Eigen::VectorXd> starts;
  starts.reserve(std::max<std::size_t>(guesses.size(), 1));
  if (guesses.empty()) {
    starts.push_back(startVector(Eigen::VectorXd()));
  } else {
    for (const Eigen::VectorXd& guess : guesses) starts.push_back(startVector(guess));
  }

  std::size_t threads = num_threads_ != 0 ? num_threads_ : std::thread::hardware_concurrency();
  threads = std::max<std::size_t>(1, std::min(threads, count));

  std::vector<RobustIKResult> results(count);
  std::vector<char> searched(count, 0);  // char, not bool: each worker writes its own entries
  const BudgetClock clock = detail::resolved(budget_clock_, BudgetClock::ThreadCpu);
  // Each worker copies this solver on its own thread, so that its buffers come
  // from its own thread's heap: solvers built one after the other on one thread
  // would have their small, busy buffers share cache lines, and the threads
  // would slow each other down. The copy reads this solver's chain snapshot,
  // never the robot. Targets go out one at a time: their searches differ widely in length.
  detail::runOnThreads(count, 1, threads, [&](detail::RowCounter& rows) {
    RobustIKSolver solver(*this);
    std::size_t i = 0;
    std::size_t end = 0;
    while (!cancelled() && rows.next(i, end)) {
      solver.random_seed_ = targetSeed(random_seed_, first_index + i);
      const Eigen::VectorXd& start = starts[detail::startIndex(starts.size(), i)];
      results[i] = solver.search(targets[i], start, solver.modePlan(start), clock);
      searched[i] = 1;
    }
  });
  for (std::size_t i = 0; i < count; ++i) {
    if (searched[i] == 0) results[i] = notSearched(starts[detail::startIndex(starts.size(), i)]);
  }
  return results;
}

}  // namespace yarvel
