// Bindings of the inverse-kinematics family: the configuration and status
// records, the module's own IKResult, the abstract IKSolver, SQPIKSolver, and
// RobustIKSolver with its single, batch and path results.

#include <nanobind/eigen/dense.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/function.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <Eigen/Core>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "log_forwarding.hpp"
#include "yarvel/ik_solver.hpp"
#include "yarvel/robot.hpp"
#include "yarvel/robust_ik_solver.hpp"
#include "yarvel/transform.hpp"

using namespace yarvel;

namespace {

// ---- One solver, several Python threads -------------------------------------------------
//
// RobustIKSolver.solve runs without the interpreter lock. While it does, its
// solver belongs to that call: every other call that reads or writes the
// solver's settings or state is refused with RuntimeError. solve_batch and
// solve_path copy the solver (settings, warm start and chain snapshot) while
// they hold the lock, and then work on the copy only, so they never clash with
// each other or with setters.

/// Solvers whose solve() runs right now. Read and written only with the lock held.
std::unordered_set<const IKSolver*>& solversBusySolving() {
  // Solvers are known by the address of their IKSolver part, so a copy of a busy solver is not
  // busy itself. A function-local static is built on first use and needs no ordering against other
  // globals.
  static std::unordered_set<const IKSolver*> busy;
  return busy;
}

// The check and the setter that follows it act as one step as long as the interpreter lock is held
// throughout, because marks are set and erased under that lock only. A function that releases the
// lock must hold a BusySolving mark instead of relying on this check.
void refuseWhileSolving(const IKSolver& solver) {
  if (solversBusySolving().count(&solver) != 0) {
    throw std::runtime_error(
        "the solver is busy: its solve() is running on another thread (give each thread a "
        "solver of its own, or wait until solve() returns)");
  }
}

/// Marks a solver busy for the lifetime of the mark (created and destroyed with the lock held).
class BusySolving {
 public:
  // When the solver is already busy this throws before the insert. An object whose constructor
  // threw is not destroyed, so the running call's mark is not erased by the refused one.
  explicit BusySolving(const IKSolver& solver) : solver_(&solver) {
    refuseWhileSolving(solver);
    solversBusySolving().insert(solver_);
  }
  // Runs on errors and on KeyboardInterrupt too, so a failed solve does not leave the solver
  // refused for good.
  ~BusySolving() { solversBusySolving().erase(solver_); }
  // A copy would erase the mark when it dies, while the original still stands for a running solve.
  BusySolving(const BusySolving&) = delete;
  BusySolving& operator=(const BusySolving&) = delete;

