#pragma once

// The closed form of a decomposable six-revolute chain, on its own copy of the
// chain's axes and limits: immutable once built, so one object serves any
// number of threads (the robust solver shares it between its copies).

#include <Eigen/Core>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ik/analytic/screw_chain.hpp"
#include "yarvel/analytic_ik.hpp"
#include "yarvel/forward_kinematics.hpp"
#include "yarvel/kinematic_chain.hpp"
#include "yarvel/transform.hpp"

namespace yarvel::analytic {

class ClosedForm {
 public:
  /// The closed form of `fk`'s chain, or null when detectAnalyticStructure
  /// finds none; it keeps a copy of `fk` to check and polish its answers.
  static std::shared_ptr<const ClosedForm> of(const ForwardKinematics& fk);

  AnalyticStructure structure() const { return structure_; }

  /// The distinct branches of `target` (none when it is out of reach), each
  /// polished to AnalyticIKSolver::kTolerance, angles in (-pi, pi] and not yet
  /// put within the limits. `seed` (6 entries) picks the free angle of a
  /// singular target.
  std::vector<Branch> branches(const Transform& target, const Eigen::VectorXd& seed) const;

  /// The whole-turn variant of `branch` nearest `seed` within the limits (a
  /// joint without limits: the turn nearest the seed); false when a joint
  /// cannot be brought within its limits.
  bool nearestVariant(const Branch& branch, const Eigen::VectorXd& seed, Branch& variant) const;

  /// Every in-limit solution (the branches with every whole-turn variant the
  /// limits hold), one row each, sorted by distance from `seed`.
  Eigen::MatrixXd solutions(const Transform& target, const Eigen::VectorXd& seed) const;

  /// Position (m) and rotation (rad) error of q's end pose from `target`.
  std::pair<double, double> poseErrors(const Transform& target, const Eigen::VectorXd& q) const;

 private:
  /// Most whole-turn values of one joint that are kept (a range of 14 pi), and
  /// most branches (the structures give at most 8).
  static constexpr int kMaxTurns = 8;
  static constexpr std::size_t kMaxBranches = 16;

  ClosedForm(const ForwardKinematics& fk, const ScrewChain& screws, AnalyticStructure structure);
  /// Newton steps on the chain's forward kinematics (Jacobians from the
  /// product of the joints' motions); true when `q` then reaches the target
  /// within AnalyticIKSolver::kTolerance. `scratch` holds 6 values.
  bool polish(const Transform& target, Branch& q, Eigen::VectorXd& scratch) const;
  /// The values of joint j that are q moved by whole turns into its limits (or
  /// for a joint without limits the turn nearest `seed`); their count.
  int turnsWithinLimits(int j, double q, double seed, double* values) const;

  ForwardKinematics fk_;
  ScrewChain screws_;
  AnalyticStructure structure_;
  std::vector<std::optional<JointLimits>> limits_;
};

}  // namespace yarvel::analytic
