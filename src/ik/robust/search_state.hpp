#pragma once

// What a RobustIKSolver's searches write, and the clocks and seeds they share;
// private to the solver's sources in this folder.

#include <Eigen/Core>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ik/robust/collision_steps.hpp"
#include "ik/robust/search_rules.hpp"
#include "ik/sqp/daqp_solver.hpp"
#include "ik/sqp/sqp_steps.hpp"
#include "yarvel/forward_kinematics.hpp"
#include "yarvel/jacobian_calculator.hpp"
#include "yarvel/robust_ik_solver.hpp"

namespace yarvel {
namespace detail {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of the calling thread: it advances only while the thread runs, so a
// budget counted on it buys the same work on an idle and on a busy machine.
inline double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// Time spent on a search by the clock of its budget.
class BudgetTimer {
 public:
  explicit BudgetTimer(bool thread_cpu)
      : thread_cpu_(thread_cpu), cpu_start_(thread_cpu ? threadCpuSeconds() : 0.0) {}
  double seconds() const {
    return thread_cpu_ ? threadCpuSeconds() - cpu_start_ : secondsSince(wall_start_);
  }

 private:
  bool thread_cpu_;
  double cpu_start_;
  Clock::time_point wall_start_ = Clock::now();
};

// Batches and paths count CPU time unless told otherwise: their results should
// not depend on the load or on how many threads share the cores.
inline BudgetClock resolved(BudgetClock clock, BudgetClock automatic) {
  return clock == BudgetClock::Automatic ? automatic : clock;
}

inline std::uint64_t splitMix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

/// Everything a search writes: kinematics, the QP, the step buffers and the
/// best attempt so far. One per solver, so solvers on different threads share nothing.
struct SearchState {
  SearchState(const std::shared_ptr<const Robot>& robot, const std::string& end_link,
              const std::string& base_link);

  // Copies the kinematics (the chain snapshots), not the buffers: the copy
  // reads nothing of the robot, and makes its own buffers when it first searches.
  SearchState(const SearchState& other);

  /// The QP and the step buffers of a search.
  struct Buffers {
    explicit Buffers(Eigen::Index dof) : qp(static_cast<int>(dof)), ws(dof) {}
    DaQPSolver qp;
    StepWorkspace ws;
  };

  /// The buffers, made by the first search: on the thread that runs it (a
  /// batch worker's come from its own heap), and never for a copy that only
  /// hands settings and kinematics on, as the Python batch calls' copies do.
  Buffers& buffers() {
    if (!buffers_) buffers_.emplace(static_cast<Eigen::Index>(fk.getNumJoints()));
    return *buffers_;
  }

  /// Whether the running search has spent its time budget (none: never). The
  /// collision queries make an attempt long, so collision-aware attempts after
  /// the first check it between their iterations, not only between attempts.
  bool outOfTime() const {
    return search_timer != nullptr && time_budget > 0.0 && search_timer->seconds() >= time_budget;
  }

  ForwardKinematics fk;
  JacobianCalculator jacobian;
  std::vector<RestartRange> restart_ranges;  // per joint
  std::vector<double> history;               // errors of the running attempt
  std::vector<double> best_history;          // errors of the best attempt
  SecondaryObjective secondary;              // of the running search, if active
  bool secondary_active = false;
  Eigen::VectorXd settled_q;  // the converged point of the attempt with the lowest secondary cost
  CollisionSteps collision;   // the verdicts and contact rows of collision-aware searches
  const BudgetTimer* search_timer = nullptr;  // the running search's, while it runs
  double time_budget = 0.0;

 private:
  std::optional<Buffers> buffers_;
};

}  // namespace detail
}  // namespace yarvel