 private:
  // Not owned: the solver has to outlive the mark, which it does as an argument of the call that
  // creates the mark.
  const IKSolver* solver_;
};

/// A setter that is refused while the solver is solving.
template <typename Solver, typename Value>
auto whenIdle(void (Solver::*setter)(Value)) {
  // Value is the setter's own parameter type, taken from the member pointer, so the argument is
  // converted just as it would be for the bare method. The member pointer is captured by value
  // because the lambda lives as long as the binding. Setters that take a name or have to convert
  // their argument further are written out as lambdas and call refuseWhileSolving themselves.
  return [setter](Solver& solver, Value value) {
    refuseWhileSolving(solver);
    (solver.*setter)(value);
  };
}

/// What SQPIKSolver.solve returns to Python: the library's status record and
/// the joint vector it wrote.
struct IKResult {
  SolverStatus status;
  Eigen::VectorXd solution;
};

// Every field, so that two settings can be told apart at a glance.
std::string solverConfigRepr(const SolverConfig& c) {
  const auto flag = [](bool value) { return value ? "True" : "False"; };
  // Lists the fields that bindSolverConfig exposes, in the same order. The two lists are kept by
  // hand, so a field added to one belongs in the other as well.
  return "SolverConfig(max_iterations=" + std::to_string(c.max_iterations) +
         ", tolerance=" + formatShort(c.tolerance) +
         ", regularization=" + formatShort(c.regularization) +
         ", max_step_size=" + formatShort(c.max_step_size) +
         ", max_line_search_steps=" + std::to_string(c.max_line_search_steps) +
         ", line_search_shrink=" + formatShort(c.line_search_shrink) +
         ", line_search_min_alpha=" + formatShort(c.line_search_min_alpha) +
         ", line_search_improvement=" + formatShort(c.line_search_improvement) +
         ", position_weight=" + formatShort(c.position_weight) +
         ", orientation_weight=" + formatShort(c.orientation_weight) +
         ", position_anchor_weight=" + formatShort(c.position_anchor_weight) +
         ", orientation_anchor_weight=" + formatShort(c.orientation_anchor_weight) +
         ", joint_limit_margin=" + formatShort(c.joint_limit_margin) +
         ", unbounded_joint_limit=" + formatShort(c.unbounded_joint_limit) +
         ", enable_warm_start=" + flag(c.enable_warm_start) +
         ", enable_adaptive_regularization=" + flag(c.enable_adaptive_regularization) +
         ", manipulability_threshold=" + formatShort(c.manipulability_threshold) +
         ", max_adaptive_regularization=" + formatShort(c.max_adaptive_regularization) + ")";
}

// Assigning a field changes the Python object alone. IKSolver.get_solver_config returns a copy, so
// a changed record acts on a solver only after it has been passed back with set_solver_config.
void bindSolverConfig(nb::module_& m) {
  nb::class_<SolverConfig>(m, "SolverConfig",
                           "Settings of an IK solve: iteration and line-search limits, damping, "
                           "task weights and joint-bound handling. A plain record copied by value.")
      .def(nb::init<>(), "A configuration with the library defaults.")
      .def_rw("max_iterations", &SolverConfig::max_iterations,
              "Iterations of a solve (of one attempt for RobustIKSolver); 0: none.")
      .def_rw("tolerance", &SolverConfig::tolerance,
              "SQPIKSolver converges when the weighted error norm is below this.")
      .def_rw("regularization", &SolverConfig::regularization,
              "Base damping added to the QP Hessian diagonal.")
      .def_rw("max_step_size", &SolverConfig::max_step_size,
              "Longest joint step (Euclidean norm, rad or m).")
      .def_rw("max_line_search_steps", &SolverConfig::max_line_search_steps,
              "Line-search trials per iteration; 0 takes the full step.")
      .def_rw("line_search_shrink", &SolverConfig::line_search_shrink,
              "Factor applied to the step fraction after a rejected trial.")
      .def_rw("line_search_min_alpha", &SolverConfig::line_search_min_alpha,
              "Smallest step fraction tried.")
      .def_rw("line_search_improvement", &SolverConfig::line_search_improvement,
              "Error decrease a trial needs to be accepted.")
      .def_rw("position_weight", &SolverConfig::position_weight,
              "Weight of the position rows (1/m).")
      .def_rw("orientation_weight", &SolverConfig::orientation_weight,
              "Weight of the orientation rows (1/rad).")
      .def_rw("position_anchor_weight", &SolverConfig::position_anchor_weight,
              "Position weight in orientation-only mode.")
      .def_rw("orientation_anchor_weight", &SolverConfig::orientation_anchor_weight,
              "Orientation weight in position-only mode.")
      .def_rw("joint_limit_margin", &SolverConfig::joint_limit_margin,
              "SQPIKSolver widens the limits by this on both sides (RobustIKSolver ignores it).")
      .def_rw("unbounded_joint_limit", &SolverConfig::unbounded_joint_limit,
              "Bounds [-v, v] of joints without limits.")
      .def_rw("enable_warm_start", &SolverConfig::enable_warm_start,
              "Keep each solution as the start of the next solve given an empty guess.")
      .def_rw("enable_adaptive_regularization", &SolverConfig::enable_adaptive_regularization,
              "Raise the damping when the manipulability is below manipulability_threshold.")
      .def_rw("manipulability_threshold", &SolverConfig::manipulability_threshold,
              "Manipulability sqrt|det(J J^T)| below which the adaptive damping starts.")
      .def_rw("max_adaptive_regularization", &SolverConfig::max_adaptive_regularization,
              "Largest adaptive damping, reached at zero manipulability.")
      .def("__repr__", &solverConfigRepr);
}

// Prints the weighted error with formatFixed; message, qp_status and the history are left out and
// have to be read from their fields.
std::string solverStatusRepr(const SolverStatus& status) {
  return std::string("SolverStatus(converged=") + (status.converged ? "True" : "False") +
         ", iterations=" + std::to_string(status.iterations) +
         ", error=" + formatFixed(status.final_error_norm) + ")";
}

// error_history is converted to a new Python list at each read, so appending to that list does not
// change the status; assigning a whole list does.
void bindSolverStatus(nb::module_& m) {
  nb::class_<SolverStatus>(m, "SolverStatus",
                           "Outcome of an IK solve: convergence, iterations, final error and the "
                           "error history.")
      .def(nb::init<>(), "An empty status (not converged).")
      .def_rw("converged", &SolverStatus::converged, "True when the tolerance was reached.")
      .def_rw("iterations", &SolverStatus::iterations, "Iterations run (over all attempts).")
      .def_rw("final_error_norm", &SolverStatus::final_error_norm,
              "Weighted error norm of the returned solution.")
      .def_rw("final_step_norm", &SolverStatus::final_step_norm,
              "Length of the last step before the step-length limit.")
      .def_rw("qp_status", &SolverStatus::qp_status,
              "DAQP exit flag of the last step, -5 for the fallback step.")
      .def_rw("message", &SolverStatus::message, "Short description of the outcome.")
      .def_rw("error_history", &SolverStatus::error_history,
              "Weighted error norm per iteration (bounded in length).")
      .def("__repr__", &solverStatusRepr);
}

void bindIKResult(nb::module_& m) {
  // No constructor: results only come out of SQPIKSolver.solve.
  nb::class_<IKResult>(m, "IKResult",
                       "What SQPIKSolver.solve returns: the SolverStatus and the joint vector.")
      .def_rw("status", &IKResult::status, "The SolverStatus of the solve.")
      .def_rw("solution", &IKResult::solution, "Joint values, shape (DOF,).")
      .def("__repr__", [](const IKResult& result) -> std::string {
        return result.status.converged ? "IKResult(status=Converged)" : "IKResult(status=Failed)";
      });
}

// The two shortcut properties replace the whole configuration, so the fields
// without a Python property keep their values.
template <typename Field>
void setConfigField(IKSolver& solver, Field SolverConfig::* field, Field value) {
  // Refuses first, since both the reading and the writing below touch settings that a running
  // solve uses.
  refuseWhileSolving(solver);
  // A copy on purpose: one field is changed in it and the whole record goes back through
  // setSolverConfig, so that method sees a complete configuration and nothing is written behind
  // its back. The interpreter lock held from the copy to the write keeps another Python thread's
  // change from being lost in between.
  SolverConfig config = solver.getSolverConfig();
  config.*field = value;
  solver.setSolverConfig(config);
}

// Has no constructor, so Python gets an IKSolver only as one of the derived classes. What is bound
// here is inherited by SQPIKSolver and RobustIKSolver, and whenIdle takes the solver as an
// IKSolver, the same type by which solversBusySolving knows it.
void bindIKSolver(nb::module_& m) {
  nb::class_<IKSolver>(m, "IKSolver",
                       "Base class of the IK solvers: configuration, task modes and warm start.")
      .def("set_solver_config", whenIdle(&IKSolver::setSolverConfig), nb::arg("config"),
           "Replace the whole SolverConfig; takes effect from the next solve.")
      .def("get_solver_config", &IKSolver::getSolverConfig, nb::rv_policy::copy,
           "A copy of the SolverConfig.")
      .def("set_position_only", whenIdle(&IKSolver::setPositionOnly), nb::arg("enabled"),
           "Solve for the position alone. Raises ValueError while orientation-only is on.")
      .def("set_orientation_only", whenIdle(&IKSolver::setOrientationOnly), nb::arg("enabled"),
           "Solve for the orientation alone. Raises ValueError while position-only is on.")
      .def("set_warm_start", whenIdle(&IKSolver::setWarmStart), nb::arg("q"),
           "Start vector (DOF,) for solves given an empty initial guess.")
      .def("is_position_only", &IKSolver::isPositionOnly,
           "True while solving for the position alone.")
      .def("is_orientation_only", &IKSolver::isOrientationOnly,
           "True while solving for the orientation alone.")
      .def("get_robot", &IKSolver::getRobot, "The Robot the solver was built on.")
      .def("get_end_link", &IKSolver::getEndLink, "End link of the solver's chain.")
      .def("get_base_link", &IKSolver::getBaseLink,
           "Base link of the solver's chain (the root link when none was given).")
      .def_prop_rw(
          "tolerance", [](const IKSolver& solver) { return solver.getSolverConfig().tolerance; },
          [](IKSolver& solver, double tolerance) {
            setConfigField(solver, &SolverConfig::tolerance, tolerance);
          },
          "SolverConfig.tolerance; setting it keeps every other field.")
      .def_prop_rw(
          "max_iterations",
          [](const IKSolver& solver) { return solver.getSolverConfig().max_iterations; },
          [](IKSolver& solver, std::size_t max_iterations) {
            setConfigField(solver, &SolverConfig::max_iterations, max_iterations);
          },
          "SolverConfig.max_iterations; setting it keeps every other field.");
}

IKResult solveIK(SQPIKSolver& solver, const Transform& target_pose,
                 const JointVector& initial_guess) {
  // The library returns the status and writes the joint vector through its last argument; both are
  // gathered in one record for Python. Nothing in this function gives up the interpreter lock, so
  // no other Python thread can reach the solver meanwhile and no BusySolving mark is set.
  IKResult result;
  result.status = solver.solve(target_pose, initial_guess.value, result.solution);
  return result;
}

void bindSQPIKSolver(nb::module_& m) {
  nb::class_<SQPIKSolver, IKSolver>(
      m, "SQPIKSolver",
      "IK by sequential quadratic programming: one damped, bounded QP per step (DAQP), "
      "from a single start. See RobustIKSolver for restarts and a pose-error tolerance.")
      .def(nb::init<std::shared_ptr<const Robot>, const std::string&, const std::string&>(),
           nb::arg("robot"), nb::arg("end_link"), nb::arg("base_link") = "",
           "Solver for the chain from base_link (empty: the root) to end_link. Raises "
           "ValueError for a link not in the robot.")
      .def("solve", &solveIK, nb::arg("target_pose"), nb::arg("initial_guess"),
           "Joint values that bring the end link to ``target_pose`` (Transform, base-link "
           "frame), starting from ``initial_guess`` (float64 array of DOF entries, or empty for "
           "the warm start). Returns an IKResult; non-convergence is reported in its status, "
           "not raised. Raises ValueError for a guess of another non-zero length.");
}

// ---- RobustIKSolver ---------------------------------------------------------------------

using BoolVector = Eigen::Matrix<bool, Eigen::Dynamic, 1>;
using IndexVector = Eigen::Matrix<std::int64_t, Eigen::Dynamic, 1>;

/// The arrays of solve_batch, one row or entry per pose.
struct BatchIKResult {
  // Row n holds the joint values of pose n, and entry n of each vector below belongs to the same
  // pose. toArrays sizes them all from one count.
  Eigen::MatrixXd solutions;
  BoolVector converged;
  Eigen::VectorXd position_errors;
  Eigen::VectorXd orientation_errors;
  IndexVector attempts;
  Eigen::VectorXd elapsed;
  BoolVector collision_checked;
  BoolVector collision_free;
  Eigen::VectorXd clearances;
};

/// The arrays of solve_path plus the joint jumps between consecutive solutions.
struct PathIKResultArrays {
  // Kept as a whole BatchIKResult so that defBatchArrays can serve both result classes.
  BatchIKResult points;
  // Entry i belongs to the step from point i to point i + 1, so there is one entry fewer than
  // there are points.
  Eigen::VectorXd joint_jumps;
  double max_joint_jump = 0.0;
  std::vector<std::size_t> discontinuities;
};

std::vector<Transform> posesFromArray(const Float64Array& poses) {
  // The number of dimensions is tested first, so shape[1] and shape[2] are read only when they
  // exist. An array of shape (0, 4, 4) passes and gives an empty list of targets; an empty Python
  // list has one dimension and is refused.
  if (poses.ndim != 3 || poses.shape[1] != 4 || poses.shape[2] != 4) {
    throw nb::value_error(("poses must have shape (N, 4, 4), got " + poses.shapeText()).c_str());
  }
  std::vector<Transform> targets;
  targets.reserve(poses.shape[0]);
  // Each pose takes 16 doubles, so pose 2 starts at element 32. The assignment to a Matrix4d
  // copies the values and turns the row-major block into Eigen's column order, after which the
  // array is no longer needed.
  for (std::size_t n = 0; n < poses.shape[0]; ++n) {
    // Row-major 4x4 block of the C-contiguous array.
    const Eigen::Matrix4d matrix =
        Eigen::Map<const Eigen::Matrix<double, 4, 4, Eigen::RowMajor>>(poses.data + 16 * n);
    // The index goes into the name, so an error says, for instance, poses[3]. Non-finite poses are
    // passed on here, unlike obstacle poses in bind_collision.cpp: one such pose then does not
    // make the whole call fail at this point.
    targets.push_back(
        transformFromOutside(matrix, "poses[" + std::to_string(n) + "]", NonFinitePose::Pass));
  }
  return targets;
}

// Picks the singular for exactly 1, so 0 gives "0 values".
std::string valuesText(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " value" : " values");
}

