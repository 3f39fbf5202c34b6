#pragma once

#include <Eigen/Core>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "yarvel/collision_query.hpp"
#include "yarvel/export.hpp"
#include "yarvel/ik_solver.hpp"
#include "yarvel/robot.hpp"
#include "yarvel/transform.hpp"

namespace yarvel {

namespace detail {
// Private to the solver (src/ik/robust/).
enum class Preference;  // which attempt a search returns
struct SearchPlan;      // how one search restarts and scores
struct TaskRows;        // the rows a task bounds
struct SearchState;     // what a solver's searches write
class SearchRun;        // one search: its restarts and attempts
class PathRun;          // one solvePath call
}  // namespace detail

namespace analytic {
class ClosedForm;  // every branch of a decomposable chain (private to the solvers)
}  // namespace analytic

/// Which of the solutions a search finds it returns.
enum class SolutionMode {
  Speed,     ///< the first solution found (the search stops there); the default
  Distance,  ///< the whole budget: the solution nearest (Euclidean) the start vector
  /// the whole budget: the highest Yoshikawa measure sqrt(det(J J^T)) among the solutions found
  Manipulability,
  /// the whole budget: the solution nearest (Euclidean) the posture target; the
  /// second attempt starts at the target, and without a posture weight the
  /// posture objective acts with weight 1
  Posture
};

/// Frame whose axes the per-axis task tolerances (TaskTolerances) refer to.
enum class TaskFrame {
  Base,   ///< the base link's axes
  Target  ///< the target pose's axes (the tool's axes once it is reached)
};

/// Per-axis tolerances of the pose error: the position error (target minus
/// end link, metres) and the rotation error (the rotation vector from end link
/// to target, radians), each as three components along the axes of `frame`.
/// A component is within its tolerance when |component| is strictly below it;
/// +infinity makes the component free. A group left empty keeps its norm
/// tolerance (RobustIKSolver::setPositionTolerance, setOrientationTolerance).
struct TaskTolerances {
  std::optional<Eigen::Vector3d> position;  ///< x, y, z, metres; empty: the distance tolerance
  std::optional<Eigen::Vector3d> rotation;  ///< about x, y, z, radians; empty: the angle tolerance
  TaskFrame frame = TaskFrame::Target;
};

/// Outcome of one RobustIKSolver search.
struct RobustIKResult {
  /// converged, iterations (summed over all attempts), final_error_norm (weighted
  /// error of the returned solution), message; error_history is that of the
  /// attempt that produced the solution.
  SolverStatus status;
  Eigen::VectorXd solution;  ///< joint values (DOF entries), always inside the joint limits
  /// attempts made, the first from the start vector; 0 for a collision-free
  /// closed-form branch (see setCollisionQuery)
  std::size_t attempts = 0;
  double elapsed = 0.0;            ///< wall time of the search, seconds
  double position_error = 0.0;     ///< distance from the end link to the target, metres
  double orientation_error = 0.0;  ///< angle between end-link and target rotations, radians
  /// True when the cancel token stopped this search (or stopped its batch or
  /// path before it began: then attempts is 0 and the solution is the clamped start).
  bool cancelled = false;
  /// The six components of the pose error that per-axis tolerances or a free
  /// axis bound (position, then rotation; in the tolerance frame; with a free
  /// axis the rotation entries are the tilt's rotation vector and, in the free
  /// axis's entry, the rotation about it); all zero when the solver has none.
  Eigen::Matrix<double, 6, 1> error_components = Eigen::Matrix<double, 6, 1>::Zero();
  /// With a collision query: whether the solution was checked (false for a
  /// search that ended before any attempt reached the tolerance), and then
  /// whether every checked pair is at least the safety margin apart there.
  bool collision_checked = false;
  bool collision_free = false;
  /// With a collision query, the smallest distance between a checked pair at
  /// the checked solution (metres, negative: penetration) when it is under the
  /// safety margin plus RobustIKSolver::kClearanceWindow; +infinity otherwise.
  double clearance = std::numeric_limits<double>::infinity();
};

/// The clock that a search's time budget counts.
enum class BudgetClock {
  /// Wall for solveDetailed and solve, ThreadCpu for solveBatch and solvePath (the default).
  Automatic,
  /// Elapsed real time: a control loop's deadline. On a busy machine a search
  /// gets less of it, so its result depends on the load.
  Wall,
  /// CPU time of the thread running the search: the same work on an idle or a
  /// busy machine, so results cut by the time budget hardly depend on the load
  /// (a search may then take longer than the budget in real time).
  ThreadCpu
};

/// Stops the searches of every solver that holds it once set to true, from any
/// thread; set it back to false before the next search.
using CancelToken = std::shared_ptr<std::atomic<bool>>;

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

/// How the steps of a collision-aware attempt keep the chain away from near contacts.
enum class CollisionAvoidance {
  /// Each pair closer than the activation distance adds a row to the step's QP:
  /// its distance, linearised with the closest points' Jacobians, must reach
  /// the safety margin (a soft constraint, so that a step from inside a
  /// contact still exists). The default: it gives more collision-free
  /// solutions per millisecond than the repulsion.
  Constraint,
  /// Each such pair adds a quadratic cost on its linearised shortfall below the
  /// activation distance to the step, weighed against the pose error.
  Repulsion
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
/// uniformly within +/- pi around the start; after an attempt that ended with
/// joints on their limits, the next restart is that end with those joints moved
/// to their other limit (then uniform again). An attempt runs at most max_iterations of the solver
/// configuration (30 by default here), with a constant damping (regularization
/// plus a term that grows with the squared error), bounds equal to the real
/// joint limits (joint_limit_margin is ignored: a solution never lies outside
/// the limits), and is abandoned once its error has not dropped below 90 % of
/// its value five iterations earlier. The search stops at the first attempt
/// whose position and orientation errors are both strictly below their
/// tolerances, or when the time budget or the attempt budget is spent; then the
/// best attempt is returned with converged false.
///
/// Task tolerances. By default the position error's length and the rotation
/// angle are each bounded by a norm tolerance (setPositionTolerance,
/// setOrientationTolerance). A task may bound the pose error per component
/// instead (setTaskTolerances): position along x, y, z and rotation about x, y,
/// z of the base or the target frame, each with its own tolerance, +infinity
/// leaving it free. The two combine group by group: a group (position or
/// rotation) with per-axis tolerances is measured by them alone, a group
/// without keeps its norm tolerance. A free rotation axis (setFreeRotationAxis:
/// a suction cup or a drill that may spin about its axis) leaves the rotation
/// about that axis of the frame free and bounds the axis's tilt (the angle
/// between the end link's axis and the target's) by the orientation tolerance;
/// a cone (setCone) is the free z axis with its tilt bounded by the cone's
/// angle instead. With exactly one free rotation axis the rotation components
/// are a swing, which tilts the axis (its two components' norm is the tilt),
/// and the twist about the axis; otherwise they are the rotation vector's.
/// Position-only and orientation-only modes free their whole group whatever
/// else is set. Each step of an attempt solves for the bounded components only
/// (free rows have weight zero), and a bounded component stops pulling once
/// inside half its tolerance; an attempt converges when every bounded
/// component (and every norm) is within its tolerance. position_error and
/// orientation_error of the results stay the full distance and angle;
/// error_components shows the components.
///
/// Reproducibility: a search is a function of the target, the start vector and
/// the settings (the generator is re-seeded on every solve) whenever it ends by
/// convergence or by the attempt budget. A search cut short by the time budget
/// depends on the speed of the machine (with the wall clock, on its load too);
/// set the time budget to 0 for results that are reproducible in every case.
///
/// Cancellation: a search checks the cancel token before every iteration; once
/// it is set, the search returns its best attempt so far with cancelled true
/// and a message that starts "Cancelled" ("Cancelled; the best solution found
/// so far is returned", "Cancelled before any attempt reached the tolerance" or
/// "Cancelled before the search began"), and batches and paths stop their workers and
/// mark the targets they did not reach as cancelled.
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
  /// 30, regularization 1e-8, adaptive damping off.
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
  /// Per-axis tolerances (see the class documentation for how they combine with
  /// the norm tolerances). Replaces the free rotation axis and the cone when it
  /// sets rotation tolerances. Throws std::invalid_argument for an entry that is
  /// NaN, zero or negative; +infinity is a free component.
  void setTaskTolerances(const TaskTolerances& tolerances);
  const TaskTolerances& getTaskTolerances() const { return task_tolerances_; }
  /// Leaves the rotation about axis 'x', 'y' or 'z' of the tolerance frame (the
  /// target's by default) free and bounds that axis's tilt by the orientation
  /// tolerance; 0 removes the free axis (and the cone). Replaces per-axis
  /// rotation tolerances. Throws std::invalid_argument for another character.
  void setFreeRotationAxis(char axis);
  /// 'x', 'y', 'z', or 0 when no rotation axis is free.
  char getFreeRotationAxis() const { return free_rotation_axis_; }
  /// A cone: the tilt of the frame's z axis (the target's by default) within
  /// `max_tilt` radians and the rotation about z free; a free axis 'z' whose
  /// tilt the cone bounds instead of the orientation tolerance. Throws
  /// std::invalid_argument unless 0 < max_tilt <= pi. setFreeRotationAxis(0)
  /// removes it.
  void setCone(double max_tilt);
  /// The cone's angle, or empty without a cone.
  std::optional<double> getCone() const { return cone_; }
  /// Time budget of a search in seconds (default 0.005), on the budget clock; 0
  /// means the attempt budget alone ends the search. Throws std::invalid_argument for a negative or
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

