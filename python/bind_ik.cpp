// Bindings of the inverse-kinematics family: the configuration and status
// records, the module's own IKResult, the abstract IKSolver and SQPIKSolver.

#include <nanobind/eigen/dense.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <Eigen/Core>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "bindings.hpp"
#include "yarvel/ik_solver.hpp"
#include "yarvel/robot.hpp"
#include "yarvel/transform.hpp"

using namespace yarvel;

namespace {

/// What SQPIKSolver.solve returns to Python: the library's status record and
/// the joint vector it wrote.
struct IKResult {
  SolverStatus status;
  Eigen::VectorXd solution;
};

void bindSolverConfig(nb::module_& m) {
  // The last three fields have no property; they still travel with every copy
  // of the whole record.
  nb::class_<SolverConfig>(m, "SolverConfig")
      .def(nb::init<>())
      .def_rw("max_iterations", &SolverConfig::max_iterations)
      .def_rw("tolerance", &SolverConfig::tolerance)
      .def_rw("regularization", &SolverConfig::regularization)
      .def_rw("max_step_size", &SolverConfig::max_step_size)
      .def_rw("max_line_search_steps", &SolverConfig::max_line_search_steps)
      .def_rw("line_search_shrink", &SolverConfig::line_search_shrink)
      .def_rw("line_search_min_alpha", &SolverConfig::line_search_min_alpha)
      .def_rw("line_search_improvement", &SolverConfig::line_search_improvement)
      .def_rw("position_weight", &SolverConfig::position_weight)
      .def_rw("orientation_weight", &SolverConfig::orientation_weight)
      .def_rw("position_anchor_weight", &SolverConfig::position_anchor_weight)
      .def_rw("orientation_anchor_weight", &SolverConfig::orientation_anchor_weight)
      .def_rw("joint_limit_margin", &SolverConfig::joint_limit_margin)
      .def_rw("unbounded_joint_limit", &SolverConfig::unbounded_joint_limit)
      .def_rw("enable_warm_start", &SolverConfig::enable_warm_start);
}

std::string solverStatusRepr(const SolverStatus& status) {
  return std::string("SolverStatus(converged=") + (status.converged ? "True" : "False") +
         ", iterations=" + std::to_string(status.iterations) +
         ", error=" + formatFixed(status.final_error_norm) + ")";
}

void bindSolverStatus(nb::module_& m) {
  nb::class_<SolverStatus>(m, "SolverStatus")
      .def(nb::init<>())
      .def_rw("converged", &SolverStatus::converged)
      .def_rw("iterations", &SolverStatus::iterations)
      .def_rw("final_error_norm", &SolverStatus::final_error_norm)
      .def_rw("final_step_norm", &SolverStatus::final_step_norm)
      .def_rw("qp_status", &SolverStatus::qp_status)
      .def_rw("message", &SolverStatus::message)
      .def_rw("error_history", &SolverStatus::error_history)
      .def("__repr__", &solverStatusRepr);
}

void bindIKResult(nb::module_& m) {
  // No constructor: results only come out of SQPIKSolver.solve.
  nb::class_<IKResult>(m, "IKResult")
      .def_rw("status", &IKResult::status)
      .def_rw("solution", &IKResult::solution)
      .def("__repr__", [](const IKResult& result) -> std::string {
        return result.status.converged ? "IKResult(status=Converged)" : "IKResult(status=Failed)";
      });
}

// The two shortcut properties replace the whole configuration, so the fields
// without a Python property keep their values.
template <typename Field>
void setConfigField(IKSolver& solver, Field SolverConfig::*field, Field value) {
  SolverConfig config = solver.getSolverConfig();
  config.*field = value;
  solver.setSolverConfig(config);
}

void bindIKSolver(nb::module_& m) {
  nb::class_<IKSolver>(m, "IKSolver")
      .def("set_solver_config", &IKSolver::setSolverConfig)
      .def("get_solver_config", &IKSolver::getSolverConfig, nb::rv_policy::copy)
      .def("set_position_only", &IKSolver::setPositionOnly)
      .def("set_orientation_only", &IKSolver::setOrientationOnly)
      .def("set_warm_start", &IKSolver::setWarmStart)
      .def_prop_rw(
          "tolerance", [](const IKSolver& solver) { return solver.getSolverConfig().tolerance; },
          [](IKSolver& solver, double tolerance) {
            setConfigField(solver, &SolverConfig::tolerance, tolerance);
          })
      .def_prop_rw(
          "max_iterations",
          [](const IKSolver& solver) { return solver.getSolverConfig().max_iterations; },
          [](IKSolver& solver, std::size_t max_iterations) {
            setConfigField(solver, &SolverConfig::max_iterations, max_iterations);
          });
}

IKResult solveIK(SQPIKSolver& solver, const Transform& target_pose,
                 const Eigen::VectorXd& initial_guess) {
  IKResult result;
  result.status = solver.solve(target_pose, initial_guess, result.solution);
  return result;
}

void bindSQPIKSolver(nb::module_& m) {
  nb::class_<SQPIKSolver, IKSolver>(m, "SQPIKSolver")
      .def(nb::init<std::shared_ptr<const Robot>, const std::string&, const std::string&>(),
           nb::arg("robot"), nb::arg("end_link"), nb::arg("base_link") = "")
      .def("solve", &solveIK, nb::arg("target_pose"), nb::arg("initial_guess"));
}

}  // namespace

void bind_ik(nb::module_& m) {
  bindSolverConfig(m);
  bindSolverStatus(m);
  bindIKResult(m);
  bindIKSolver(m);
  bindSQPIKSolver(m);
}
