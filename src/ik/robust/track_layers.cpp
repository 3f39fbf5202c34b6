// TrackLayers: the followed solutions of a path and the best path through them.
#include "ik/robust/track_layers.hpp"

#include <algorithm>
#include <utility>

#include "ik/robust/search_rules.hpp"

namespace yarvel::detail {

// Starts without layers: beginLayer must run before the first offer, which writes to the last
// layer.
TrackLayers::TrackLayers(std::size_t width, Eigen::VectorXd origin)
    : width_(width), origin_(std::move(origin)) {}

void TrackLayers::offer(RobustIKResult candidate) {
  if (candidate.solution.size() == 0) return;
  std::vector<Node>& layer = layers_.back();
  const bool converged = candidate.status.converged;
  // A layer is either all converged or all not, so its front node speaks for the whole layer.
  if (!layer.empty() && layer.front().point.status.converged && !converged) return;
  if (converged && !layer.empty() && !layer.front().point.status.converged) layer.clear();
  Node node = linked(std::move(candidate));
  for (auto it = layer.begin(); it != layer.end(); ++it) {
    if (jointJump(it->point.solution, node.point.solution) >= kSameTrack) continue;
    // On a tie the node already there stays.
    if (!better(node, *it)) return;
    layer.erase(it);
    break;
  }
  // Keeps the layer sorted best first, so the node dropped for width is the worst, possibly the
  // new one.
  layer.insert(std::upper_bound(layer.begin(), layer.end(), node, better), std::move(node));
  if (layer.size() > width_) layer.pop_back();
}

// Needs a non-empty newest layer. Its best node always survives, and older layers stay whole, so
// parent indices remain valid.
const TrackLayers::Node& TrackLayers::settle(std::size_t layer) {
  const std::size_t chosen = ancestor(0, layer);
  std::vector<Node> kept;
  std::vector<Node>& last = layers_.back();
  for (std::size_t index = 0; index < last.size(); ++index) {
    if (ancestor(index, layer) == chosen) kept.push_back(std::move(last[index]));
  }
  last = std::move(kept);
  return layers_[layer][chosen];
}

// Walks the parent links back from the newest layer's best node. The points are moved out, so call
// it last.
std::vector<RobustIKResult> TrackLayers::bestPath() {
  std::vector<RobustIKResult> points(layers_.size());
  std::size_t index = 0;
  for (std::size_t layer = layers_.size(); layer-- > 0;) {
    Node& node = layers_[layer][index];
    points[layer] = std::move(node.point);
    index = node.parent;
  }
  return points;
}

TrackLayers::Node TrackLayers::linked(RobustIKResult candidate) const {
  Node node;
  node.point = std::move(candidate);
  if (layers_.size() < 2) {
    if (origin_.size() != 0) {
      node.worst = node.total = jointJump(origin_, node.point.solution);
    }
    return node;
  }
  const std::vector<Node>& parents = layers_[layers_.size() - 2];
  for (std::size_t p = 0; p < parents.size(); ++p) {
    const double step = jointJump(parents[p].point.solution, node.point.solution);
    Node via;
    via.worst = std::max(parents[p].worst, step);
    via.total = parents[p].total + step;
    // The first parent is taken unconditionally, as the zeros of a fresh node would beat any real
    // path. Parents with worst 0.3 and 0.1 and steps 0.1 and 0.2 give 0.3 and 0.2: the second wins
    // despite its longer step.
    if (p == 0 || better(via, node)) {
      node.parent = p;
      node.worst = via.worst;
      node.total = via.total;
    }
  }
  return node;
}

// For the newest layer itself the loop does not run and the index comes back unchanged.
std::size_t TrackLayers::ancestor(std::size_t index, std::size_t layer) const {
  for (std::size_t l = layers_.size() - 1; l > layer; --l) index = layers_[l][index].parent;
  return index;
}

}  // namespace yarvel::detail