  /// Solutions solvePath follows at once on a redundant chain with the max
  /// joint jump guard on (default 1: one). With more, each point is solved
  /// from every followed solution of the point before, the set is kept
  /// diverse (solutions nearer each other than 0.02 rad or m count once, and
  /// new ones are searched near the best), and the path returned is the one
  /// through them whose largest step is smallest. Each point costs about
  /// `tracks` searches; the jumps a single solution cannot avoid where the
  /// poses pass near a singular configuration mostly disappear. Throws
  /// std::invalid_argument for 0.
  void setPathTracks(std::size_t tracks);
  std::size_t getPathTracks() const { return path_tracks_; }
  bool getPathLimitAvoidance() const { return path_limit_avoidance_; }
  static constexpr double kDefaultMaxJointJump = 0.2;
  static constexpr double kDefaultPathLimitAvoidance = 1.0;
  /// Clock of the time budget (default Automatic: wall time for a single solve,
  /// the thread's CPU time for batches and paths, whose results then do not
  /// depend on the machine's load or the thread count).
  void setBudgetClock(BudgetClock clock) { budget_clock_ = clock; }
  BudgetClock getBudgetClock() const { return budget_clock_; }
  /// Token that cancels this solver's searches (and those of its copies, the
  /// workers of solveBatch and solvePath among them); null (the default): none.
  void setCancelToken(CancelToken token) { cancel_token_ = std::move(token); }
  const CancelToken& getCancelToken() const { return cancel_token_; }
  /// Collision-free solutions: with a query, a solution at which a checked
  /// pair (self-collision or obstacle, as the query decides) is closer than
  /// `safety_margin` metres is rejected and the search goes on. From the first
  /// rejection on, the search's attempts are collision-aware: each step reads
  /// the pairs closer than the margin plus kActivationDistance and is kept
  /// away from them (see CollisionAvoidance); a rejected solution is first
  /// pushed on from where it is before the search restarts. When no solution
  /// found is free, the search returns (not converged, collision_free false)
  /// the one within the tolerances with the largest clearance, if any. On a
  /// chain that AnalyticIKSolver solves in closed form, with a full-pose task
  /// (no per-axis tolerances, free axis, cone or one-group mode, tolerances
  /// above 1e-9), the speed or distance mode and no posture or limit-avoidance
  /// weight, the target's closed-form branches are checked first, each at its
  /// whole-turn variant nearest the start and nearest first, and the first
  /// collision-free one is returned (converged, 0 attempts); the numeric search
  /// runs only when none is free or the target is out of reach. The solver uses
  /// the query given here for its own searches; its copies (the workers of
  /// solveBatch and solvePath among them) each use a clone. Builds the map
  /// from the robot's links to the chain joints that move them, reading the
  /// robot's link tree as the constructor does. A null query turns the check
  /// off. Throws std::invalid_argument for a negative or non-finite margin.
  void setCollisionQuery(std::shared_ptr<CollisionQuery> query, double safety_margin = 0.0);
  const std::shared_ptr<CollisionQuery>& getCollisionQuery() const { return collision_query_; }
  double getSafetyMargin() const { return safety_margin_; }
  /// How collision-aware steps avoid contacts (default CollisionAvoidance::Constraint).
  void setCollisionAvoidance(CollisionAvoidance avoidance) { collision_avoidance_ = avoidance; }
  CollisionAvoidance getCollisionAvoidance() const { return collision_avoidance_; }
  /// Pairs closer than the safety margin plus this (metres) shape collision-aware steps.
  static constexpr double kActivationDistance = 0.05;
  /// Results report clearances under the safety margin plus this (metres).
  static constexpr double kClearanceWindow = 0.05;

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
  /// `discontinuities` and the path goes on from it. On a redundant chain such
  /// a jump is first mended, where it can be, by tracking the new solution back
  /// over up to 40 points before it and solving those again with a small pull
  /// toward the tracked solutions, so that the path moves over to the new
  /// branch in steps within the max joint jump. Point i uses
  /// targetSeed(seed, first_index + i). Unsolved points keep their best
  /// attempt; the next point starts from it. On a chain without redundancy each
  /// point's first attempt starts from the previous solution moved on by the
  /// last step's joint change, which keeps the path on its branch where branches
  /// meet (near a singularity). A path solved in pieces, each piece starting
  /// from the last solution of the one before with `first_index` at its first
  /// point, gives the answers of one call only where no jump had to be mended
  /// across the pieces' border, and without redundancy the first point of a
  /// piece has no last step to go on with: solve a path in one call, with
  /// `progress` for feedback. `progress`, when set, is called once per point,
  /// in order, with the point's final result: on a redundant chain with the
  /// guard on, 40 points behind the point being solved (a mend may still
  /// change those), the last ones when the path ends; it returning false stops
  /// the path there (the result then holds the points up to that one), and
  /// what it throws propagates.
  PathIKResult solvePath(const std::vector<Transform>& targets,
                         const Eigen::VectorXd& initial_guess, std::size_t first_index = 0,
                         const PathProgress& progress = {}) const;