/// q0 of shape (DOF,) for every pose or, where `allow_rows`, (N, DOF), one row
/// per pose; none for the solver's own start.
std::vector<Eigen::VectorXd> guessesFromArray(const std::optional<Float64Array>& q0,
                                              std::size_t count, std::size_t dof, bool allow_rows) {
  // The result holds no vector (the solver's own start), one vector for all poses, or one per
  // pose. The callers rely on that: solveBatch passes the list on as it is, and solvePath, which
  // does not allow rows, takes the first one if there is any.
  std::vector<Eigen::VectorXd> guesses;
  if (!q0) return guesses;
  // Gives a view into the caller's array, not a copy: with 6 joints, row 2 starts at element 12.
  // emplace_back then copies the view into a vector of its own, so the guesses stay valid while
  // the search runs without the interpreter lock.
  const auto row = [&](std::size_t n) {
    return Eigen::Map<const Eigen::VectorXd>(q0->data + n * dof, static_cast<Eigen::Index>(dof));
  };
  // The accepted shapes are tested before the two error branches. An empty one-dimensional q0 is
  // not taken as "no guess" here: for a chain with joints it ends in the message about the number
  // of values.
  if (q0->ndim == 1 && q0->shape[0] == dof) {
    guesses.emplace_back(row(0));
  } else if (allow_rows && q0->ndim == 2 && q0->shape[0] == count && q0->shape[1] == dof) {
    // With no poses and q0 of shape (0, DOF) the loop adds nothing, and the result is the same as
    // without q0.
    for (std::size_t n = 0; n < count; ++n) guesses.emplace_back(row(n));
  } else if (q0->ndim == 1) {
    throw nb::value_error(("q0 has " + valuesText(q0->shape[0]) + ", the chain has " +
                           std::to_string(dof) + " joints")
                              .c_str());
  } else {
    // For 6 joints and 10 poses the text reads "(6,) or (10, 6)"; for a path, where rows are not
    // allowed, just "(6,)".
    const std::string expected =
        "(" + std::to_string(dof) + ",)" +
        (allow_rows ? " or (" + std::to_string(count) + ", " + std::to_string(dof) + ")" : "");
    throw nb::value_error(("q0 must have shape " + expected + ", got " + q0->shapeText()).c_str());
  }
  // One bad value in any row refuses the whole call before a search starts, whereas a non-finite
  // pose is let through by posesFromArray.
  for (const Eigen::VectorXd& guess : guesses) {
    if (!guess.allFinite()) throw nb::value_error("q0 contains NaN or infinite values");
  }
  return guesses;
}

// Turns a list of records into one array per field. The joint count is a parameter of its own
// because an empty list has no record to take it from; the solutions then still come out with
// shape (0, DOF).
BatchIKResult toArrays(const std::vector<RobustIKResult>& results, std::size_t dof) {
  const auto count = static_cast<Eigen::Index>(results.size());
  BatchIKResult arrays;
  arrays.solutions.resize(count, static_cast<Eigen::Index>(dof));
  arrays.converged.resize(count);
  arrays.position_errors.resize(count);
  arrays.orientation_errors.resize(count);
  arrays.attempts.resize(count);
  arrays.elapsed.resize(count);
  arrays.collision_checked.resize(count);
  arrays.collision_free.resize(count);
  arrays.clearances.resize(count);
  for (Eigen::Index n = 0; n < count; ++n) {
    const RobustIKResult& result = results[static_cast<std::size_t>(n)];
    // The solution is a column vector and must have exactly dof entries, the width given to the
    // matrix above.
    arrays.solutions.row(n) = result.solution.transpose();
    arrays.converged[n] = result.status.converged;
    arrays.position_errors[n] = result.position_error;
    arrays.orientation_errors[n] = result.orientation_error;
    // A fixed 64-bit signed type gives the NumPy array the same dtype on each platform, which
    // size_t would not.
    arrays.attempts[n] = static_cast<std::int64_t>(result.attempts);
    arrays.elapsed[n] = result.elapsed;
    arrays.collision_checked[n] = result.collision_checked;
    arrays.collision_free[n] = result.collision_free;
    arrays.clearances[n] = result.clearance;
  }
  return arrays;
}

// ---- Ctrl-C ------------------------------------------------------------------------------
//
// A signal handler only sets a flag that the interpreter acts on when it runs
// Python code again, so a long solve would hold Ctrl-C until it ends. yarvel
// puts a SIGINT handler of its own in front of the interpreter's, once (and
// again whenever the interpreter's handler has been set anew): it raises a
// process-wide flag, then hands the signal on. A long call from the main thread
// gives its solver that flag as cancel token, so the search stops at its next
// check; the call then lets the interpreter act on the signal, which raises
// KeyboardInterrupt. That costs a system call and a few comparisons per call,
// not a thread. Where Ctrl-C does not simply raise KeyboardInterrupt (a Python
// handler of the user's), the call runs on a thread of its own instead, while
// the calling thread waits without the lock in short slices and runs the
// handlers between them; when one raises, the work is cancelled and joined.

/// How long the calling thread waits for the work between two signal checks.
constexpr std::chrono::milliseconds kSignalCheckInterval{20};

/// Work whose time budgets end it within this many seconds ends soon enough on
/// its own (the interrupt is raised when it returns): it runs with no token.
constexpr double kLongestUninterruptibleWork = 0.1;

/// The longest `searches` searches of `solver` take by their time budget;
/// infinity when only the attempt budget ends them.
double longestWork(const RobustIKSolver& solver, std::size_t searches) {
  // The budgets are added up as if the searches ran one after another, which is an upper bound
  // when several threads share them. With a budget of 0.005 s, one search gives 0.005 and a batch
  // of 100 gives 0.5, which is above kLongestUninterruptibleWork. A budget of 0 gives infinity, so
  // such a call is treated as long.
  const double budget = solver.getTimeBudget();
  return budget > 0.0 ? budget * static_cast<double>(searches)
                      : std::numeric_limits<double>::infinity();
}

/// Raised by onInterrupt; never freed, as a signal may come at any time.
const CancelToken& interruptFlag() {
  // Allocated once and left alone, so its destructor does not run at process exit while
  // onInterrupt may still be installed. Being one flag for the whole process, it has to be cleared
  // before each use, as runCancelledByInterrupt does.
  static const CancelToken* const flag =
      new CancelToken(std::make_shared<std::atomic<bool>>(false));
  return *flag;
}
// A plain pointer because a signal handler must not run the first-use initialisation of a static
// or handle a shared_ptr. watchingInterrupts sets it before it installs the handler, so
// onInterrupt does not see it null.
std::atomic<bool>* g_interrupt_flag = nullptr;
/// The handler onInterrupt hands SIGINT on to (the interpreter's).
struct sigaction g_next_handler{};

// Runs in signal context, possibly in the middle of any other code, so it may do only what is
// async-signal-safe: no allocation, no locks, no Python calls. It stores to the flag and hands the
// signal on, and the interpreter still learns of the Ctrl-C as it would without this handler.
void onInterrupt(int signal, siginfo_t* info, void* context) {
  // Relaxed order is enough because the flag carries no other data with it; the search only has to
  // see the value at one of its later checks.
  g_interrupt_flag->store(true, std::memory_order_relaxed);
  // The two handler forms may share storage, and SA_SIGINFO tells which one was set. Calling the
  // other would use the wrong signature.
  if ((g_next_handler.sa_flags & SA_SIGINFO) != 0) {
    g_next_handler.sa_sigaction(signal, info, context);
  } else {
    // This cannot be SIG_DFL or SIG_IGN, which are not functions to call: watchingInterrupts
    // returns before it stores either of them.
    g_next_handler.sa_handler(signal);
  }
}

/// Whether onInterrupt is SIGINT's handler now: puts it in front of the
/// current handler when that is a function; false when SIGINT is ignored or
/// kills the process (nothing to hand on to).
bool watchingInterrupts() {
  struct sigaction current{};
  // A null new action only asks for the present handler and changes nothing.
  if (sigaction(SIGINT, nullptr, &current) != 0) return false;
  const bool takes_info = (current.sa_flags & SA_SIGINFO) != 0;
  // Already in front. Going on would store onInterrupt as its own next handler, and the next
  // Ctrl-C would call itself without end. The test is made at each call, since the program may
  // have set SIGINT's handler anew in the meantime.
  if (takes_info && current.sa_sigaction == onInterrupt) return true;
  if (!takes_info && (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)) {
    return false;
  }
  // The flag pointer and the next handler have to be in place before the sigaction call below,
  // because a signal may reach onInterrupt as soon as that call has taken effect.
  g_interrupt_flag = interruptFlag().get();
  g_next_handler = current;
  // Starts as a copy, so the signal mask and flags such as SA_RESTART stay as the interpreter's
  // handler had them. SA_SIGINFO is added because onInterrupt takes three arguments.
  struct sigaction ours = current;
  ours.sa_flags = current.sa_flags | SA_SIGINFO;
  ours.sa_sigaction = onInterrupt;
  // When the call fails, the old handler stays and the caller gets false; runInterruptibly then
  // runs the work without a cancel token.
  return sigaction(SIGINT, &ours, nullptr) == 0;
}

/// What Ctrl-C does on the calling thread.
enum class CtrlC {
  Nothing,            ///< no handler runs on this thread, or SIGINT is ignored or kills
  KeyboardInterrupt,  ///< the interpreter's own handler raises it: onInterrupt can stand in front
  RunsPythonHandler,  ///< a handler of the program's own, which may or may not raise
};

/// Only the main thread runs Python's signal handlers.
CtrlC ctrlCHere() {
  // The Python functions are looked up once and kept on the heap for the life of the process,
  // because a static object would be released at exit, after the interpreter may be gone.
  // main_thread and getsignal are kept as functions and called each time, so a changed main thread
  // or handler is noticed.
  static nb::object* const main_thread =
      new nb::object(nb::module_::import_("threading").attr("main_thread"));
  static nb::object* const get_handler =
      new nb::object(nb::module_::import_("signal").attr("getsignal"));
  static nb::object* const default_handler =
      new nb::object(nb::module_::import_("signal").attr("default_int_handler"));
  // On another thread PyErr_CheckSignals runs no handler, so watching for signals there would
  // achieve nothing.
  if (nb::cast<unsigned long>((*main_thread)().attr("ident")) != PyThread_get_thread_ident()) {
    return CtrlC::Nothing;
  }
  const nb::object handler = (*get_handler)(static_cast<int>(SIGINT));
  // Compared by identity: only the interpreter's own function is known to do nothing but raise
  // KeyboardInterrupt. A function of the program's that wraps it counts as a Python handler and
  // gets the slower but general way.
  if (handler.is(*default_handler)) return CtrlC::KeyboardInterrupt;
  // SIG_IGN and SIG_DFL come back as numbers, a handler set outside Python as None.
  return PyCallable_Check(handler.ptr()) != 0 ? CtrlC::RunsPythonHandler : CtrlC::Nothing;
}

