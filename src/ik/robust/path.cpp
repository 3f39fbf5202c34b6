// RobustIKSolver::solvePath: a Cartesian path point by point, jumps guarded,
// mended by backtracking on redundant arms, or several solutions followed at once.
#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ik/robust/search_state.hpp"
#include "ik/robust/track_layers.hpp"
#include "yarvel/robust_ik_solver.hpp"

namespace yarvel {
namespace detail {
namespace {

// A seed for the second search of a path point, different from the first's.
constexpr std::uint64_t kGuardSeedSalt = 0x6A09E667F3BCC909ULL;
// The seed of a point solved again by a path's backtrack, different from the first's.
constexpr std::uint64_t kBacktrackSeedSalt = 0xBB67AE8584CAA73BULL;

// How far back a path's backtrack goes (points), and how short a stretch is
// still worth solving again (with one point the pull cannot move the arm over).
constexpr std::size_t kBacktrackPoints = 40;
constexpr std::size_t kShortestBacktrack = 2;
// The largest joint change per point that the backtrack's pull along the
// target's solutions adds to what the poses ask for (rad or m): with poses
// that move joints by up to 0.05 rad, a pull of 0.04 keeps the steps below 0.1.
constexpr double kBacktrackPull = 0.04;
// New followed solutions of a path (setPathTracks) start within this of the best (per joint).
constexpr double kTrackSpread = 0.5;
// The seed of track k at a point: the point's seed, mixed with this times k.
constexpr std::uint64_t kTrackSeedSalt = 0x3C6EF372FE94F82BULL;
// Damping of the Gram matrix in the backtrack's null-space projector, relative to its trace.
constexpr double kNullSpaceDamping = 1e-12;

// The part of goal - q along the target's solutions at q (the null space of the
// task's weighted rows: to first order it leaves the end link where it is),
// scaled to move no joint more than `cap`.
Eigen::VectorXd nullSpaceStep(const JacobianCalculator& kinematics, const RowWeights& weights,
                              const Transform& target, const Eigen::VectorXd& q,
                              const Eigen::VectorXd& goal, double cap) {
  Evaluation at(q.size());
  evaluate(kinematics, target, weights, q, at);
  Eigen::MatrixXd rows(6, q.size());
  weightedJacobian(weights, target, at, rows);
  Eigen::Matrix<double, 6, 6> gram;
  gram.noalias() = rows * rows.transpose();
  gram.diagonal().array() += kNullSpaceDamping * (1.0 + gram.trace());
  const Eigen::VectorXd wanted = goal - q;
  Eigen::VectorXd step =
      wanted -
      rows.transpose() * Eigen::LDLT<Eigen::Matrix<double, 6, 6>>(gram).solve(rows * wanted);
  const double largest = step.cwiseAbs().maxCoeff();
  if (largest > cap) step *= cap / largest;
  return step;
}

// A start within `radius` of q, per joint, drawn by `generator`.
Eigen::VectorXd near(const Eigen::VectorXd& q, double radius, std::mt19937_64& generator) {
  Eigen::VectorXd from = q;
  for (Eigen::Index j = 0; j < from.size(); ++j) {
    from[j] += std::uniform_real_distribution<double>(-radius, radius)(generator);
  }
  return from;
}

// Adds the work of `first` (an earlier search of the same point) to `result`'s counts.
void addWork(const RobustIKResult& first, RobustIKResult& result) {
  result.attempts += first.attempts;
  result.status.iterations += first.status.iterations;
  result.elapsed += first.elapsed;
}

}  // namespace

/// One solvePath call: a copy of the solver (so that a path leaves the
/// solver's warm start alone), the poses, and the path found so far.
class PathRun {
 public:
  PathRun(const RobustIKSolver& owner, const std::vector<Transform>& targets,
          const Eigen::VectorXd& initial_guess, std::size_t first_index,
          const PathProgress& progress);

  PathIKResult run();

