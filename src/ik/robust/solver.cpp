// RobustIKSolver: construction, settings, and what every search starts from.
#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "ik/analytic/closed_form.hpp"
#include "ik/robust/search_state.hpp"
#include "yarvel/robust_ik_solver.hpp"

namespace yarvel {
namespace detail {
namespace {

// Where each joint of the chain restarts from.
std::vector<RestartRange> restartRanges(const KinematicChain& chain) {
  // One entry per joint in chain order, so prepareSecondary can index the result with the same j
  // as the joint bounds.
  std::vector<RestartRange> ranges;
  for (std::size_t i = 0; i < chain.getNumJoints(); ++i) {
    ranges.push_back(restartRange(chain.getJointTypes()[i], chain.getJointLimits(i)));
  }
  return ranges;
}

}  // namespace

// The member order in SearchState matters: fk is declared before restart_ranges, so the chain read
// here is already built. The step buffers stay empty until the first search asks for them.
SearchState::SearchState(const std::shared_ptr<const Robot>& robot, const std::string& end_link,
                         const std::string& base_link)
    : fk(robot, end_link, base_link),
      jacobian(robot, end_link, base_link),
      restart_ranges(restartRanges(fk.getChain())) {
  // Built here rather than on the first evaluation, which may run on a worker thread.
  jacobian.ensureChain(jacobian.resolveLink(""));
}

SearchState::SearchState(const SearchState& other)
    : fk(other.fk), jacobian(other.jacobian), restart_ranges(other.restart_ranges) {
  // Of the collision state only the motion goes to the copy. Histories, the settled point, the
  // secondary objective and the timer pointer start at their defaults, so a copy never points at a
  // timer of the solver it came from.
  collision.motion = other.collision.motion;
}

}  // namespace detail

namespace {

using detail::Preference;
using detail::SearchPlan;

constexpr double kPi = 3.14159265358979323846;

// The posture weight of the posture mode when the caller set none: the
// objective is what moves a redundant arm's solutions toward the target.
constexpr double kPostureModeWeight = 1.0;

}  // namespace

// The base class is initialized first and takes over the robot pointer; the state must therefore
// be built from robot_, since the parameter has been moved from by then.
RobustIKSolver::RobustIKSolver(std::shared_ptr<const Robot> robot, const std::string& end_link,
                               const std::string& base_link)
    : IKSolver(std::move(robot), end_link, base_link),
      state_(std::make_unique<detail::SearchState>(robot_, end_link_, base_link_)) {
  config_ = defaultAttemptConfig();
}

// Defaulted here because deleting state_ needs the complete SearchState, which this source
// includes.
RobustIKSolver::~RobustIKSolver() = default;

// The copy gets a SearchState of its own, so the two solvers can search on different threads. The
// thread count is copied here because copySettingsFrom leaves it out.
RobustIKSolver::RobustIKSolver(const RobustIKSolver& other)
    : IKSolver(other), state_(std::make_unique<detail::SearchState>(*other.state_)) {
  copySettingsFrom(other);
  num_threads_ = other.num_threads_;
}

RobustIKSolver::RobustIKSolver(RobustIKSolver&& other) noexcept = default;

RobustIKSolver& RobustIKSolver::operator=(const RobustIKSolver& other) {
  // The full copy is made before anything here changes: if copying throws, this solver keeps its
  // old state and settings.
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
  // The negated comparison also refuses NaN, which a plain test for negative values would let
  // through.
  if (!(seconds >= 0.0)) throw std::invalid_argument("Time budget must be 0 or positive");
  time_budget_ = seconds;
}

// Switching off falls back to Speed only from Distance, so a posture or manipulability mode set in
// the meantime survives.
void RobustIKSolver::setDistanceMode(bool enabled) {
  if (enabled) {
    mode_ = SolutionMode::Distance;
  } else if (mode_ == SolutionMode::Distance) {
    mode_ = SolutionMode::Speed;
  }
}

// Only finiteness is checked here. The length is compared with the chain in postureReference, so a
// target of the wrong size throws when a search is prepared. An empty vector passes and stands for
// the middle of the joint ranges.
void RobustIKSolver::setPostureTarget(const Eigen::VectorXd& q_ref) {
  if (!q_ref.allFinite()) throw std::invalid_argument("Posture target must be finite");
  posture_target_ = q_ref;
}

namespace {
// The negated comparison catches NaN and negative values, isfinite catches infinity. An infinite
// weight would turn the weighted mean in prepareSecondary into NaN.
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

// Both checks run before the first assignment, so a throw leaves the earlier tolerances in place.
// Rotation tolerances and a free axis or cone exclude each other and the last one set wins;
// position tolerances alone leave the axis and cone as they are.
void RobustIKSolver::setTaskTolerances(const TaskTolerances& tolerances) {
  if (tolerances.position) detail::checkAxisTolerances(*tolerances.position, "Position");
  if (tolerances.rotation) detail::checkAxisTolerances(*tolerances.rotation, "Rotation");
  task_tolerances_ = tolerances;
  if (tolerances.rotation) {
    free_rotation_axis_ = 0;
    cone_.reset();
  }
}

// Passing 0 frees no axis: it clears the axis and the cone but keeps any rotation tolerances. A
// real axis drops those tolerances.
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
  // Written as a negation so that NaN is refused too; 0 is refused and pi itself is accepted.
  if (!(max_tilt > 0.0 && max_tilt <= kPi)) {
    std::ostringstream message;
    message << "Cone angle must be in (0, pi] radians, got " << max_tilt;
    throw std::invalid_argument(message.str());
  }
  // This call must come before the assignment to cone_, because it resets the cone. It also drops
  // rotation tolerances, which a cone replaces.
  setFreeRotationAxis('z');
  cone_ = max_tilt;
}

std::size_t RobustIKSolver::getNumJoints() const { return state_->fk.getNumJoints(); }

// The seed depends only on the two arguments, not on which thread takes the target or when. The
// index is mixed before the XOR: with a bare XOR, seed 1 with index 0 and seed 0 with index 1
// would both give 1 and so share their random numbers.
std::uint64_t RobustIKSolver::targetSeed(std::uint64_t seed, std::size_t index) {
  return detail::splitMix64(seed ^ detail::splitMix64(static_cast<std::uint64_t>(index)));
}

// Copies settings only. The chain motion that collision-aware searches use lives in SearchState
// and reaches a copy through that type's copy constructor.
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
  closed_form_ = other.closed_form_;
}