/// Gives `solver` `token` for one call and puts its own back after it.
class CallToken {
 public:
  // The solver's own token is saved before it is replaced; the members are initialised in the
  // order they are declared, and only then does the body run.
  CallToken(RobustIKSolver& solver, CancelToken token)
      : solver_(solver), saved_(solver.getCancelToken()), token_(std::move(token)) {
    solver_.setCancelToken(token_);
  }
  // Runs when the work throws as well. It matters most for solveRobust, which works on the
  // caller's solver and not on a copy: without it the solver would keep a token that belongs to a
  // finished call.
  ~CallToken() { solver_.setCancelToken(saved_); }
  CallToken(const CallToken&) = delete;
  CallToken& operator=(const CallToken&) = delete;

 private:
  RobustIKSolver& solver_;
  CancelToken saved_;
  CancelToken token_;
};

/// Runs `work` (which must not touch Python) on the calling thread without the
/// lock, `solver`'s search cancelled by Ctrl-C through interruptFlag.
template <typename Work>
auto runCancelledByInterrupt(RobustIKSolver& solver, Work work) -> decltype(work()) {
  // The token is given to the solver first, then the flag is cleared and pending signals are
  // looked at. Both steps need the interpreter lock, or at least the second one does, so they come
  // before the release below.
  const CallToken call(solver, interruptFlag());
  // The flag may still be up from a Ctrl-C outside any search. Clearing it before asking the
  // interpreter leaves no gap: a signal before this line is found by PyErr_CheckSignals, and one
  // after it leaves the flag raised, so the search stops at its next check. In the opposite order
  // a signal between the two steps would be wiped out.
  interruptFlag()->store(false);
  // A Ctrl-C that came before the flag was cleared.
  if (PyErr_CheckSignals() != 0) throw nb::python_error();
  // The lambda is called on the spot so that the release object dies at its end. The interpreter
  // lock is then held again for the signal check below, and the result is still at hand.
  auto result = [&] {
    const nb::gil_scoped_release release;
    return work();
  }();
  // The flag is read first, so an undisturbed call skips the question to the interpreter. If a
  // handler raised, the cut-short result is dropped and the Python error goes up in its place; if
  // none did, the result is returned as it is.
  if (interruptFlag()->load() && PyErr_CheckSignals() != 0) throw nb::python_error();
  return result;
}

/// Runs `work` (which must not touch Python) on a thread of its own while the
/// calling thread runs the signal handlers every kSignalCheckInterval; when
/// one raises, `solver`'s search is cancelled, joined, and the error raised.
template <typename Work>
auto runBesideSignalHandlers(RobustIKSolver& solver, Work work) -> decltype(work()) {
  // A fresh token for each call, not the process-wide flag: here the calling thread itself decides
  // to cancel, and only after a Python handler has raised.
  const CancelToken token = std::make_shared<std::atomic<bool>>(false);
  const CallToken call(solver, token);
  using Result = decltype(work());
  // The packaged task keeps the result or an exception of the work and hands either over through
  // the future. An exception that left a std::thread directly would end the process.
  std::packaged_task<Result()> task(std::move(work));
  // Has to be fetched before the task is moved into the thread below.
  std::future<Result> done = task.get_future();
  bool interrupted = false;
  {
    // Covers the waiting and the join. The work may take the interpreter lock for a while, as the
    // progress callback of solvePath does, and it could not if this thread held on to it.
    nb::gil_scoped_release release;
    std::thread worker(std::move(task));
    // wait_for returns as soon as the work is done, so short work is not stretched to a full
    // interval. A Python signal handler waits at most about one interval, 20 ms, plus the time to
    // get the lock.
    while (done.wait_for(kSignalCheckInterval) != std::future_status::ready) {
      const nb::gil_scoped_acquire acquire;
      // Handlers run here, on the main thread. When one raises, the Python error stays set on this
      // thread, through the release of the lock and the join, until it is thrown below. A handler
      // that returns normally lets the work go on.
      if (PyErr_CheckSignals() != 0) {
        interrupted = true;
        // Tells the search to stop at its next check; leaving the loop does not end the worker, so
        // the join below still waits for that moment.
        token->store(true);
        break;
      }
    }
    // Also reached after an interrupt: the work refers to the caller's local variables, so the
    // thread must be finished before this function returns or throws. It is done with the
    // interpreter lock released, since a worker waiting for that lock would otherwise hang
    // together with this thread.
    worker.join();
  }
  // Thrown only here because the lock is held again at this point. What the cancelled work
  // returned or threw is dropped.
  if (interrupted) throw nb::python_error();
  return done.get();
}

/// Runs `work` (which must not touch Python and searches with `solver`, for at
/// most `longest` seconds by its time budgets, see longestWork) without the
/// lock and returns its result, stopped by Ctrl-C when it may run long.
template <typename Work>
auto runInterruptibly(RobustIKSolver& solver, double longest, Work work) -> decltype(work()) {
  // For short work not even the Python lookups of ctrlCHere are made: a single solve with a 0.005
  // s budget goes straight to the last two lines.
  const CtrlC ctrl_c = longest <= kLongestUninterruptibleWork ? CtrlC::Nothing : ctrlCHere();
  // watchingInterrupts is asked only when the interpreter's own handler is in place, so the
  // program's signal set-up is left alone in the other cases. When it returns false, the work
  // falls through to the plain run at the end.
  if (ctrl_c == CtrlC::KeyboardInterrupt && watchingInterrupts()) {
    return runCancelledByInterrupt(solver, std::move(work));
  }
  if (ctrl_c == CtrlC::RunsPythonHandler) return runBesideSignalHandlers(solver, std::move(work));
  // Short work ends by itself soon enough; otherwise no handler would run.
  const nb::gil_scoped_release release;
  return work();
}

RobustIKResult solveRobust(RobustIKSolver& solver, const ShapedPoseArgument& target,
                           const OptionalJointValues& q0) {
  // The target is converted before the solver is marked and while the interpreter lock is held, so
  // a bad argument raises without the solver ever being busy.
  const Transform pose = poseFromArgument(target, "target", NonFinitePose::Pass);
  // Lives until the function returns, which spans the time without the interpreter lock.
  // runInterruptibly has the lock back whenever it returns or throws, so the mark is erased under
  // it, as solversBusySolving requires.
  const BusySolving busy(solver);
  // The lambda may capture by reference, even when the work runs on a thread of its own, because
  // runInterruptibly comes back only after the work has ended.
  RobustIKResult result = runInterruptibly(solver, longestWork(solver, 1),
                                           [&] { return solver.solveDetailed(pose, q0.values); });
  forwardQueuedLogRecords();
  return result;
}

/// A copy of `solver` to work on without the lock: its settings, warm start
/// and chain snapshot as they are now.
RobustIKSolver snapshotOf(const RobustIKSolver& solver) {
  // Copying reads the very settings and state that a running solve() may be writing on another
  // thread. After the check the interpreter lock is still held, so no solve can start before the
  // copy is complete.
  refuseWhileSolving(solver);
  return RobustIKSolver(solver);
}

BatchIKResult solveBatch(const RobustIKSolver& solver, const Float64Array& poses,
                         const std::optional<Float64Array>& q0, std::size_t first_index) {
  // All Python input is turned into C++ values first, then the solver is copied, and only then is
  // the interpreter lock given up. Nothing the batch reads can be changed by Python code while it
  // runs.
  const std::vector<Transform> targets = posesFromArray(poses);
  const std::vector<Eigen::VectorXd> guesses =
      guessesFromArray(q0, targets.size(), solver.getNumJoints(), true);
  // Not const, because runInterruptibly puts a cancel token into it. The caller's solver keeps its
  // own token and is free for other calls during the batch.
  RobustIKSolver snapshot = snapshotOf(solver);
  const std::vector<RobustIKResult> results =
      runInterruptibly(snapshot, longestWork(snapshot, targets.size()),
                       [&] { return snapshot.solveBatch(targets, guesses, first_index); });
  forwardQueuedLogRecords();
  return toArrays(results, snapshot.getNumJoints());
}

