#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "yarvel/export.hpp"
#include "yarvel/robot.hpp"
#include "yarvel/robust_ik_solver.hpp"
#include "yarvel/transform.hpp"
#include "yarvel/tree_kinematics.hpp"

namespace yarvel {

class DaQPSolver;

/// A link's pose to reach: in the frame of the tree's base link, or relative to
/// another link of the tree (`relative_to`: the pose of `link` in that link's
/// frame). Tolerances and free axes mean what they mean for RobustIKSolver:
/// norm tolerances on the distance and the rotation angle, replaced group by
/// group by per-axis tolerances (`axes`), a free rotation axis ('x', 'y', 'z'
/// of the tolerance frame, 0: none), position-only and orientation-only modes.
struct FrameTask {
  std::string link;
  Transform target;
  std::string relative_to;  ///< empty: the base link's frame
  /// Scales the task's rows against the other tasks' (metres and radians weigh alike at 1).
  double weight = 1.0;
  double position_tolerance = 1e-5;     ///< metres
  double orientation_tolerance = 1e-5;  ///< radians
  TaskTolerances axes{};
  char free_axis = 0;
  bool position_only = false;
  bool orientation_only = false;
  /// Differential step only: the share of the task's error the step asks to
  /// remove over `dt` (1: all of it; lower values track more softly).
  double gain = 1.0;
};

/// A preferred configuration (one value per entry of the tree's joint vector)
/// with its weight. TaskIKSolver::solve pulls toward it only where the frame
/// tasks leave freedom (their null space); DifferentialIK weighs it against
/// the frame tasks like any other cost, so keep its weight small there.
struct PostureTask {
  Eigen::VectorXd target;
  double weight = 1e-3;
  double gain = 1.0;  ///< DifferentialIK: the share of the posture error asked for per step
};

/// The tasks of one solve or step.
struct TaskSet {
  std::vector<FrameTask> frames;
  std::optional<PostureTask> posture;
};

/// How one frame task ended: the full distance and rotation angle between the
/// link and its target, the components the task's per-axis tolerances or free
/// axis bound (as RobustIKResult::error_components), and whether it is within
/// its tolerances.
struct FrameTaskReport {
  bool converged = false;
  double position_error = 0.0;
  double orientation_error = 0.0;
  Eigen::Matrix<double, 6, 1> error_components = Eigen::Matrix<double, 6, 1>::Zero();
};

/// Outcome of TaskIKSolver::solve.
struct TaskIKResult {
  bool converged = false;    ///< every frame task within its tolerances
  Eigen::VectorXd solution;  ///< whole joint vector, inside the bounds; frozen entries as given
  std::vector<FrameTaskReport> tasks;  ///< one per frame task, in order
  std::size_t attempts = 0;
  std::size_t iterations = 0;
  double elapsed = 0.0;  ///< wall time, seconds
  bool cancelled = false;
  std::string message;
};

/// IK with any number of tasks over the whole robot (TreeKinematics' joint
/// vector): every frame task reached within its tolerances at once, joint
/// limits as bounds, a posture in the tasks' null space, frozen joints kept
/// at their start values and a subset of active joints.
///
/// The search is the robust solver's: damped SQP attempts on DAQP over the
/// moving entries (the rows of every frame task stacked, each weighted), the
/// first from the start vector, later ones from configurations drawn uniformly
/// within the moving entries' ranges (jointRange; joints without a finite
/// range around the start) by a generator seeded with the random seed on
/// every solve; an attempt is abandoned once it stalls. The search stops at the
/// first attempt that meets every frame task, or when the time budget (wall
/// clock) or the attempt budget is spent; then it returns the attempt with the
/// smallest weighted error, and the reports say which tasks failed and by how
/// much. The cancel token is read before every iteration.
///
/// Threads: the solver copies what it needs of the robot at construction and
/// never reads it again; solve is const and may run on several threads at once.
/// The setters need the solver to themselves.
class YARVEL_API TaskIKSolver {
 public:
  /// The tree below `base_link` (empty: the root link). Throws as TreeKinematics.
  explicit TaskIKSolver(const Robot& robot, const std::string& base_link = "");
  ~TaskIKSolver();
  TaskIKSolver(const TaskIKSolver& other);
  TaskIKSolver& operator=(const TaskIKSolver& other);
  TaskIKSolver(TaskIKSolver&& other) noexcept;
  TaskIKSolver& operator=(TaskIKSolver&& other) noexcept;

  const TreeKinematics& getKinematics() const { return *tree_; }
  std::size_t getNumJoints() const { return tree_->getNumJoints(); }
  const std::vector<std::string>& getJointNames() const { return tree_->getJointNames(); }

  /// Joints that keep their start value in every solve and step (added to those
  /// frozen before). Throws std::invalid_argument for a name that is no entry
  /// of the joint vector (a mimic joint, a fixed joint, an unknown name).
  void freeze(const std::vector<std::string>& names);
  /// Frees every frozen joint.
  void unfreezeAll();
  const std::vector<std::string>& getFrozenJoints() const { return frozen_; }
  /// The joints solves may move (empty, the default: all); the others behave
  /// as frozen. Throws as freeze.
  void setActiveJoints(const std::vector<std::string>& names);
  const std::vector<std::string>& getActiveJoints() const { return active_; }
  /// Entries that solves and steps move: active and not frozen, in joint order.
  const std::vector<int>& getMovingEntries() const { return moving_; }