  /// The seed that solveBatch and solvePath give to target `index`.
  static std::uint64_t targetSeed(std::uint64_t seed, std::size_t index);

 private:
  friend class detail::SearchRun;
  friend class detail::PathRun;

  RobustIKResult search(const Transform& target_pose, const Eigen::VectorXd& start,
                        const detail::SearchPlan& plan, BudgetClock clock);
  detail::SearchPlan modePlan(const Eigen::VectorXd& start) const;
  void prepareSecondary(const Eigen::VectorXd& lower, const Eigen::VectorXd& upper);
  /// The task of the current settings: per-axis tolerances, free axis, cone.
  detail::TaskRows taskRows() const;
  /// The rows of the pose error the task bounds: 6 for a full pose, fewer with
  /// free components; a chain with more joints than these is redundant.
  Eigen::Index constrainedRows() const;
  RobustIKResult notSearched(const Eigen::VectorXd& start) const;
  bool cancelled() const { return cancel_token_ && cancel_token_->load(std::memory_order_relaxed); }
  /// Collision-free IK over branches: on a chain with a closed form, a full-pose
  /// task and the speed or distance mode, the target's closed-form branches,
  /// nearest `start` first, are checked before any numeric attempt; true, with
  /// `result` filled, when one is collision-free (collision_free_branches.cpp).
  bool solveOnCollisionFreeBranch(const Transform& target_pose, const Eigen::VectorXd& start,
                                  RobustIKResult& result);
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
  std::size_t path_tracks_ = 1;
  TaskTolerances task_tolerances_;
  char free_rotation_axis_ = 0;
  std::optional<double> cone_;
  std::size_t num_threads_ = 0;
  BudgetClock budget_clock_ = BudgetClock::Automatic;
  CancelToken cancel_token_;
  std::shared_ptr<CollisionQuery> collision_query_;
  double safety_margin_ = 0.0;
  CollisionAvoidance collision_avoidance_ = CollisionAvoidance::Constraint;
  /// The chain's closed form, set with a collision query; immutable, shared by copies.
  std::shared_ptr<const analytic::ClosedForm> closed_form_;
  std::unique_ptr<detail::SearchState> state_;
};

}  // namespace yarvel
