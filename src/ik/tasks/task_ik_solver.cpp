// Task-based IK over the whole tree: the robust search's attempts on the
// stacked rows of every frame task.
#include <Eigen/Cholesky>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "ik/robust/search_rules.hpp"
#include "ik/sqp/daqp_solver.hpp"
#include "ik/tasks/frame_rows.hpp"
#include "yarvel/task_ik.hpp"

namespace yarvel {
namespace {

// As the robust solver: a small constant damping plus a term growing with the error.
constexpr double kBaseDamping = 1e-8;
// Multiplies the squared error norm: a norm of 0.5 adds 0.1 * 0.25 = 0.025 to the diagonal, a norm
// of 0.01 only 0.00001. Steps are cautious far from the target and close to Gauss-Newton near it.
constexpr double kErrorDampingGain = 0.1;
// Longest joint step of one iteration (Euclidean norm over the moving entries).
constexpr double kMaxStep = 1.0;
// With the shrink factor below, the trial step scales are 1, 0.5, 0.25, 0.125, 0.0625 and 0.03125.
constexpr std::size_t kLineSearchSteps = 6;
constexpr double kLineSearchShrink = 0.5;
// A trial must lower the norm by more than this, so that a gain at rounding level does not keep an
// attempt going.
constexpr double kLineSearchImprovement = 1e-12;
// Bounds of joints without limits, as SolverConfig::unbounded_joint_limit.
constexpr double kUnboundedLimit = 50.0;
// Relative damping of the Gram matrix of the null-space projector.
constexpr double kProjectorDamping = 1e-12;

using Clock = std::chrono::steady_clock;

/// Everything one solve works on.
struct Search {
  // Checks the tasks and sizes the buffers before the first iteration, so a bad task throws before
  // any search work. The three sizes are declared ahead of the other members because the buffers
  // depend on them.
  Search(const TreeKinematics& tree, const std::vector<int>& moving, const TaskSet& tasks)
      : joints(static_cast<Eigen::Index>(tree.getNumJoints())),
        count(static_cast<Eigen::Index>(moving.size())),
        rows(6 * static_cast<Eigen::Index>(tasks.frames.size())),
        qp(static_cast<int>(moving.size())) {
    for (const FrameTask& task : tasks.frames) {
      frames.push_back(detail::prepareFrame(tree, task));
      current.emplace_back(joints);
      trial_scratch.emplace_back(joints);
    }
    if (tasks.posture) detail::checkPosture(tree, *tasks.posture);
    full_rows.resize(6, joints);
    stacked.resize(rows, count);
    errors.resize(rows);
    hessian.resize(count, count);
    linear.resize(count);
    step.resize(count);
    step_lower.resize(count);
    step_upper.resize(count);
  }

