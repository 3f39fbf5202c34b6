#pragma once

// The choice of one solution per point of a path among each point's
// candidates (its branches, or the tracks a solver followed), so that the
// largest joint step along the whole path is as small as it can be.

#include <Eigen/Core>
#include <cstddef>
#include <optional>
#include <vector>

namespace yarvel::detail {

/// The chosen candidate of each point and the path's largest joint step.
struct PathChoice {
  std::vector<std::size_t> picks;  ///< index into each point's candidates
  double max_step = 0.0;           ///< largest |q_i+1[j] - q_i[j]| over the path
  double total_step = 0.0;         ///< sum over the steps of their largest joint change
};

/// Dynamic programming over the points: for each candidate, the smallest
/// largest step of any path that ends there (ties: the smaller sum of steps),
/// then back from the best end. A step's size is its largest joint change.
/// With `start`, the step from it to the first point counts too. O(N K^2) for
/// N points of K candidates. Throws std::invalid_argument for a point without
/// candidates or candidates of different lengths.
PathChoice chooseSmoothestPath(const std::vector<std::vector<Eigen::VectorXd>>& candidates,
                               const std::optional<Eigen::VectorXd>& start = std::nullopt);

}  // namespace yarvel::detail