PathIKResultArrays solvePath(const RobustIKSolver& solver, const Float64Array& poses,
                             const std::optional<Float64Array>& q0, std::size_t first_index,
                             const std::optional<nb::callable>& progress) {
  const std::vector<Transform> targets = posesFromArray(poses);
  // Rows are not allowed for a path, as each later point starts from the solution before it. The
  // list therefore holds one guess or none.
  const std::vector<Eigen::VectorXd> guesses =
      guessesFromArray(q0, targets.size(), solver.getNumJoints(), false);
  RobustIKSolver snapshot = snapshotOf(solver);
  // The callback runs on the path's thread with the lock taken; what it raises
  // stops the path and is raised again here, once the path has returned.
  std::exception_ptr raised;
  // Stays empty when no progress function was given; the lambda is built only when there is
  // something to call.
  PathProgress callback;
  if (progress) {
    // Both captures are local to this call, and runInterruptibly returns only when the path has
    // ended, so the references stay valid for each callback.
    callback = [&progress, &raised](std::size_t index, const RobustIKResult& point) {
      // Works in both ways of running: on the calling thread, which has released the lock, and on
      // the separate thread of runBesideSignalHandlers.
      const nb::gil_scoped_acquire acquire;
      try {
        const nb::object answer = (*progress)(index, point);
        // A function without a return statement answers None, which means go on. An answer that
        // cannot be cast to bool throws, lands in the catch below and stops the path as well.
        return answer.is_none() || nb::cast<bool>(answer);
      } catch (...) {
        // The error is kept rather than let through, so it does not unwind through the path
        // search; returning false ends the path in the normal way.
        raised = std::current_exception();
        return false;
      }
    };
  }
  // A point may be searched twice (the jump guard's second search).
  const PathIKResult path =
      runInterruptibly(snapshot, longestWork(snapshot, 2 * targets.size()), [&] {
        // An empty vector stands for "no guess" and leaves the start to the solver.
        return snapshot.solvePath(targets, guesses.empty() ? Eigen::VectorXd() : guesses.front(),
                                  first_index, callback);
      });
  forwardQueuedLogRecords();
  // Comes after the path has returned and the lock is held again, and replaces the partial result.
  // A KeyboardInterrupt from runInterruptibly leaves the function earlier and so takes precedence
  // over an error of the callback.
  if (raised) std::rethrow_exception(raised);
  PathIKResultArrays arrays;
  arrays.points = toArrays(path.points, snapshot.getNumJoints());
  // The Map only views the vector inside path, and the assignment copies it, so the arrays do not
  // depend on path once the function returns.
  arrays.joint_jumps = Eigen::Map<const Eigen::VectorXd>(
      path.joint_jumps.data(), static_cast<Eigen::Index>(path.joint_jumps.size()));
  arrays.max_joint_jump = path.max_joint_jump;
  arrays.discontinuities = path.discontinuities;
  return arrays;
}

// Errors and times print with %.3g: "%f" would show a 3e-9 error as 0.000000.
std::string robustResultRepr(const RobustIKResult& result) {
  return std::string("RobustIKResult(converged=") + (result.status.converged ? "True" : "False") +
         ", attempts=" + std::to_string(result.attempts) +
         ", position_error=" + formatShort(result.position_error, 3) +
         ", orientation_error=" + formatShort(result.orientation_error, 3) +
         ", elapsed=" + formatShort(result.elapsed, 3) + ")";
}

// count() gives the number of true entries, so ten poses of which nine were solved on a 6-joint
// chain print as name(n=10, dof=6, converged=9). The repr of PathIKResult relies on the closing
// bracket being the last character.
std::string batchRepr(const char* name, const BatchIKResult& arrays) {
  return std::string(name) + "(n=" + std::to_string(arrays.solutions.rows()) +
         ", dof=" + std::to_string(arrays.solutions.cols()) +
         ", converged=" + std::to_string(arrays.converged.count()) + ")";
}

/// The per-pose array properties shared by the batch and path results.
template <typename Result, typename Get>
void defBatchArrays(nb::class_<Result>& cls, Get points) {
  // points is the way from the bound class to its BatchIKResult: the object itself for a batch, a
  // member for a path. Each property copies its array before handing it to toArray, so writing
  // into the NumPy array leaves the result unchanged. The copy is made at each access, so a loop
  // over poses should fetch the array once.
  cls.def_prop_ro(
         "solutions",
         [points](const Result& r) { return toArray(Eigen::MatrixXd(points(r).solutions)); },
         nb::rv_policy::move, "Joint values, shape (N, DOF), always inside the joint limits.")
      .def_prop_ro(
          "converged",
          [points](const Result& r) { return toArray(BoolVector(points(r).converged)); },
          nb::rv_policy::move, "Per pose: tolerance reached, shape (N,), bool.")
      .def_prop_ro(
          "position_errors",
          [points](const Result& r) { return toArray(Eigen::VectorXd(points(r).position_errors)); },
          nb::rv_policy::move, "Per pose: distance from end link to target, metres, shape (N,).")
      .def_prop_ro(
          "orientation_errors",
          [points](const Result& r) {
            return toArray(Eigen::VectorXd(points(r).orientation_errors));
          },
          nb::rv_policy::move,
          "Per pose: rotation angle from end link to target, radians, shape (N,).")
      .def_prop_ro(
          "attempts",
          [points](const Result& r) { return toArray(IndexVector(points(r).attempts)); },
          nb::rv_policy::move, "Per pose: attempts made, shape (N,), int64.")
      .def_prop_ro(
          "elapsed",
          [points](const Result& r) { return toArray(Eigen::VectorXd(points(r).elapsed)); },
          nb::rv_policy::move, "Per pose: wall time of the search, seconds, shape (N,).")
      .def_prop_ro(
          "collision_checked",
          [points](const Result& r) { return toArray(BoolVector(points(r).collision_checked)); },
          nb::rv_policy::move,
          "Per pose: the solution was checked for collisions (False without a checker or "
          "when not converged), shape (N,), bool.")
      .def_prop_ro(
          "collision_free",
          [points](const Result& r) { return toArray(BoolVector(points(r).collision_free)); },
          nb::rv_policy::move,
          "Per pose: every checked pair is at least the safety margin apart, shape (N,), bool.")
      .def_prop_ro(
          "clearances",
          [points](const Result& r) { return toArray(Eigen::VectorXd(points(r).clearances)); },
          nb::rv_policy::move,
          "Per pose: smallest distance of a checked pair, metres (inf when none is within the "
          "safety margin plus RobustIKSolver.clearance_window), shape (N,).");
}

// The vectors of a single result go through explicit copies as in defBatchArrays. The converged
// property reads status.converged each time, so it follows a status that has been assigned or
// edited.
void bindRobustResults(nb::module_& m) {
  nb::class_<RobustIKResult>(m, "RobustIKResult", "What RobustIKSolver.solve returns.")
      .def_rw("status", &RobustIKResult::status,
              "The SolverStatus (iterations summed over all attempts).")
      .def_prop_ro(
          "solution", [](const RobustIKResult& r) { return toArray(Eigen::VectorXd(r.solution)); },
          nb::rv_policy::move, "Joint values, shape (DOF,), always inside the joint limits.")
      .def_ro("attempts", &RobustIKResult::attempts, "Attempts made, the first from q0.")
      .def_ro("elapsed", &RobustIKResult::elapsed, "Wall time of the search, seconds.")
      .def_ro("position_error", &RobustIKResult::position_error,
              "Distance from end link to target, metres.")
      .def_ro("orientation_error", &RobustIKResult::orientation_error,
              "Rotation angle from end link to target, radians.")
      .def_prop_ro(
          "error_components",
          [](const RobustIKResult& r) { return toArray(Eigen::VectorXd(r.error_components)); },
          nb::rv_policy::move,
          "With per-axis tolerances or a free axis: the pose error's components in the "
          "tolerance frame, shape (6,): position x, y, z (m), then rotation (rad), with a free "
          "axis the tilt's rotation vector and, in the free axis's entry, the rotation about "
          "it. All zero without them.")
      .def_prop_ro(
          "converged", [](const RobustIKResult& r) { return r.status.converged; },
          "Shortcut for status.converged.")
      .def_ro("collision_checked", &RobustIKResult::collision_checked,
              "The solution was checked for collisions (False without a checker or when not "
              "converged).")
      .def_ro("collision_free", &RobustIKResult::collision_free,
              "Every checked pair is at least the safety margin apart at the solution.")
      .def_ro("clearance", &RobustIKResult::clearance,
              "Smallest distance of a checked pair at the solution, metres (inf when none is "
              "within the safety margin plus RobustIKSolver.clearance_window).")
      .def("__repr__", &robustResultRepr);

  auto batch = nb::class_<BatchIKResult>(m, "BatchIKResult",
                                         "What RobustIKSolver.solve_batch returns: one entry "
                                         "per pose.");
  // The return type is spelled out because a lambda without it would return by value and copy all
  // the arrays each time one property is read. The path's accessor below needs it for the same
  // reason.
  defBatchArrays(batch, [](const BatchIKResult& r) -> const BatchIKResult& { return r; });
  batch.def("__repr__", [](const BatchIKResult& r) { return batchRepr("BatchIKResult", r); });

  auto path = nb::class_<PathIKResultArrays>(
      m, "PathIKResult", "What RobustIKSolver.solve_path returns: one entry per path point.");
  defBatchArrays(path,
                 [](const PathIKResultArrays& r) -> const BatchIKResult& { return r.points; });
  path.def_ro("max_joint_jump", &PathIKResultArrays::max_joint_jump,
              "Largest change of one joint between consecutive points, rad or m.")
      .def_prop_ro(
          "joint_jumps",
          [](const PathIKResultArrays& r) { return toArray(Eigen::VectorXd(r.joint_jumps)); },
          nb::rv_policy::move, "Largest joint change per consecutive pair, shape (N-1,).")
      .def_prop_ro(
          "discontinuities",
          [](const PathIKResultArrays& r) {
            // The indices are stored as size_t and copied one by one into a signed 64-bit vector,
            // the same dtype as attempts. Without discontinuities the array is empty, not None.
            IndexVector indices(static_cast<Eigen::Index>(r.discontinuities.size()));
            for (std::size_t i = 0; i < r.discontinuities.size(); ++i) {
              indices[static_cast<Eigen::Index>(i)] =
                  static_cast<std::int64_t>(r.discontinuities[i]);
            }
            return toArray(indices);
          },
          nb::rv_policy::move,
          "Indices of the points whose solution jumps more than max_joint_jump from the point "
          "before (no continuous solution found), int64.")
      .def("__repr__", [](const PathIKResultArrays& r) {
        std::string text = batchRepr("PathIKResult", r.points);
        // Inserts just before the closing bracket, so "..., converged=9)" becomes "...,
        // converged=9, max_joint_jump=...)".
        text.insert(text.size() - 1, ", max_joint_jump=" + formatFixed(r.max_joint_jump));
        return text;
      });
}

