// The robust search's decision rules, one table each: stalls, convergence (by
// norms and by the components of a task, and how the settings make the task),
// budgets, starts, restart ranges and draws, which attempt is kept and when the
// search stops, and how batches and paths index and measure their points.
#include "ik/robust/search_rules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace yarvel::detail {
namespace {

using Eigen::VectorXd;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.14159265358979323846;

VectorXd vec(std::initializer_list<double> values) {
  VectorXd v(static_cast<Eigen::Index>(values.size()));
  Eigen::Index i = 0;
  for (double value : values) v[i++] = value;
  return v;
}

struct StallCase {
  std::vector<double> history;
  bool stalled;
};

TEST(AttemptStalledTest, ComparesTheLastErrorWithTheOneFiveIterationsEarlier) {
  const std::vector<StallCase> cases{
      {{}, false},
      {{1, 1, 1, 1, 1}, false},        // too short to judge
      {{1, 1, 1, 1, 1, 1}, true},      // no progress over five iterations
      {{1, 1, 1, 1, 1, 0.89}, false},  // more than 10 % down
      {{1, 1, 1, 1, 1, 0.9}, true},    // exactly 90 %: not below it
      {{9, 1, 1, 1, 1, 1, 1}, true},   // the window slides: 1 against 1, not against 9
      {{1, 1, 1, 1, 1, 1, 0.5}, false},
      {{1, 1, 1, 1, 1, kNaN}, true},
  };
  for (const StallCase& c : cases) {
    EXPECT_EQ(attemptStalled(c.history), c.stalled) << ::testing::PrintToString(c.history);
  }
}

TEST(WithinToleranceTest, ChecksOnlyTheConstrainedErrorsStrictly) {
  struct Case {
    double position;
    double orientation;
    bool position_only;
    bool orientation_only;
    bool within;
  };
  const std::vector<Case> cases{
      {0.5e-5, 0.5e-5, false, false, true}, {1e-5, 0.5e-5, false, false, false},
      {0.5e-5, 1e-5, false, false, false},  {0.5e-5, 1.0, true, false, true},
      {1e-3, 0.5e-5, false, true, true},    {1e-3, 0.5e-5, true, false, false},
      {0.5e-5, 1e-3, false, true, false},   {kNaN, 0.0, false, false, false},
  };
  for (const Case& c : cases) {
    Vector6d error = Vector6d::Zero();
    // Spread over the components, so that a norm and not one entry is compared.
    error.head<3>().setConstant(c.position / std::sqrt(3.0));
    error.tail<3>().setConstant(c.orientation / std::sqrt(3.0));
    const Tolerances tolerances{1e-5, 1e-5, c.position_only, c.orientation_only};
    EXPECT_EQ(withinTolerance(error, tolerances), c.within)
        << c.position << " " << c.orientation << " " << c.position_only << c.orientation_only;
  }
}

// A per-component task checks each bounded component and each norm, strictly,
// and nothing of a free component (the free axis's entry included).
TEST(WithinToleranceTest, APerComponentTaskChecksItsBoundsAndNorms) {
  TaskRows axes;
  axes.active = true;
  axes.bound << 1e-3, 1e-3, 1e-5, 1e-5, 1e-5, kInf;
  TaskRows tilt;  // distance and the tilt of z by norms
  tilt.active = true;
  tilt.free_axis = 2;
  tilt.position_norm = 1e-5;
  tilt.rotation_norm = 0.2;
  struct Case {
    const TaskRows* task;
    Vector6d components;
    bool within;
  };
  const auto v = [](double a, double b, double c, double d, double e, double f) {
    return (Vector6d() << a, b, c, d, e, f).finished();
  };
  const std::vector<Case> cases{
      {&axes, v(9e-4, -9e-4, 0, 0, 0, 3.0), true},
      {&axes, v(1e-3, 0, 0, 0, 0, 0), false},  // at the bound: not below it
      {&axes, v(0, 0, -2e-5, 0, 0, 0), false},
      {&axes, v(0, 0, 0, 0, 0, kNaN), true},  // a free component is not looked at
      {&axes, v(0, kNaN, 0, 0, 0, 0), false},
      {&tilt, v(5e-6, 5e-6, 5e-6, 0.1, 0.1, 3.0), true},
      {&tilt, v(6e-6, 6e-6, 6e-6, 0, 0, 0), false},  // each below, the length not
      {&tilt, v(0, 0, 0, 0.15, 0.15, 0), false},
  };
  for (const Case& c : cases) {
    Evaluation evaluation(0);
    evaluation.components = c.components;
    Tolerances tolerances;
    tolerances.task = *c.task;
    EXPECT_EQ(withinTolerance(evaluation, tolerances), c.within) << c.components.transpose();
  }
}

// How the settings combine: per-axis groups replace their norm, a free axis
// bounds its tilt by the orientation tolerance or the cone, one infinite
// rotation entry makes that axis the free one, and the one-group modes free a group.
TEST(TaskRowsTest, CombinesPerAxisToleranceNormsFreeAxisAndCone) {
  const Eigen::Vector3d mm(1e-3, 1e-3, 1e-5);
  const Eigen::Vector3d free_y(1e-5, kInf, 1e-5);
  struct Case {
    const char* name;
    TaskTolerances axes;
    char free_axis;
    std::optional<double> cone;
    bool position_only;
    bool orientation_only;
    bool active;
    int free;
    double position_norm;
    double rotation_norm;
    Vector6d bound;
  };
  Vector6d none = Vector6d::Constant(kInf);
  Vector6d mm_only = none;
  mm_only.head<3>() = mm;
  Vector6d y_only = none;
  y_only.tail<3>() = free_y;
  const std::vector<Case> cases{
      {"nothing", {}, 0, std::nullopt, false, false, false, -1, kInf, kInf, none},
      {"position",
       {mm, std::nullopt, TaskFrame::Base},
       0,
       std::nullopt,
       false,
       false,
       true,
       -1,
       kInf,
       2e-5,
       mm_only},
      {"free z", {}, 'z', std::nullopt, false, false, true, 2, 1e-4, 2e-5, none},
      {"cone", {}, 'z', 0.3, false, false, true, 2, 1e-4, 0.3, none},
      {"one infinite",
       {std::nullopt, free_y},
       0,
       std::nullopt,
       false,
       false,
       true,
       1,
       1e-4,
       kInf,
       y_only},
      {"position only", {}, 'x', std::nullopt, true, false, true, -1, 1e-4, kInf, none},
      {"orientation only",
       {mm, std::nullopt},
       'x',
       std::nullopt,
       false,
       true,
       true,
       0,
       kInf,
       2e-5,
       none},
  };
  for (const Case& c : cases) {
    const TaskRows rows =
        taskRows(c.axes, c.free_axis, c.cone, 1e-4, 2e-5, c.position_only, c.orientation_only);
    EXPECT_EQ(rows.active, c.active) << c.name;
    if (!c.active) continue;
    EXPECT_EQ(rows.target_frame, c.axes.frame == TaskFrame::Target) << c.name;
    EXPECT_EQ(rows.free_axis, c.free) << c.name;
    EXPECT_EQ(rows.position_norm, c.position_norm) << c.name;
    EXPECT_EQ(rows.rotation_norm, c.rotation_norm) << c.name;
    EXPECT_EQ(rows.bound, c.bound) << c.name;
  }
}

TEST(CheckBudgetsTest, RefusesBudgetsThatCouldRunForEver) {
  struct Case {
    double time;
    std::size_t attempts;
    const char* refusal;  // start of the message, or nullptr
  };
  const std::vector<Case> cases{
      {0.005, 0, nullptr},
      {0.0, 10, nullptr},
      {kInf, 10, nullptr},  // the attempt budget ends it
      {86400.0, 0, nullptr},
      {0.0, 0, "Time budget and attempt budget are both 0"},
      {kInf, 0, "Time budget is over a day and attempt budget is 0"},
      {1e308, 0, "Time budget is over a day and attempt budget is 0"},
      {86401.0, 0, "Time budget is over a day and attempt budget is 0"},
  };
  for (const Case& c : cases) {
    if (c.refusal == nullptr) {
      EXPECT_NO_THROW(checkBudgets(c.time, c.attempts)) << c.time << " " << c.attempts;
      continue;
    }
    try {
      checkBudgets(c.time, c.attempts);
      ADD_FAILURE() << "no exception for " << c.time << " " << c.attempts;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()).rfind(c.refusal, 0), 0u) << error.what();
    }
  }
}

