#pragma once

// The decision rules of RobustIKSolver's search, each small enough to be
// tested on its own: when an attempt has stalled, when it has converged, where
// a search starts and restarts, which of the solutions found is returned, and
// how batches and paths index and measure their points.

#include <Eigen/Core>
#include <cstddef>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "ik/sqp/sqp_steps.hpp"
#include "yarvel/robot_model.hpp"
#include "yarvel/robust_ik_solver.hpp"

namespace yarvel {
namespace detail {

// ---- Attempts ----------------------------------------------------------------------------

/// An attempt is abandoned when its error is not below kStallRatio times its
/// value kStallWindow iterations earlier: it is creeping into a local minimum
/// or along a joint limit, and a restart finds the target sooner.
constexpr std::size_t kStallWindow = 5;
constexpr double kStallRatio = 0.9;

/// True when the last error of `history` (one entry per iteration) has not
/// dropped below kStallRatio times the error kStallWindow iterations earlier.
/// A NaN error counts as stalled.
bool attemptStalled(const std::vector<double>& history);

/// What "converged" means: each error that the task mode constrains strictly
/// below its tolerance (metres, radians); with a per-component task (task.active)
/// each bounded component and each norm bound of the task instead.
struct Tolerances {
  double position = 1e-5;
  double orientation = 1e-5;
  bool position_only = false;     ///< the orientation error is not constrained
  bool orientation_only = false;  ///< the position error is not constrained
  TaskRows task{};
};

/// The norm tolerances' check of a base-frame error (poseError).
bool withinTolerance(const Vector6d& error, const Tolerances& tolerances);
/// The check of an evaluation: its components for a per-component task, else its error.
bool withinTolerance(const Evaluation& evaluation, const Tolerances& tolerances);

/// The per-component task of a solver's settings (see RobustIKSolver's
/// documentation of how they combine): inactive when there is neither a
/// per-axis tolerance nor a free axis. `free_axis` is 0 for none or 'x', 'y',
/// 'z'; `cone` (when there is one) bounds the free axis's tilt in place of
/// `orientation`.
TaskRows taskRows(const TaskTolerances& axes, char free_axis, const std::optional<double>& cone,
                  double position, double orientation, bool position_only, bool orientation_only);

/// Throws std::invalid_argument unless every entry is positive or +infinity;
/// `what` names the values in the message.
void checkAxisTolerances(const Eigen::Vector3d& values, const char* what);

// ---- Budgets -----------------------------------------------------------------------------

/// Longest time budget a search may have without an attempt budget: with a
/// longer (or infinite) one, a target that cannot be reached holds the caller
/// for practically ever.
constexpr double kLongestTimeBudgetAlone = 86400.0;

/// Throws std::invalid_argument when the budgets would let a search run for
/// ever: both 0, or no attempt budget and a time budget over a day.
void checkBudgets(double time_budget, std::size_t max_attempts);

/// True when attempt number `attempt` (0 for the first, which always runs)
/// must not start: the attempt budget is spent, or the time budget (0: none)
/// is spent after `elapsed` seconds.
bool budgetSpent(std::size_t attempt, std::size_t max_attempts, double time_budget, double elapsed);

// ---- Starts and restarts -----------------------------------------------------------------

/// Where a search starts without a guess: the middle of each joint's range, or
/// 0 (clamped into the bounds) for a joint whose range is not finite.
Eigen::VectorXd middleOfRanges(const Eigen::VectorXd& lower, const Eigen::VectorXd& upper);

/// A full turn, radians: the width of the window around the search's start
/// that restarts of joints without a finite range are drawn from.
constexpr double kFullTurn = 2.0 * 3.14159265358979323846;

/// Where restarts of one joint are drawn from: [lower, upper], or, when
/// `around_start`, start +/- kFullTurn / 2 (always within the joint's bounds).
struct RestartRange {
  bool around_start = true;
  double lower = 0.0;
  double upper = 0.0;
};

/// The restart range of a joint: a prismatic joint's whole range; a revolute
/// joint's whole range up to a full turn, and of a wider range the full turn
/// centred on its middle (every angle of the joint is reached there once);
/// around the start for continuous joints and joints without a finite range.
RestartRange restartRange(JointType type, const std::optional<JointLimits>& limits);

/// A restart: joint i drawn uniformly from its restart range, clipped to
/// [lower_i, upper_i]. A range of zero width gives its lower end and draws nothing.
void sampleRestart(const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
                   const std::vector<RestartRange>& ranges, const Eigen::VectorXd& start,
                   std::mt19937_64& generator, Eigen::VectorXd& q);

/// A restart near `start`: joint i drawn uniformly from start_i +/- `radius`,
/// clipped to [lower_i, upper_i].
void samplePerturbation(const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
                        const Eigen::VectorXd& start, double radius, std::mt19937_64& generator,
                        Eigen::VectorXd& q);

/// Where the restart after a failed attempt starts: the failed attempt's end
/// `end`, with each joint that ended on a bound of [lower, upper] moved to its
/// other bound (joints whose restart range lies around the start, which have no
/// real limits, stay). True when some joint was moved (then `q` is the start); false
/// when none ended on a bound (`q` is left alone, and a uniform restart follows).
///
/// Why: a failed attempt rests in a local minimum, and a joint held on its bound
/// there is one the descent kept pushing outward: the solution of the branch it
/// descended into lies past that bound, out of reach from this side. Targets
/// whose configurations sit near the joint limits fail in just this way, and
/// uniform restarts rarely land in their basins, which the bounds cut small.
/// From the other end of the range the joint approaches the same angles from
/// the side that the bound does not block (for a revolute joint whose range is
/// nearly a full turn, the angles past one bound are the ones just inside the
/// other), while the joints that were free keep the near miss of the failed attempt.
bool mirroredRestart(const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
                     const std::vector<RestartRange>& ranges, const Eigen::VectorXd& end,
                     Eigen::VectorXd& q);

// ---- Choosing among attempts -------------------------------------------------------------

/// Which attempt a search returns and when it stops.
enum class Preference {
  FirstFound,      ///< stop at the first converged attempt
  Nearest,         ///< search the whole budget; the converged attempt nearest the start
  WarmThenNearest  ///< stop if the first attempt converges, else as Nearest
};

/// True when the search stops after an attempt that converged (`converged`),
/// attempt number `attempt` counting from 0.
bool stopsAfter(Preference preference, bool converged, std::size_t attempt);

/// What ranks converged attempts (lower is better).
enum class Score {
  Distance,       ///< Euclidean distance from the plan's reference
  JointJump,      ///< jointJump from the plan's reference
  Manipulability  ///< minus the Yoshikawa measure of the constrained rows
};

/// How a search restarts, which attempt it keeps and when it stops.
struct SearchPlan {
  Preference preference = Preference::FirstFound;
  Score score = Score::Distance;
  Eigen::VectorXd reference;  ///< what Distance and JointJump measure from
  /// Above 0: every other restart is the start plus uniform noise of +/- this
  /// per joint (the others are drawn over the restart ranges as usual).
  double perturbation = 0.0;
  /// The search also stops at the first converged attempt scoring at most this.
  double enough = -std::numeric_limits<double>::infinity();
  /// Where the second attempt starts (clamped into the bounds); empty: a
  /// restart like the others. The posture mode starts there from its target,
  /// which is rarely where the caller's guess lies.
  Eigen::VectorXd second_start;
};

/// The Yoshikawa manipulability sqrt(det(J J^T)) of the Jacobian's position
/// rows, orientation rows or all six (the rows the task constrains). Allocates
/// nothing: the manipulability mode evaluates it at every step of an attempt.
double manipulability(const Eigen::MatrixXd& jacobian, bool position_only, bool orientation_only);

/// A converged attempt's score under `plan` (lower is better).
double attemptScore(const SearchPlan& plan, const Eigen::VectorXd& q,
                    const Eigen::MatrixXd& jacobian, bool position_only, bool orientation_only);

/// The best attempt so far: any converged attempt beats every unconverged one;
/// among converged ones the lowest score (the first found on a tie); among
/// unconverged ones the smallest weighted error.
class BestAttempt {
 public:
  /// Offers an attempt; true when it is now the best (the caller keeps its joint values).
  bool offer(bool converged, double error_norm, double score);

  bool any() const { return have_; }
  bool converged() const { return converged_; }
  double errorNorm() const { return norm_; }
  double score() const { return score_; }

 private:
  bool have_ = false;
  bool converged_ = false;
  double norm_ = 0.0;
  double score_ = 0.0;
};

// ---- Batches and paths -------------------------------------------------------------------

/// Index of target `target`'s start among `count` starts: one for all, or one each.
inline std::size_t startIndex(std::size_t count, std::size_t target) {
  return count == 1 ? 0 : target;
}

/// The joint jump between two consecutive path solutions: the largest change
/// of a single joint, max_j |b_j - a_j| (radians or metres).
double jointJump(const Eigen::VectorXd& a, const Eigen::VectorXd& b);

}  // namespace detail
}  // namespace yarvel
