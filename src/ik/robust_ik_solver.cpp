// RobustIKSolver: restarted damped SQP attempts, batches on a thread pool, and paths.
#include "yarvel/robust_ik_solver.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

#include "ik/daqp_solver.hpp"
#include "ik/sqp_steps.hpp"

namespace yarvel {
namespace {

using Clock = std::chrono::steady_clock;

// An attempt is abandoned when its error is not below kStallRatio times its
// value kStallWindow iterations earlier: it is creeping into a local minimum
// or along a joint limit, and a restart finds the target sooner.
constexpr std::size_t kStallWindow = 5;
constexpr double kStallRatio = 0.9;
// Damping added in proportion to the squared weighted error: large steps far
// from the target are damped, the last steps near it are Gauss-Newton steps.
constexpr double kErrorDampingGain = 0.1;
// Restarts of joints without limits are drawn from [-pi, pi] (inside the bounds).
constexpr double kPi = 3.14159265358979323846;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::uint64_t splitMix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

}  // namespace

/// Everything a search writes: kinematics, the QP, the step buffers and the
/// best attempt so far. One per solver, so solvers on different threads share nothing.
struct RobustIKSolver::State {
  State(const std::shared_ptr<const Robot>& robot, const std::string& end_link,
        const std::string& base_link)
      : fk(robot, end_link, base_link),
        jacobian(robot, end_link, base_link),
        qp(static_cast<int>(fk.getNumJoints())),
        ws(static_cast<Eigen::Index>(fk.getNumJoints())) {
    // Built here rather than on the first evaluation, which may run on a worker thread.
    jacobian.ensureChain(jacobian.resolveLink(""));
  }