 private:
  void followOne();
  RobustIKResult solveNext(std::size_t i, const Eigen::VectorXd& previous,
                           const Eigen::VectorXd& velocity);
  RobustIKResult solvePoint(std::size_t j, const Eigen::VectorXd& warm,
                            const Eigen::VectorXd& reference, std::uint64_t seed, bool guarded);
  bool backtrack(std::size_t i, RobustIKResult& point);
  std::size_t trackBack(std::size_t i, std::size_t count, const RobustIKResult& point,
                        std::vector<Eigen::VectorXd>& back);
  bool solveAgain(std::size_t i, const std::vector<Eigen::VectorXd>& back, RobustIKResult& point);
  std::uint64_t backtrackSeed(std::size_t j) const {
    return splitMix64(RobustIKSolver::targetSeed(owner_.random_seed_, first_index_ + j) ^
                      kBacktrackSeedSalt);
  }
  bool followTracks();
  Eigen::VectorXd solveFromTracks(TrackLayers& layers, std::size_t i, std::uint64_t seed);
  void addTracksNearBest(TrackLayers& layers, std::size_t i, std::uint64_t seed,
                         std::mt19937_64& spread);
  bool reportBefore(std::size_t end);
  void endAtReported();
  void markDiscontinuities();
  void measureJumps();

