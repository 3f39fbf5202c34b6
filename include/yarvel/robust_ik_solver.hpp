#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "yarvel/export.hpp"
#include "yarvel/ik_solver.hpp"
#include "yarvel/robot.hpp"
#include "yarvel/transform.hpp"

namespace yarvel {

namespace detail {
enum class Preference;  // which attempt a search returns (private to the solver)
struct SearchPlan;      // how one search restarts and scores (private to the solver)
}  // namespace detail

/// Which of the solutions a search finds it returns.
enum class SolutionMode {
  Speed,           ///< the first solution found (the search stops there); the default
  Distance,        ///< the whole budget: the solution nearest (Euclidean) the start vector
  Manipulability,  ///< the whole budget: the highest Yoshikawa measure sqrt(det(J J^T))
  Posture          ///< the whole budget: the solution nearest (Euclidean) the posture target
};

/// Outcome of one RobustIKSolver search.
struct RobustIKResult {
  /// converged, iterations (summed over all attempts), final_error_norm (weighted
  /// error of the returned solution), message; error_history is that of the
  /// attempt that produced the solution.
  SolverStatus status;
  Eigen::VectorXd solution;        ///< joint values (DOF entries), always inside the joint limits
  std::size_t attempts = 0;        ///< attempts made, the first from the start vector
  double elapsed = 0.0;            ///< wall time of the search, seconds
  double position_error = 0.0;     ///< distance from the end link to the target, metres
  double orientation_error = 0.0;  ///< angle between end-link and target rotations, radians
};

/// Outcome of RobustIKSolver::solvePath: one result per pose, in order.
struct PathIKResult {
  std::vector<RobustIKResult> points;
  /// Largest |q_{i+1}[j] - q_i[j]| between consecutive solutions (rad or m), per
  /// step (N-1 entries), and their maximum (0 for fewer than two points).
  std::vector<double> joint_jumps;
  double max_joint_jump = 0.0;
  /// Points (indices into `points`) whose solution jumps more than the solver's
  /// max joint jump from the point before, because no continuous solution was
  /// found; empty when the guard is off.
  std::vector<std::size_t> discontinuities;
};

/// Called by solvePath after each point with the point's index (in this call)
/// and its result; returning false stops the path there (the result then holds
/// the points solved so far).
using PathProgress = std::function<bool(std::size_t index, const RobustIKResult& result)>;

/// IK that solves nearly every reachable target: repeated damped SQP attempts
/// over the chain from a base link to an end link.
///
/// The first attempt starts from the caller's guess; later ones start from
/// configurations drawn by a generator seeded with the random seed: uniformly
/// within each joint's limits (of a revolute range wider than a full turn, the
/// full turn centred on its middle, which holds every angle once), and for a
/// joint without a finite range (continuous joints, joints without limits)
/// uniformly within +/- pi around the start. An attempt runs at most max_iterations of the solver
/// configuration (30 by default here), with a constant damping (regularization
/// plus a term that grows with the squared error), bounds equal to the real
/// joint limits (joint_limit_margin is ignored: a solution never lies outside
/// the limits), and is abandoned once its error has not dropped below 90 % of
/// its value five iterations earlier. The search stops at the first attempt
/// whose position and orientation errors are both strictly below their
/// tolerances, or when the time budget or the attempt budget is spent; then the
/// best attempt is returned with converged false.
///
/// Reproducibility: a search is a function of the target, the start vector and
/// the settings (the generator is re-seeded on every solve) whenever it ends by
/// convergence or by the attempt budget. A search cut short by the time budget
/// depends on the speed of the machine; set the time budget to 0 for results
/// that are reproducible in every case.
///
/// Threads: a solver reads its robot only while it is constructed (or copied
/// from another solver: not even then); every search works on the chain's
/// snapshot, so the robot may be changed or destroyed afterwards without
/// affecting it. Like the standard library's containers, one solver may be
/// used by several threads at once only through const member functions
/// (solveBatch, solvePath, the getters): solveDetailed, solve and the setters
/// need the solver to themselves. solveBatch and solvePath work on copies of
/// the solver, one per thread.
class YARVEL_API RobustIKSolver : public IKSolver {
 public:
  /// End link before base link; an empty base means the root link. Throws
  /// std::invalid_argument for a null robot or a link not in the robot. The
  /// solver configuration starts with the per-attempt defaults: max_iterations
  /// 30, regularization 1e-6, adaptive damping off.
  RobustIKSolver(std::shared_ptr<const Robot> robot, const std::string& end_link,
                 const std::string& base_link = "");
  ~RobustIKSolver() override;
  /// A solver with the same chain, settings and warm start that shares no
  /// buffer with `other`; it copies `other`'s chain snapshot and never reads
  /// the robot.
  RobustIKSolver(const RobustIKSolver& other);
  /// A moved-from solver may only be destroyed or assigned to.
  RobustIKSolver(RobustIKSolver&& other) noexcept;
  RobustIKSolver& operator=(const RobustIKSolver& other);
  RobustIKSolver& operator=(RobustIKSolver&& other) noexcept;

