// The smoothest choice of one candidate per path point: the largest joint
// step over the whole path as small as it can be (where choosing the nearest
// candidate point by point jumps later), ties by the sum of steps, the start's
// step counted, and refused inputs.
#include "ik/path_choice.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace yarvel::detail {
namespace {

using Eigen::VectorXd;

VectorXd v(std::initializer_list<double> values) {
  VectorXd q(static_cast<Eigen::Index>(values.size()));
  Eigen::Index i = 0;
  for (double value : values) q[i++] = value;
  return q;
}

struct ChoiceCase {
  std::string name;
  std::vector<std::vector<VectorXd>> candidates;
  std::optional<VectorXd> start;
  std::vector<std::size_t> picks;
  double max_step;
};

std::vector<ChoiceCase> choiceCases() {
  return {
      {"one point, nearest the start", {{v({1.0}), v({0.2})}}, v({0.0}), {1}, 0.2},
      // Nearest-first takes 0.1 at point 1 and must then jump 0.9 to reach point 2;
      // 0.45 and 0.9 keep every step at 0.45.
      {"greedy would jump later",
       {{v({0.0})}, {v({0.1}), v({0.45})}, {v({0.9})}},
       std::nullopt,
       {0, 1, 0},
       0.45},
      // Two tracks of two joints; the second has the smaller largest step.
      {"the largest joint counts, not the sum",
       {{v({0.0, 0.0})}, {v({0.3, 0.0}), v({0.2, 0.2})}},
       std::nullopt,
       {0, 1},
       0.2},
      // The first step (0.5) is the largest whatever follows: the smaller sum wins.
      {"ties by the sum of steps",
       {{v({0.0})}, {v({0.5})}, {v({1.0}), v({0.6})}, {v({0.6})}},
       std::nullopt,
       {0, 0, 1, 0},
       0.5},
      // Without a start the first point is free: the end decides it.
      {"no start: the first point follows the rest",
       {{v({0.0}), v({3.0})}, {v({3.1})}},
       std::nullopt,
       {1, 0},
       0.1},
  };
}

TEST(ChooseSmoothestPath, Table) {
  for (const auto& c : choiceCases()) {
    SCOPED_TRACE(c.name);
    const PathChoice choice = chooseSmoothestPath(c.candidates, c.start);
    EXPECT_EQ(choice.picks, c.picks);
    EXPECT_NEAR(choice.max_step, c.max_step, 1e-12);
  }
}

TEST(ChooseSmoothestPath, RefusesPointsWithoutCandidatesAndMixedLengths) {
  EXPECT_TRUE(chooseSmoothestPath({}).picks.empty());
  EXPECT_THROW(chooseSmoothestPath({{v({0.0})}, {}}), std::invalid_argument);
  EXPECT_THROW(chooseSmoothestPath({{v({0.0})}, {v({0.0, 1.0})}}), std::invalid_argument);
}

}  // namespace
}  // namespace yarvel::detail