  const RobustIKSolver& owner_;
  RobustIKSolver solver_;
  const std::vector<Transform>& targets_;
  const std::size_t first_index_;
  const PathProgress& progress_;
  const bool guard_;
  const Eigen::VectorXd start_;
  const BudgetClock clock_;
  RowWeights weights_{};
  // Without redundancy the last step's joint change carries the path on (followOne).
  bool redundant_ = false;
  // A backtrack solves again up to kBacktrackPoints points before the one it
  // mends, so a point goes to `progress` once no backtrack can reach it: each
  // point is reported once, with its final result.
  std::size_t lag_ = 0;
  std::size_t reported_ = 0;
  bool stopped_ = false;
  PathIKResult path_;
};

PathRun::PathRun(const RobustIKSolver& owner, const std::vector<Transform>& targets,
                 const Eigen::VectorXd& initial_guess, std::size_t first_index,
                 const PathProgress& progress)
    : owner_(owner),
      solver_(owner),
      targets_(targets),
      first_index_(first_index),
      progress_(progress),
      guard_(owner.max_joint_jump_ > 0.0 && std::isfinite(owner.max_joint_jump_)),
      start_(owner.startVector(initial_guess)),
      clock_(resolved(owner.budget_clock_, BudgetClock::ThreadCpu)) {
  if (owner.path_limit_avoidance_ && solver_.limit_avoidance_weight_ == 0.0) {
    solver_.limit_avoidance_weight_ = RobustIKSolver::kDefaultPathLimitAvoidance;
  }
  const TaskRows task = owner.taskRows();
  weights_ = rowWeights(owner.config_, owner.position_only_, owner.orientation_only_);
  if (task.active)
    weights_ = {owner.config_.position_weight, owner.config_.orientation_weight, task};
  redundant_ = static_cast<Eigen::Index>(owner.getNumJoints()) > owner.constrainedRows();
  lag_ = redundant_ && guard_ ? kBacktrackPoints : 0;
  path_.points.reserve(targets.size());
}

PathIKResult PathRun::run() {
  const bool tracked = redundant_ && guard_ && owner_.path_tracks_ > 1;
  if (tracked) {
    stopped_ = followTracks();
    markDiscontinuities();
  } else {
    followOne();
  }
  if (progress_ && !stopped_) stopped_ = !reportBefore(path_.points.size());
  if (stopped_) endAtReported();
  measureJumps();
  return std::move(path_);
}

// One solution followed from point to point.
void PathRun::followOne() {
  Eigen::VectorXd previous = start_;
  // The last step's joint change, once there is one. Only without redundancy:
  // on a redundant chain it carries motion along the target's solutions from
  // point to point, and the path drifts along them faster than without it.
  Eigen::VectorXd velocity;
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    // Once cancelled, the remaining points stay at the last solution, marked as not searched.
    path_.points.push_back(owner_.cancelled() ? owner_.notSearched(previous)
                                              : solveNext(i, previous, velocity));
    const RobustIKResult& point = path_.points.back();
    if (point.solution.size() != 0) {
      const bool continuous = point.status.converged &&
                              (path_.discontinuities.empty() || path_.discontinuities.back() != i);
      if (!redundant_ && continuous && (i > 0 || first_index_ > 0)) {
        velocity = point.solution - previous;
      } else {
        velocity.resize(0);
      }
      previous = point.solution;
    }
    if (progress_ && path_.points.size() > lag_ && !reportBefore(path_.points.size() - lag_)) {
      stopped_ = true;
      return;
    }
  }
}

// Point i of a single followed solution, from the one before it; a jump over
// the guard is mended by a backtrack where it can be, else listed.
RobustIKResult PathRun::solveNext(std::size_t i, const Eigen::VectorXd& previous,
                                  const Eigen::VectorXd& velocity) {
  // The warm start goes on with the last step's joint velocity: where
  // branches meet (near a singularity) that continues the path's branch,
  // where the previous solution alone may fold back onto the other one.
  Eigen::VectorXd warm = previous;
  if (velocity.size() != 0) warm += velocity;
  // The first point of a piece with first_index > 0 continues the piece before.
  const bool guarded = guard_ && first_index_ + i > 0;
  RobustIKResult point =
      solvePoint(i, warm, previous,
                 RobustIKSolver::targetSeed(owner_.random_seed_, first_index_ + i), guarded);
  if (guarded && point.status.converged &&
      jointJump(previous, point.solution) > owner_.max_joint_jump_ &&
      !(redundant_ && backtrack(i, point))) {
    path_.discontinuities.push_back(i);
  }
  return point;
}

// Point j from `warm`, the search preferring the branch of `reference` (the
// solution before it on the path): when the warm solution jumps more than
// the guard from it, again with restarts near it, keeping the smallest jump
// among all solutions found.
RobustIKResult PathRun::solvePoint(std::size_t j, const Eigen::VectorXd& warm,
                                   const Eigen::VectorXd& reference, std::uint64_t seed,
                                   bool guarded) {
  const double guard = owner_.max_joint_jump_;
  solver_.random_seed_ = seed;
  SearchPlan plan;
  plan.preference = Preference::WarmThenNearest;
  plan.reference = reference;
  RobustIKResult point = solver_.search(targets_[j], warm, plan, clock_);
  if (!guarded || point.solution.size() == 0 || jointJump(reference, point.solution) <= guard) {
    return point;
  }
  plan.preference = Preference::Nearest;
  plan.score = Score::JointJump;
  plan.perturbation = guard;
  plan.enough = guard;
  solver_.random_seed_ = splitMix64(seed ^ kGuardSeedSalt);
  RobustIKResult retry = solver_.search(targets_[j], reference, plan, clock_);
  addWork(point, retry);
  if (retry.status.converged &&
      (!point.status.converged ||
       jointJump(reference, retry.solution) < jointJump(reference, point.solution))) {
    return retry;
  }
  point.attempts = retry.attempts;
  point.status.iterations = retry.status.iterations;
  point.elapsed = retry.elapsed;
  return point;
}

// A redundant arm's solutions drift along the target's solutions from point
// to point, and may reach a place (near a singular configuration, mostly)
// from where the next pose is only reached by a jump, where the path that
// generated the poses went on smoothly from elsewhere among the solutions.
// Such a jump to point i is mended by tracking the new solution back over
// the points before it, then solving those points again from before the
// stretch with a pull along the target's solutions toward the tracked ones,
// a little per point: the path moves over to the new branch in small steps.
// The stretch is kept when every step of it stays within the guard and its
// largest step is below the largest of the stretch it replaces; its points
// replace the ones solved before.
bool PathRun::backtrack(std::size_t i, RobustIKResult& point) {
  std::size_t count = 0;
  while (count < kBacktrackPoints && count + 1 < i &&
         path_.points[i - 1 - count].status.converged) {
    ++count;
  }
  if (count < kShortestBacktrack) return false;
  std::vector<Eigen::VectorXd> back(count + 1);
  const std::size_t reached = trackBack(i, count, point, back);
  // Tracked back over only part of the stretch: the part is the stretch.
  if (count - reached < kShortestBacktrack) return false;
  back.erase(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(reached));
  return solveAgain(i, back, point);
}

// Tracks point i's solution back over the `count` points before it, into
// back[k] for point i - count + k (back[count]: point i's); returns the first
// k reached (count: none).
std::size_t PathRun::trackBack(std::size_t i, std::size_t count, const RobustIKResult& point,
                               std::vector<Eigen::VectorXd>& back) {
  back[count] = point.solution;
  std::size_t reached = count;
  while (reached > 0) {
    const std::size_t k = reached - 1;
    const std::size_t j = i - count + k;
    RobustIKResult earlier = solvePoint(j, back[k + 1], back[k + 1], backtrackSeed(j), true);
    if (!earlier.status.converged ||
        jointJump(back[k + 1], earlier.solution) > owner_.max_joint_jump_) {
      break;
    }
    back[k] = std::move(earlier.solution);
    reached = k;
  }
  return reached;
}

// Solves the stretch of points before i that `back` tracks (back.back() is
// point i's) again, from before it, pulled toward the tracked solutions; keeps
// it, with `point` its last, when it steps less than the stretch it replaces.
bool PathRun::solveAgain(std::size_t i, const std::vector<Eigen::VectorXd>& back,
                         RobustIKResult& point) {
  const std::size_t count = back.size() - 1;
  const std::size_t first = i - count;
  double replaced = jointJump(path_.points[i - 1].solution, point.solution);
  for (std::size_t j = first; j < i; ++j) {
    replaced =
        std::max(replaced, jointJump(path_.points[j - 1].solution, path_.points[j].solution));
  }
  std::vector<RobustIKResult> redone;
  redone.reserve(count + 1);
  Eigen::VectorXd q = path_.points[first - 1].solution;
  double largest = 0.0;
  for (std::size_t k = 0; k <= count; ++k) {
    const std::size_t j = first + k;
    const Eigen::VectorXd warm = q + nullSpaceStep(solver_.state_->jacobian, weights_, targets_[j],
                                                   q, back[k], kBacktrackPull);
    RobustIKResult again = solvePoint(j, warm, q, backtrackSeed(j), true);
    const double jump = jointJump(q, again.solution);
    if (!again.status.converged || jump > owner_.max_joint_jump_) return false;
    largest = std::max(largest, jump);
    q = again.solution;
    redone.push_back(std::move(again));
  }
  if (largest >= replaced) return false;
  for (std::size_t k = 0; k < count; ++k) path_.points[first + k] = std::move(redone[k]);
  point = std::move(redone[count]);
  while (!path_.discontinuities.empty() && path_.discontinuities.back() >= first) {
    path_.discontinuities.pop_back();
  }
  return true;
}

// Several solutions followed at once (setPathTracks): each point solved from
// every solution of the point before, then new solutions near the best while
// the layer has room. A point `lag` behind the newest is settled and reported
// as the points go; the rest when the path ends. True when `progress` stopped it.
bool PathRun::followTracks() {
  TrackLayers layers(owner_.path_tracks_, first_index_ > 0 ? start_ : Eigen::VectorXd());
  std::mt19937_64 spread(splitMix64(owner_.random_seed_ ^ kTrackSeedSalt));
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    const std::uint64_t seed = RobustIKSolver::targetSeed(owner_.random_seed_, first_index_ + i);
    const Eigen::VectorXd unsolved = solveFromTracks(layers, i, seed);
    addTracksNearBest(layers, i, seed, spread);
    if (layers.empty()) layers.offer(owner_.notSearched(unsolved));
    if (progress_ && i >= lag_) {
      const std::size_t settled = i - lag_;
      if (!progress_(settled, layers.settle(settled).point)) {
        reported_ = settled;
        path_.points = layers.bestPath();
        return true;
      }
      reported_ = settled + 1;
    }
  }
  path_.points = layers.bestPath();
  return false;
}

