// The decision rules of the robust search.
#include "ik/robust/search_rules.hpp"

#include <Eigen/LU>
#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

namespace yarvel {
namespace detail {

// Free functions that decide the course of a restarted search; the only things that change between
// calls are a BestAttempt and the random generator passed in. The search calls checkBudgets once,
// then asks budgetSpent before each attempt. sampleRestart, samplePerturbation or mirroredRestart
// can supply an attempt's starting joints. While it runs, withinTolerance and attemptStalled judge
// its errors. Afterwards attemptScore ranks a converged end, BestAttempt::offer decides whether to
// keep it, and stopsAfter whether to go on.
bool attemptStalled(const std::vector<double>& history) {
  // Also keeps the unsigned index below from wrapping: with a window of 5, six entries are the
  // fewest that reach back to index 0.
  if (history.size() <= kStallWindow) return false;
  const double error = history.back();
  // An error of 0.95 against 1.0 five iterations earlier is not below 0.9, so it stalls; 0.85 goes
  // on.
  return !(error < kStallRatio * history[history.size() - 1 - kStallWindow]);
}

bool withinTolerance(const Vector6d& error, const Tolerances& tolerances) {
  const bool position_ok =
      tolerances.orientation_only || error.head<3>().norm() < tolerances.position;
  const bool orientation_ok =
      tolerances.position_only || error.tail<3>().norm() < tolerances.orientation;
  return position_ok && orientation_ok;
}

bool withinTolerance(const Evaluation& evaluation, const Tolerances& tolerances) {
  const TaskRows& task = tolerances.task;
  if (!task.active) return withinTolerance(evaluation.error, tolerances);
  const Vector6d& components = evaluation.components;
  for (Eigen::Index row = 0; row < 6; ++row) {
    // Written so that a NaN component fails.
    if (std::isfinite(task.bound[row]) && !(std::abs(components[row]) < task.bound[row])) {
      return false;
    }
  }
  if (std::isfinite(task.position_norm) && !(components.head<3>().norm() < task.position_norm)) {
    return false;
  }
  if (std::isfinite(task.rotation_norm)) {
    // A copy, so that dropping the free axis leaves the evaluation intact; the norm of the other
    // two components is then the tilt alone.
    Eigen::Vector3d rotation = components.tail<3>();
    if (task.free_axis >= 0) rotation[task.free_axis] = 0.0;
    if (!(rotation.norm() < task.rotation_norm)) return false;
  }
  return true;
}

TaskRows taskRows(const TaskTolerances& axes, char free_axis, const std::optional<double>& cone,
                  double position, double orientation, bool position_only, bool orientation_only) {
  TaskRows rows;
  // Any one of these settings switches the whole check to per-component rows; the plain norm
  // tolerances are then carried over below for the groups without per-axis values.
  rows.active = axes.position || axes.rotation || free_axis != 0;
  if (!rows.active) return rows;
  rows.target_frame = axes.frame == TaskFrame::Target;
  if (orientation_only) {
    // Every position row free.
  } else if (axes.position) {
    rows.bound.head<3>() = *axes.position;
  } else {
    rows.position_norm = position;
  }
  // Returns before any rotation setting is read, so per-axis rotation tolerances and a free axis
  // have no effect in this mode.
  if (position_only) return rows;
  if (axes.rotation) {
    rows.bound.tail<3>() = *axes.rotation;
    // One free rotation axis: the other two rows measure its tilt exactly.
    const Eigen::Array3d free = axes.rotation->array().isInf().cast<double>();
    // Bounds of (0.01, 0.01, inf) give flags (0, 0, 1), so the sum is 1 and maxCoeff writes index
    // 2. With two or three infinite bounds no single axis is singled out.
    if (free.sum() == 1.0) free.maxCoeff(&rows.free_axis);
  } else if (free_axis != 0) {
    // Maps 'x', 'y', 'z' to rows 0, 1, 2. Reached only without per-axis rotation tolerances, which
    // take precedence over the free axis.
    rows.free_axis = free_axis - 'x';
    rows.rotation_norm = cone ? *cone : orientation;
  } else {
    rows.rotation_norm = orientation;
  }
  return rows;
}

void checkAxisTolerances(const Eigen::Vector3d& values, const char* what) {
  for (Eigen::Index i = 0; i < 3; ++i) {
    // Negated so that NaN is refused along with zero and negative values.
    if (!(values[i] > 0.0)) {
      std::ostringstream message;
      message << what << " tolerances must be positive, or infinite for a free axis; " << "xyz"[i]
              << " is " << values[i];
      throw std::invalid_argument(message.str());
    }
  }
}

void checkBudgets(double time_budget, std::size_t max_attempts) {
  // An attempt budget ends the search by itself, so any time budget may go with it.
  if (max_attempts != 0) return;
  if (time_budget == 0.0) {
    throw std::invalid_argument(
        "Time budget and attempt budget are both 0: the search would never end");
  }
  if (!(time_budget <= kLongestTimeBudgetAlone)) {
    throw std::invalid_argument(
        "Time budget is over a day and attempt budget is 0: an unreachable target would hold "
        "the search practically for ever; set an attempt budget");
  }
}

bool budgetSpent(std::size_t attempt, std::size_t max_attempts, double time_budget,
                 double elapsed) {
  // Comes before both budgets, so even a tiny time budget yields one attempt. With max_attempts 3,
  // attempts 0, 1 and 2 may start.
  if (attempt == 0) return false;
  if (max_attempts != 0 && attempt >= max_attempts) return true;
  return time_budget > 0.0 && elapsed >= time_budget;
}

// A range of [1, inf) starts at 1, the point nearest 0 that the bounds allow.
Eigen::VectorXd middleOfRanges(const Eigen::VectorXd& lower, const Eigen::VectorXd& upper) {
  Eigen::VectorXd middle(lower.size());
  for (Eigen::Index i = 0; i < lower.size(); ++i) {
    // Half of an infinite range is no place to start (and inf - inf is NaN).
    middle[i] = std::isfinite(lower[i]) && std::isfinite(upper[i])
                    ? 0.5 * (lower[i] + upper[i])
                    : std::min(std::max(0.0, lower[i]), upper[i]);
  }
  return middle;
}

RestartRange restartRange(JointType type, const std::optional<JointLimits>& limits) {
  RestartRange range;
  if (type == JointType::Continuous || !limits || !std::isfinite(limits->lower) ||
      !std::isfinite(limits->upper)) {
    return range;
  }
  range.around_start = false;
  range.lower = limits->lower;
  range.upper = limits->upper;
  // A range of [-4, 6] is 10 wide, so it shrinks to about [-2.14, 4.14] around its middle, 1.
  // Prismatic joints are exempt, since their positions do not repeat after a turn.
  if (type != JointType::Prismatic && range.upper - range.lower > kFullTurn) {
    const double middle = 0.5 * (range.lower + range.upper);
    range.lower = middle - 0.5 * kFullTurn;
    range.upper = middle + 0.5 * kFullTurn;
  }
  return range;
}

void sampleRestart(const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
                   const std::vector<RestartRange>& ranges, const Eigen::VectorXd& start,
                   std::mt19937_64& generator, Eigen::VectorXd& q) {
  for (Eigen::Index i = 0; i < q.size(); ++i) {
    const RestartRange& range = ranges[static_cast<std::size_t>(i)];
    const double low =
        std::max(lower[i], range.around_start ? start[i] - 0.5 * kFullTurn : range.lower);
    const double high =
        std::min(upper[i], range.around_start ? start[i] + 0.5 * kFullTurn : range.upper);
    // The distribution needs low not above high, so an empty or single-point interval takes low
    // without using the generator.
    q[i] = low < high ? std::uniform_real_distribution<double>(low, high)(generator) : low;
  }
}

void samplePerturbation(const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
                        const Eigen::VectorXd& start, double radius, std::mt19937_64& generator,
                        Eigen::VectorXd& q) {
  std::uniform_real_distribution<double> noise(-radius, radius);
  for (Eigen::Index i = 0; i < q.size(); ++i) {
    // Clipping gathers draws on a bound: from 0.9 with radius 0.5 and an upper bound of 1, about
    // 40% of them land exactly on 1.
    q[i] = std::min(std::max(start[i] + noise(generator), lower[i]), upper[i]);
  }
}

bool mirroredRestart(const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
                     const std::vector<RestartRange>& ranges, const Eigen::VectorXd& end,
                     Eigen::VectorXd& q) {
  bool moved = false;
  for (Eigen::Index i = 0; i < end.size(); ++i) {
    // Only a real, finite range has another end to start from.
    if (ranges[static_cast<std::size_t>(i)].around_start || !(lower[i] < upper[i])) continue;
    if (end[i] <= lower[i] || end[i] >= upper[i]) {
      // The search passes the same vector as `end` and `q`. That works because the copy happens
      // before the first change, and each joint's end is read before its own entry is overwritten.
      if (!moved) q = end;
      moved = true;
      q[i] = end[i] <= lower[i] ? upper[i] : lower[i];
    }
  }
  return moved;
}

bool stopsAfter(Preference preference, bool converged, std::size_t attempt) {
  if (!converged) return false;
  switch (preference) {
    case Preference::FirstFound:
      return true;
    case Preference::WarmThenNearest:
      return attempt == 0;
    case Preference::Nearest:
    default:
      return false;
  }
}

double manipulability(const Eigen::MatrixXd& jacobian, bool position_only, bool orientation_only) {
  Eigen::Matrix<double, 6, 6> gram;
  // The product is 6x6 whatever the number of joints, so the Jacobian must have six rows;
  // lazyProduct writes straight into the fixed-size matrix.
  gram.noalias() = jacobian.lazyProduct(jacobian.transpose());
  double determinant = 0.0;
  if (position_only) {
    determinant = gram.topLeftCorner<3, 3>().determinant();
  } else if (orientation_only) {
    determinant = gram.bottomRightCorner<3, 3>().determinant();
  } else {
    determinant = Eigen::PartialPivLU<Eigen::Matrix<double, 6, 6>>(gram).determinant();
  }
  // The determinant of J J^T cannot be negative in exact arithmetic, but rounding near a singular
  // pose can make it slightly so, and the square root would then be NaN.
  return std::sqrt(std::abs(determinant));
}

double attemptScore(const SearchPlan& plan, const Eigen::VectorXd& q,
                    const Eigen::MatrixXd& jacobian, bool position_only, bool orientation_only) {
  switch (plan.score) {
    case Score::JointJump:
      return jointJump(plan.reference, q);
    case Score::Manipulability:
      // Negated because lower scores win: a measure of 0.3 scores -0.3 and beats 0.1, which scores
      // -0.1.
      return -manipulability(jacobian, position_only, orientation_only);
    case Score::Distance:
    default:
      return (q - plan.reference).norm();
  }
}

bool BestAttempt::offer(bool converged, double error_norm, double score) {
  bool better = false;
  if (converged) {
    // The first converged attempt replaces an unconverged one whatever its score; after that the
    // strict comparison keeps the earlier attempt on a tie.
    better = !converged_ || score < score_;
  } else {
    better = !converged_ && (!have_ || error_norm < norm_);
  }
  if (better) {
    have_ = true;
    converged_ = converged;
    norm_ = error_norm;
    score_ = score;
  }
  return better;
}

double jointJump(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
  // maxCoeff needs at least one entry, hence the empty case. From (0, 1) to (0.3, 0.2) the jump is
  // 0.8.
  return a.size() == 0 ? 0.0 : (b - a).cwiseAbs().maxCoeff();
}

}  // namespace detail
}  // namespace yarvel
