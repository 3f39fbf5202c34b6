// RobustIKSolver: restarted damped SQP attempts, batches on a thread pool, and paths.
#include "yarvel/robust_ik_solver.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "ik/contact_rows.hpp"
#include "ik/daqp_solver.hpp"
#include "ik/search_rules.hpp"
#include "ik/sqp_steps.hpp"

namespace yarvel {
namespace {

using Clock = std::chrono::steady_clock;
using detail::Preference;
using detail::SearchPlan;

// Damping added in proportion to the squared weighted error: large steps far
// from the target are damped, the last steps near it are Gauss-Newton steps.
constexpr double kErrorDampingGain = 0.1;
constexpr double kPi = 3.14159265358979323846;

// With a secondary objective an attempt goes on past the tolerance, moving
// along the target's solutions, until its steps are shorter than this (rad or m).
constexpr double kSettledStep = 1e-4;

// The posture weight of the posture mode when the caller set none: the
// objective is what moves a redundant arm's solutions toward the target.
constexpr double kPostureModeWeight = 1.0;

// Weight of a near contact's squared shortfall against the squared weighted
// pose error, when collision-aware steps repel.
constexpr double kRepulsionWeight = 1.0;

// How far past the safety margin the contact rows aim, metres.
constexpr double kContactTarget = 0.01;

// Restarts drawn at most, once solutions collide, for one that is collision-free.
constexpr std::size_t kFreeRestartDraws = 8;

// A seed for the second search of a path point, different from the first's.
constexpr std::uint64_t kGuardSeedSalt = 0x6A09E667F3BCC909ULL;
// The seed of a point solved again by a path's backtrack, different from the first's.
constexpr std::uint64_t kBacktrackSeedSalt = 0xBB67AE8584CAA73BULL;

// How far back a path's backtrack goes (points), and how short a stretch is
// still worth solving again (with one point the pull cannot move the arm over).
constexpr std::size_t kBacktrackPoints = 40;
constexpr std::size_t kShortestBacktrack = 2;
// The largest joint change per point that the backtrack's pull along the
// target's solutions adds to what the poses ask for (rad or m): with poses
// that move joints by up to 0.05 rad, a pull of 0.04 keeps the steps below 0.1.
constexpr double kBacktrackPull = 0.04;
// Followed solutions of a path (setPathTracks) nearer each other than this
// count once (rad or m), and new ones start within this of the best (per joint).
constexpr double kSameTrack = 0.02;
constexpr double kTrackSpread = 0.5;
// The seed of track k at a point: the point's seed, mixed with this times k.
constexpr std::uint64_t kTrackSeedSalt = 0x3C6EF372FE94F82BULL;
// Damping of the Gram matrix in the backtrack's null-space projector, relative to its trace.
constexpr double kNullSpaceDamping = 1e-12;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of the calling thread: it advances only while the thread runs, so a
// budget counted on it buys the same work on an idle and on a busy machine.
double threadCpuSeconds() {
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
BudgetClock resolved(BudgetClock clock, BudgetClock automatic) {
  return clock == BudgetClock::Automatic ? automatic : clock;
}

std::uint64_t splitMix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Where each joint of the chain restarts from.
std::vector<detail::RestartRange> restartRanges(const KinematicChain& chain) {
  std::vector<detail::RestartRange> ranges;
  for (std::size_t i = 0; i < chain.getNumJoints(); ++i) {
    ranges.push_back(
        detail::restartRange(chain.getJoints()[i]->getType(), chain.getJointLimits(i)));
  }
  return ranges;
}

// Runs `work` on `threads` threads (the caller's among them) and joins them
// all, also when starting one fails: that failure is rethrown after the join.
void runOnThreads(std::size_t threads, const std::function<void()>& work) {
  std::vector<std::thread> pool;
  std::exception_ptr start_failure;
  try {
    pool.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  } catch (...) {
    start_failure = std::current_exception();
  }
  // The caller works too, so the job ends even if no thread could start.
  work();
  for (std::thread& thread : pool) thread.join();
  if (start_failure) std::rethrow_exception(start_failure);
}

}  // namespace

/// Everything a search writes: kinematics, the QP, the step buffers and the
/// best attempt so far. One per solver, so solvers on different threads share nothing.
struct RobustIKSolver::State {
  State(const std::shared_ptr<const Robot>& robot, const std::string& end_link,
        const std::string& base_link)
      : fk(robot, end_link, base_link),
        jacobian(robot, end_link, base_link),
        restart_ranges(restartRanges(fk.getChain())) {
    // Built here rather than on the first evaluation, which may run on a worker thread.
    jacobian.ensureChain(jacobian.resolveLink(""));
  }

  // Copies the kinematics (the chain snapshots), not the buffers: the copy
  // reads nothing of the robot, and makes its own buffers when it first searches.
  State(const State& other)
      : fk(other.fk),
        jacobian(other.jacobian),
        restart_ranges(other.restart_ranges),
        motion(other.motion) {}

  /// The QP and the step buffers of a search.
  struct Buffers {
    explicit Buffers(Eigen::Index dof) : qp(static_cast<int>(dof)), ws(dof) {}
    DaQPSolver qp;
    detail::StepWorkspace ws;
  };

  /// The buffers, made by the first search: on the thread that runs it (a
  /// batch worker's come from its own heap), and never for a copy that only
  /// hands settings and kinematics on, as the Python batch calls' copies do.
  Buffers& buffers() {
    if (!buffers_) buffers_.emplace(static_cast<Eigen::Index>(fk.getNumJoints()));
    return *buffers_;
  }

  ForwardKinematics fk;
  JacobianCalculator jacobian;
  std::vector<detail::RestartRange> restart_ranges;  // per joint
  std::vector<double> history;                       // errors of the running attempt
  std::vector<double> best_history;                  // errors of the best attempt
  detail::SecondaryObjective secondary;              // of the running search, if active
  bool secondary_active = false;
  Eigen::VectorXd settled_q;  // the converged point of the attempt with the lowest secondary cost