// ---- Task tolerances, the free axis and the cone ----

std::optional<Eigen::Vector3d> axisValues(const std::optional<std::vector<double>>& values,
                                          const char* name) {
  // None stays "not given", which is different from three infinite values: the group then keeps
  // its norm tolerance. Only the length is checked here; the values themselves go on to
  // setTaskTolerances unchecked.
  if (!values) return std::nullopt;
  if (values->size() != 3) {
    throw nb::value_error(
        (std::string(name) + " takes 3 values (x, y, z), got " + std::to_string(values->size()))
            .c_str());
  }
  return Eigen::Vector3d((*values)[0], (*values)[1], (*values)[2]);
}

TaskFrame taskFrame(const std::string& frame) {
  // The names are matched exactly, so another spelling such as "Target" ends in the error below.
  if (frame == "target") return TaskFrame::Target;
  if (frame == "base") return TaskFrame::Base;
  throw nb::value_error(("frame must be 'target' or 'base', got '" + frame + "'").c_str());
}

void setTolerances(RobustIKSolver& solver, const std::optional<std::vector<double>>& position,
                   const std::optional<std::vector<double>>& rotation, const std::string& frame) {
  refuseWhileSolving(solver);
  // All three settings are replaced together, so a group left at None loses the per-axis values it
  // had before. The arguments are converted before the call is made, and thus a wrong length or
  // frame name leaves the solver as it was.
  solver.setTaskTolerances(
      {axisValues(position, "position"), axisValues(rotation, "rotation"), taskFrame(frame)});
}

nb::dict tolerancesOf(const RobustIKSolver& solver) {
  const TaskTolerances& tolerances = solver.getTaskTolerances();
  const auto values = [](const std::optional<Eigen::Vector3d>& v) -> nb::object {
    if (!v) return nb::none();
    return nb::make_tuple((*v)[0], (*v)[1], (*v)[2]);
  };
  // The keys are the keyword names of set_tolerances, so the dict can be passed back as
  // set_tolerances(**solver.tolerances). It is a copy, and changing it changes no setting.
  nb::dict out;
  out["position"] = values(tolerances.position);
  out["rotation"] = values(tolerances.rotation);
  out["frame"] = tolerances.frame == TaskFrame::Target ? "target" : "base";
  return out;
}

void setFreeAxis(RobustIKSolver& solver, const std::optional<std::string>& axis) {
  refuseWhileSolving(solver);
  if (!axis) {
    // The character 0 stands for "no free axis"; freeAxisOf turns it back into None.
    solver.setFreeRotationAxis(0);
    return;
  }
  // Whole strings are compared, so "" and "xy" are refused and the first character can be read
  // below without a further check.
  if (*axis != "x" && *axis != "y" && *axis != "z") {
    throw nb::value_error(
        ("free_rotation_axis must be 'x', 'y', 'z' or None, got '" + *axis + "'").c_str());
  }
  solver.setFreeRotationAxis((*axis)[0]);
}

std::optional<std::string> freeAxisOf(const RobustIKSolver& solver) {
  const char axis = solver.getFreeRotationAxis();
  if (axis == 0) return std::nullopt;
  return std::string(1, axis);
}

void setConeAngle(RobustIKSolver& solver, const std::optional<double>& angle) {
  refuseWhileSolving(solver);
  if (angle) {
    // Range errors are left to setCone; nothing has been changed here before it is called.
    solver.setCone(*angle);
  } else if (solver.getCone()) {
    // Reached only when a cone is set. Setting None on a solver with a free axis but no cone
    // therefore does nothing, and an axis chosen through free_rotation_axis is kept.
    solver.setFreeRotationAxis(0);
  }
}

std::string robustSolverRepr(const RobustIKSolver& solver) {
  return "RobustIKSolver(num_joints=" + std::to_string(solver.getNumJoints()) + ", base_link='" +
         solver.getBaseLink() + "', end_link='" + solver.getEndLink() + "')";
}

// The reverse of budgetClockFromName: each text returned here is accepted there. The default label
// gives a value outside the enum a defined answer too.
const char* budgetClockName(BudgetClock clock) {
  switch (clock) {
    case BudgetClock::Wall:
      return "wall";
    case BudgetClock::ThreadCpu:
      return "thread_cpu";
    case BudgetClock::Automatic:
    default:
      return "auto";
  }
}

BudgetClock budgetClockFromName(const std::string& name) {
  if (name == "auto") return BudgetClock::Automatic;
  if (name == "wall") return BudgetClock::Wall;
  if (name == "thread_cpu") return BudgetClock::ThreadCpu;
  throw nb::value_error(
      ("budget_clock must be 'auto', 'wall' or 'thread_cpu', not '" + name + "'").c_str());
}

const std::vector<std::pair<std::string, SolutionMode>>& solutionModeNames() {
  // One table serves both directions, so name and mode cannot drift apart. A new mode needs a row
  // here and its name in the error text of solutionModeFromName, which is written out by hand.
  static const std::vector<std::pair<std::string, SolutionMode>> names{
      {"speed", SolutionMode::Speed},
      {"distance", SolutionMode::Distance},
      {"manipulability", SolutionMode::Manipulability},
      {"posture", SolutionMode::Posture}};
  return names;
}

SolutionMode solutionModeFromName(const std::string& name) {
  for (const auto& [text, mode] : solutionModeNames()) {
    if (text == name) return mode;
  }
  throw nb::value_error(("solution_mode must be 'speed', 'distance', 'manipulability' or "
                         "'posture', got '" +
                         name + "'")
                            .c_str());
}

std::string solutionModeName(SolutionMode mode) {
  for (const auto& [text, value] : solutionModeNames()) {
    if (value == mode) return text;
  }
  // Reached only for a mode that has no row in the table.
  return "speed";
}

// ---- Collision-free solutions -------------------------------------------------------------
//
// The checker is a yarvel.CollisionChecker, which exists only where the collision component is
// built; this file reaches it through its for_chain() only, so it builds without it. The solver
// object keeps the checker and q_rest as attributes, for the property and for pickling.

constexpr const char* kCheckerAttribute = "_collision_checker";
// The attributes exist for reading back and for pickling. The search itself uses the query stored
// in the C++ solver, so setting an attribute from Python does not change what is checked;
// setCheckerOf and the constructor set both sides together.
constexpr const char* kRestAttribute = "_collision_q_rest";

/// The chain query `checker` (None: no checking) gives for `solver`'s chain.
std::shared_ptr<CollisionQuery> queryFromChecker(const RobustIKSolver& solver, nb::handle checker,
                                                 nb::handle q_rest) {
  // A null query is how the solver is told to check nothing.
  if (checker.is_none()) return nullptr;
  // Tests for the method instead of the type, since this file does not know the checker's class
  // and must build without it.
  if (!nb::hasattr(checker, "for_chain")) {
    throw nb::type_error("collision_checker must be a yarvel.CollisionChecker or None");
  }
  // An ordinary Python call, so errors raised for an unknown link or a bad q_rest reach the caller
  // unchanged. An empty base link is not passed on as such: getBaseLink is what the solver reports
  // for its chain.
  const nb::object made =
      checker.attr("for_chain")(solver.getBaseLink(), solver.getEndLink(), q_rest);
  std::shared_ptr<CollisionQuery> query;
  // The second test covers a for_chain() that returns None: that may cast to a null pointer, and a
  // null query would silently turn checking off.
  if (!nb::try_cast(made, query) || !query) {
    throw nb::type_error("collision_checker.for_chain() did not return a CollisionQuery");
  }
  return query;
}

void setCheckerOf(nb::handle self, nb::handle checker, nb::handle q_rest) {
  auto& solver = nb::cast<RobustIKSolver&>(self);
  refuseWhileSolving(solver);
  // The query and the margin are set by one call, so the present margin is read and handed back.
  // The query is made first: if for_chain() raises, neither the solver nor the attributes have
  // changed.
  solver.setCollisionQuery(queryFromChecker(solver, checker, q_rest), solver.getSafetyMargin());
  // Written after the solver has accepted the query, so that the properties report what it really
  // uses. They also keep the Python checker alive as long as the solver.
  nb::setattr(self, kCheckerAttribute, checker);
  nb::setattr(self, kRestAttribute, q_rest);
}

nb::object attributeOr(nb::handle self, const char* name) {
  // A solver on which the attribute was never set gives None, the same answer as one without a
  // checker.
  return nb::hasattr(self, name) ? nb::getattr(self, name) : nb::none();
}

void setSafetyMargin(RobustIKSolver& solver, double margin) {
  refuseWhileSolving(solver);
  // isfinite is needed for NaN, which would pass the comparison with 0 because NaN < 0 is false.
  if (!std::isfinite(margin) || margin < 0.0) {
    throw nb::value_error("safety_margin must be finite and >= 0");
  }
  // Puts the same query back with the new margin; without a checker the query is null and only the
  // margin changes.
  solver.setCollisionQuery(solver.getCollisionQuery(), margin);
}

