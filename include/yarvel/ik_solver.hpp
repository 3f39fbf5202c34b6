#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "yarvel/export.hpp"
#include "yarvel/forward_kinematics.hpp"
#include "yarvel/jacobian_calculator.hpp"
#include "yarvel/robot.hpp"
#include "yarvel/transform.hpp"

namespace yarvel {

/// Configuration of an IK solve. No field is validated.
struct SolverConfig {
  std::size_t max_iterations = 64;        ///< 0: no iteration at all
  double tolerance = 1e-4;                ///< converged when weighted error norm < tolerance
  double regularization = 1e-5;           ///< base damping added to the QP Hessian diagonal
  double max_step_size = 0.5;             ///< longest joint step (Euclidean norm)
  std::size_t max_line_search_steps = 6;  ///< 0: always take the full step
  double line_search_shrink = 0.5;
  double line_search_min_alpha = 0.05;
  double line_search_improvement = 1e-6;
  double position_weight = 1.0;
  double orientation_weight = 1.0;
  double position_anchor_weight = 0.01;     ///< position weight in orientation-only mode
  double orientation_anchor_weight = 1e-6;  ///< orientation weight in position-only mode
  double joint_limit_margin = 1e-4;         ///< limits widened by this on both sides
  double unbounded_joint_limit = 50.0;      ///< bounds [-v, v] for joints without limits
  bool enable_warm_start = true;
  bool enable_adaptive_regularization = true;
  double manipulability_threshold = 0.1;
  double max_adaptive_regularization = 0.1;
};

/// Outcome of an IK solve.
struct SolverStatus {
  bool converged = false;
  std::size_t iterations = 0;
  double final_error_norm = 0.0;
  double final_step_norm = 0.0;
  int qp_status = 0;  ///< DAQP exit flag of the last step, -5 for the fallback step
  std::string message;
  std::vector<double> error_history;
};

/// Abstract IK solver over the chain from a base link to an end link.
class YARVEL_API IKSolver {
 public:
  /// End link before base link; an empty name means the root link. Throws
  /// std::invalid_argument for a null robot or a link not in the robot.
  IKSolver(std::shared_ptr<const Robot> robot, std::string end_link, std::string base_link);
  virtual ~IKSolver();
  IKSolver(const IKSolver& other) = default;
  IKSolver(IKSolver&& other) noexcept = default;
  IKSolver& operator=(const IKSolver& other) = default;
  IKSolver& operator=(IKSolver&& other) noexcept = default;

  /// Replaces the whole configuration; takes effect from the next solve.
  void setSolverConfig(const SolverConfig& config) { config_ = config; }
  const SolverConfig& getSolverConfig() const { return config_; }
  /// Throws std::invalid_argument when enabling while orientation-only is on.
  void setPositionOnly(bool enabled);
  /// Throws std::invalid_argument when enabling while position-only is on.
  void setOrientationOnly(bool enabled);
  /// Start vector for solves given an empty initial guess (used when it has DOF entries).
  void setWarmStart(const Eigen::VectorXd& q) { warm_start_ = q; }
  bool isPositionOnly() const { return position_only_; }
  bool isOrientationOnly() const { return orientation_only_; }

  /// The robot the solver was built on, and its chain's end and base links
  /// (the root link when none was given).
  const std::shared_ptr<const Robot>& getRobot() const { return robot_; }
  const std::string& getEndLink() const { return end_link_; }
  const std::string& getBaseLink() const { return base_link_; }

  /// Joint values that bring the end link to `target_pose` (base-link frame),
  /// starting from `initial_guess` (DOF entries, or empty for the warm start).
  /// Non-convergence is reported in the returned status, not by exception.
  virtual SolverStatus solve(const Transform& target_pose, const Eigen::VectorXd& initial_guess,
                             Eigen::VectorXd& solution) = 0;

 protected:
  std::shared_ptr<const Robot> robot_;
  std::string end_link_;
  std::string base_link_;
  SolverConfig config_;
  bool position_only_ = false;
  bool orientation_only_ = false;
  std::optional<Eigen::VectorXd> warm_start_;
};

class DaQPSolver;

/// Sequential quadratic programming IK: each step is a damped least-squares
/// problem with joint bounds, solved by DAQP.
class YARVEL_API SQPIKSolver : public IKSolver {
 public:
  SQPIKSolver(std::shared_ptr<const Robot> robot, const std::string& end_link,
              const std::string& base_link = "");
  ~SQPIKSolver() override;

  SolverStatus solve(const Transform& target_pose, const Eigen::VectorXd& initial_guess,
                     Eigen::VectorXd& solution) override;

  // Building blocks of solve(), public for diagnostics and tests.

  /// 6-vector from `current` toward `target`: position difference, then the
  /// rotation vector of R_current^T R_target expressed in base coordinates.
  Eigen::VectorXd buildTaskError(const Transform& current, const Transform& target) const;
  /// Position and orientation entries scaled by the weights of the current mode.
  Eigen::VectorXd weightError(const Eigen::VectorXd& error) const;
  /// Linear and angular rows scaled by the weights of the current mode.
  Eigen::MatrixXd weightJacobian(const Eigen::MatrixXd& jacobian) const;
  /// Joint limits widened by the margin; unlimited joints get +/- unbounded_joint_limit.
  void computeJointBounds(Eigen::VectorXd& lower, Eigen::VectorXd& upper) const;
  /// Clamps `q` (DOF entries) into the bounds of computeJointBounds().
  void clampToJointLimits(Eigen::VectorXd& q) const;

 private:
  ForwardKinematics fk_solver_;
  JacobianCalculator jacobian_calculator_;
  std::unique_ptr<DaQPSolver> qp_solver_;

  // Vectors and matrices of the solve loop, kept between solves so that an
  // iteration allocates nothing in the solver's own code.
  struct Workspace;
  std::unique_ptr<Workspace> workspace_;
};

}  // namespace yarvel