  /// What the collision check said of the end of the running attempt.
  struct Verdict {
    bool checked = false;
    bool free = false;
    double clearance = std::numeric_limits<double>::infinity();
  };
  detail::ChainMotion motion;      // which slots move each link, for the contact rows
  bool avoiding = false;           // the running attempt's steps keep away from near contacts
  bool solutions_collide = false;  // the search has met a solution in collision
  Verdict verdict;
  // The solution within the tolerances that collides least, of a search none
  // of whose solutions is free: what it returns then, marked as in collision.
  struct CollidingSolution {
    bool found = false;
    Eigen::VectorXd q;
    double norm = 0.0;
    detail::Vector6d error = detail::Vector6d::Zero();
    Verdict verdict;
  } colliding;
  std::vector<Proximity> near;  // the pairs near the last joint vector checked
  detail::ContactRows contact_rows;
  detail::ContactStep contact_step;
  JacobianCalculator::JointFrameCache frames;
  Eigen::MatrixXd frames_jacobian;  // the chain pass that fills `frames` writes it too

  /// Whether the running search has spent its time budget (none: never). The
  /// collision queries make an attempt long, so collision-aware attempts after
  /// the first check it between their iterations, not only between attempts.
  bool outOfTime() const {
    return search_timer != nullptr && time_budget > 0.0 && search_timer->seconds() >= time_budget;
  }
  const BudgetTimer* search_timer = nullptr;  // the running search's, while it runs
  double time_budget = 0.0;