  /// Time budget of a solve, wall-clock seconds (default 0.005; 0: the attempt
  /// budget alone). Throws std::invalid_argument for a negative or NaN value.
  void setTimeBudget(double seconds);
  double getTimeBudget() const { return time_budget_; }
  /// Largest number of attempts (default 0: no limit besides the time budget).
  void setMaxAttempts(std::size_t attempts) { max_attempts_ = attempts; }
  std::size_t getMaxAttempts() const { return max_attempts_; }
  /// Iterations of one attempt (default 40). Throws std::invalid_argument for 0.
  void setMaxIterations(std::size_t iterations);
  std::size_t getMaxIterations() const { return max_iterations_; }
  void setRandomSeed(std::uint64_t seed) { random_seed_ = seed; }
  std::uint64_t getRandomSeed() const { return random_seed_; }
  void setCancelToken(CancelToken token) { cancel_token_ = std::move(token); }
  const CancelToken& getCancelToken() const { return cancel_token_; }

  /// Solves every frame task of `tasks` from `q0` (getNumJoints() entries,
  /// finite; clamped into the bounds, except frozen entries, which are kept
  /// as given). Throws std::invalid_argument for a wrong-length or non-finite
  /// start, a task naming a link not below the base, a non-positive weight or
  /// tolerance, a posture of the wrong length, or budgets that never end
  /// (as RobustIKSolver::setTimeBudget). A non-finite target gives converged
  /// false with the message "Target pose is not finite".
  TaskIKResult solve(const TaskSet& tasks, const Eigen::VectorXd& q0) const;

  /// Bounds of each entry of the joint vector: the joint's limits, +/- 50 (rad
  /// or m) for a joint without.
  const Eigen::VectorXd& getLowerBounds() const { return lower_; }
  const Eigen::VectorXd& getUpperBounds() const { return upper_; }

 private:
  friend class DifferentialIK;
  void updateMoving();
  std::vector<int> entriesOf(const std::vector<std::string>& names) const;

  std::shared_ptr<const TreeKinematics> tree_;
  Eigen::VectorXd lower_;
  Eigen::VectorXd upper_;
  std::vector<std::string> frozen_;
  std::vector<std::string> active_;
  std::vector<int> moving_;
  double time_budget_ = RobustIKSolver::kDefaultTimeBudget;
  std::size_t max_attempts_ = 0;
  std::size_t max_iterations_ = 40;
  std::uint64_t random_seed_ = 0;
  CancelToken cancel_token_;
};

/// One differential-IK step for control loops: the joint velocities that best
/// move every frame task toward its target over `dt`, from one QP on DAQP:
///
///   minimise sum_k w_k |W_k (J_k v dt - gain_k e_k)|^2 + w_p |v dt - gain_p (q_p - q)|^2
///            + damping |v dt|^2
///   subject to  max(-v_max, (lower - q) / dt) <= v <= min(v_max, (upper - q) / dt)
///   and, with acceleration limits, |v - v_prev| <= a_max dt and a speed from
///   which the joint can still stop before its limit, sqrt(2 a_max (upper - q))
///   (where the two conflict the position limit wins)
///
/// over the moving entries of the solver it was made from (frozen and inactive
/// joints get 0). e_k is the task's pose error (its bounded components; free
/// rows weigh nothing), v_max the URDF velocity limits (none where a joint
/// gives 0 or no limit), a_max the acceleration limits when set, v_prev the
/// velocity of the previous step. The workspace is sized at construction and
/// for the largest task count seen: a step allocates nothing once it has seen
/// as many frame tasks. Not thread-safe: one per control loop.
class YARVEL_API DifferentialIK {
 public:
  explicit DifferentialIK(const TaskIKSolver& solver);
  ~DifferentialIK();
  DifferentialIK(const DifferentialIK&) = delete;
  DifferentialIK& operator=(const DifferentialIK&) = delete;

  /// Damping of the step (default 1e-6); throws std::invalid_argument unless positive and finite.
  void setDamping(double damping);
  double getDamping() const { return damping_; }
  /// Acceleration limits per entry of the joint vector (rad/s^2 or m/s^2;
  /// +infinity: none); empty (the default): none. Throws std::invalid_argument
  /// for a wrong length or an entry that is not positive.
  void setAccelerationLimits(const Eigen::VectorXd& limits);
  const Eigen::VectorXd& getAccelerationLimits() const { return acceleration_limits_; }
  /// Velocity limit per entry (+infinity: none), from the URDF.
  const Eigen::VectorXd& getVelocityLimits() const { return velocity_limits_; }
  /// Forgets the previous velocity (the acceleration limits then start from rest).
  void reset();

  /// Joint velocities (getNumJoints() entries) for one control period `dt` at
  /// `q`. The reference stays valid until the next call. Throws
  /// std::invalid_argument for a non-positive dt, a wrong-length or non-finite
  /// q, or a task as TaskIKSolver::solve refuses; a QP that fails (a non-finite
  /// target) gives zero velocities.
  const Eigen::VectorXd& step(const Eigen::VectorXd& q, const TaskSet& tasks, double dt);

 private:
  struct Workspace;
  std::shared_ptr<const TreeKinematics> tree_;
  Eigen::VectorXd lower_;
  Eigen::VectorXd upper_;
  std::vector<int> moving_;
  Eigen::VectorXd velocity_limits_;
  Eigen::VectorXd acceleration_limits_;
  double damping_ = 1e-6;
  std::unique_ptr<Workspace> ws_;
  std::unique_ptr<DaQPSolver> qp_;
};

}  // namespace yarvel