  ForwardKinematics fk;
  JacobianCalculator jacobian;
  DaQPSolver qp;
  detail::StepWorkspace ws;
  std::vector<double> history;       // errors of the running attempt
  std::vector<double> best_history;  // errors of the best attempt
};

RobustIKSolver::RobustIKSolver(std::shared_ptr<const Robot> robot, const std::string& end_link,
                               const std::string& base_link)
    : IKSolver(std::move(robot), end_link, base_link),
      state_(std::make_unique<State>(robot_, end_link_, base_link_)) {
  config_ = defaultAttemptConfig();
}

RobustIKSolver::~RobustIKSolver() = default;
RobustIKSolver::RobustIKSolver(RobustIKSolver&& other) = default;

SolverConfig RobustIKSolver::defaultAttemptConfig() {
  SolverConfig config;
  config.max_iterations = 30;
  config.regularization = 1e-6;
  config.enable_adaptive_regularization = false;
  return config;
}

void RobustIKSolver::setTimeBudget(double seconds) {
  if (!(seconds >= 0.0)) throw std::invalid_argument("Time budget must be 0 or positive");
  time_budget_ = seconds;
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
  distance_mode_ = other.distance_mode_;
}

Eigen::VectorXd RobustIKSolver::startVector(const Eigen::VectorXd& initial_guess) const {
  const auto dof = static_cast<Eigen::Index>(getNumJoints());
  if (initial_guess.size() == dof) {
    if (!initial_guess.allFinite()) {
      throw std::invalid_argument("Initial guess contains NaN or infinite values");
    }
    return initial_guess;
  }
  if (initial_guess.size() != 0) throw std::invalid_argument("Initial guess dimension mismatch");
  if (warm_start_ && warm_start_->size() == dof && warm_start_->allFinite()) return *warm_start_;
  // The middle of each joint range; joints without limits start at 0.
  Eigen::VectorXd lower;
  Eigen::VectorXd upper;
  detail::jointBounds(state_->fk.getChain(), config_, 0.0, lower, upper);
  return 0.5 * (lower + upper);
}

RobustIKResult RobustIKSolver::solveDetailed(const Transform& target_pose,
                                             const Eigen::VectorXd& initial_guess) {
  const Eigen::VectorXd start = startVector(initial_guess);
  RobustIKResult result =
      search(target_pose, start, distance_mode_ ? Preference::Nearest : Preference::FirstFound);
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

RobustIKResult RobustIKSolver::search(const Transform& target_pose, const Eigen::VectorXd& start,
                                      Preference preference) {
  const Clock::time_point started = Clock::now();
  if (time_budget_ == 0.0 && max_attempts_ == 0) {
    throw std::invalid_argument(
        "Time budget and attempt budget are both 0: the search would never end");
  }
  RobustIKResult result;
  State& state = *state_;
  detail::StepWorkspace& ws = state.ws;
  const auto dof = static_cast<Eigen::Index>(getNumJoints());
  if (dof == 0) {
    result.status.message = "No actuated joints in chain";
    result.solution = Eigen::VectorXd();
    return result;
  }

  // The real limits, with no margin: an answer outside them is no answer.
  detail::jointBounds(state.fk.getChain(), config_, 0.0, ws.lower, ws.upper);
  Eigen::VectorXd clamped_start = start;
  detail::clampInPlace(clamped_start, ws.lower, ws.upper);

  const double infinity = std::numeric_limits<double>::infinity();
  if (!target_pose.asMatrix().allFinite()) {
    result.solution = clamped_start;
    result.status.message = "Target pose is not finite";
    result.status.final_error_norm = infinity;
    result.position_error = infinity;
    result.orientation_error = infinity;
    result.elapsed = secondsSince(started);
    return result;
  }

  const SolverConfig& config = config_;
  const detail::RowWeights weights = detail::rowWeights(config, position_only_, orientation_only_);
  const auto withinTolerance = [&](const detail::Vector6d& error) {
    const bool position_ok = orientation_only_ || error.head<3>().norm() < position_tolerance_;
    const bool orientation_ok = position_only_ || error.tail<3>().norm() < orientation_tolerance_;
    return position_ok && orientation_ok;
  };

  // One attempt from ws.q; leaves ws.current valid at the final ws.q.
  const auto runAttempt = [&]() {
    state.history.clear();
    bool current_is_valid = false;
    for (std::size_t iteration = 0; iteration < config.max_iterations; ++iteration) {
      if (!current_is_valid) {
        detail::evaluate(state.jacobian, target_pose, weights, ws.q, ws.current);
      }
      current_is_valid = true;
      const double error = ws.current.norm;
      state.history.push_back(error);
      ++result.status.iterations;
      if (withinTolerance(ws.current.error)) return true;
      if (iteration >= kStallWindow &&
          !(error < kStallRatio * state.history[iteration - kStallWindow])) {
        return false;
      }
      const double damping =
          detail::adaptiveDamping(config, ws.current.jacobian) + kErrorDampingGain * error * error;
      const detail::StepOutcome step =
          detail::takeStep(ws, &state.qp, config, weights, damping, state.jacobian, target_pose);
      result.status.qp_status = step.qp_status;
      result.status.final_step_norm = step.step_norm;
      current_is_valid = step.accepted;
      if (!step.moved) break;
    }
    if (!current_is_valid) detail::evaluate(state.jacobian, target_pose, weights, ws.q, ws.current);
    return withinTolerance(ws.current.error);
  };

  std::mt19937_64 generator(random_seed_);
  bool have_best = false;
  bool best_converged = false;
  double best_norm = infinity;
  double best_distance = infinity;
  detail::Vector6d best_error = detail::Vector6d::Zero();
  result.solution = clamped_start;

  for (std::size_t attempt = 0;; ++attempt) {
    if (attempt > 0) {
      if (max_attempts_ != 0 && attempt >= max_attempts_) break;
      if (time_budget_ > 0.0 && secondsSince(started) >= time_budget_) break;
    }
    if (attempt == 0) {
      ws.q = clamped_start;
    } else {
      for (Eigen::Index i = 0; i < dof; ++i) {
        const double low = std::max(ws.lower[i], -kPi);
        const double high = std::min(ws.upper[i], kPi);
        ws.q[i] =
            low < high ? std::uniform_real_distribution<double>(low, high)(generator) : ws.lower[i];
      }
    }
    result.attempts = attempt + 1;
    const bool converged = runAttempt();

    bool better = false;
    double distance = infinity;
    if (converged) {
      distance = (ws.q - clamped_start).norm();
      better = !best_converged || distance < best_distance;
    } else {
      better = !best_converged && (!have_best || ws.current.norm < best_norm);
    }
    if (better) {
      have_best = true;
      best_converged = converged;
      best_norm = ws.current.norm;
      best_distance = distance;
      best_error = ws.current.error;
      result.solution = ws.q;
      std::swap(state.best_history, state.history);
    }
    if (converged && (preference == Preference::FirstFound ||
                      (preference == Preference::WarmThenNearest && attempt == 0))) {
      break;
    }
  }

  SolverStatus& status = result.status;
  status.converged = best_converged;
  status.final_error_norm = best_norm;
  status.error_history = state.best_history;
  status.message = best_converged ? "IK converged" : "No attempt reached the tolerance";
  result.position_error = best_error.head<3>().norm();
  result.orientation_error = best_error.tail<3>().norm();
  result.elapsed = secondsSince(started);
  return result;
}

std::vector<RobustIKResult> RobustIKSolver::solveBatch(
    const std::vector<Transform>& targets, const std::vector<Eigen::VectorXd>& guesses) const {
  const std::size_t count = targets.size();
  if (guesses.size() > 1 && guesses.size() != count) {
    throw std::invalid_argument("Batch needs one initial guess per target, one for all, or none");
  }
  if (time_budget_ == 0.0 && max_attempts_ == 0) {
    throw std::invalid_argument(
        "Time budget and attempt budget are both 0: the search would never end");
  }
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
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  const Preference preference = distance_mode_ ? Preference::Nearest : Preference::FirstFound;
  // Each worker builds its own solver (reading the robot, which is safe from
  // any thread), so that its buffers come from its own thread's heap: solvers
  // built one after the other on one thread would have their small, busy
  // buffers share cache lines, and the threads would slow each other down.
  const auto work = [&]() {
    try {
      RobustIKSolver solver(robot_, end_link_, base_link_);
      solver.copySettingsFrom(*this);
      for (std::size_t i = next++; i < count; i = next++) {
        solver.random_seed_ = targetSeed(random_seed_, i);
        results[i] = solver.search(targets[i], starts[starts.size() == 1 ? 0 : i], preference);
      }
    } catch (...) {
      const std::lock_guard<std::mutex> lock(failure_mutex);
      if (!failure) failure = std::current_exception();
      next = count;
    }
  };
  if (threads == 1) {
    work();
  } else {
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(work);
    for (std::thread& thread : pool) thread.join();
  }
  if (failure) std::rethrow_exception(failure);
  return results;
}

PathIKResult RobustIKSolver::solvePath(const std::vector<Transform>& targets,
                                       const Eigen::VectorXd& initial_guess) const {
  // A solver of its own, so that a path leaves this solver's warm start alone.
  RobustIKSolver solver(robot_, end_link_, base_link_);
  solver.copySettingsFrom(*this);
  Eigen::VectorXd previous = startVector(initial_guess);

  PathIKResult path;
  path.points.reserve(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    solver.random_seed_ = targetSeed(random_seed_, i);
    path.points.push_back(solver.search(targets[i], previous, Preference::WarmThenNearest));
    const Eigen::VectorXd& solution = path.points.back().solution;
    if (i > 0 && solution.size() != 0) {
      const double jump = (solution - previous).cwiseAbs().maxCoeff();
      path.joint_jumps.push_back(jump);
      path.max_joint_jump = std::max(path.max_joint_jump, jump);
    }
    if (solution.size() != 0) previous = solution;
  }
  return path;
}

}  // namespace yarvel
