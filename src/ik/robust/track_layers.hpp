#pragma once

// The solutions a path follows at once (RobustIKSolver::setPathTracks), point
// by point, with the links that give the best path through them.

#include <Eigen/Core>
#include <cstddef>
#include <vector>

#include "yarvel/robust_ik_solver.hpp"

namespace yarvel::detail {

/// Followed solutions nearer each other than this count once (rad or m).
constexpr double kSameTrack = 0.02;

/// A path's points as layers of solutions, each linked to the solution of the
/// point before that keeps the largest step of the path to it smallest (then
/// the sum of its steps): following the links back from a solution gives the
/// best path to it. A layer keeps its best `width` solutions, one per place
/// (solutions nearer each other than kSameTrack count once), and converged ones
/// only once it has one.
class TrackLayers {
 public:
  struct Node {
    RobustIKResult point;
    std::size_t parent = 0;
    double worst = 0.0;  ///< largest step of the best path to this node
    double total = 0.0;  ///< summed steps of that path
  };

  /// `origin`: what the first layer's steps are measured from; empty: none.
  TrackLayers(std::size_t width, Eigen::VectorXd origin);

  void beginLayer() { layers_.emplace_back(); }

  /// Offers a solution of the newest layer's point (one without a solution is ignored).
  void offer(RobustIKResult candidate);

  bool full() const { return layers_.back().size() >= width_; }
  bool empty() const { return layers_.empty() || layers_.back().empty(); }
  /// The newest layer's best node, and the whole layer, best first.
  const Node& best() const { return layers_.back().front(); }
  const std::vector<Node>& newest() const { return layers_.back(); }

  /// Settles `layer` on the best path's node there: the newest layer keeps
  /// only the nodes whose best path passes through it, so that what a caller
  /// was told about that layer holds.
  const Node& settle(std::size_t layer);

  /// The points along the best path to the newest layer, first to last (moved out).
  std::vector<RobustIKResult> bestPath();

 private:
  static bool better(const Node& a, const Node& b) {
    return a.worst < b.worst || (a.worst == b.worst && a.total < b.total);
  }
  Node linked(RobustIKResult candidate) const;
  /// The index, in `layer`, of the node on the best path to the newest layer's node `index`.
  std::size_t ancestor(std::size_t index, std::size_t layer) const;

  std::size_t width_;
  Eigen::VectorXd origin_;
  std::vector<std::vector<Node>> layers_;
};

}  // namespace yarvel::detail
