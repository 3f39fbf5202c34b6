#pragma once

// The solvers' batch and path arguments and results as arrays: poses of shape
// (N, 4, 4) and start vectors in, one row or entry per pose out.

#include <Eigen/Core>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "bindings.hpp"
#include "yarvel/robust_ik_solver.hpp"
#include "yarvel/transform.hpp"

using BoolVector = Eigen::Matrix<bool, Eigen::Dynamic, 1>;
using IndexVector = Eigen::Matrix<std::int64_t, Eigen::Dynamic, 1>;

/// The arrays of solve_batch, one row or entry per pose.
struct BatchIKResult {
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
  BatchIKResult points;
  Eigen::VectorXd joint_jumps;
  double max_joint_jump = 0.0;
  std::vector<std::size_t> discontinuities;
};

/// The poses of an array-like of shape (N, 4, 4), each checked as Transform.from_matrix
/// does (a non-finite one is passed on). Raises ValueError for another shape.
std::vector<yarvel::Transform> posesFromArray(const Float64Array& poses);

/// q0 of shape (DOF,) for every pose or, where `allow_rows`, (N, DOF), one row
/// per pose; none for the solver's own start.
std::vector<Eigen::VectorXd> guessesFromArray(const std::optional<Float64Array>& q0,
                                              std::size_t count, std::size_t dof, bool allow_rows);

/// The results of a batch or a path as arrays of `dof` joints.
BatchIKResult toArrays(const std::vector<yarvel::RobustIKResult>& results, std::size_t dof);