 private:
  std::optional<Buffers> buffers_;
};

RobustIKSolver::RobustIKSolver(std::shared_ptr<const Robot> robot, const std::string& end_link,
                               const std::string& base_link)
    : IKSolver(std::move(robot), end_link, base_link),
      state_(std::make_unique<State>(robot_, end_link_, base_link_)) {
  config_ = defaultAttemptConfig();
}

RobustIKSolver::~RobustIKSolver() = default;

RobustIKSolver::RobustIKSolver(const RobustIKSolver& other)
    : IKSolver(other), state_(std::make_unique<State>(*other.state_)) {
  copySettingsFrom(other);
  num_threads_ = other.num_threads_;
}

RobustIKSolver::RobustIKSolver(RobustIKSolver&& other) noexcept = default;

RobustIKSolver& RobustIKSolver::operator=(const RobustIKSolver& other) {
  if (this != &other) *this = RobustIKSolver(other);
  return *this;
}

RobustIKSolver& RobustIKSolver::operator=(RobustIKSolver&& other) noexcept = default;

SolverConfig RobustIKSolver::defaultAttemptConfig() {
  SolverConfig config;
  config.max_iterations = 30;
  // Small: near a singular configuration (an arm stretched out, a wrist centre
  // over the base axis, where joint limits often sit) the Jacobian's smallest
  // singular values fall below 1e-3, and a damping of their square's order
  // turns the last Gauss-Newton steps into a crawl that the stall rule ends
  // short of the tolerance. It only has to keep the QP positive definite.
  config.regularization = 1e-8;
  config.enable_adaptive_regularization = false;
  return config;
}

void RobustIKSolver::setTimeBudget(double seconds) {
  if (!(seconds >= 0.0)) throw std::invalid_argument("Time budget must be 0 or positive");
  time_budget_ = seconds;
}

void RobustIKSolver::setDistanceMode(bool enabled) {
  if (enabled) {
    mode_ = SolutionMode::Distance;
  } else if (mode_ == SolutionMode::Distance) {
    mode_ = SolutionMode::Speed;
  }
}

void RobustIKSolver::setPostureTarget(const Eigen::VectorXd& q_ref) {
  if (!q_ref.allFinite()) throw std::invalid_argument("Posture target must be finite");
  posture_target_ = q_ref;
}

namespace {
void checkWeight(double weight, const char* what) {
  if (!(weight >= 0.0) || !std::isfinite(weight)) {
    throw std::invalid_argument(std::string(what) + " must be finite and not negative");
  }
}
}  // namespace

void RobustIKSolver::setPostureWeight(double weight) {
  checkWeight(weight, "Posture weight");
  posture_weight_ = weight;
}

void RobustIKSolver::setLimitAvoidanceWeight(double weight) {
  checkWeight(weight, "Limit avoidance weight");
  limit_avoidance_weight_ = weight;
}

void RobustIKSolver::setMaxJointJump(double jump) {
  if (!(jump >= 0.0)) throw std::invalid_argument("Max joint jump must be 0 or positive");
  max_joint_jump_ = jump;
}

void RobustIKSolver::setTaskTolerances(const TaskTolerances& tolerances) {
  if (tolerances.position) detail::checkAxisTolerances(*tolerances.position, "Position");
  if (tolerances.rotation) detail::checkAxisTolerances(*tolerances.rotation, "Rotation");
  task_tolerances_ = tolerances;
  if (tolerances.rotation) {
    free_rotation_axis_ = 0;
    cone_.reset();
  }
}

void RobustIKSolver::setFreeRotationAxis(char axis) {
  if (axis != 0 && axis != 'x' && axis != 'y' && axis != 'z') {
    throw std::invalid_argument(std::string("Free rotation axis must be 'x', 'y' or 'z', got '") +
                                axis + "'");
  }
  free_rotation_axis_ = axis;
  cone_.reset();
  if (axis != 0) task_tolerances_.rotation.reset();
}

void RobustIKSolver::setCone(double max_tilt) {
  if (!(max_tilt > 0.0 && max_tilt <= kPi)) {
    std::ostringstream message;
    message << "Cone angle must be in (0, pi] radians, got " << max_tilt;
    throw std::invalid_argument(message.str());
  }
  setFreeRotationAxis('z');
  cone_ = max_tilt;
}

std::size_t RobustIKSolver::getNumJoints() const { return state_->fk.getNumJoints(); }

std::uint64_t RobustIKSolver::targetSeed(std::uint64_t seed, std::size_t index) {
  return splitMix64(seed ^ splitMix64(static_cast<std::uint64_t>(index)));
}

void RobustIKSolver::copySettingsFrom(const RobustIKSolver& other) {
  config_ = other.config_;
  position_only_ = other.position_only_;
  orientation_only_ = other.orientation_only_;
  position_tolerance_ = other.position_tolerance_;
  orientation_tolerance_ = other.orientation_tolerance_;
  time_budget_ = other.time_budget_;
  max_attempts_ = other.max_attempts_;
  random_seed_ = other.random_seed_;
  budget_clock_ = other.budget_clock_;
  cancel_token_ = other.cancel_token_;
  mode_ = other.mode_;
  posture_target_ = other.posture_target_;
  posture_weight_ = other.posture_weight_;
  limit_avoidance_weight_ = other.limit_avoidance_weight_;
  max_joint_jump_ = other.max_joint_jump_;
  path_limit_avoidance_ = other.path_limit_avoidance_;
  path_tracks_ = other.path_tracks_;
  task_tolerances_ = other.task_tolerances_;
  free_rotation_axis_ = other.free_rotation_axis_;
  cone_ = other.cone_;
  // A copy may run on another thread: it asks a clone of its own.
  collision_query_ = other.collision_query_
                         ? std::shared_ptr<CollisionQuery>(other.collision_query_->clone())
                         : nullptr;
  safety_margin_ = other.safety_margin_;
  collision_avoidance_ = other.collision_avoidance_;
}

void RobustIKSolver::setCollisionQuery(std::shared_ptr<CollisionQuery> query,
                                       double safety_margin) {
  if (!(safety_margin >= 0.0) || !std::isfinite(safety_margin)) {
    throw std::invalid_argument("Safety margin must be finite and not negative");
  }
  if (query && !collision_query_) {
    state_->motion = detail::ChainMotion(*robot_, state_->fk.getChain());
  }
  collision_query_ = std::move(query);
  safety_margin_ = safety_margin;
}

void RobustIKSolver::keepIfLeastColliding() {
  State& state = *state_;
  State::CollidingSolution& colliding = state.colliding;
  if (colliding.found && !(state.verdict.clearance > colliding.verdict.clearance)) return;
  const detail::StepWorkspace& ws = state.buffers().ws;
  colliding.found = true;
  colliding.q = ws.q;
  colliding.norm = ws.current.norm;
  colliding.error = ws.current.error;
  colliding.verdict = state.verdict;
}

bool RobustIKSolver::acceptedByCollisionCheck() {
  State& state = *state_;
  state.near =
      collision_query_->proximities(state.buffers().ws.q, safety_margin_ + kClearanceWindow);
  State::Verdict& verdict = state.verdict;
  verdict.checked = true;
  verdict.clearance =
      state.near.empty() ? std::numeric_limits<double>::infinity() : state.near.front().distance;
  // As CollisionQuery::isColliding: closer than the margin, touching when it is 0.
  verdict.free =
      safety_margin_ > 0.0 ? !(verdict.clearance < safety_margin_) : verdict.clearance > 0.0;
  return verdict.free;
}

namespace {

// The posture target, or the middle of the ranges without one.
Eigen::VectorXd postureReference(const Eigen::VectorXd& target, const Eigen::VectorXd& lower,
                                 const Eigen::VectorXd& upper) {
  if (target.size() == 0) return detail::middleOfRanges(lower, upper);
  if (target.size() != lower.size()) {
    throw std::invalid_argument("Posture target has " + std::to_string(target.size()) +
                                " values, the chain has " + std::to_string(lower.size()) +
                                " joints");
  }
  return target;
}

}  // namespace

SearchPlan RobustIKSolver::modePlan(const Eigen::VectorXd& start) const {
  SearchPlan plan;
  plan.preference = mode_ == SolutionMode::Speed ? Preference::FirstFound : Preference::Nearest;
  plan.score = mode_ == SolutionMode::Manipulability ? detail::Score::Manipulability
                                                     : detail::Score::Distance;
  if (mode_ == SolutionMode::Posture) {
    Eigen::VectorXd lower;
    Eigen::VectorXd upper;
    detail::jointBounds(state_->fk.getChain(), config_, 0.0, lower, upper);
    plan.reference = postureReference(posture_target_, lower, upper);
    plan.second_start = plan.reference;
  } else {
    plan.reference = start;
  }
  return plan;
}

Eigen::VectorXd RobustIKSolver::startVector(const Eigen::VectorXd& initial_guess) const {
  const auto dof = static_cast<Eigen::Index>(getNumJoints());
  if (initial_guess.size() == dof) {
    if (!initial_guess.allFinite()) {
      throw std::invalid_argument("Initial guess contains NaN or infinite values");
    }
    return initial_guess;
  }
  if (initial_guess.size() != 0) {
    throw std::invalid_argument("Initial guess dimension mismatch: it has " +
                                std::to_string(initial_guess.size()) + " values, the chain has " +
                                std::to_string(dof) + " joints");
  }
  if (warm_start_ && warm_start_->size() == dof && warm_start_->allFinite()) return *warm_start_;
  Eigen::VectorXd lower;
  Eigen::VectorXd upper;
  detail::jointBounds(state_->fk.getChain(), config_, 0.0, lower, upper);
  return detail::middleOfRanges(lower, upper);
}

RobustIKResult RobustIKSolver::solveDetailed(const Transform& target_pose,
                                             const Eigen::VectorXd& initial_guess) {
  const Eigen::VectorXd start = startVector(initial_guess);
  RobustIKResult result =
      search(target_pose, start, modePlan(start), resolved(budget_clock_, BudgetClock::Wall));
  if (config_.enable_warm_start && result.solution.allFinite() && result.solution.size() != 0) {
    warm_start_ = result.solution;
  }
  return result;
}

SolverStatus RobustIKSolver::solve(const Transform& target_pose,
                                   const Eigen::VectorXd& initial_guess,
                                   Eigen::VectorXd& solution) {
  RobustIKResult result = solveDetailed(target_pose, initial_guess);
  solution = std::move(result.solution);
  return std::move(result.status);
}

bool RobustIKSolver::runAttempt(const Transform& target_pose, RobustIKResult& result) {
  State& state = *state_;
  State::Buffers& buffers = state.buffers();
  detail::StepWorkspace& ws = buffers.ws;
  const SolverConfig& config = config_;
  const detail::TaskRows task = taskRows();
  detail::RowWeights weights = detail::rowWeights(config, position_only_, orientation_only_);
  if (task.active) {
    // Free rows have weight zero, so the anchors of the one-group modes are not needed.
    weights = {config.position_weight, config.orientation_weight, task};
  }
  const detail::Tolerances tolerances{position_tolerance_, orientation_tolerance_, position_only_,
                                      orientation_only_, task};
  state.history.clear();
  state.verdict = State::Verdict{};
  detail::SecondaryObjective* secondary = state.secondary_active ? &state.secondary : nullptr;
  const bool checks_collisions = collision_query_ != nullptr;
  // With a secondary objective, the converged point of lowest cost so far: the
  // attempt ends there, whatever the steps after it did.
  double settled_cost = std::numeric_limits<double>::infinity();
  double last_step = std::numeric_limits<double>::infinity();
  bool current_is_valid = false;
  std::size_t iteration_limit = config.max_iterations;
  bool repairing = false;
  // The first attempt runs whole, as the budgets promise one attempt.
  const bool may_run_out = checks_collisions && result.attempts > 1;
  for (std::size_t iteration = 0; iteration < iteration_limit; ++iteration) {
    if (cancelled() || (may_run_out && state.outOfTime())) break;
    if (!current_is_valid) detail::evaluate(state.jacobian, target_pose, weights, ws.q, ws.current);
    current_is_valid = true;
    state.history.push_back(ws.current.norm);
    ++result.status.iterations;
    const bool within = detail::withinTolerance(ws.current, tolerances);
    bool accepted = within;
    // state.near holds the pairs at ws.q once it was checked in this iteration.
    bool near_is_current = false;
    if (within && checks_collisions) {
      accepted = acceptedByCollisionCheck();
      near_is_current = true;
      if (!accepted) keepIfLeastColliding();
      if (!accepted && !repairing) {
        // A solution in collision: push it away from its contacts, from where
        // it is, before the search restarts elsewhere; the stall rule starts afresh.
        repairing = true;
        state.avoiding = true;
        state.solutions_collide = true;
        iteration_limit = iteration + config.max_iterations;
        state.history.assign(1, ws.current.norm);
      }
    }
    if (accepted) {
      if (secondary == nullptr) return true;
      const double cost = secondary->cost(ws.q);
      if (cost < settled_cost) {
        settled_cost = cost;
        state.settled_q = ws.q;
      }
      if (last_step < kSettledStep) break;
    } else if (std::isinf(settled_cost) && detail::attemptStalled(state.history)) {
      return false;
    }
    const double damping = detail::adaptiveDamping(config, ws.current.jacobian) +
                           kErrorDampingGain * ws.current.norm * ws.current.norm;
    const detail::ContactStep* contacts = state.avoiding ? &nearContacts(near_is_current) : nullptr;
    // The objective only from a point within the tolerance: the attempt is the
    // objective-free one until it converges, then alternates a step along the
    // target's solutions with plain steps back within the tolerance.
    const detail::StepOutcome step =
        detail::takeStep(ws, &buffers.qp, config, weights, damping, state.jacobian, target_pose,
                         accepted ? secondary : nullptr, contacts);
    result.status.qp_status = step.qp_status;
    result.status.final_step_norm = step.step_norm;
    if (accepted) last_step = step.step_norm;
    current_is_valid = step.accepted;
    if (!step.moved) break;
  }
  if (!std::isinf(settled_cost)) {
    ws.q = state.settled_q;
    current_is_valid = false;
  }
  if (!current_is_valid) detail::evaluate(state.jacobian, target_pose, weights, ws.q, ws.current);
  return detail::withinTolerance(ws.current, tolerances) &&
         (!checks_collisions || acceptedByCollisionCheck());
}

const detail::ContactStep& RobustIKSolver::nearContacts(bool near_is_current) {
  State& state = *state_;
  const Eigen::VectorXd& q = state.buffers().ws.q;
  const double activation = safety_margin_ + kActivationDistance;
  if (!near_is_current) state.near = collision_query_->proximities(q, activation);
  const auto dof = static_cast<Eigen::Index>(getNumJoints());
  if (state.frames.joint_axes.size() != static_cast<std::size_t>(dof)) {
    state.frames.joint_axes.resize(static_cast<std::size_t>(dof));
    state.frames.joint_positions.resize(static_cast<std::size_t>(dof));
    state.frames_jacobian.resize(6, dof);
  }
  state.jacobian.computeAnalyticalJacobian(q, state.fk.getChain(), state.frames,
                                           state.frames_jacobian);
  detail::contactRows(state.near, activation, state.motion, state.frames, state.contact_rows);
  state.contact_step.rows = &state.contact_rows;
  state.contact_step.as_constraints = collision_avoidance_ == CollisionAvoidance::Constraint;
  // The rows aim past the margin: the linearised distance overestimates the
  // real one on curved surfaces.
  state.contact_step.target = safety_margin_ + kContactTarget;
  state.contact_step.activation = activation;
  state.contact_step.weight = kRepulsionWeight;
  return state.contact_step;
}

RobustIKResult RobustIKSolver::notSearched(const Eigen::VectorXd& start) const {
  RobustIKResult result;
  Eigen::VectorXd lower;
  Eigen::VectorXd upper;
  detail::jointBounds(state_->fk.getChain(), config_, 0.0, lower, upper);
  result.solution = start;
  detail::clampInPlace(result.solution, lower, upper);
  result.cancelled = true;
  result.status.message = "Cancelled before the search began";
  result.status.final_error_norm = std::numeric_limits<double>::infinity();
  result.position_error = std::numeric_limits<double>::infinity();
  result.orientation_error = std::numeric_limits<double>::infinity();
  return result;
}

RobustIKResult RobustIKSolver::search(const Transform& target_pose, const Eigen::VectorXd& start,
                                      const SearchPlan& plan, BudgetClock clock) {
  const Clock::time_point started = Clock::now();
  const BudgetTimer budget_timer(clock == BudgetClock::ThreadCpu);
  detail::checkBudgets(time_budget_, max_attempts_);
  if (cancelled()) return notSearched(start);
  RobustIKResult result;
  State& state = *state_;
  detail::StepWorkspace& ws = state.buffers().ws;
  const auto dof = static_cast<Eigen::Index>(getNumJoints());
  if (dof == 0) {
    result.status.message = "No actuated joints in chain";
    return result;
  }

  // The real limits, with no margin: an answer outside them is no answer.
  detail::jointBounds(state.fk.getChain(), config_, 0.0, ws.lower, ws.upper);
  Eigen::VectorXd clamped_start = start;
  detail::clampInPlace(clamped_start, ws.lower, ws.upper);
  result.solution = clamped_start;
  prepareSecondary(ws.lower, ws.upper);

  if (!target_pose.asMatrix().allFinite()) {
    const double infinity = std::numeric_limits<double>::infinity();
    result.status.message = "Target pose is not finite";
    result.status.final_error_norm = infinity;
    result.position_error = infinity;
    result.orientation_error = infinity;
    result.elapsed = secondsSince(started);
    return result;
  }

  state.avoiding = false;
  state.solutions_collide = false;
  state.colliding.found = false;
  state.time_budget = time_budget_;
  state.search_timer = &budget_timer;  // until the attempts end, below
  std::mt19937_64 generator(random_seed_);
  detail::BestAttempt best;
  detail::Vector6d best_error = detail::Vector6d::Zero();
  // An attempt's end (in ws.q) seeds the next restart by mirroring its joints
  // held on bounds (detail::mirroredRestart says why); the end of a mirrored
  // attempt does not, so that mirrors never undo each other and at least every
  // other restart stays uniform.
  bool last_was_mirrored = false;
  for (std::size_t attempt = 0;
       !detail::budgetSpent(attempt, max_attempts_, time_budget_, budget_timer.seconds());
       ++attempt) {
    bool mirrored = false;
    if (attempt == 0) {
      ws.q = clamped_start;
    } else if (attempt == 1 && plan.second_start.size() == dof) {
      ws.q = plan.second_start;
      detail::clampInPlace(ws.q, ws.lower, ws.upper);
    } else if (plan.perturbation > 0.0 && attempt % 2 == 1) {
      detail::samplePerturbation(ws.lower, ws.upper, clamped_start, plan.perturbation, generator,
                                 ws.q);
    } else {
      mirrored = !last_was_mirrored &&
                 detail::mirroredRestart(ws.lower, ws.upper, state.restart_ranges, ws.q, ws.q);
      if (!mirrored) {
        detail::sampleRestart(ws.lower, ws.upper, state.restart_ranges, clamped_start, generator,
                              ws.q);
        // Once solutions collide, an attempt from a free start, which the
        // contacts' rows then keep free, finds a free one sooner.
        for (std::size_t draw = 1;
             state.solutions_collide && draw < kFreeRestartDraws && !state.outOfTime() &&
             collision_query_->isColliding(ws.q, safety_margin_);
             ++draw) {
          detail::sampleRestart(ws.lower, ws.upper, state.restart_ranges, clamped_start, generator,
                                ws.q);
        }
      }
    }
    last_was_mirrored = mirrored;
    // Contact rows from the first step only keep a free start free: from a
    // start in collision they hold the steps against the contacts before the
    // pose is reached, and the attempt stalls where a plain one would converge
    // and then be pushed free.
    state.avoiding =
        state.solutions_collide && !collision_query_->isColliding(ws.q, safety_margin_);
    result.attempts = attempt + 1;
    const bool converged = runAttempt(target_pose, result);
    const double score = converged ? detail::attemptScore(plan, ws.q, ws.current.jacobian,
                                                          position_only_, orientation_only_)
                                   : 0.0;
    if (best.offer(converged, ws.current.norm, score)) {
      best_error = ws.current.error;
      result.solution = ws.q;
      result.collision_checked = state.verdict.checked;
      result.collision_free = state.verdict.free;
      result.clearance = state.verdict.clearance;
      std::swap(state.best_history, state.history);
    }
    if (detail::stopsAfter(plan.preference, converged, attempt) ||
        (converged && score <= plan.enough)) {
      break;
    }
    if (cancelled()) {
      result.cancelled = true;
      break;
    }
  }

  state.search_timer = nullptr;

  SolverStatus& status = result.status;
  status.converged = best.converged();
  status.final_error_norm = best.errorNorm();
  status.error_history = state.best_history;
  if (!best.converged() && state.colliding.found) {
    // Every solution found collides: the one that collides least, rather
    // than an attempt that never reached the target.
    const State::CollidingSolution& colliding = state.colliding;
    result.solution = colliding.q;
    best_error = colliding.error;
    status.final_error_norm = colliding.norm;
    result.collision_checked = colliding.verdict.checked;
    result.collision_free = colliding.verdict.free;
    result.clearance = colliding.verdict.clearance;
  }
  if (result.cancelled) {
    status.message = best.converged() ? "Cancelled; the best solution found so far is returned"
                                      : "Cancelled before any attempt reached the tolerance";
  } else {
    status.message = best.converged() ? "IK converged" : "No attempt reached the tolerance";
    if (!best.converged() && result.collision_checked && !result.collision_free) {
      status.message = "No collision-free solution found: the best attempt is in collision";
    }
  }
  const detail::TaskRows task = taskRows();
  if (task.active) {
    // Once per search: the whole rotation error and the rotation about a free
    // axis, which the steps of a per-component task skip.
    const Transform reached = state.fk.compute(result.solution);
    best_error = detail::poseError(reached, target_pose);
    result.error_components = detail::taskComponents(reached, target_pose, best_error, task, true);
  }
  result.position_error = best_error.head<3>().norm();
  result.orientation_error = best_error.tail<3>().norm();
  result.elapsed = secondsSince(started);
  return result;
}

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
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  const BudgetClock clock = resolved(budget_clock_, BudgetClock::ThreadCpu);
  // Each worker copies this solver on its own thread, so that its buffers come
  // from its own thread's heap: solvers built one after the other on one thread
  // would have their small, busy buffers share cache lines, and the threads
  // would slow each other down. The copy reads this solver's chain snapshot,
  // never the robot.
  const auto work = [&]() {
    try {
      RobustIKSolver solver(*this);
      for (std::size_t i = next++; i < count && !cancelled(); i = next++) {
        solver.random_seed_ = targetSeed(random_seed_, first_index + i);
        const Eigen::VectorXd& start = starts[detail::startIndex(starts.size(), i)];
        results[i] = solver.search(targets[i], start, solver.modePlan(start), clock);
        searched[i] = 1;
      }
    } catch (...) {
      const std::lock_guard<std::mutex> lock(failure_mutex);
      if (!failure) failure = std::current_exception();
      next = count;
    }
  };
  runOnThreads(threads, work);
  if (failure) std::rethrow_exception(failure);
  for (std::size_t i = 0; i < count; ++i) {
    if (searched[i] == 0) results[i] = notSearched(starts[detail::startIndex(starts.size(), i)]);
  }
  return results;
}

detail::TaskRows RobustIKSolver::taskRows() const {
  return detail::taskRows(task_tolerances_, free_rotation_axis_, cone_, position_tolerance_,
                          orientation_tolerance_, position_only_, orientation_only_);
}

Eigen::Index RobustIKSolver::constrainedRows() const {
  const detail::TaskRows task = taskRows();
  if (!task.active) return position_only_ || orientation_only_ ? 3 : 6;
  Eigen::Index rows = 0;
  for (Eigen::Index row = 0; row < 6; ++row) {
    const bool position = row < 3;
    const bool norm_bound = std::isfinite(position ? task.position_norm : task.rotation_norm);
    const bool free_axis = !position && row - 3 == task.free_axis;
    rows += std::isfinite(task.bound[row]) || (norm_bound && !free_axis) ? 1 : 0;
  }
  return rows;
}

void RobustIKSolver::prepareSecondary(const Eigen::VectorXd& lower, const Eigen::VectorXd& upper) {
  State& state = *state_;
  state.secondary_active = false;
  const double posture_weight = posture_weight_ == 0.0 && mode_ == SolutionMode::Posture
                                    ? kPostureModeWeight
                                    : posture_weight_;
  if (posture_weight == 0.0 && limit_avoidance_weight_ == 0.0) return;
  const Eigen::VectorXd reference = postureReference(posture_target_, lower, upper);
  detail::SecondaryObjective& secondary = state.secondary;
  secondary.weights.resize(lower.size());
  secondary.target.resize(lower.size());
  for (Eigen::Index j = 0; j < lower.size(); ++j) {
    // Limit avoidance pulls toward the middle, as strongly for a short range as
    // for a long one: the weight is per squared half range.
    // Joints without limits have none to avoid (their bounds are a stand-in).
    const double half_range = 0.5 * (upper[j] - lower[j]);
    const bool limited = !state.restart_ranges[static_cast<std::size_t>(j)].around_start;
    const double limit_weight =
        limited && half_range > 0.0 ? limit_avoidance_weight_ / (half_range * half_range) : 0.0;
    const double weight = posture_weight + limit_weight;
    secondary.weights[j] = weight;
    secondary.target[j] =
        weight > 0.0
            ? (posture_weight * reference[j] + limit_weight * 0.5 * (lower[j] + upper[j])) / weight
            : reference[j];
  }
  // Without redundancy the task's null space is empty: nothing to move along.
  state.secondary_active = lower.size() > constrainedRows() && secondary.weights.maxCoeff() > 0.0;
}

namespace {

// The part of goal - q along the target's solutions at q (the null space of the
// task's weighted rows: to first order it leaves the end link where it is),
// scaled to move no joint more than `cap`.
Eigen::VectorXd nullSpaceStep(const JacobianCalculator& kinematics,
                              const detail::RowWeights& weights, const Transform& target,
                              const Eigen::VectorXd& q, const Eigen::VectorXd& goal, double cap) {
  detail::Evaluation at(q.size());
  detail::evaluate(kinematics, target, weights, q, at);
  Eigen::MatrixXd rows(6, q.size());
  detail::weightedJacobian(weights, target, at, rows);
  Eigen::Matrix<double, 6, 6> gram;
  gram.noalias() = rows * rows.transpose();
  gram.diagonal().array() += kNullSpaceDamping * (1.0 + gram.trace());
  const Eigen::VectorXd wanted = goal - q;
  Eigen::VectorXd step =
      wanted -
      rows.transpose() * Eigen::LDLT<Eigen::Matrix<double, 6, 6>>(gram).solve(rows * wanted);
  const double largest = step.cwiseAbs().maxCoeff();
  if (largest > cap) step *= cap / largest;
  return step;
}

// A path's points as layers of solutions, each linked to the solution of the
// point before that keeps the largest step of the path to it smallest (then
// the sum of its steps): following the links back from a solution gives the
// best path to it. A layer keeps its best `width` solutions, one per place
// (solutions nearer each other than kSameTrack count once), and converged ones
// only once it has one.
class TrackLayers {
 public:
  struct Node {
    RobustIKResult point;
    std::size_t parent = 0;
    double worst = 0.0;  // largest step of the best path to this node
    double total = 0.0;  // summed steps of that path
  };

