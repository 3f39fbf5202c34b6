// Poses and start vectors from arrays, and results to arrays, for solve_batch and solve_path.
#include "ik_arrays.hpp"

#include <string>

using namespace yarvel;

// Gives one target per 4x4 block, in input order, so targets[n] belongs to poses[n]. Shape (0, 4,
// 4) gives an empty vector. One matrix that transformFromOutside refuses throws for the whole
// array.
std::vector<Transform> posesFromArray(const Float64Array& poses) {
  // A single matrix is refused too: shape (4, 4) has ndim 2 and must be passed as (1, 4, 4).
  if (poses.ndim != 3 || poses.shape[1] != 4 || poses.shape[2] != 4) {
    throw nb::value_error(("poses must have shape (N, 4, 4), got " + poses.shapeText()).c_str());
  }
  std::vector<Transform> targets;
  targets.reserve(poses.shape[0]);
  // Each pose takes 16 doubles, so pose 2 starts at offset 32.
  for (std::size_t n = 0; n < poses.shape[0]; ++n) {
    // Row-major 4x4 block of the C-contiguous array.
    const Eigen::Matrix4d matrix =
        Eigen::Map<const Eigen::Matrix<double, 4, 4, Eigen::RowMajor>>(poses.data + 16 * n);
    // The index in the label tells the caller which pose was refused. With Pass, a NaN or infinite
    // entry does not stop the batch.
    targets.push_back(
        transformFromOutside(matrix, "poses[" + std::to_string(n) + "]", NonFinitePose::Pass));
  }
  return targets;
}

namespace {

std::string valuesText(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " value" : " values");
}

}  // namespace

// Returns no guess when q0 is absent, one when it is a single vector, or count of them when it has
// a row per target.
std::vector<Eigen::VectorXd> guessesFromArray(const std::optional<Float64Array>& q0,
                                              std::size_t count, std::size_t dof, bool allow_rows) {
  std::vector<Eigen::VectorXd> guesses;
  if (!q0) return guesses;
  // A view into q0's memory, not a copy; emplace_back below makes the owned vector. With dof 6,
  // row 2 starts at offset 12.
  const auto row = [&](std::size_t n) {
    return Eigen::Map<const Eigen::VectorXd>(q0->data + n * dof, static_cast<Eigen::Index>(dof));
  };
  if (q0->ndim == 1 && q0->shape[0] == dof) {
    guesses.emplace_back(row(0));
  } else if (allow_rows && q0->ndim == 2 && q0->shape[0] == count && q0->shape[1] == dof) {
    for (std::size_t n = 0; n < count; ++n) guesses.emplace_back(row(n));
  } else if (q0->ndim == 1) {
    throw nb::value_error(("q0 has " + valuesText(q0->shape[0]) + ", the chain has " +
                           std::to_string(dof) + " joints")
                              .c_str());
  } else {
    // With dof 6 and count 10 this reads "(6,) or (10, 6)", or just "(6,)" when rows are not
    // allowed.
    const std::string expected =
        "(" + std::to_string(dof) + ",)" +
        (allow_rows ? " or (" + std::to_string(count) + ", " + std::to_string(dof) + ")" : "");
    throw nb::value_error(("q0 must have shape " + expected + ", got " + q0->shapeText()).c_str());
  }
  // Unlike the poses, a start vector with a non-finite entry is refused outright, and one bad row
  // rejects them all.
  for (const Eigen::VectorXd& guess : guesses) {
    if (!guess.allFinite()) throw nb::value_error("q0 contains NaN or infinite values");
  }
  return guesses;
}

// Row or entry n of each array comes from results[n]. Each solution must hold exactly dof values
// to fit its row; no results give arrays of length 0 and a 0 x dof matrix.
BatchIKResult toArrays(const std::vector<RobustIKResult>& results, std::size_t dof) {
  const auto count = static_cast<Eigen::Index>(results.size());
  BatchIKResult arrays;
  // resize leaves the new entries uninitialised, so an array added here also needs its assignment
  // in the loop.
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
    arrays.solutions.row(n) = result.solution.transpose();
    arrays.converged[n] = result.status.converged;
    arrays.position_errors[n] = result.position_error;
    arrays.orientation_errors[n] = result.orientation_error;
    arrays.attempts[n] = static_cast<std::int64_t>(result.attempts);
    arrays.elapsed[n] = result.elapsed;
    arrays.collision_checked[n] = result.collision_checked;
    arrays.collision_free[n] = result.collision_free;
    arrays.clearances[n] = result.clearance;
  }
  return arrays;
}