CollisionAvoidance avoidanceFromName(const std::string& name) {
  if (name == "constraint") return CollisionAvoidance::Constraint;
  if (name == "repulsion") return CollisionAvoidance::Repulsion;
  throw nb::value_error(
      ("collision_avoidance must be 'constraint' or 'repulsion', got '" + name + "'").c_str());
}

std::string avoidanceName(CollisionAvoidance avoidance) {
  // Any value other than Repulsion reads as "constraint".
  return avoidance == CollisionAvoidance::Repulsion ? "repulsion" : "constraint";
}

/// A solver with every setting given by keyword (the defaults are the solver's own).
void constructRobustSolver(
    RobustIKSolver* solver, std::shared_ptr<const Robot> robot, const std::string& end_link,
    const std::string& base_link, double time_budget, std::size_t max_attempts,
    double position_tolerance, double orientation_tolerance, std::uint64_t random_seed,
    bool distance_mode, std::size_t num_threads, const std::optional<SolverConfig>& solver_config,
    const std::string& budget_clock, const std::string& solution_mode, double max_joint_jump,
    const std::optional<std::vector<double>>& position_tolerances,
    const std::optional<std::vector<double>>& rotation_tolerances,
    const std::string& tolerance_frame, const std::optional<std::string>& free_rotation_axis,
    const std::optional<double>& cone, nb::handle collision_checker, double safety_margin,
    const std::string& collision_avoidance, nb::handle collision_q_rest) {
  // Built as a local object first, so that a setting that is refused throws before the storage
  // from nanobind holds anything. The checks of the property setters are reused; the local solver
  // is in nobody else's hands, so their busy test passes.
  RobustIKSolver built(std::move(robot), end_link, base_link);
  built.setTimeBudget(time_budget);
  built.setMaxAttempts(max_attempts);
  built.setPositionTolerance(position_tolerance);
  built.setOrientationTolerance(orientation_tolerance);
  built.setRandomSeed(random_seed);
  built.setSolutionMode(solutionModeFromName(solution_mode));
  // Called for true only, and after the solution mode, so the default false cannot touch the mode
  // just set.
  if (distance_mode) built.setDistanceMode(true);
  built.setMaxJointJump(max_joint_jump);
  built.setNumThreads(num_threads);
  built.setBudgetClock(budgetClockFromName(budget_clock));
  if (solver_config) built.setSolverConfig(*solver_config);
  // Tolerances, free axis and cone replace one another, so their order decides when several are
  // given: a free axis acts after the rotation tolerances, and a cone after both. The last two are
  // skipped when None, as setting None could undo what came before.
  setTolerances(built, position_tolerances, rotation_tolerances, tolerance_frame);
  if (free_rotation_axis) setFreeAxis(built, free_rotation_axis);
  if (cone) setConeAngle(built, cone);
  // Checks the margin before the checker is asked for its query, so a negative or NaN margin
  // raises without that work. The margin is then given once more together with the query below.
  setSafetyMargin(built, safety_margin);
  built.setCollisionAvoidance(avoidanceFromName(collision_avoidance));
  built.setCollisionQuery(queryFromChecker(built, collision_checker, collision_q_rest),
                          safety_margin);
  // The storage gets its object only now, when no setting can fail any more. The attributes below
  // need the finished Python object and so come after it.
  new (solver) RobustIKSolver(std::move(built));
  // __init__ receives just the C++ pointer; find gives the Python object around it, which is where
  // the attributes live.
  const nb::handle self = nb::find(solver);
  nb::setattr(self, kCheckerAttribute, collision_checker);
  nb::setattr(self, kRestAttribute, collision_q_rest);
}