// Point i's new layer, its solutions searched from each followed solution of
// the point before (from the start for the first point). Returns where the
// point stays should no search give a solution.
Eigen::VectorXd PathRun::solveFromTracks(TrackLayers& layers, std::size_t i, std::uint64_t seed) {
  // The followed solutions of the point before (only their joint values: the
  // layer's results, histories and all, stay where they are).
  std::vector<Eigen::VectorXd> before;
  if (i > 0) {
    for (const TrackLayers::Node& node : layers.newest()) before.push_back(node.point.solution);
  }
  layers.beginLayer();
  if (owner_.cancelled()) {
    layers.offer(owner_.notSearched(before.empty() ? start_ : before.front()));
  } else if (before.empty()) {
    layers.offer(solvePoint(i, start_, start_, seed, first_index_ > 0));
  }
  for (std::size_t k = 0; k < before.size() && !owner_.cancelled(); ++k) {
    const Eigen::VectorXd& from = before[k];
    layers.offer(solvePoint(i, from, from, splitMix64(seed ^ (kTrackSeedSalt * k)), k == 0));
  }
  return before.empty() ? start_ : before.front();
}

// New solutions of point i near its best one while its layer has room: the
// first point's far around the start, the others' nearer the best.
void PathRun::addTracksNearBest(TrackLayers& layers, std::size_t i, std::uint64_t seed,
                                std::mt19937_64& spread) {
  const std::size_t tracks = owner_.path_tracks_;
  const double radius = i == 0 ? 2.0 * kTrackSpread : kTrackSpread;
  for (std::size_t tries = 0;
       tries < tracks && !layers.full() && !layers.empty() && !owner_.cancelled(); ++tries) {
    solver_.random_seed_ = splitMix64(seed ^ (kTrackSeedSalt * (tracks + tries)));
    const Eigen::VectorXd from = near(layers.best().point.solution, radius, spread);
    layers.offer(solver_.search(targets_[i], from, SearchPlan{}, clock_));
  }
}