TEST(BudgetSpentTest, TheFirstAttemptAlwaysRunsThenEitherBudgetEndsTheSearch) {
  struct Case {
    std::size_t attempt;
    std::size_t max_attempts;
    double time_budget;
    double elapsed;
    bool spent;
  };
  const std::vector<Case> cases{
      {0, 1, 0.001, 5.0, false}, {1, 1, 0.0, 0.0, true},     {1, 2, 0.0, 9.0, false},
      {2, 2, 0.0, 0.0, true},    {5, 0, 0.01, 0.009, false}, {5, 0, 0.01, 0.01, true},
      {5, 9, 0.01, 0.02, true},  {5, 0, 0.0, 1e9, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(budgetSpent(c.attempt, c.max_attempts, c.time_budget, c.elapsed), c.spent)
        << c.attempt << " " << c.max_attempts << " " << c.time_budget << " " << c.elapsed;
  }
}

TEST(MiddleOfRangesTest, FiniteRangesGiveTheirMiddleOthersZeroWithinTheBounds) {
  const VectorXd lower = vec({-1.0, 2.0, -kInf, -kInf, 1.5, -kInf});
  const VectorXd upper = vec({3.0, 2.0, kInf, -2.0, kInf, 0.5});
  EXPECT_EQ(middleOfRanges(lower, upper), vec({1.0, 2.0, 0.0, -2.0, 1.5, 0.0}));
}

TEST(RestartRangeTest, EachKindOfJointRestartsWhereItsAnglesOrTravelLie) {
  struct Case {
    const char* name;
    JointType type;
    std::optional<JointLimits> limits;
    bool around_start;
    double lower;
    double upper;
  };
  const std::vector<Case> cases{
      {"revolute inside a turn", JointType::Revolute, JointLimits{-1.0, 2.0}, false, -1.0, 2.0},
      {"revolute above pi", JointType::Revolute, JointLimits{kPi, 3 * kPi}, false, kPi, 3 * kPi},
      {"revolute wider than a turn", JointType::Revolute, JointLimits{-6.98, 6.98}, false, -kPi,
       kPi},
      {"revolute wide and shifted", JointType::Revolute, JointLimits{2 * kPi, 6 * kPi}, false,
       3 * kPi, 5 * kPi},
      {"prismatic in metres", JointType::Prismatic, JointLimits{-10.0, 25.0}, false, -10.0, 25.0},
      {"continuous", JointType::Continuous, JointLimits{-1.0, 1.0}, true, 0.0, 0.0},
      {"no limits", JointType::Revolute, std::nullopt, true, 0.0, 0.0},
      {"infinite limits", JointType::Revolute, JointLimits{-kInf, kInf}, true, 0.0, 0.0},
      {"half-infinite slider", JointType::Prismatic, JointLimits{0.0, kInf}, true, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    const RestartRange range = restartRange(c.type, c.limits);
    EXPECT_EQ(range.around_start, c.around_start) << c.name;
    if (!c.around_start) {
      EXPECT_DOUBLE_EQ(range.lower, c.lower) << c.name;
      EXPECT_DOUBLE_EQ(range.upper, c.upper) << c.name;
    }
  }
}

TEST(SampleRestartTest, DrawsCoverEachRangeAndStayInsideTheBounds) {
  // A revolute range wholly above pi, a slider of metres, a joint around its
  // start (clipped by a bound), and a range of zero width.
  const std::vector<RestartRange> ranges{
      {false, kPi, 3 * kPi}, {false, -10.0, 25.0}, {true, 0.0, 0.0}, {false, 0.7, 0.7}};
  const VectorXd lower = vec({kPi, -10.0, -50.0, 0.7});
  const VectorXd upper = vec({3 * kPi, 25.0, 1.0, 0.7});
  const VectorXd start = vec({kPi, 0.0, 0.5, 0.7});
  std::mt19937_64 generator(7);
  VectorXd q(4);
  VectorXd low = VectorXd::Constant(4, kInf);
  VectorXd high = VectorXd::Constant(4, -kInf);
  for (int n = 0; n < 2000; ++n) {
    sampleRestart(lower, upper, ranges, start, generator, q);
    low = low.cwiseMin(q);
    high = high.cwiseMax(q);
  }
  // Each draw lies in its range and the draws spread over most of it.
  EXPECT_GE(low[0], kPi);
  EXPECT_LE(high[0], 3 * kPi);
  EXPECT_LT(low[0], kPi + 0.1);
  EXPECT_GT(high[0], 3 * kPi - 0.1);
  EXPECT_LT(low[1], -9.0);
  EXPECT_GT(high[1], 24.0);
  EXPECT_GE(low[2], 0.5 - kPi);
  EXPECT_LT(low[2], 0.5 - kPi + 0.1);
  EXPECT_LE(high[2], 1.0);
  EXPECT_GT(high[2], 0.9);
  EXPECT_EQ(low[3], 0.7);
  EXPECT_EQ(high[3], 0.7);
}

TEST(SampleRestartTest, AZeroWidthRangeDrawsNothingSoTheOtherJointsKeepTheirDraws) {
  const std::vector<RestartRange> with_fixed{
      {false, -1.0, 1.0}, {false, 0.3, 0.3}, {false, -1.0, 1.0}};
  const std::vector<RestartRange> without{{false, -1.0, 1.0}, {false, -1.0, 1.0}};
  std::mt19937_64 a(11);
  std::mt19937_64 b(11);
  VectorXd qa(3);
  VectorXd qb(2);
  sampleRestart(vec({-1, 0.3, -1}), vec({1, 0.3, 1}), with_fixed, VectorXd::Zero(3), a, qa);
  sampleRestart(vec({-1, -1}), vec({1, 1}), without, VectorXd::Zero(2), b, qb);
  EXPECT_EQ(qa[0], qb[0]);
  EXPECT_EQ(qa[1], 0.3);
  EXPECT_EQ(qa[2], qb[1]);
}

struct MirrorCase {
  const char* name;
  VectorXd end;
  bool moved;
  VectorXd start;  // the restart when moved
};

TEST(MirroredRestartTest, JointsHeldOnABoundMoveToTheOtherBoundTheRestStay) {
  // Joint 2 restarts around the start (no real limits): its bounds are no ends to mirror.
  const VectorXd lower = vec({-1, -2, -10});
  const VectorXd upper = vec({1, 3, 10});
  const RestartRange around{};
  const std::vector<RestartRange> ranges{{false, -1, 1}, {false, -2, 3}, around};
  const std::vector<MirrorCase> cases{
      {"none on a bound", vec({0.5, 0, 0}), false, {}},
      {"lower to upper", vec({-1, 0.2, 0.3}), true, vec({1, 0.2, 0.3})},
      {"upper to lower", vec({0.4, 3, 0.3}), true, vec({0.4, -2, 0.3})},
      {"both at once", vec({1, -2, 0.3}), true, vec({-1, 3, 0.3})},
      {"unlimited joint stays", vec({0.5, 0, 10}), false, {}},
      {"unlimited beside a mirrored one", vec({-1, 0, -10}), true, vec({1, 0, -10})},
  };
  for (const MirrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    VectorXd q = vec({7, 7, 7});
    EXPECT_EQ(mirroredRestart(lower, upper, ranges, c.end, q), c.moved);
    if (c.moved) {
      EXPECT_EQ(q, c.start);
    } else {
      EXPECT_EQ(q, vec({7, 7, 7})) << "left alone for the uniform restart";
    }
    // In place, as the search calls it.
    VectorXd in_place = c.end;
    mirroredRestart(lower, upper, ranges, in_place, in_place);
    EXPECT_EQ(in_place, c.moved ? c.start : c.end);
  }
}

TEST(StopsAfterTest, EachPreferenceStopsWhereItSays) {
  struct Case {
    Preference preference;
    bool converged;
    std::size_t attempt;
    bool stops;
  };
  const std::vector<Case> cases{
      {Preference::FirstFound, true, 0, true},       {Preference::FirstFound, true, 4, true},
      {Preference::FirstFound, false, 0, false},     {Preference::Nearest, true, 0, false},
      {Preference::Nearest, true, 4, false},         {Preference::WarmThenNearest, true, 0, true},
      {Preference::WarmThenNearest, true, 1, false}, {Preference::WarmThenNearest, false, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stopsAfter(c.preference, c.converged, c.attempt), c.stops)
        << static_cast<int>(c.preference) << " " << c.converged << " " << c.attempt;
  }
}

// The measure of the rows the task constrains, on a Jacobian whose position and
// orientation rows differ in scale, so that taking the wrong block shows.
TEST(ManipulabilityTest, MeasuresTheRowsTheTaskConstrains) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> entry(-1.0, 1.0);
  Eigen::MatrixXd jacobian(6, 7);
  for (Eigen::Index r = 0; r < 6; ++r) {
    for (Eigen::Index c = 0; c < 7; ++c) jacobian(r, c) = entry(rng);
  }
  jacobian.bottomRows(3) *= 4.0;
  const auto direct = [&](Eigen::Index first, Eigen::Index rows) {
    const Eigen::MatrixXd block = jacobian.middleRows(first, rows);
    return std::sqrt(std::abs((block * block.transpose()).determinant()));
  };
  struct Case {
    bool position_only;
    bool orientation_only;
    double expected;
  };
  for (const Case& c : {Case{false, false, direct(0, 6)}, Case{true, false, direct(0, 3)},
                        Case{false, true, direct(3, 3)}}) {
    EXPECT_NEAR(manipulability(jacobian, c.position_only, c.orientation_only), c.expected,
                1e-12 * c.expected)
        << c.position_only << c.orientation_only;
  }
  // A rank-deficient Jacobian measures 0, not NaN.
  jacobian.row(2).setZero();
  EXPECT_EQ(manipulability(jacobian, true, false), 0.0);
}

TEST(BestAttemptTest, ConvergedBeatsUnconvergedThenNearestThenSmallestError) {
  struct Offer {
    bool converged;
    double error;
    double distance;
    bool taken;
  };
  const std::vector<Offer> offers{
      {false, 3.0, 0.0, true},   // the first attempt is always the best so far
      {false, 4.0, 0.0, false},  // a larger error is not
      {false, 2.0, 0.0, true},   // a smaller one is
      {true, 0.1, 5.0, true},    // converged beats any unconverged
      {false, 0.0, 0.0, false},  // ... and stays ahead of them
      {true, 0.0, 6.0, false},   // a farther solution is not taken
      {true, 0.2, 1.0, true},    // a nearer one is, whatever its error
      {true, 0.0, 1.0, false},   // a tie keeps the first found
  };
  BestAttempt best;
  EXPECT_FALSE(best.any());
  for (std::size_t i = 0; i < offers.size(); ++i) {
    const Offer& offer = offers[i];
    EXPECT_EQ(best.offer(offer.converged, offer.error, offer.distance), offer.taken)
        << "offer " << i;
  }
  EXPECT_TRUE(best.any());
  EXPECT_TRUE(best.converged());
  EXPECT_EQ(best.errorNorm(), 0.2);
}

TEST(BatchAndPathRulesTest, StartIndexAndJointJump) {
  EXPECT_EQ(startIndex(1, 0), 0u);
  EXPECT_EQ(startIndex(1, 7), 0u);
  EXPECT_EQ(startIndex(8, 7), 7u);
  // The largest single-joint change, not the Euclidean length of the change.
  EXPECT_EQ(jointJump(vec({0.0, 0.0}), vec({0.3, -0.4})), 0.4);
  EXPECT_EQ(jointJump(vec({1.0, 2.0, 3.0}), vec({1.0, 2.0, 3.0})), 0.0);
  EXPECT_EQ(jointJump(VectorXd(), VectorXd()), 0.0);
}

}  // namespace
}  // namespace yarvel::detail