  Eigen::Index joints;
  Eigen::Index count;
  Eigen::Index rows;
  std::vector<detail::PreparedFrame> frames;
  // Evaluation at the present q. Trials of the line search go to trial_scratch, so a rejected
  // trial leaves this one intact.
  std::vector<detail::FrameScratch> current;
  std::vector<detail::FrameScratch> trial_scratch;
  // Shared by all frame evaluations and overwritten by each; the pose that is needed later is
  // copied into FrameScratch::pose.
  std::vector<Transform> poses;
  // Full-width rows of one task at a time, from which movingRows picks the moving columns.
  Eigen::MatrixXd full_rows;
  Eigen::MatrixXd stacked;
  Eigen::VectorXd errors;
  Eigen::MatrixXd hessian;
  Eigen::VectorXd linear;
  Eigen::VectorXd step;
  // Bounds on the step, not on the joints: the joint bounds less the present q.
  Eigen::VectorXd step_lower;
  Eigen::VectorXd step_upper;
  DaQPSolver qp;
};

/// Evaluates every frame task at q into `scratch`; returns the norm of the stacked weighted error.
double evaluateAll(const TreeKinematics& tree, const TaskSet& tasks, Search& search,
                   const Eigen::VectorXd& q, std::vector<detail::FrameScratch>& scratch) {
  // Summing squares per task gives the norm of the whole stack without building it: task norms 3
  // and 4 give 5. No frames give 0.
  double squared = 0.0;
  for (std::size_t k = 0; k < search.frames.size(); ++k) {
    detail::evaluateFrame(tree, search.frames[k], tasks.frames[k].target, q, search.poses,
                          scratch[k]);
    squared += scratch[k].evaluation.weighted.squaredNorm();
  }
  return std::sqrt(squared);
}

bool allWithin(const Search& search, const std::vector<detail::FrameScratch>& scratch) {
  // One task outside its tolerances is enough to fail; an empty list of frames counts as met.
  for (std::size_t k = 0; k < search.frames.size(); ++k) {
    if (!detail::withinTolerance(scratch[k].evaluation, search.frames[k].tolerances)) return false;
  }
  return true;
}

/// Adds the posture's pull in the null space N of the stacked rows A:
/// H += w N N, f -= w N (target - q) over the moving entries.
void addPosture(const PostureTask& posture, const std::vector<int>& moving,
                const Eigen::VectorXd& q, Search& search) {
  if (posture.weight == 0.0) return;
  const Eigen::MatrixXd& a = search.stacked;
  // Builds N = I - A^T (A A^T + damping)^-1 A, which removes from a step what would move the
  // tasks, up to the damping. Without task rows N stays the identity and the posture acts on every
  // moving entry in full.
  Eigen::MatrixXd projector = Eigen::MatrixXd::Identity(search.count, search.count);
  if (search.rows > 0) {
    Eigen::MatrixXd gram = a * a.transpose();
    // Keeps the Gram matrix invertible when rows depend on each other, as they must with 6 rows
    // and 4 moving joints. The trace makes the damping follow the scale of the rows, and the 1.0
    // keeps it above zero when all rows vanish: a trace of 9 gives 1e-11, a trace of 0 gives
    // 1e-12.
    gram.diagonal().array() += kProjectorDamping * (1.0 + gram.trace());
    projector.noalias() -= a.transpose() * gram.ldlt().solve(a);
  }
  Eigen::VectorXd pull(search.count);
  for (Eigen::Index j = 0; j < search.count; ++j) {
    const int entry = moving[static_cast<std::size_t>(j)];
    pull[j] = posture.target[entry] - q[entry];
  }
  // These are the terms of w/2 |N step - pull|^2; N is symmetric, so N^T N is written N N. Both
  // lines add to what is there, so the task terms must already be in place.
  search.hessian.noalias() += posture.weight * projector * projector;
  search.linear.noalias() -= posture.weight * projector * pull;
}

}  // namespace

TaskIKSolver::TaskIKSolver(const Robot& robot, const std::string& base_link)
    : tree_(std::make_shared<const TreeKinematics>(robot, base_link)) {
  const auto joints = static_cast<Eigen::Index>(tree_->getNumJoints());
  lower_.resize(joints);
  upper_.resize(joints);
  for (Eigen::Index i = 0; i < joints; ++i) {
    const auto& limits = tree_->getJointLimits()[static_cast<std::size_t>(i)];
    // A joint without limits gets the range [-50, 50], which keeps the QP and the clamping free of
    // infinite bounds.
    lower_[i] = limits ? limits->lower : -kUnboundedLimit;
    upper_[i] = limits ? limits->upper : kUnboundedLimit;
  }
  // Needed before the first solve, which takes its unknowns from moving_.
  updateMoving();
}

TaskIKSolver::~TaskIKSolver() = default;
TaskIKSolver::TaskIKSolver(const TaskIKSolver& other) = default;
TaskIKSolver& TaskIKSolver::operator=(const TaskIKSolver& other) = default;
TaskIKSolver::TaskIKSolver(TaskIKSolver&& other) noexcept = default;
TaskIKSolver& TaskIKSolver::operator=(TaskIKSolver&& other) noexcept = default;

std::vector<int> TaskIKSolver::entriesOf(const std::vector<std::string>& names) const {
  std::vector<int> entries;
  for (const std::string& name : names) {
    // Entries follow the order of the names, and repeated names give repeated entries;
    // updateMoving only searches the lists, so neither matters there.
    const int entry = tree_->entryOf(name);
    if (entry < 0) {
      throw std::invalid_argument("'" + name +
                                  "' is not a joint of the joint vector (an unknown, fixed or "
                                  "mimic joint, or one above the base link)");
    }
    entries.push_back(entry);
  }
  return entries;
}

void TaskIKSolver::freeze(const std::vector<std::string>& names) {
  // Called for its exception alone: every name is checked before frozen_ changes, so one bad name
  // leaves the solver as it was.
  entriesOf(names);  // all or nothing
  for (const std::string& name : names) {
    if (std::find(frozen_.begin(), frozen_.end(), name) == frozen_.end()) frozen_.push_back(name);
  }
  updateMoving();
}

void TaskIKSolver::unfreezeAll() {
  frozen_.clear();
  updateMoving();
}

// Replaces the earlier selection instead of adding to it; an empty list makes every joint active
// again. Frozen joints stay frozen.
void TaskIKSolver::setActiveJoints(const std::vector<std::string>& names) {
  entriesOf(names);
  active_ = names;
  updateMoving();
}

// Rebuilds moving_ from the stored names, so it must run after each change to frozen_ or active_.
// Freezing wins over activity: with four joints, active entries 0 and 2 and entry 2 frozen, only
// entry 0 moves. The result is in ascending order with no duplicates, whatever the order of the
// names.
void TaskIKSolver::updateMoving() {
  const std::vector<int> frozen = entriesOf(frozen_);
  const std::vector<int> active = entriesOf(active_);
  moving_.clear();
  for (int entry = 0; entry < static_cast<int>(tree_->getNumJoints()); ++entry) {
    const bool is_active =
        active.empty() || std::find(active.begin(), active.end(), entry) != active.end();
    const bool is_frozen = std::find(frozen.begin(), frozen.end(), entry) != frozen.end();
    if (is_active && !is_frozen) moving_.push_back(entry);
  }
}

void TaskIKSolver::setTimeBudget(double seconds) {
  // The negated test rejects NaN as well as negative values.
  if (!(seconds >= 0.0)) throw std::invalid_argument("Time budget must be 0 or positive");
  time_budget_ = seconds;
}

void TaskIKSolver::setMaxIterations(std::size_t iterations) {
  // Convergence is tested inside the iteration loop, so with zero iterations an attempt could not
  // even recognise a start that meets the tasks.
  if (iterations == 0) throw std::invalid_argument("An attempt needs at least one iteration");
  max_iterations_ = iterations;
}

TaskIKResult TaskIKSolver::solve(const TaskSet& tasks, const Eigen::VectorXd& q0) const {
  const auto start_time = Clock::now();
  const TreeKinematics& tree = *tree_;
  const auto joints = static_cast<Eigen::Index>(tree.getNumJoints());
  if (q0.size() != joints || !q0.allFinite()) {
    throw std::invalid_argument("Start vector must hold " + std::to_string(joints) +
                                " finite values, got " + std::to_string(q0.size()));
  }
  detail::checkBudgets(time_budget_, max_attempts_);
  // Built anew for each call, so this const method keeps its working state out of the solver
  // object.
  Search search(tree, moving_, tasks);

  // The start: moving entries clamped into their bounds, the others as given.
  Eigen::VectorXd start = q0;
  Eigen::VectorXd lower(search.count), upper(search.count), moving_start(search.count);
  std::vector<detail::RestartRange> ranges;
  for (Eigen::Index j = 0; j < search.count; ++j) {
    const int entry = moving_[static_cast<std::size_t>(j)];
    lower[j] = lower_[entry];
    upper[j] = upper_[entry];
    // Later steps are bounded relative to q, so q has to begin inside its bounds: with limits [-1,
    // 1] a start of 1.4 becomes 1. A frozen or inactive joint keeps its given value even outside
    // its limits.
    start[entry] = std::min(std::max(start[entry], lower[j]), upper[j]);
    moving_start[j] = start[entry];
    ranges.push_back(detail::restartRange(tree.getJointTypes()[static_cast<std::size_t>(entry)],
                                          tree.getJointLimits()[static_cast<std::size_t>(entry)]));
  }

  TaskIKResult result;
  result.solution = start;
  // A NaN or infinite target skips the search entirely; the reports are still filled in, at the
  // clamped start.
  bool finite_targets = true;
  for (const FrameTask& task : tasks.frames) {
    finite_targets = finite_targets && task.target.asMatrix().allFinite();
  }

  Eigen::VectorXd q = start, trial = start, best = start, sub(search.count);
  double best_norm = std::numeric_limits<double>::infinity();
  bool best_converged = false;
  std::vector<double> history;
  // Seeded afresh on each call, so equal inputs draw the same restarts; a time budget or
  // cancellation can still change how many are used.
  std::mt19937_64 generator(random_seed_);
  const auto elapsed = [&] {
    return std::chrono::duration<double>(Clock::now() - start_time).count();
  };
  const auto cancelled = [&] { return cancel_token_ && cancel_token_->load(); };

  // finite_targets does not change in the loop, so the search ends through a spent budget,
  // convergence or cancellation.
  for (std::size_t attempt = 0; finite_targets; ++attempt) {
    // The clock is read only between attempts: an attempt once begun runs past the time budget
    // until it ends by itself.
    if (detail::budgetSpent(attempt, max_attempts_, time_budget_, elapsed())) break;
    if (attempt > 0) {
      // Mirror the joints the last attempt left on a bound, else a uniform restart.
      Eigen::VectorXd end(search.count);
      for (Eigen::Index j = 0; j < search.count; ++j) end[j] = q[moving_[j]];
      // Odd attempts sample at once. Even ones from 2 on try the mirrored restart first and sample
      // only if it returns false.
      if (attempt % 2 == 1 || !detail::mirroredRestart(lower, upper, ranges, end, sub)) {
        detail::sampleRestart(lower, upper, ranges, moving_start, generator, sub);
      }
      // Resets the joints that do not move to their given values before the moving ones are
      // written.
      q = start;
      for (Eigen::Index j = 0; j < search.count; ++j) q[moving_[j]] = sub[j];
    }
    ++result.attempts;
    history.clear();
    // From here on, norm and search.current must describe q; the line search updates all three
    // together.
    double norm = evaluateAll(tree, tasks, search, q, search.current);
    bool converged = false;
    for (std::size_t iteration = 0; iteration < max_iterations_; ++iteration) {
      if (cancelled()) {
        result.cancelled = true;
        break;
      }
      history.push_back(norm);
      ++result.iterations;
      // Tested before the step, so a start that already meets the tasks is returned unmoved.
      converged = allWithin(search, search.current);
      if (converged || detail::attemptStalled(history)) break;

      // The stacked weighted rows and errors over the moving entries.
      for (std::size_t k = 0; k < search.frames.size(); ++k) {
        // Task k owns rows 6k to 6k + 5, so task 2 fills rows 12 to 17; errors must use the same
        // layout.
        const auto row = static_cast<Eigen::Index>(6 * k);
        detail::movingRows(search.frames[k], tasks.frames[k].target, search.current[k], moving_,
                           search.full_rows, search.stacked.middleRows(row, 6));
        search.errors.segment<6>(row) = search.current[k].evaluation.weighted;
      }
      search.hessian.noalias() = search.stacked.transpose() * search.stacked;
      // The damping makes the matrix positive definite even with more moving joints than task
      // rows, so the step is unique and the factorisation below can be used.
      search.hessian.diagonal().array() += kBaseDamping + kErrorDampingGain * norm * norm;
      // The QP minimises step^T H step / 2 + linear^T step; the minus sign makes the unbounded
      // step H^-1 A^T e, which reduces the error.
      search.linear.noalias() = -search.stacked.transpose() * search.errors;
      if (tasks.posture) addPosture(*tasks.posture, moving_, q, search);
      for (Eigen::Index j = 0; j < search.count; ++j) {
        // A joint at 0.8 with an upper limit of 1.0 may move up by at most 0.2. As q is within its
        // bounds, a zero step is always allowed.
        search.step_lower[j] = lower[j] - q[moving_[j]];
        search.step_upper[j] = upper[j] - q[moving_[j]];
      }
      if (search.count == 0) break;
      const int flag =
          search.qp.solveQP(search.hessian, search.linear, search.step_lower, search.step_upper);
      // Without a positive flag the damped system is solved with no regard to the bounds; the
      // clamping of each trial then keeps the joints inside them.
      if (flag > 0) {
        search.step =
            Eigen::Map<const Eigen::VectorXd>(search.qp.getSolution().data(), search.count);
      } else {
        search.step = search.hessian.ldlt().solve(-search.linear);
      }
      if (!search.step.allFinite()) break;
      const double length = search.step.norm();
      // Scales all entries by one factor, so the direction is kept: a step of length 4 is
      // multiplied by 0.25.
      if (length > kMaxStep) search.step *= kMaxStep / length;

      double alpha = 1.0;
      bool accepted = false;
      for (std::size_t k = 0; k < kLineSearchSteps && !accepted; ++k, alpha *= kLineSearchShrink) {
        trial = q;
        for (Eigen::Index j = 0; j < search.count; ++j) {
          const int entry = moving_[j];
          // Clamped again because the fallback step ignores the bounds and rounding can push a
          // bounded step slightly past them.
          trial[entry] = std::min(std::max(q[entry] + alpha * search.step[j], lower[j]), upper[j]);
        }
        const double trial_norm = evaluateAll(tree, tasks, search, trial, search.trial_scratch);
        // A NaN trial norm fails this comparison, so such a trial is rejected.
        if (trial_norm + kLineSearchImprovement < norm) {
          q.swap(trial);
          // Keeps the evaluation paired with q without computing it again; the old buffers serve
          // the next trial.
          std::swap(search.current, search.trial_scratch);
          norm = trial_norm;
          accepted = true;
        }
      }
      if (!accepted) break;  // a local minimum: restart
    }
    // Meeting the tolerances counts before the norm, which depends on the weights: a converged
    // attempt at 0.02 beats an unconverged one at 0.01. Between equals the smaller norm wins.
    if ((converged && !best_converged) || (converged == best_converged && norm < best_norm)) {
      best = q;
      best_norm = norm;
      best_converged = converged;
    }
    // Placed after the comparison, so the point reached by a cancelled attempt can still become
    // the result.
    if (best_converged || result.cancelled) break;
  }

  result.solution = best;
  // The buffers may still describe a later, worse attempt, so the best point is evaluated again
  // before the reports read them.
  evaluateAll(tree, tasks, search, best, search.current);
  result.converged = finite_targets && allWithin(search, search.current);
  for (std::size_t k = 0; k < search.frames.size(); ++k) {
    const detail::FrameScratch& scratch = search.current[k];
    FrameTaskReport report;
    // Computed from the pose instead of taken from evaluation.weighted, so the reported errors are
    // free of the task weights.
    const detail::Vector6d error = detail::poseError(scratch.pose, tasks.frames[k].target);
    report.position_error = error.head<3>().norm();
    report.orientation_error = error.tail<3>().norm();
    report.converged = detail::withinTolerance(scratch.evaluation, search.frames[k].tolerances);
    if (search.frames[k].tolerances.task.active) {
      report.error_components = detail::taskComponents(scratch.pose, tasks.frames[k].target, error,
                                                       search.frames[k].tolerances.task);
    }
    result.tasks.push_back(report);
  }
  result.elapsed = elapsed();
  if (!finite_targets) {
    result.message = "Target pose is not finite";
  } else if (result.converged) {
    // Chosen ahead of the cancelled text, so a cancelled search whose best point meets every task
    // still reads as converged.
    result.message = "Converged";
  } else {
    std::string failed;
    for (std::size_t k = 0; k < result.tasks.size(); ++k) {
      if (result.tasks[k].converged) continue;
      // Joins the links of the unmet tasks with commas, as in "Tasks not met: hand, elbow".
      failed += (failed.empty() ? "" : ", ") + tasks.frames[k].link;
    }
    result.message = (result.cancelled ? "Cancelled; tasks not met: " : "Tasks not met: ") + failed;
  }
  return result;
}

}  // namespace yarvel