// Reports the points before `end` not yet reported; false when `progress` stops the path.
bool PathRun::reportBefore(std::size_t end) {
  for (; reported_ < end; ++reported_) {
    if (!progress_(reported_, path_.points[reported_])) return false;
  }
  return true;
}

// Stopped by `progress`: the path ends at the point it said so for, though
// the ones after that are solved already.
void PathRun::endAtReported() {
  path_.points.erase(path_.points.begin() + static_cast<std::ptrdiff_t>(reported_) + 1,
                     path_.points.end());
  while (!path_.discontinuities.empty() && path_.discontinuities.back() > reported_) {
    path_.discontinuities.pop_back();
  }
}

// The steps of the path found that still jump more than the guard.
void PathRun::markDiscontinuities() {
  for (std::size_t i = 0; i < path_.points.size(); ++i) {
    if (i == 0 && first_index_ == 0) continue;
    const Eigen::VectorXd& before = i == 0 ? start_ : path_.points[i - 1].solution;
    const RobustIKResult& point = path_.points[i];
    if (point.status.converged && jointJump(before, point.solution) > owner_.max_joint_jump_) {
      path_.discontinuities.push_back(i);
    }
  }
}

// Measured at the end: a backtrack changes solutions before the point it mends.
void PathRun::measureJumps() {
  const Eigen::VectorXd* last = &start_;
  for (std::size_t i = 0; i < path_.points.size(); ++i) {
    const Eigen::VectorXd& solution = path_.points[i].solution;
    if (solution.size() == 0) continue;
    if (i > 0) {
      const double jump = jointJump(*last, solution);
      path_.joint_jumps.push_back(jump);
      path_.max_joint_jump = std::max(path_.max_joint_jump, jump);
    }
    last = &solution;
  }
}

}  // namespace detail

void RobustIKSolver::setPathTracks(std::size_t tracks) {
  if (tracks == 0) throw std::invalid_argument("Path tracks must be at least 1");
  path_tracks_ = tracks;
}

PathIKResult RobustIKSolver::solvePath(const std::vector<Transform>& targets,
                                       const Eigen::VectorXd& initial_guess,
                                       std::size_t first_index,
                                       const PathProgress& progress) const {
  return detail::PathRun(*this, targets, initial_guess, first_index, progress).run();
}

}  // namespace yarvel