void RobustIKSolver::setCollisionQuery(std::shared_ptr<CollisionQuery> query,
                                       double safety_margin) {
  if (!(safety_margin >= 0.0) || !std::isfinite(safety_margin)) {
    throw std::invalid_argument("Safety margin must be finite and not negative");
  }
  // Motion and closed form are derived from the robot and the chain, not from the query, so
  // replacing one query by another keeps them. They are built when a query arrives and none was
  // set.
  if (query && !collision_query_) {
    state_->collision.motion = detail::ChainMotion(*robot_, state_->fk.getChain());
    closed_form_ = analytic::ClosedForm::of(state_->fk);
  }
  // Without a query the closed form is dropped; the next query set finds collision_query_ null and
  // builds it again.
  if (!query) closed_form_ = nullptr;
  collision_query_ = std::move(query);
  safety_margin_ = safety_margin;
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

// Speed alone takes the first solution found; the other modes state a preference by score.
// Distances are measured from the start, except in posture mode, where the reference is the
// posture.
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
    // The posture also serves as a second start, so the search need not reach its neighbourhood
    // from the caller's start alone.
    plan.second_start = plan.reference;
  } else {
    plan.reference = start;
  }
  return plan;
}

// A guess of full length wins but must be finite. An empty guess means the warm start, then the
// middle of the joint ranges; any other length throws.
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
  // A warm start that does not fit or is not finite is passed over rather than reported, since the
  // caller did not supply it in this call.
  if (warm_start_ && warm_start_->size() == dof && warm_start_->allFinite()) return *warm_start_;
  Eigen::VectorXd lower;
  Eigen::VectorXd upper;
  detail::jointBounds(state_->fk.getChain(), config_, 0.0, lower, upper);
  return detail::middleOfRanges(lower, upper);
}

RobustIKResult RobustIKSolver::solveDetailed(const Transform& target_pose,
                                             const Eigen::VectorXd& initial_guess) {
  // Resolved once, so that the search and the plan's reference use the same vector, even when it
  // came from the warm start.
  const Eigen::VectorXd start = startVector(initial_guess);
  RobustIKResult result = search(target_pose, start, modePlan(start),
                                 detail::resolved(budget_clock_, BudgetClock::Wall));
  // Convergence is not asked for: the solution of a failed search also becomes the next start. The
  // size test is needed because allFinite is true for an empty vector.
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
  // A member of a local object is not moved implicitly on return, hence the explicit move.
  return std::move(result.status);
}

// Gives the caller a usable vector, the start clamped into the joint bounds, with infinite errors
// so that it cannot pass for a solution within tolerance.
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

detail::TaskRows RobustIKSolver::taskRows() const {
  return detail::taskRows(task_tolerances_, free_rotation_axis_, cone_, position_tolerance_,
                          orientation_tolerance_, position_only_, orientation_only_);
}

// Counts the constrained task rows: 0 to 2 are position, 3 to 5 rotation. A row counts if it has a
// finite bound of its own, or if its half has a finite norm bound and the row is not the free
// axis. With both norms finite, no row bounds and free_axis 2, row 5 drops out and the result is
// 5, which leaves a six-joint arm one spare direction.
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
  detail::SearchState& state = *state_;
  // Cleared first, so that the early return, or a throw from postureReference, cannot leave the
  // objective of an earlier search active.
  state.secondary_active = false;
  // A weight of 0 counts as unset in posture mode, even if the caller set it explicitly.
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
    // With an avoidance weight of 1, a range of -2 to 2 gets 1 / 4 = 0.25 and a range of -0.5 to
    // 0.5 gets 1 / 0.25 = 4; at its limit each joint then costs the same, 1. The test on
    // half_range keeps a joint with no travel from dividing by zero.
    const double limit_weight =
        limited && half_range > 0.0 ? limit_avoidance_weight_ / (half_range * half_range) : 0.0;
    const double weight = posture_weight + limit_weight;
    // Two quadratic pulls on one joint add up to a single one, with the summed weight and the
    // weighted mean as target. For a range of 0 to 4, avoidance weight 4, posture weight 1 and
    // reference 1, the limit weight is 1, the sum 2 and the target (1 + 2) / 2 = 1.5.
    secondary.weights[j] = weight;
    secondary.target[j] =
        weight > 0.0
            ? (posture_weight * reference[j] + limit_weight * 0.5 * (lower[j] + upper[j])) / weight
            : reference[j];
  }
  // Without redundancy the task's null space is empty: nothing to move along.
  state.secondary_active = lower.size() > constrainedRows() && secondary.weights.maxCoeff() > 0.0;
}

}  // namespace yarvel
