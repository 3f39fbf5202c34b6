// The layers of solutions that a path with several tracks follows
// (src/ik/robust/track_layers.hpp): which solutions a layer keeps, and the
// best path through the layers. One-joint solutions keep the steps readable.

#include "ik/robust/track_layers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace yarvel {
namespace {

struct Offer {
  double q;
  bool converged = true;
  bool empty = false;  // a result without a solution
};

struct LayersCase {
  std::string name;
  std::size_t width;
  std::optional<double> origin;
  std::vector<std::vector<Offer>> layers;
  std::vector<double> newest;     // the newest layer's solutions, best first
  std::vector<double> best_path;  // one per layer
};

RobustIKResult solution(const Offer& offer) {
  RobustIKResult result;
  if (!offer.empty) result.solution = Eigen::VectorXd::Constant(1, offer.q);
  result.status.converged = offer.converged;
  return result;
}

detail::TrackLayers build(const LayersCase& c) {
  detail::TrackLayers layers(
      c.width, c.origin ? Eigen::VectorXd::Constant(1, *c.origin) : Eigen::VectorXd());
  for (const std::vector<Offer>& layer : c.layers) {
    layers.beginLayer();
    for (const Offer& offer : layer) layers.offer(solution(offer));
  }
  return layers;
}

std::vector<double> values(const std::vector<detail::TrackLayers::Node>& nodes) {
  std::vector<double> out;
  for (const auto& node : nodes) out.push_back(node.point.solution[0]);
  return out;
}

class TrackLayersCases : public ::testing::TestWithParam<LayersCase> {};

TEST_P(TrackLayersCases, KeepTheSolutionsAndPathExpected) {
  const LayersCase& c = GetParam();
  detail::TrackLayers layers = build(c);
  EXPECT_EQ(values(layers.newest()), c.newest);
  std::vector<double> path;
  for (const RobustIKResult& point : layers.bestPath()) path.push_back(point.solution[0]);
  EXPECT_EQ(path, c.best_path);
}

const LayersCase kLayersCases[] = {
    // 1.1 follows 1.0 by 0.1; 0.6 follows either by 0.4 or more.
    {"SmallestLargestStepWins",
     2,
     std::nullopt,
     {{{0.0}, {1.0}}, {{0.6}, {1.1}}},
     {1.1, 0.6},
     {1.0, 1.1}},
    // Solutions nearer each other than kSameTrack count once: the better stays.
    {"SamePlaceKeepsTheBetter", 3, 0.0, {{{0.5}, {0.51}}}, {0.5}, {0.5}},
    {"SamePlaceReplacesTheWorse", 3, 0.0, {{{0.51}, {0.5}}}, {0.5}, {0.5}},
    // A converged solution pushes the unconverged ones out, and keeps them out.
    {"ConvergedOnlyOnceThereIsOne",
     2,
     std::nullopt,
     {{{0.3, false}, {0.9, true}, {0.1, false}}},
     {0.9},
     {0.9}},
    {"WidthCapsTheLayer", 2, 0.0, {{{0.3}, {0.1}, {0.2}}}, {0.1, 0.2}, {0.1}},
    // The first layer's steps are measured from the origin when there is one.
    {"FirstStepFromTheOrigin", 2, 1.0, {{{0.0}, {0.9}}}, {0.9, 0.0}, {0.9}},
    // A result without a solution (a chain without joints) is no candidate.
    {"EmptySolutionIgnored",
     2,
     std::nullopt,
     {{{0.2}}, {{0.0, true, true}, {0.25}}},
     {0.25},
     {0.2, 0.25}},
};

INSTANTIATE_TEST_SUITE_P(Layers, TrackLayersCases, ::testing::ValuesIn(kLayersCases),
                         [](const auto& info) { return info.param.name; });

// Settling a layer keeps, in the newest one, only the solutions whose best
// path passes through the settled node, so that what was reported holds.
TEST(TrackLayers, SettlingALayerDropsPathsThroughItsOtherNodes) {
  const LayersCase c{"", 3, std::nullopt, {{{0.0}, {1.0}}, {{0.05}, {1.05}, {0.5}}}, {}, {}};
  detail::TrackLayers layers = build(c);
  EXPECT_EQ(values(layers.newest()), (std::vector<double>{0.05, 1.05, 0.5}));
  EXPECT_EQ(layers.settle(0).point.solution[0], 0.0);
  EXPECT_EQ(values(layers.newest()), (std::vector<double>{0.05, 0.5}));
  layers.beginLayer();
  layers.offer(solution({1.0}));  // nearer 0.5, but the path through 1.0 is gone
  std::vector<double> path;
  for (const RobustIKResult& point : layers.bestPath()) path.push_back(point.solution[0]);
  EXPECT_EQ(path, (std::vector<double>{0.0, 0.5, 1.0}));
}

}  // namespace
}  // namespace yarvel
