// Bindings of the SQP solver family: the configuration and status records,
// the module's own IKResult, the abstract IKSolver and SQPIKSolver.

#include <nanobind/eigen/dense.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <Eigen/Core>
#include <cstddef>
#include <memory>
#include <string>

#include "bindings.hpp"
#include "busy_solvers.hpp"
#include "yarvel/ik_solver.hpp"
#include "yarvel/robot.hpp"
#include "yarvel/transform.hpp"

using namespace yarvel;

namespace {

/// What SQPIKSolver.solve returns to Python: the library's status record and
/// the joint vector it wrote.
struct IKResult {
  // Filled from the return value of SQPIKSolver::solve. Reading it from Python gives a reference
  // into the result, which nanobind keeps alive for as long as the status is in use.
  SolverStatus status;
  // Handed to the solver as its output argument, so it starts with size 0 and has entries only
  // once the solver has written them.
  Eigen::VectorXd solution;
};

// Every field, so that two settings can be told apart at a glance.
std::string solverConfigRepr(const SolverConfig& c) {
  // Spells booleans the Python way; std::to_string would print them as 1 and 0.
  const auto flag = [](bool value) { return value ? "True" : "False"; };
  // The first + joins a literal to a std::string, so each later + has a std::string on its left.
  // That is why the plain character pointer returned by flag can be appended. Counts go through
  // std::to_string and real values through formatShort. The list is kept by hand: a new field of
  // SolverConfig has to be added here as well as in bindSolverConfig.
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

// Each property reads and writes the C++ member directly, with no range check in this layer.
// Editing a configuration in Python changes that object alone: a solver takes it up only through
// set_solver_config. For example, setting tolerance on the object returned by get_solver_config
// leaves the solver as it was, because that object is a copy.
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

// Short form for the console: the final step length, the QP exit flag, the message and the error
// history are left out and have to be read from their properties.
std::string solverStatusRepr(const SolverStatus& status) {
  // The explicit std::string is needed because a literal and the character pointer from the
  // conditional cannot be added to each other. The parentheses are needed too, as + binds tighter
  // than the conditional operator.
  return std::string("SolverStatus(converged=") + (status.converged ? "True" : "False") +
         ", iterations=" + std::to_string(status.iterations) +
         ", error=" + formatFixed(status.final_error_norm) + ")";
}

// Unlike IKResult, this record has a constructor and writable fields, so Python code can also
// build a status by itself.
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

// IKResult lives in the unnamed namespace, so this type is private to the translation unit and
// Python sees it only through this registration. Its status property needs SolverStatus to be
// registered by the time it is read, which the order in bind_sqp ensures.
void bindIKResult(nb::module_& m) {
  // No constructor: results only come out of SQPIKSolver.solve.
  nb::class_<IKResult>(m, "IKResult",
                       "What SQPIKSolver.solve returns: the SolverStatus and the joint vector.")
      .def_rw("status", &IKResult::status, "The SolverStatus of the solve.")
      .def_rw("solution", &IKResult::solution, "Joint values, shape (DOF,).")
      .def("__repr__", [](const IKResult& result) -> std::string {
        // Reports the converged flag alone; the iteration count and the error appear in the repr
        // of the status itself.
        return result.status.converged ? "IKResult(status=Converged)" : "IKResult(status=Failed)";
      });
}

// The two shortcut properties replace the whole configuration, so the fields
// without a Python property keep their values.
template <typename Field>
void setConfigField(IKSolver& solver, Field SolverConfig::* field, Field value) {
  // Runs ahead of the read-change-write sequence, so an exception raised here leaves the
  // configuration untouched. The two property setters rely on this call, as they are not wrapped
  // in whenIdle like the setter methods.
  refuseWhileSolving(solver);
  // A local copy: nothing reaches the solver until setSolverConfig is called below. With
  // max_iterations at 50 and tolerance being set to 1e-4, the copy carries the 50 along and only
  // its tolerance changes.
  SolverConfig config = solver.getSolverConfig();
  // Field is deduced from both the member pointer and the value, so the two types must match
  // exactly; a mismatch fails to compile instead of converting silently.
  config.*field = value;
  // Goes through the same member function as set_solver_config, so both ways of changing a setting
  // meet the same handling in the solver.
  solver.setSolverConfig(config);
}

// No constructor is bound, so Python obtains an IKSolver only as a derived solver. Methods that
// change the solver are wrapped in whenIdle, while the plain getters are bound directly. The
// explicit copy policy on get_solver_config keeps Python from holding a reference to the solver's
// own settings, through which edits would bypass the idle check.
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
            // The parameter is a double to match the field, as setConfigField requires; a Python
            // int is converted on the way in.
            setConfigField(solver, &SolverConfig::tolerance, tolerance);
          },
          "SolverConfig.tolerance; setting it keeps every other field.")
      .def_prop_rw(
          "max_iterations",
          [](const IKSolver& solver) { return solver.getSolverConfig().max_iterations; },
          [](IKSolver& solver, std::size_t max_iterations) {
            // std::size_t matches the field type. Because it is unsigned, nanobind rejects a
            // negative Python int with a TypeError rather than wrapping it to a huge count.
            setConfigField(solver, &SolverConfig::max_iterations, max_iterations);
          },
          "SolverConfig.max_iterations; setting it keeps every other field.");
}

// Adapts the C++ interface, which returns the status and writes the joints through an output
// argument, to one Python return value. An exception from the solver passes through, and then no
// IKResult reaches Python.
IKResult solveIK(SQPIKSolver& solver, const Transform& target_pose,
                 const JointVector& initial_guess) {
  IKResult result;
  // One call fills both members: the return value becomes the status, and the solution is written
  // in place. The guess is passed on without a length check here, since an empty one is a valid
  // request for the warm start.
  result.status = solver.solve(target_pose, initial_guess.value, result.solution);
  return result;
}

// Naming IKSolver as the base gives the Python class the configuration, mode and warm-start
// methods bound in bindIKSolver, so only the constructor and solve are added here. The robot is
// taken as a shared_ptr to const, so the solver receives shared ownership and no right to modify
// it.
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

}  // namespace

// The order matters at the end: nanobind looks up the base class while registering a derived one,
// so IKSolver has to be bound before SQPIKSolver. The records come first because the solver
// methods accept and return them.
void bind_sqp(nb::module_& m) {
  bindSolverConfig(m);
  bindSolverStatus(m);
  bindIKResult(m);
  bindIKSolver(m);
  bindSQPIKSolver(m);
}
