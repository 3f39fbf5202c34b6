/*
 * Picks one candidate per path point by dynamic programming. A forward pass stores, for each
 * candidate, the cheapest Cost of arriving there and the predecessor it came from; a backward pass
 * follows those links from the cheapest last candidate.
 */
#include "ik/path_choice.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace yarvel::detail {

namespace {

double stepSize(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
  // Checked here because Eigen only asserts matching sizes, and maxCoeff below needs at least one
  // entry.
  if (a.size() != b.size()) {
    throw std::invalid_argument("Path candidates have " + std::to_string(a.size()) + " and " +
                                std::to_string(b.size()) + " joint values");
  }
  return a.size() == 0 ? 0.0 : (a - b).cwiseAbs().maxCoeff();
}

/// The cost of a path so far: its largest step, then the sum of its steps.
struct Cost {
  double max_step = std::numeric_limits<double>::infinity();
  double total = std::numeric_limits<double>::infinity();

  bool operator<(const Cost& other) const {
    // The sum decides only between equal largest steps: steps 0.5 and 0.1 cost {0.5, 0.6} and beat
    // 0.5 and 0.5 at {0.5, 1.0}.
    return max_step < other.max_step || (max_step == other.max_step && total < other.total);
  }
  Cost then(double step) const { return {std::max(max_step, step), total + step}; }
};

}  // namespace

PathChoice chooseSmoothestPath(const std::vector<std::vector<Eigen::VectorXd>>& candidates,
                               const std::optional<Eigen::VectorXd>& start) {
  PathChoice choice;
  if (candidates.empty()) return choice;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // Later code takes index 0 of a point as valid, so empty points are refused up front.
    if (candidates[i].empty()) {
      throw std::invalid_argument("Path point " + std::to_string(i) + " has no candidate");
    }
  }
  // cost[i][k]: the best path from the first point (or the start) to candidate k of point i;
  // from[i][k]: the candidate of point i - 1 it comes from.
  std::vector<std::vector<Cost>> cost(candidates.size());
  std::vector<std::vector<std::size_t>> from(candidates.size());
  for (const auto& q : candidates[0]) {
    // Without a start every first candidate costs zero, leaving the choice among them to the later
    // steps.
    const double step = start ? stepSize(*start, q) : 0.0;
    cost[0].push_back({step, step});
  }
  from[0].assign(candidates[0].size(), 0);
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    cost[i].assign(candidates[i].size(), Cost{});
    from[i].assign(candidates[i].size(), 0);
    for (std::size_t k = 0; k < candidates[i].size(); ++k) {
      for (std::size_t l = 0; l < candidates[i - 1].size(); ++l) {
        const Cost through = cost[i - 1][l].then(stepSize(candidates[i - 1][l], candidates[i][k]));
        // The strict comparison keeps the lowest index when costs tie.
        if (through < cost[i][k]) {
          cost[i][k] = through;
          from[i][k] = l;
        }
      }
    }
  }
  const auto& last = cost.back();
  std::size_t best = 0;
  for (std::size_t k = 1; k < last.size(); ++k) {
    if (last[k] < last[best]) best = k;
  }
  choice.max_step = last[best].max_step;
  choice.total_step = last[best].total;
  choice.picks.assign(candidates.size(), 0);
  // Counts down without letting the unsigned index wrap. The zeros in from[0] keep the last lookup
  // valid, though its result is not used.
  for (std::size_t i = candidates.size(); i-- > 0;) {
    choice.picks[i] = best;
    best = from[i][best];
  }
  return choice;
}

}  // namespace yarvel::detail