  TrackLayers(std::size_t width, Eigen::VectorXd origin)
      : width_(width), origin_(std::move(origin)) {}

  void beginLayer() { layers_.emplace_back(); }

  // Offers a solution of the newest layer's point.
  void offer(RobustIKResult candidate) {
    if (candidate.solution.size() == 0) return;
    std::vector<Node>& layer = layers_.back();
    const bool converged = candidate.status.converged;
    if (!layer.empty() && layer.front().point.status.converged && !converged) return;
    if (converged && !layer.empty() && !layer.front().point.status.converged) layer.clear();
    Node node = linked(std::move(candidate));
    for (auto it = layer.begin(); it != layer.end(); ++it) {
      if (detail::jointJump(it->point.solution, node.point.solution) >= kSameTrack) continue;
      if (!better(node, *it)) return;
      layer.erase(it);
      break;
    }
    layer.insert(std::upper_bound(layer.begin(), layer.end(), node, better), std::move(node));
    if (layer.size() > width_) layer.pop_back();
  }

  bool full() const { return layers_.back().size() >= width_; }
  bool empty() const { return layers_.empty() || layers_.back().empty(); }
  const Node& best() const { return layers_.back().front(); }
  const std::vector<Node>& newest() const { return layers_.back(); }

  // Settles `layer` on the best path's node there: the newest layer keeps
  // only the nodes whose best path passes through it, so that what a caller
  // was told about that layer holds.
  const Node& settle(std::size_t layer) {
    const std::size_t chosen = ancestor(0, layer);
    std::vector<Node> kept;
    std::vector<Node>& last = layers_.back();
    for (std::size_t index = 0; index < last.size(); ++index) {
      if (ancestor(index, layer) == chosen) kept.push_back(std::move(last[index]));
    }
    last = std::move(kept);
    return layers_[layer][chosen];
  }

