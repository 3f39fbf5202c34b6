#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "yarvel/export.hpp"
#include "yarvel/forward_kinematics.hpp"
#include "yarvel/kinematic_chain.hpp"
#include "yarvel/robot.hpp"
#include "yarvel/transform.hpp"

namespace yarvel {

/// The two kinds of 6 x DOF Jacobian. Column i belongs to actuated joint i of
/// the chain; rows 0-2 are linear velocity, rows 3-5 angular velocity.
///
/// - Analytic: the velocity (v, w) of the target link's origin, both in the
///   coordinates of the base link's frame.
/// - Geometric: the same twist in the coordinates of the target link's own
///   frame: with R the rotation of the target pose, each column is (R^T v, R^T w).
enum class JacobianType : int { Analytic = 0, Geometric = 1 };

/// Jacobians of any link below a fixed base link, and measures derived from them.
/// Per-target chains and scratch space are built on first use and kept, so one
/// calculator must not be used by two threads at once. Each chain is a snapshot
/// of its joints taken when it is built (see KinematicChain).
///
/// A planar or floating joint has one column per slot (see KinematicChain): each
/// the slide or turn of that slot about the frame its earlier slots have reached.
class YARVEL_API JacobianCalculator {
 public:
  /// Per-target scratch storage, overwritten by every computation.
  struct JointFrameCache {
    std::vector<Eigen::Vector3d> joint_axes;       ///< z_i in base coordinates
    std::vector<Eigen::Vector3d> joint_positions;  ///< o_i in base coordinates
    Eigen::Vector3d end_position = Eigen::Vector3d::Zero();
  };

  /// Empty link names mean the robot's root link. Throws std::invalid_argument
  /// for a null robot or an unknown link; builds no chain.
  JacobianCalculator(std::shared_ptr<const Robot> robot, const std::string& end_link,
                     const std::string& base_link);
  /// Copies the chains built so far (their snapshots, not the robot's current
  /// joints); the copy reads nothing of the robot until it meets a target link
  /// that `other` had no chain for. Scratch space is not copied.
  JacobianCalculator(const JacobianCalculator& other);
  JacobianCalculator(JacobianCalculator&& other) noexcept;
  JacobianCalculator& operator=(const JacobianCalculator& other);
  JacobianCalculator& operator=(JacobianCalculator&& other) noexcept;
  ~JacobianCalculator();

  /// 6 x DOF Jacobian of `target_link` (empty: the end link). Extra joint values
  /// are ignored; fewer than DOF throw std::invalid_argument.
  Eigen::MatrixXd compute(const Eigen::VectorXd& joint_angles,
                          JacobianType type = JacobianType::Analytic,
                          const std::string& target_link = "") const;

  /// compute() of the end link into `jacobian`, which is resized to 6 x DOF
  /// when it has another shape; once it has that shape nothing is allocated.
  /// The same checks and the same values as compute().
  void computeInto(const Eigen::VectorXd& joint_angles, Eigen::MatrixXd& jacobian,
                   JacobianType type = JacobianType::Analytic) const;

  /// computeInto() that also gives the end link's pose in the base frame, from
  /// the same pass over the chain: `pose` equals ForwardKinematics::compute of
  /// the same chain and joint values. Allocates nothing once `jacobian` has its shape.
  void computePoseAndJacobian(const Eigen::VectorXd& joint_angles, Transform& pose,
                              Eigen::MatrixXd& jacobian,
                              JacobianType type = JacobianType::Analytic) const;

  /// Converts a 6-row Jacobian between the two kinds, R being the rotation of
  /// `transform`: Analytic -> Geometric is blockdiag(R^T, R^T) * J, Geometric ->
  /// Analytic is blockdiag(R, R) * J; equal kinds return a copy. Throws
  /// std::invalid_argument for a matrix without 6 rows or an unknown kind.
  static Eigen::MatrixXd convertJacobian(const Eigen::MatrixXd& jacobian,
                                         const Transform& transform, JacobianType from,
                                         JacobianType to);

  /// Yoshikawa's sqrt(det(J J^T)) (or J^T J when DOF < 6); 1 for DOF 0.
  double getManipulability(const Eigen::VectorXd& joint_angles,
                           JacobianType type = JacobianType::Analytic,
                           const std::string& target_link = "") const;
  /// sigma_max / sigma_min, +infinity when sigma_min is at most machine epsilon.
  double getConditionNumber(const Eigen::VectorXd& joint_angles,
                            JacobianType type = JacobianType::Analytic,
                            const std::string& target_link = "") const;
  /// True when the smallest singular value is below `threshold`.
  bool isSingular(const Eigen::VectorXd& joint_angles, double threshold = 1e-6,
                  JacobianType type = JacobianType::Analytic,
                  const std::string& target_link = "") const;
  /// Not implemented: always throws std::runtime_error.
  Eigen::MatrixXd computeJacobianDerivative(const Eigen::VectorXd& joint_angles,
                                            const Eigen::VectorXd& joint_velocities,
                                            JacobianType type = JacobianType::Analytic,
                                            const std::string& target_link = "") const;

  /// The base link of every chain (the root link when constructed with an empty name).
  const std::string& getBaseLink() const { return base_link_; }
  /// The default target link.
  const std::string& getEndLink() const { return end_link_; }

  /// `link`, or the end link when `link` is empty.
  std::string resolveLink(const std::string& link) const;
  /// The chain from the base link to `link`, built on first use. Throws as the
  /// KinematicChain constructor does.
  const KinematicChain& ensureChain(const std::string& link) const;
  /// The scratch cache of `link`, sized for `dof` joints.
  JointFrameCache& ensureCache(const std::string& link, std::size_t dof) const;
  /// Fills `cache` and the caller-sized 6 x DOF `jacobian` (Analytic kind) for
  /// `chain`. Throws std::invalid_argument when the joint vector has fewer than
  /// DOF entries, the cache is not sized for DOF joints, or the matrix is not 6 x DOF.
  void computeAnalyticalJacobian(const Eigen::VectorXd& joint_angles, const KinematicChain& chain,
                                 JointFrameCache& cache, Eigen::MatrixXd& jacobian) const;

 private:
  const KinematicChain& endChain() const;
  /// endChain(), or null when the end link's chain cannot be built.
  const KinematicChain* tryEndChain() const;

  std::shared_ptr<const Robot> robot_;
  std::string base_link_;
  std::string end_link_;
  mutable std::unordered_map<std::string, std::unique_ptr<KinematicChain>> chains_;
  mutable std::unordered_map<std::string, JointFrameCache> frame_caches_;
  /// chains_[end_link_] once built: the default target skips the name lookup.
  mutable const KinematicChain* end_chain_ = nullptr;
  /// Building the end link's chain failed once (its end is not below the base).
  mutable bool end_chain_unbuildable_ = false;
};

}  // namespace yarvel
