// RobustIKSolver's search: restarted damped SQP attempts, the best one kept.
#include <cmath>
#include <limits>
#include <random>
#include <utility>

#include "ik/robust/search_state.hpp"
#include "yarvel/robust_ik_solver.hpp"

namespace yarvel {
namespace detail {
namespace {

// Damping added in proportion to the squared weighted error: large steps far
// from the target are damped, the last steps near it are Gauss-Newton steps.
constexpr double kErrorDampingGain = 0.1;

// With a secondary objective an attempt goes on past the tolerance, moving
// along the target's solutions, until its steps are shorter than this (rad or m).
constexpr double kSettledStep = 1e-4;

// Restarts drawn at most, once solutions collide, for one that is collision-free.
constexpr std::size_t kFreeRestartDraws = 8;

}  // namespace

/// One search of a RobustIKSolver: where each attempt starts, the attempts
/// themselves, and the result made of the best one.
class SearchRun {
 public:
  SearchRun(RobustIKSolver& solver, const Transform& target, const SearchPlan& plan,
            BudgetClock clock)
      : solver_(solver),
        state_(*solver.state_),
        ws_(state_.buffers().ws),
        target_(target),
        plan_(plan),
        timer_(clock == BudgetClock::ThreadCpu),
        query_(solver.collision_query_.get()),
        dof_(static_cast<Eigen::Index>(solver.getNumJoints())),
        generator_(solver.random_seed_) {
    const TaskRows task = solver.taskRows();
    weights_ = rowWeights(solver.config_, solver.position_only_, solver.orientation_only_);
    // Free rows have weight zero, so the anchors of the one-group modes are not needed.
    if (task.active)
      weights_ = {solver.config_.position_weight, solver.config_.orientation_weight, task};
    tolerances_ = {solver.position_tolerance_, solver.orientation_tolerance_, solver.position_only_,
                   solver.orientation_only_, task};
  }

  RobustIKResult run(const Eigen::VectorXd& start);

 private:
  // The state of the running attempt's loop.
  struct Attempt {
    // With a secondary objective, the converged point of lowest cost so far:
    // the attempt ends there, whatever the steps after it did.
    double settled_cost = std::numeric_limits<double>::infinity();
    double last_step = std::numeric_limits<double>::infinity();
    bool current_is_valid = false;
    std::size_t iteration_limit = 0;
    bool repairing = false;
  };

  bool prepare(const Eigen::VectorXd& start);
  void placeStart(std::size_t attempt);
  void drawRestart();
  bool runAttempt();
  bool acceptIteration(std::size_t iteration, bool& near_is_current);
  bool settle(SecondaryObjective& secondary);
  bool step(SecondaryObjective* secondary, bool near_is_current, bool accepted);
  bool endAttempt();
  bool acceptedByCollisionCheck() {
    return state_.collision.accept(*query_, ws_.q, solver_.safety_margin_);
  }
  bool keepAndStop(std::size_t attempt, bool converged);
  void summarise();