// dynamic_attr gives the instances a __dict__. Without it the two checker attributes could not be
// set and both the constructor and set_collision_checker would fail. Default values in the
// signature come from the class constants, but the docstrings repeat some of them as text (0.005,
// 1e-5, 0.2), so a changed constant has to be changed there too.
void bindRobustIKSolver(nb::module_& m) {
  nb::class_<RobustIKSolver, IKSolver>(
      m, "RobustIKSolver", nb::dynamic_attr(),
      "IK that solves nearly every reachable target: damped SQP attempts with restarts from "
      "random configurations within the joint limits, inside a time and an attempt budget. "
      "Solutions never leave the joint limits.")
      .def("__init__", &constructRobustSolver, nb::arg("robot"), nb::arg("end_link"),
           nb::arg("base_link") = "", nb::kw_only(),
           nb::arg("time_budget") = RobustIKSolver::kDefaultTimeBudget, nb::arg("max_attempts") = 0,
           nb::arg("position_tolerance") = RobustIKSolver::kDefaultTolerance,
           nb::arg("orientation_tolerance") = RobustIKSolver::kDefaultTolerance,
           nb::arg("random_seed") = 0, nb::arg("distance_mode") = false, nb::arg("num_threads") = 0,
           nb::arg("solver_config") = nb::none(), nb::arg("budget_clock") = "auto",
           nb::arg("solution_mode") = "speed",
           nb::arg("max_joint_jump") = RobustIKSolver::kDefaultMaxJointJump,
           nb::arg("position_tolerances") = nb::none(), nb::arg("rotation_tolerances") = nb::none(),
           nb::arg("tolerance_frame") = "target", nb::arg("free_rotation_axis") = nb::none(),
           nb::arg("cone") = nb::none(), nb::arg("collision_checker") = nb::none(),
           nb::arg("safety_margin") = 0.0, nb::arg("collision_avoidance") = "constraint",
           nb::arg("collision_q_rest") = nb::none(),
           "Solver for the chain from base_link (empty: the root) to end_link; the keywords\n"
           "set the properties of the same names (solver_config None: the per-attempt\n"
           "defaults); position_tolerances, rotation_tolerances and tolerance_frame are\n"
           "set_tolerances(position=..., rotation=..., frame=...). Raises ValueError for a\n"
           "link not in the robot, a negative time budget or a tolerance set_tolerances,\n"
           "free_rotation_axis or cone refuses.\n"
           "collision_checker (a yarvel.CollisionChecker) makes the solver reject solutions\n"
           "in collision: it asks the checker for its chain's query, the other joints at\n"
           "collision_q_rest (a whole-robot vector, default zeros), as set_collision_checker.")
      .def(
          "set_collision_checker",
          [](nb::handle self, nb::handle checker, nb::handle q_rest) {
            setCheckerOf(self, checker, q_rest);
          },
          nb::arg("checker").none(), nb::arg("q_rest") = nb::none(),
          "Solutions closer than safety_margin to a collision (self-collision or an obstacle of\n"
          "the checker) are rejected and the search goes on; None turns checking off. The\n"
          "joints outside the chain stay at q_rest (a whole-robot vector in\n"
          "checker.joint_names order, default zeros). The obstacles are copied as they are\n"
          "now: call again after changing them.")
      .def_prop_ro(
          "collision_checker", [](nb::handle self) { return attributeOr(self, kCheckerAttribute); },
          "The CollisionChecker given to the solver, or None.")
      .def_prop_ro(
          "collision_q_rest", [](nb::handle self) { return attributeOr(self, kRestAttribute); },
          "The whole-robot joint values of the joints outside the chain, or None (zeros).")
      .def_prop_rw("safety_margin", &RobustIKSolver::getSafetyMargin, &setSafetyMargin,
                   "Smallest accepted distance of a checked pair, metres (default 0).")
      .def_prop_rw(
          "collision_avoidance",
          [](const RobustIKSolver& s) { return avoidanceName(s.getCollisionAvoidance()); },
          [](RobustIKSolver& s, const std::string& name) {
            // Written out instead of using whenIdle because the argument is a name that has to be
            // mapped to an enum value first. An unknown name throws before the setter is called,
            // so the old value stays. budget_clock and solution_mode work in the same way.
            refuseWhileSolving(s);
            s.setCollisionAvoidance(avoidanceFromName(name));
          },
          "How collision-aware steps avoid contacts: 'constraint' (default) or 'repulsion'.")
      .def_ro_static("clearance_window", &RobustIKSolver::kClearanceWindow,
                     "Results report clearances under safety_margin plus this, metres.")
      .def_prop_rw("position_tolerance", &RobustIKSolver::getPositionTolerance,
                   whenIdle(&RobustIKSolver::setPositionTolerance),
                   "Largest accepted distance to the target, metres (default 1e-5).")
      .def_prop_rw("orientation_tolerance", &RobustIKSolver::getOrientationTolerance,
                   whenIdle(&RobustIKSolver::setOrientationTolerance),
                   "Largest accepted rotation angle to the target, radians (default 1e-5).")
      .def("set_tolerances", &setTolerances, nb::kw_only(), nb::arg("position") = nb::none(),
           nb::arg("rotation") = nb::none(), nb::arg("frame") = "target",
           "Per-axis tolerances of the pose error along the axes of frame ('target': the "
           "target pose's, or 'base'): position (x, y, z) in metres and rotation (about x, y, z) "
           "in radians; float('inf') leaves a component free. A group given None keeps its norm "
           "tolerance (position_tolerance: the distance; orientation_tolerance: the angle). "
           "Rotation tolerances replace free_rotation_axis and cone. With exactly one infinite "
           "rotation entry the other two bound the tilt of that axis. Raises ValueError for a "
           "value that is NaN, zero or negative, a length other than 3, or another frame.")
      .def_prop_ro("tolerances", &tolerancesOf,
                   "The per-axis tolerances as a dict: position and rotation (tuples, or None "
                   "for the norm tolerance) and frame.")
      .def_prop_rw("free_rotation_axis", &freeAxisOf, &setFreeAxis,
                   "'x', 'y' or 'z': the rotation about that axis of the tolerance frame (the "
                   "target's by default) is free and the axis's tilt is bounded by "
                   "orientation_tolerance (a suction cup, a drill); None (default): no free "
                   "axis. Replaces per-axis rotation tolerances. Raises ValueError for another "
                   "value.")
      .def_prop_rw(
          "cone", [](const RobustIKSolver& s) { return s.getCone(); }, &setConeAngle,
          "A cone, radians: the tilt of the frame's z axis within this angle and the "
          "rotation about z free (sets free_rotation_axis to 'z'); None (default): no "
          "cone (setting None removes the cone and its free axis). Raises ValueError "
          "unless 0 < angle <= pi.")
      .def_prop_rw("time_budget", &RobustIKSolver::getTimeBudget,
                   whenIdle(&RobustIKSolver::setTimeBudget),
                   "Time budget of a search on budget_clock, seconds (default 0.005); 0 means "
                   "the attempt budget alone. Raises ValueError when negative or NaN.")
      .def_prop_rw(
          "budget_clock",
          [](const RobustIKSolver& solver) { return budgetClockName(solver.getBudgetClock()); },
          [](RobustIKSolver& solver, const std::string& name) {
            refuseWhileSolving(solver);
            solver.setBudgetClock(budgetClockFromName(name));
          },
          "Clock of time_budget: 'wall' (real time: a control loop's deadline; on a busy "
          "machine the answer depends on the load), 'thread_cpu' (the solving thread's CPU "
          "time: the same work however busy the machine is), or 'auto' (default): wall for "
          "solve, thread_cpu for solve_batch and solve_path.")
      .def_prop_rw("max_attempts", &RobustIKSolver::getMaxAttempts,
                   whenIdle(&RobustIKSolver::setMaxAttempts),
                   "Largest number of attempts of a search; 0 (default): no limit but time.")
      .def_prop_rw("random_seed", &RobustIKSolver::getRandomSeed,
                   whenIdle(&RobustIKSolver::setRandomSeed),
                   "Seed of the restart generator; the same seed gives the same answers.")
      .def_prop_rw("distance_mode", &RobustIKSolver::getDistanceMode,
                   whenIdle(&RobustIKSolver::setDistanceMode),
                   "Search the whole budget and return the solution nearest q0 (default off: "
                   "the first solution found).")
      .def_prop_rw(
          "solution_mode",
          [](const RobustIKSolver& solver) { return solutionModeName(solver.getSolutionMode()); },
          [](RobustIKSolver& solver, const std::string& name) {
            refuseWhileSolving(solver);
            solver.setSolutionMode(solutionModeFromName(name));
          },
          "Which solution a search returns: 'speed' (the first found, default), 'distance' "
          "(nearest q0), 'manipulability' (highest sqrt(det(J J^T))) or 'posture' (nearest "
          "posture_target); all but 'speed' search the whole budget.")
      .def_prop_rw(
          "posture_target", [](const RobustIKSolver& s) { return s.getPostureTarget(); },
          [](RobustIKSolver& solver, const JointVector& q_ref) {
            // Unwraps the JointVector argument before the library call, which is why whenIdle does
            // not fit here. The length is not tested in this lambda.
            refuseWhileSolving(solver);
            solver.setPostureTarget(q_ref.value);
          },
          "Preferred configuration (DOF,); empty (default): the middle of the joint ranges.")
      .def_prop_rw("posture_weight", &RobustIKSolver::getPostureWeight,
                   whenIdle(&RobustIKSolver::setPostureWeight),
                   "Weight of the pull toward posture_target in the task's null space (default "
                   "0: off); task success and precision do not change.")
      .def_prop_rw("limit_avoidance_weight", &RobustIKSolver::getLimitAvoidanceWeight,
                   whenIdle(&RobustIKSolver::setLimitAvoidanceWeight),
                   "Weight of the pull toward the middle of the joint ranges in the task's null "
                   "space (default 0: off).")
      .def_prop_rw("max_joint_jump", &RobustIKSolver::getMaxJointJump,
                   whenIdle(&RobustIKSolver::setMaxJointJump),
                   "Largest joint change between consecutive path points before solve_path "
                   "searches again and, failing that, reports a discontinuity (default 0.2; 0 or "
                   "inf: off).")
      .def_prop_rw("path_limit_avoidance", &RobustIKSolver::getPathLimitAvoidance,
                   whenIdle(&RobustIKSolver::setPathLimitAvoidance),
                   "Limit avoidance on paths (default off).")
      .def_prop_rw("path_tracks", &RobustIKSolver::getPathTracks,
                   whenIdle(&RobustIKSolver::setPathTracks),
                   "Solutions solve_path follows at once on a redundant chain with the jump "
                   "guard on (default 1). With more, each point is solved from every followed "
                   "solution of the point before and the path returned is the one through them "
                   "whose largest step is smallest: about that many times the time per point, "
                   "and the jumps near singular configurations mostly gone. Raises ValueError "
                   "for 0.")
      .def_prop_rw("num_threads", &RobustIKSolver::getNumThreads,
                   whenIdle(&RobustIKSolver::setNumThreads),
                   "Threads of solve_batch; 0 (default): the hardware concurrency.")
      .def_prop_rw(
          "solver_config", [](const RobustIKSolver& solver) { return solver.getSolverConfig(); },
          [](RobustIKSolver& solver, const SolverConfig& config) {
            refuseWhileSolving(solver);
            solver.setSolverConfig(config);
          },
          "Settings of one attempt (a copy; assign a whole SolverConfig to change it). "
          "max_iterations is the per-attempt cap; tolerance and joint_limit_margin are not "
          "used by this solver.")
      .def_prop_ro("num_joints", &RobustIKSolver::getNumJoints, "Actuated joints of the chain.")
      .def("solve", &solveRobust, nb::arg("target"), nb::arg("q0") = nb::none(),
           "Solve for target (a Transform or its 4x4 matrix, base-link frame) from q0 (DOF,); "
           "without q0 (None or an empty array), from the warm start, else the middle of the "
           "joint ranges. Returns a RobustIKResult. Runs without the interpreter lock (Ctrl-C "
           "stops a search longer than 0.1 s with KeyboardInterrupt); "
           "meanwhile other calls on this solver raise RuntimeError. Raises ValueError for q0 "
           "of the wrong length or with NaN, a rotation block that is not orthonormal, or when "
           "time_budget and max_attempts are both 0 (or max_attempts is 0 and time_budget is "
           "over a day). A NaN or infinite target gives converged False.")
      .def("solve_batch", &solveBatch, nb::arg("poses"), nb::arg("q0") = nb::none(), nb::kw_only(),
           nb::arg("first_index") = 0,
           "Solve N independent poses (array-like (N, 4, 4), base-link frame) from q0 of shape "
           "(DOF,) or (N, DOF) (None: as solve) on num_threads threads, without the interpreter "
           "lock. The results do not depend on the thread count. Pose i is solved with the "
           "random seed of index first_index + i, so a long batch solved in pieces gives the "
           "answers of one call. Returns a BatchIKResult. Raises ValueError for bad shapes or "
           "a pose the rotation rule of Transform.from_matrix refuses. Ctrl-C stops the "
           "workers and raises KeyboardInterrupt.")
      .def("solve_path", &solvePath, nb::arg("poses"), nb::arg("q0") = nb::none(), nb::kw_only(),
           nb::arg("first_index") = 0, nb::arg("progress") = nb::none(),
           "Solve a path of poses (array-like (N, 4, 4)), each from the previous solution, the "
           "first from q0 (DOF,) (None: as solve); restarts only where needed, then keeps the "
           "solution nearest the previous one. Runs without the interpreter lock. Point i uses "
           "the random seed of index first_index + i. Returns a PathIKResult. A point that "
           "jumps more than max_joint_jump is searched again; on a redundant chain the points "
           "before it are solved again to move over to the new branch in small steps; if no "
           "continuous solution is found it is listed in discontinuities. progress, if "
           "given, is called as progress(index, RobustIKResult) once per point, in order, "
           "with its final result (on a redundant chain up to 40 points behind the solver), "
           "with the interpreter lock held; returning False ends the path at that point, and "
           "what it raises is raised. Raises ValueError for bad shapes or a pose the rotation rule "
           "of "
           "Transform.from_matrix refuses. Ctrl-C stops it with KeyboardInterrupt.")
      .def("__repr__", &robustSolverRepr);
}

}  // namespace

// IKSolver has to be registered before SQPIKSolver and RobustIKSolver, because nanobind needs the
// base class to be known when a derived one is declared. The records and result classes have no
// such tie and could be bound in any order, as long as all of them are there before Python calls a
// function that takes or returns them.
void bind_ik(nb::module_& m) {
  bindSolverConfig(m);
  bindSolverStatus(m);
  bindIKResult(m);
  bindIKSolver(m);
  bindSQPIKSolver(m);
  bindRobustResults(m);
  bindRobustIKSolver(m);
}