  /// Default solver configuration of an attempt.
  static SolverConfig defaultAttemptConfig();
  /// Defaults of the position (m) and orientation (rad) tolerances and of the
  /// time budget (s).
  static constexpr double kDefaultTolerance = 1e-5;
  static constexpr double kDefaultTimeBudget = 0.005;

  /// Tolerance on the distance between end link and target, metres (default 1e-5).
  void setPositionTolerance(double tolerance) { position_tolerance_ = tolerance; }
  double getPositionTolerance() const { return position_tolerance_; }
  /// Tolerance on the rotation angle between end link and target, radians (default 1e-5).
  void setOrientationTolerance(double tolerance) { orientation_tolerance_ = tolerance; }
  double getOrientationTolerance() const { return orientation_tolerance_; }
  /// Wall-time budget of a search in seconds (default 0.005); 0 means the attempt
  /// budget alone ends the search. Throws std::invalid_argument for a negative or
  /// NaN value. A search refuses to start when both budgets are 0, or when there
  /// is no attempt budget and the time budget is over a day (infinite included).
  void setTimeBudget(double seconds);
  double getTimeBudget() const { return time_budget_; }
  /// Largest number of attempts of a search; 0 (the default) means no limit
  /// besides the time budget.
  void setMaxAttempts(std::size_t attempts) { max_attempts_ = attempts; }
  std::size_t getMaxAttempts() const { return max_attempts_; }
  /// Seed of the restart generator (default 0).
  void setRandomSeed(std::uint64_t seed) { random_seed_ = seed; }
  std::uint64_t getRandomSeed() const { return random_seed_; }
  /// Which solution a search returns (default SolutionMode::Speed). Every mode
  /// but Speed searches the whole budget and picks among the solutions found.
  void setSolutionMode(SolutionMode mode) { mode_ = mode; }
  SolutionMode getSolutionMode() const { return mode_; }
  /// The distance mode of earlier releases: true sets SolutionMode::Distance,
  /// false SolutionMode::Speed when the mode is Distance (another mode stays).
  void setDistanceMode(bool enabled);
  bool getDistanceMode() const { return mode_ == SolutionMode::Distance; }
  /// Preferred configuration (DOF entries; empty, the default: the middle of
  /// the joint ranges). The posture mode returns the solution nearest it, and
  /// with a posture weight every attempt moves toward it in the null space of
  /// the task. Throws std::invalid_argument for a non-finite entry; a length
  /// other than the chain's throws when a search starts.
  void setPostureTarget(const Eigen::VectorXd& q_ref);
  const Eigen::VectorXd& getPostureTarget() const { return posture_target_; }
  /// Weight of the posture objective (default 0: off). Secondary objectives act
  /// only in the null space of the task: an attempt moves along the solutions
  /// of the target toward their optimum, so task success and precision are
  /// those of the objective-free search; only the weights' ratio matters. On an
  /// arm without redundancy (6 joints, full pose) they change nothing but
  /// which solution the posture mode picks. Throws std::invalid_argument for a
  /// negative or non-finite weight.
  void setPostureWeight(double weight);
  double getPostureWeight() const { return posture_weight_; }
  /// Weight of joint-limit avoidance (default 0: off): a pull of each joint
  /// with finite limits toward the middle of its range, scaled by the range.
  /// Throws std::invalid_argument for a negative or non-finite weight.
  void setLimitAvoidanceWeight(double weight);
  double getLimitAvoidanceWeight() const { return limit_avoidance_weight_; }
  /// Largest joint change allowed between consecutive path points, radians or
  /// metres (default kDefaultMaxJointJump); 0 or infinity turns the guard off.
  /// Throws std::invalid_argument for a negative or NaN value.
  void setMaxJointJump(double jump);
  double getMaxJointJump() const { return max_joint_jump_; }
  /// Limit avoidance on paths (default off): solvePath uses the limit-avoidance
  /// weight, or kDefaultPathLimitAvoidance where that is 0. Off by default: an
  /// attempt moves along the target's solutions for up to its iteration cap,
  /// and on redundant arms the points of a path then jump more, not less.
  void setPathLimitAvoidance(bool enabled) { path_limit_avoidance_ = enabled; }
  bool getPathLimitAvoidance() const { return path_limit_avoidance_; }
  static constexpr double kDefaultMaxJointJump = 0.2;
  static constexpr double kDefaultPathLimitAvoidance = 1.0;
  /// Threads of solveBatch; 0 (the default) means the hardware concurrency.
  void setNumThreads(std::size_t threads) { num_threads_ = threads; }
  std::size_t getNumThreads() const { return num_threads_; }
  /// Actuated joints of the chain.
  std::size_t getNumJoints() const;

