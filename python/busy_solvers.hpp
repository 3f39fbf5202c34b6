#pragma once

// One solver, several Python threads. RobustIKSolver.solve runs without the
// interpreter lock. While it does, its solver belongs to that call: every
// other call that reads or writes the solver's settings or state is refused
// with RuntimeError. solve_batch and solve_path copy the solver (settings, warm
// start and chain snapshot) while they hold the lock, and then work on the
// copy only, so they never clash with each other or with setters.

#include "yarvel/ik_solver.hpp"

/// Raises RuntimeError while `solver`'s solve() runs (call it with the lock held).
void refuseWhileSolving(const yarvel::IKSolver& solver);

/// Marks a solver busy for the lifetime of the mark (created and destroyed with the lock held).
class BusySolving {
 public:
  explicit BusySolving(const yarvel::IKSolver& solver);
  ~BusySolving();
  BusySolving(const BusySolving&) = delete;
  BusySolving& operator=(const BusySolving&) = delete;

 private:
  const yarvel::IKSolver* solver_;
};

/// A setter that is refused while the solver is solving.
template <typename Solver, typename Value>
auto whenIdle(void (Solver::*setter)(Value)) {
  return [setter](Solver& solver, Value value) {
    refuseWhileSolving(solver);
    (solver.*setter)(value);
  };
}