  // The points along the best path to the newest layer, first to last.
  std::vector<RobustIKResult> bestPath() {
    std::vector<RobustIKResult> points(layers_.size());
    std::size_t index = 0;
    for (std::size_t layer = layers_.size(); layer-- > 0;) {
      Node& node = layers_[layer][index];
      points[layer] = std::move(node.point);
      index = node.parent;
    }
    return points;
  }

 private:
  static bool better(const Node& a, const Node& b) {
    return a.worst < b.worst || (a.worst == b.worst && a.total < b.total);
  }

  Node linked(RobustIKResult candidate) const {
    Node node;
    node.point = std::move(candidate);
    if (layers_.size() < 2) {
      if (origin_.size() != 0) {
        node.worst = node.total = detail::jointJump(origin_, node.point.solution);
      }
      return node;
    }
    const std::vector<Node>& parents = layers_[layers_.size() - 2];
    for (std::size_t p = 0; p < parents.size(); ++p) {
      const double step = detail::jointJump(parents[p].point.solution, node.point.solution);
      Node via;
      via.worst = std::max(parents[p].worst, step);
      via.total = parents[p].total + step;
      if (p == 0 || better(via, node)) {
        node.parent = p;
        node.worst = via.worst;
        node.total = via.total;
      }
    }
    return node;
  }