  /// Solves `target_pose` (base-link frame) from `initial_guess` (DOF entries,
  /// or empty for the warm start, else the middle of the joint ranges).
  /// Throws std::invalid_argument when the guess has the wrong length or a
  /// non-finite entry, or when the budgets are refused (see setTimeBudget). A non-finite target
  /// gives converged false with the message "Target pose is not finite" and the clamped start as
  /// solution.
  RobustIKResult solveDetailed(const Transform& target_pose, const Eigen::VectorXd& initial_guess);

  /// IKSolver interface: solveDetailed, returning its status and solution.
  SolverStatus solve(const Transform& target_pose, const Eigen::VectorXd& initial_guess,
                     Eigen::VectorXd& solution) override;

  /// Solves N independent targets on the solver's thread pool. `guesses` holds
  /// N start vectors, or one for every target, or none (the start an empty
  /// guess gives). Target i is solved with the seed targetSeed(getRandomSeed(), i)
  /// by a solver of its own with this solver's settings, so the results do not
  /// depend on the number of threads. Neither the warm start nor any other state
  /// of this solver changes. Throws std::invalid_argument for a guess count other
  /// than 0, 1 or N, and whatever solveDetailed throws.
  ///
  /// `first_index` numbers the targets from there on (target i takes the seed of
  /// index first_index + i), so that a long batch solved in pieces gives the
  /// answers of one call.
  std::vector<RobustIKResult> solveBatch(const std::vector<Transform>& targets,
                                         const std::vector<Eigen::VectorXd>& guesses,
                                         std::size_t first_index = 0) const;

  /// Solves a sequence of poses (a Cartesian path), each from the previous
  /// solution (the first from `initial_guess`). A point the warm-started attempt
  /// does not solve is searched again with restarts, and then the solution
  /// closest to the previous one is kept. A point whose solution jumps more than
  /// the max joint jump from the previous solution (every point but the first of
  /// a call with first_index 0) is searched again from small perturbations of
  /// the previous solution and from restarts, keeping the solution with the
  /// smallest jump; if even that jumps too far, the point is listed in
  /// `discontinuities` and the path goes on from it. Point i uses
  /// targetSeed(seed, first_index + i). Unsolved points keep their best
  /// attempt; the next point starts from it. A path solved in pieces, each
  /// piece starting from the last solution of the one before with
  /// `first_index` at its first point, gives the answers of one call.
  /// `progress`, when set, is called after each point; it returning false
  /// stops the path, and what it throws propagates.
  PathIKResult solvePath(const std::vector<Transform>& targets,
                         const Eigen::VectorXd& initial_guess, std::size_t first_index = 0,
                         const PathProgress& progress = {}) const;

  /// The seed that solveBatch and solvePath give to target `index`.
  static std::uint64_t targetSeed(std::uint64_t seed, std::size_t index);

 private:
  struct State;

  RobustIKResult search(const Transform& target_pose, const Eigen::VectorXd& start,
                        const detail::SearchPlan& plan);
  detail::SearchPlan modePlan(const Eigen::VectorXd& start) const;
  void prepareSecondary(const Eigen::VectorXd& lower, const Eigen::VectorXd& upper);
  bool runAttempt(const Transform& target_pose, RobustIKResult& result);
  Eigen::VectorXd startVector(const Eigen::VectorXd& initial_guess) const;
  void copySettingsFrom(const RobustIKSolver& other);

  double position_tolerance_ = kDefaultTolerance;
  double orientation_tolerance_ = kDefaultTolerance;
  double time_budget_ = kDefaultTimeBudget;
  std::size_t max_attempts_ = 0;
  std::uint64_t random_seed_ = 0;
  SolutionMode mode_ = SolutionMode::Speed;
  Eigen::VectorXd posture_target_;
  double posture_weight_ = 0.0;
  double limit_avoidance_weight_ = 0.0;
  double max_joint_jump_ = kDefaultMaxJointJump;
  bool path_limit_avoidance_ = false;
  std::size_t num_threads_ = 0;
  std::unique_ptr<State> state_;
};

}  // namespace yarvel
