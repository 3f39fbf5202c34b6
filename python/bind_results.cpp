// Bindings of RobustIKSolver's results: one search's RobustIKResult, and the
// arrays of a batch (BatchIKResult) and of a path (PathIKResult).

#include <nanobind/eigen/dense.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <Eigen/Core>
#include <cstddef>
#include <cstdint>
#include <string>

#include "bindings.hpp"
#include "ik_arrays.hpp"
#include "yarvel/robust_ik_solver.hpp"

using namespace yarvel;

namespace {

// Errors and times print with %.3g: "%f" would show a 3e-9 error as 0.000000.
std::string robustResultRepr(const RobustIKResult& result) {
  // The conditional spells the flag as Python does, True or False; std::to_string on a bool would
  // print 1 or 0.
  return std::string("RobustIKResult(converged=") + (result.status.converged ? "True" : "False") +
         ", attempts=" + std::to_string(result.attempts) +
         ", position_error=" + formatShort(result.position_error, 3) +
         ", orientation_error=" + formatShort(result.orientation_error, 3) +
         ", elapsed=" + formatShort(result.elapsed, 3) + ")";
}

// Both repr methods of the array results build on this text. The pose and joint counts are read
// from the shape of the solutions matrix, so 200 poses of a 7-joint chain print n=200 and dof=7.
// The text must keep ending in a single closing bracket, because the PathIKResult repr inserts its
// extra field just before the last character.
std::string batchRepr(const char* name, const BatchIKResult& arrays) {
  return std::string(name) + "(n=" + std::to_string(arrays.solutions.rows()) +
         ", dof=" + std::to_string(arrays.solutions.cols()) +
         ", converged=" + std::to_string(arrays.converged.count()) + ")";
}

/// The per-pose array properties shared by the batch and path results.
template <typename Result, typename Get>
void defBatchArrays(nb::class_<Result>& cls, Get points) {
  // The accessor points maps a result to the BatchIKResult that holds its arrays, which lets one
  // set of getters serve two classes. The lambdas capture it by value because they outlive this
  // call. Each getter first builds a new Eigen object from the member and hands that to toArray,
  // so the Python array never shares memory with the result: writing into it leaves the result as
  // it was, and reading a property twice copies the data twice.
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

// Registers the single-search result first, then the two array results, which both get their
// per-pose properties from defBatchArrays. The Eigen members of the single result go through the
// same copy-then-toArray conversion as the arrays there.
void bindRobustResults(nb::module_& m) {
  // status is the one member here that Python may assign; the others are read-only. The converged
  // property reads through status at access time and stores nothing itself, so a newly assigned
  // status shows up there and in the repr at once.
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
  // The explicit reference return type matters: a lambda without it would return the struct by
  // value, and reading one property would then copy all the arrays of the batch first.
  defBatchArrays(batch, [](const BatchIKResult& r) -> const BatchIKResult& { return r; });
  batch.def("__repr__", [](const BatchIKResult& r) { return batchRepr("BatchIKResult", r); });

  // Python sees the name PathIKResult, but the bound type is PathIKResultArrays, the array form
  // that solvePath in the robust solver bindings fills from the solver's own PathIKResult.
  auto path = nb::class_<PathIKResultArrays>(
      m, "PathIKResult", "What RobustIKSolver.solve_path returns: one entry per path point.");
  // The per-pose arrays of a path sit one level down, in points. Returning a reference to that
  // member gives the path the same properties as a batch, without a second set of getters.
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
            // The stored indices are std::size_t values in a std::vector, while the property
            // promises int64, so they are converted one by one into an IndexVector. Eigen sizes
            // and subscripts are signed, hence the casts. A path with no jumps skips the loop and
            // yields an array of length 0, not None.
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
        // The shared text ends with its closing bracket, at index size() - 1, and inserting there
        // puts the new field in front of it: "PathIKResult(n=3, dof=6, converged=3)" keeps its
        // bracket last and gains ", max_joint_jump=..." after converged=3.
        std::string text = batchRepr("PathIKResult", r.points);
        text.insert(text.size() - 1, ", max_joint_jump=" + formatFixed(r.max_joint_jump));
        return text;
      });
}

}  // namespace

// Sits outside the unnamed namespace so that it has external linkage and can be called from
// another source file; the helpers above stay local to this one.
void bind_results(nb::module_& m) { bindRobustResults(m); }