  RobustIKSolver& solver_;
  SearchState& state_;
  StepWorkspace& ws_;
  const Transform& target_;
  const SearchPlan& plan_;
  const Clock::time_point started_ = Clock::now();
  const BudgetTimer timer_;
  CollisionQuery* query_;  // null: no collision check
  Eigen::Index dof_;
  RowWeights weights_{};
  Tolerances tolerances_{};
  std::mt19937_64 generator_;
  RobustIKResult result_;
  Eigen::VectorXd clamped_start_;
  BestAttempt best_;
  Vector6d best_error_ = Vector6d::Zero();
  // An attempt's end (in ws.q) seeds the next restart by mirroring its joints
  // held on bounds (mirroredRestart says why); the end of a mirrored attempt
  // does not, so that mirrors never undo each other and at least every other
  // restart stays uniform.
  bool last_was_mirrored_ = false;
  Attempt attempt_;
};

RobustIKResult SearchRun::run(const Eigen::VectorXd& start) {
  if (!prepare(start)) return result_;
  if (solver_.solveOnCollisionFreeBranch(target_, clamped_start_, result_)) {
    result_.elapsed = secondsSince(started_);
    return result_;
  }
  state_.collision.avoiding = false;
  state_.collision.solutions_collide = false;
  state_.collision.colliding.found = false;
  state_.time_budget = solver_.time_budget_;
  state_.search_timer = &timer_;  // until the attempts end, below
  for (std::size_t attempt = 0;
       !budgetSpent(attempt, solver_.max_attempts_, solver_.time_budget_, timer_.seconds());
       ++attempt) {
    placeStart(attempt);
    // Contact rows from the first step only keep a free start free: from a
    // start in collision they hold the steps against the contacts before the
    // pose is reached, and the attempt stalls where a plain one would converge
    // and then be pushed free.
    state_.collision.avoiding =
        state_.collision.solutions_collide && !query_->isColliding(ws_.q, solver_.safety_margin_);
    result_.attempts = attempt + 1;
    if (keepAndStop(attempt, runAttempt())) break;
    if (solver_.cancelled()) {
      result_.cancelled = true;
      break;
    }
  }
  state_.search_timer = nullptr;
  summarise();
  return result_;
}

// False when the search ends before its attempts: no joints, or a target that is not finite.
bool SearchRun::prepare(const Eigen::VectorXd& start) {
  if (dof_ == 0) {
    result_.status.message = "No actuated joints in chain";
    return false;
  }
  // The real limits, with no margin: an answer outside them is no answer.
  jointBounds(state_.fk.getChain(), solver_.config_, 0.0, ws_.lower, ws_.upper);
  clamped_start_ = start;
  clampInPlace(clamped_start_, ws_.lower, ws_.upper);
  result_.solution = clamped_start_;
  solver_.prepareSecondary(ws_.lower, ws_.upper);
  if (target_.asMatrix().allFinite()) return true;
  const double infinity = std::numeric_limits<double>::infinity();
  result_.status.message = "Target pose is not finite";
  result_.status.final_error_norm = infinity;
  result_.position_error = infinity;
  result_.orientation_error = infinity;
  result_.elapsed = secondsSince(started_);
  return false;
}

// Puts the start of attempt `attempt` in ws.q.
void SearchRun::placeStart(std::size_t attempt) {
  bool mirrored = false;
  if (attempt == 0) {
    ws_.q = clamped_start_;
  } else if (attempt == 1 && plan_.second_start.size() == dof_) {
    ws_.q = plan_.second_start;
    clampInPlace(ws_.q, ws_.lower, ws_.upper);
  } else if (plan_.perturbation > 0.0 && attempt % 2 == 1) {
    samplePerturbation(ws_.lower, ws_.upper, clamped_start_, plan_.perturbation, generator_, ws_.q);
  } else {
    mirrored = !last_was_mirrored_ &&
               mirroredRestart(ws_.lower, ws_.upper, state_.restart_ranges, ws_.q, ws_.q);
    if (!mirrored) drawRestart();
  }
  last_was_mirrored_ = mirrored;
}

// A uniform restart; once solutions collide, one from a free start, which the
// contacts' rows then keep free, finds a free solution sooner.
void SearchRun::drawRestart() {
  sampleRestart(ws_.lower, ws_.upper, state_.restart_ranges, clamped_start_, generator_, ws_.q);
  for (std::size_t draw = 1;
       state_.collision.solutions_collide && draw < kFreeRestartDraws && !state_.outOfTime() &&
       query_->isColliding(ws_.q, solver_.safety_margin_);
       ++draw) {
    sampleRestart(ws_.lower, ws_.upper, state_.restart_ranges, clamped_start_, generator_, ws_.q);
  }
}

// One attempt from ws.q; true when its end (in ws.q) is a solution.
bool SearchRun::runAttempt() {
  state_.history.clear();
  state_.collision.verdict = CollisionVerdict{};
  SecondaryObjective* secondary = state_.secondary_active ? &state_.secondary : nullptr;
  attempt_ = Attempt{};
  attempt_.iteration_limit = solver_.config_.max_iterations;
  // The first attempt runs whole, as the budgets promise one attempt.
  const bool may_run_out = query_ != nullptr && result_.attempts > 1;
  for (std::size_t iteration = 0; iteration < attempt_.iteration_limit; ++iteration) {
    if (solver_.cancelled() || (may_run_out && state_.outOfTime())) break;
    if (!attempt_.current_is_valid)
      evaluate(state_.jacobian, target_, weights_, ws_.q, ws_.current);
    attempt_.current_is_valid = true;
    state_.history.push_back(ws_.current.norm);
    ++result_.status.iterations;
    // The collision check's near pairs are those of ws.q once it ran in this iteration.
    bool near_is_current = false;
    const bool accepted = acceptIteration(iteration, near_is_current);
    if (accepted) {
      if (secondary == nullptr) return true;
      if (settle(*secondary)) break;
    } else if (std::isinf(attempt_.settled_cost) && attemptStalled(state_.history)) {
      return false;
    }
    if (!step(accepted ? secondary : nullptr, near_is_current, accepted)) break;
  }
  return endAttempt();
}

// Whether ws.q is within the tolerances and, with a collision query, free.
bool SearchRun::acceptIteration(std::size_t iteration, bool& near_is_current) {
  const bool within = withinTolerance(ws_.current, tolerances_);
  if (!within || query_ == nullptr) return within;
  const bool accepted = acceptedByCollisionCheck();
  near_is_current = true;
  if (accepted) return true;
  state_.collision.keepIfLeastColliding(ws_.q, ws_.current.norm, ws_.current.error);
  if (!attempt_.repairing) {
    // A solution in collision: push it away from its contacts, from where
    // it is, before the search restarts elsewhere; the stall rule starts afresh.
    attempt_.repairing = true;
    state_.collision.avoiding = true;
    state_.collision.solutions_collide = true;
    attempt_.iteration_limit = iteration + solver_.config_.max_iterations;
    state_.history.assign(1, ws_.current.norm);
  }
  return false;
}

// Notes a converged point's secondary cost; true once the steps along the
// target's solutions have become short enough to end the attempt.
bool SearchRun::settle(SecondaryObjective& secondary) {
  const double cost = secondary.cost(ws_.q);
  if (cost < attempt_.settled_cost) {
    attempt_.settled_cost = cost;
    state_.settled_q = ws_.q;
  }
  return attempt_.last_step < kSettledStep;
}

// One SQP step from ws.q; false when it left ws.q unchanged. The objective
// only from a point within the tolerance: the attempt is the objective-free
// one until it converges, then alternates a step along the target's solutions
// with plain steps back within the tolerance.
bool SearchRun::step(SecondaryObjective* secondary, bool near_is_current, bool accepted) {
  const SolverConfig& config = solver_.config_;
  const double damping = adaptiveDamping(config, ws_.current.jacobian) +
                         kErrorDampingGain * ws_.current.norm * ws_.current.norm;
  const ContactStep* contacts =
      state_.collision.avoiding
          ? &state_.collision.nearContacts(*query_, state_.jacobian, state_.fk.getChain(), ws_.q,
                                           solver_.safety_margin_, solver_.collision_avoidance_,
                                           near_is_current)
          : nullptr;
  const StepOutcome outcome = takeStep(ws_, &state_.buffers().qp, config, weights_, damping,
                                       state_.jacobian, target_, secondary, contacts);
  result_.status.qp_status = outcome.qp_status;
  result_.status.final_step_norm = outcome.step_norm;
  if (accepted) attempt_.last_step = outcome.step_norm;
  attempt_.current_is_valid = outcome.accepted;
  return outcome.moved;
}

// The attempt's end: the settled point when there is one; whether it is a solution.
bool SearchRun::endAttempt() {
  if (!std::isinf(attempt_.settled_cost)) {
    ws_.q = state_.settled_q;
    attempt_.current_is_valid = false;
  }
  if (!attempt_.current_is_valid) evaluate(state_.jacobian, target_, weights_, ws_.q, ws_.current);
  return withinTolerance(ws_.current, tolerances_) &&
         (query_ == nullptr || acceptedByCollisionCheck());
}

// Keeps the attempt just ended if it is the best so far; true when the search stops after it.
bool SearchRun::keepAndStop(std::size_t attempt, bool converged) {
  const double score = converged ? attemptScore(plan_, ws_.q, ws_.current.jacobian,
                                                solver_.position_only_, solver_.orientation_only_)
                                 : 0.0;
  if (best_.offer(converged, ws_.current.norm, score)) {
    best_error_ = ws_.current.error;
    result_.solution = ws_.q;
    const CollisionVerdict& verdict = state_.collision.verdict;
    result_.collision_checked = verdict.checked;
    result_.collision_free = verdict.free;
    result_.clearance = verdict.clearance;
    std::swap(state_.best_history, state_.history);
  }
  return stopsAfter(plan_.preference, converged, attempt) || (converged && score <= plan_.enough);
}

// The result of the best attempt: its status, message and errors.
void SearchRun::summarise() {
  SolverStatus& status = result_.status;
  status.converged = best_.converged();
  status.final_error_norm = best_.errorNorm();
  status.error_history = state_.best_history;
  const CollisionSteps::CollidingSolution& colliding = state_.collision.colliding;
  if (!best_.converged() && colliding.found) {
    // Every solution found collides: the one that collides least, rather
    // than an attempt that never reached the target.
    result_.solution = colliding.q;
    best_error_ = colliding.error;
    status.final_error_norm = colliding.norm;
    result_.collision_checked = colliding.verdict.checked;
    result_.collision_free = colliding.verdict.free;
    result_.clearance = colliding.verdict.clearance;
  }
  if (result_.cancelled) {
    status.message = best_.converged() ? "Cancelled; the best solution found so far is returned"
                                       : "Cancelled before any attempt reached the tolerance";
  } else {
    status.message = best_.converged() ? "IK converged" : "No attempt reached the tolerance";
    if (!best_.converged() && result_.collision_checked && !result_.collision_free) {
      status.message = "No collision-free solution found: the best attempt is in collision";
    }
  }
  const TaskRows task = solver_.taskRows();
  if (task.active) {
    // Once per search: the whole rotation error and the rotation about a free
    // axis, which the steps of a per-component task skip.
    const Transform reached = state_.fk.compute(result_.solution);
    best_error_ = poseError(reached, target_);
    result_.error_components = taskComponents(reached, target_, best_error_, task, true);
  }
  result_.position_error = best_error_.head<3>().norm();
  result_.orientation_error = best_error_.tail<3>().norm();
  result_.elapsed = secondsSince(started_);
}

}  // namespace detail

RobustIKResult RobustIKSolver::search(const Transform& target_pose, const Eigen::VectorXd& start,
                                      const detail::SearchPlan& plan, BudgetClock clock) {
  detail::checkBudgets(time_budget_, max_attempts_);
  if (cancelled()) return notSearched(start);
  return detail::SearchRun(*this, target_pose, plan, clock).run(start);
}

}  // namespace yarvel