  // The index, in `layer`, of the node on the best path to the newest layer's node `index`.
  std::size_t ancestor(std::size_t index, std::size_t layer) const {
    for (std::size_t l = layers_.size() - 1; l > layer; --l) index = layers_[l][index].parent;
    return index;
  }

  std::size_t width_;
  Eigen::VectorXd origin_;  // what the first layer's steps are measured from; empty: none
  std::vector<std::vector<Node>> layers_;
};

}  // namespace

void RobustIKSolver::setPathTracks(std::size_t tracks) {
  if (tracks == 0) throw std::invalid_argument("Path tracks must be at least 1");
  path_tracks_ = tracks;
}

PathIKResult RobustIKSolver::solvePath(const std::vector<Transform>& targets,
                                       const Eigen::VectorXd& initial_guess,
                                       std::size_t first_index,
                                       const PathProgress& progress) const {
  // A copy, so that a path leaves this solver's warm start alone.
  RobustIKSolver solver(*this);
  if (path_limit_avoidance_ && solver.limit_avoidance_weight_ == 0.0) {
    solver.limit_avoidance_weight_ = kDefaultPathLimitAvoidance;
  }
  const bool guard = max_joint_jump_ > 0.0 && std::isfinite(max_joint_jump_);
  const Eigen::VectorXd start = startVector(initial_guess);
  Eigen::VectorXd previous = start;

  const BudgetClock clock = resolved(budget_clock_, BudgetClock::ThreadCpu);
  const detail::TaskRows task = taskRows();
  detail::RowWeights weights = detail::rowWeights(config_, position_only_, orientation_only_);
  if (task.active) weights = {config_.position_weight, config_.orientation_weight, task};

  PathIKResult path;
  path.points.reserve(targets.size());

  // Point j from `warm`, the search preferring the branch of `reference` (the
  // solution before it on the path): when the warm solution jumps more than
  // the guard from it, again with restarts near it, keeping the smallest jump
  // among all solutions found.
  const auto solvePoint = [&](std::size_t j, const Eigen::VectorXd& warm,
                              const Eigen::VectorXd& reference, std::uint64_t seed, bool guarded) {
    solver.random_seed_ = seed;
    SearchPlan plan;
    plan.preference = Preference::WarmThenNearest;
    plan.reference = reference;
    RobustIKResult point = solver.search(targets[j], warm, plan, clock);
    if (!guarded || point.solution.size() == 0 ||
        detail::jointJump(reference, point.solution) <= max_joint_jump_) {
      return point;
    }
    plan.preference = Preference::Nearest;
    plan.score = detail::Score::JointJump;
    plan.perturbation = max_joint_jump_;
    plan.enough = max_joint_jump_;
    solver.random_seed_ = splitMix64(seed ^ kGuardSeedSalt);
    RobustIKResult retry = solver.search(targets[j], reference, plan, clock);
    retry.attempts += point.attempts;
    retry.status.iterations += point.status.iterations;
    retry.elapsed += point.elapsed;
    if (retry.status.converged &&
        (!point.status.converged || detail::jointJump(reference, retry.solution) <
                                        detail::jointJump(reference, point.solution))) {
      return retry;
    }
    point.attempts = retry.attempts;
    point.status.iterations = retry.status.iterations;
    point.elapsed = retry.elapsed;
    return point;
  };

  // A redundant arm's solutions drift along the target's solutions from point
  // to point, and may reach a place (near a singular configuration, mostly)
  // from where the next pose is only reached by a jump, where the path that
  // generated the poses went on smoothly from elsewhere among the solutions.
  // Such a jump to point i is mended by tracking the new solution back over
  // the points before it, then solving those points again from before the
  // stretch with a pull along the target's solutions toward the tracked ones,
  // a little per point: the path moves over to the new branch in small steps.
  // The stretch is kept when every step of it stays within the guard and its
  // largest step is below the largest of the stretch it replaces; its points
  // replace the ones solved before.
  const auto backtrack = [&](std::size_t i, RobustIKResult& point) {
    std::size_t count = 0;
    while (count < kBacktrackPoints && count + 1 < i &&
           path.points[i - 1 - count].status.converged) {
      ++count;
    }
    if (count < kShortestBacktrack) return false;
    const auto backtrackSeed = [&](std::size_t j) {
      return splitMix64(targetSeed(random_seed_, first_index + j) ^ kBacktrackSeedSalt);
    };
    std::vector<Eigen::VectorXd> back(count + 1);
    back[count] = point.solution;
    std::size_t reached = count;
    while (reached > 0) {
      const std::size_t k = reached - 1;
      RobustIKResult earlier =
          solvePoint(i - count + k, back[k + 1], back[k + 1], backtrackSeed(i - count + k), true);
      if (!earlier.status.converged ||
          detail::jointJump(back[k + 1], earlier.solution) > max_joint_jump_) {
        break;
      }
      back[k] = std::move(earlier.solution);
      reached = k;
    }
    // Tracked back over only part of the stretch: the part is the stretch.
    if (count - reached < kShortestBacktrack) return false;
    back.erase(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(reached));
    count -= reached;

    const std::size_t first = i - count;
    double replaced = detail::jointJump(path.points[i - 1].solution, point.solution);
    for (std::size_t j = first; j < i; ++j) {
      replaced = std::max(replaced,
                          detail::jointJump(path.points[j - 1].solution, path.points[j].solution));
    }
    std::vector<RobustIKResult> redone;
    redone.reserve(count + 1);
    Eigen::VectorXd q = path.points[first - 1].solution;
    double largest = 0.0;
    for (std::size_t k = 0; k <= count; ++k) {
      const std::size_t j = first + k;
      const Eigen::VectorXd warm = q + nullSpaceStep(solver.state_->jacobian, weights, targets[j],
                                                     q, back[k], kBacktrackPull);
      RobustIKResult again = solvePoint(j, warm, q, backtrackSeed(j), true);
      const double jump = detail::jointJump(q, again.solution);
      if (!again.status.converged || jump > max_joint_jump_) return false;
      largest = std::max(largest, jump);
      q = again.solution;
      redone.push_back(std::move(again));
    }
    if (largest >= replaced) return false;
    for (std::size_t k = 0; k < count; ++k) path.points[first + k] = std::move(redone[k]);
    point = std::move(redone[count]);
    while (!path.discontinuities.empty() && path.discontinuities.back() >= first) {
      path.discontinuities.pop_back();
    }
    return true;
  };

  // The last step's joint change, once there is one. Only without redundancy:
  // on a redundant chain it carries motion along the target's solutions from
  // point to point, and the path drifts along them faster than without it.
  const bool redundant = static_cast<Eigen::Index>(getNumJoints()) > constrainedRows();
  Eigen::VectorXd velocity;
  // A backtrack solves again up to kBacktrackPoints points before the one it
  // mends, so a point goes to `progress` once no backtrack can reach it: each
  // point is reported once, with its final result.
  const std::size_t lag = redundant && guard ? kBacktrackPoints : 0;
  std::size_t reported = 0;
  const auto reportBefore = [&](std::size_t end) {
    for (; reported < end; ++reported) {
      if (!progress(reported, path.points[reported])) return false;
    }
    return true;
  };
  // Stopped by `progress`: the path ends at the point it said so for, though
  // the ones after that are solved already.
  const auto endAtReported = [&] {
    path.points.erase(path.points.begin() + static_cast<std::ptrdiff_t>(reported) + 1,
                      path.points.end());
    while (!path.discontinuities.empty() && path.discontinuities.back() > reported) {
      path.discontinuities.pop_back();
    }
  };
  bool stopped = false;
  // The steps of the path found that still jump more than the guard.
  const auto markDiscontinuities = [&] {
    for (std::size_t i = 0; i < path.points.size(); ++i) {
      if (i == 0 && first_index == 0) continue;
      const Eigen::VectorXd& before = i == 0 ? start : path.points[i - 1].solution;
      const RobustIKResult& point = path.points[i];
      if (point.status.converged && detail::jointJump(before, point.solution) > max_joint_jump_) {
        path.discontinuities.push_back(i);
      }
    }
  };

  // Several solutions followed at once (setPathTracks): each point solved
  // from every solution of the point before, then new solutions near the best
  // while the layer has room. A point `lag` behind the newest is settled and
  // reported as the points go; the rest when the path ends.
  const auto followTracks = [&] {
    TrackLayers layers(path_tracks_, first_index > 0 ? start : Eigen::VectorXd());
    std::mt19937_64 spread(splitMix64(random_seed_ ^ kTrackSeedSalt));
    const auto near = [&](const Eigen::VectorXd& q, double radius) {
      Eigen::VectorXd from = q;
      for (Eigen::Index j = 0; j < from.size(); ++j) {
        from[j] += std::uniform_real_distribution<double>(-radius, radius)(spread);
      }
      return from;
    };
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const std::uint64_t seed = targetSeed(random_seed_, first_index + i);
      // The followed solutions of the point before (only their joint values:
      // the layer's results, histories and all, stay where they are).
      std::vector<Eigen::VectorXd> before;
      if (i > 0) {
        for (const TrackLayers::Node& node : layers.newest()) before.push_back(node.point.solution);
      }
      layers.beginLayer();
      if (cancelled()) {
        layers.offer(notSearched(before.empty() ? start : before.front()));
      } else if (before.empty()) {
        layers.offer(solvePoint(i, start, start, seed, first_index > 0));
      }
      for (std::size_t k = 0; k < before.size() && !cancelled(); ++k) {
        const Eigen::VectorXd& from = before[k];
        layers.offer(solvePoint(i, from, from, splitMix64(seed ^ (kTrackSeedSalt * k)), k == 0));
      }
      // The first point's new solutions far around the start, the others' nearer the best.
      const double radius = i == 0 ? 2.0 * kTrackSpread : kTrackSpread;
      for (std::size_t tries = 0;
           tries < path_tracks_ && !layers.full() && !layers.empty() && !cancelled(); ++tries) {
        solver.random_seed_ = splitMix64(seed ^ (kTrackSeedSalt * (path_tracks_ + tries)));
        const Eigen::VectorXd from = near(layers.best().point.solution, radius);
        layers.offer(solver.search(targets[i], from, SearchPlan{}, clock));
      }
      if (layers.empty()) layers.offer(notSearched(before.empty() ? start : before.front()));
      if (progress && i >= lag) {
        const std::size_t settled = i - lag;
        if (!progress(settled, layers.settle(settled).point)) {
          reported = settled;
          path.points = layers.bestPath();
          return true;
        }
        reported = settled + 1;
      }
    }
    path.points = layers.bestPath();
    return false;
  };
  const bool tracked = redundant && guard && path_tracks_ > 1;
  if (tracked) stopped = followTracks();
  for (std::size_t i = 0; !tracked && i < targets.size(); ++i) {
    // Once cancelled, the remaining points stay at the last solution, marked as not searched.
    if (cancelled()) {
      path.points.push_back(notSearched(previous));
    } else {
      // The warm start goes on with the last step's joint velocity: where
      // branches meet (near a singularity) that continues the path's branch,
      // where the previous solution alone may fold back onto the other one.
      Eigen::VectorXd warm = previous;
      if (velocity.size() != 0) warm += velocity;
      // The first point of a piece with first_index > 0 continues the piece before.
      const bool guarded = guard && first_index + i > 0;
      RobustIKResult point =
          solvePoint(i, warm, previous, targetSeed(random_seed_, first_index + i), guarded);
      if (guarded && point.status.converged &&
          detail::jointJump(previous, point.solution) > max_joint_jump_ &&
          !(redundant && backtrack(i, point))) {
        path.discontinuities.push_back(i);
      }
      path.points.push_back(std::move(point));
    }
    const Eigen::VectorXd& solution = path.points.back().solution;
    if (solution.size() != 0) {
      const RobustIKResult& point = path.points.back();
      const bool continuous = point.status.converged &&
                              (path.discontinuities.empty() || path.discontinuities.back() != i);
      if (!redundant && continuous && (i > 0 || first_index > 0)) {
        velocity = solution - previous;
      } else {
        velocity.resize(0);
      }
      previous = solution;
    }
    if (progress && path.points.size() > lag && !reportBefore(path.points.size() - lag)) {
      stopped = true;
      break;
    }
  }
  if (tracked) markDiscontinuities();
  if (progress && !stopped) stopped = !reportBefore(path.points.size());
  if (stopped) endAtReported();
  // Measured at the end: a backtrack changes solutions before the point it mends.
  const Eigen::VectorXd* last = &start;
  for (std::size_t i = 0; i < path.points.size(); ++i) {
    const Eigen::VectorXd& solution = path.points[i].solution;
    if (solution.size() == 0) continue;
    if (i > 0) {
      const double jump = detail::jointJump(*last, solution);
      path.joint_jumps.push_back(jump);
      path.max_joint_jump = std::max(path.max_joint_jump, jump);
    }
    last = &solution;
  }
  return path;
}

}  // namespace yarvel
