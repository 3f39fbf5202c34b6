// The registry of solvers whose solve() runs without the interpreter lock.
#include "busy_solvers.hpp"

#include <stdexcept>
#include <unordered_set>

using yarvel::IKSolver;

namespace {

/// Solvers whose solve() runs right now. Read and written only with the lock held.
std::unordered_set<const IKSolver*>& solversBusySolving() {
  static std::unordered_set<const IKSolver*> busy;
  return busy;
}

}  // namespace

void refuseWhileSolving(const IKSolver& solver) {
  if (solversBusySolving().count(&solver) != 0) {
    throw std::runtime_error(
        "the solver is busy: its solve() is running on another thread (give each thread a "
        "solver of its own, or wait until solve() returns)");
  }
}

BusySolving::BusySolving(const IKSolver& solver) : solver_(&solver) {
  refuseWhileSolving(solver);
  solversBusySolving().insert(solver_);
}

BusySolving::~BusySolving() { solversBusySolving().erase(solver_); }
