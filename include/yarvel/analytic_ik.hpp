#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "yarvel/export.hpp"
#include "yarvel/forward_kinematics.hpp"
#include "yarvel/kinematic_chain.hpp"
#include "yarvel/robot.hpp"
#include "yarvel/robust_ik_solver.hpp"
#include "yarvel/transform.hpp"

namespace yarvel {

namespace analytic {
/// The closed form of a chain, immutable and shared (private to the solvers).
class ClosedForm;
}  // namespace analytic

/// The axis structure of a chain that the closed form of AnalyticIKSolver
/// covers. Joints are numbered 1 to 6 from the base.
enum class AnalyticStructure {
  None,  ///< not six revolute joints, or no structure below: numeric search only
  /// axes 4, 5, 6 meet in one point (a spherical wrist) and axes 2, 3 are parallel
  /// (KUKA KR, ABB IRB, Fanuc families)
  SphericalWristParallelShoulder,
  /// axes 4, 5, 6 meet in one point and axes 1, 2 meet in one point (Puma family)
  SphericalWristIntersectingShoulder,
  /// axes 2, 3, 4 are parallel and axes 5, 6 meet (UR family)
  ThreeParallelWristPair,
  /// the same structures with the chain read from the end link to the base:
  /// axes 1, 2, 3 meet and axes 4, 5 are parallel
  SphericalBaseParallelElbow,
  /// axes 1, 2, 3 meet and axes 5, 6 meet
  SphericalBaseIntersectingWrist,
  /// axes 3, 4, 5 are parallel and axes 1, 2 meet
  ThreeParallelBasePair,
};

/// A short readable name of `structure`, as `yarvel info` prints it (for
/// instance "spherical wrist, parallel shoulder (axes 4-5-6 meet, 2 || 3)").
YARVEL_API std::string analyticStructureName(AnalyticStructure structure);

/// The structure of `chain` (see AnalyticStructure); None for a chain that is
/// not exactly six revolute or continuous joints without mimics. Two axes count
/// as parallel, and two lines as meeting, within kAnalyticAxisTolerance: the
/// sine of the angle between directions, and the distance between lines over
/// the chain's length scale (the sum of the distances between consecutive joint
/// origins and to the end link).
YARVEL_API AnalyticStructure detectAnalyticStructure(const KinematicChain& chain);

/// Detection tolerance of detectAnalyticStructure. The closed form treats the
/// structure as exact and its answers are then polished by Newton steps on the
/// chain's exact forward kinematics, whose error shrinks quadratically: an
/// axis that is off by 1e-5 leaves an error near 1e-10 after one step and
/// below rounding after two. The tolerance also accepts files written with
/// rounded angles (rpy 1.5708 for pi/2 is off by 3.7e-6).
constexpr double kAnalyticAxisTolerance = 1e-5;

/// Every solution of one IK query, nearest the seed first.
struct AllIKSolutions {
  /// Distinct solutions, one row each (count x DOF, inside the joint limits),
  /// sorted by Euclidean distance from the seed.
  Eigen::MatrixXd solutions;
  /// True when the closed form gave them: then the list is complete (every
  /// in-limit solution up to the merge distance, 2 pi variants included).
  bool closed_form = false;
  /// Numeric enumeration: the random starts run (0 for the closed form).
  std::size_t starts = 0;
  /// Numeric enumeration: the Good-Turing estimate of the chance that one more
  /// start finds a solution not in the list (the fraction of starts whose
  /// solution no other start found); 0 for the closed form.
  double unseen_chance = 0.0;
};

/// Every IK solution of a chain: in closed form for the six-joint structures of
/// AnalyticStructure, else by a branch enumeration with the robust search.
///
/// Closed form: the target is reduced to the geometric subproblems of its
/// structure (turning a point onto a point, onto a sphere about another point,
/// onto a plane, and about two meeting axes), which give up to 8 branches; each
/// is polished by up to two Newton steps on the chain's forward kinematics,
/// kept when its pose error is within the tolerance, and then expanded into its
/// variants by multiples of 2 pi of every joint whose limits hold them (a joint
/// without limits takes the variant nearest the seed). Solutions closer than
/// kMergeDistance (largest joint difference) are merged. An unreachable target
/// gives an empty list after a few subproblems, without a search.
///
/// Numeric enumeration (other chains): the robust solver (numericSolver(),
/// whose settings apply) is started from `starts` configurations drawn
/// uniformly within the joint ranges (the first from the seed); its converged
/// answers are merged when closer than kClusterDistance, and the result states
/// how complete the list is likely to be (AllIKSolutions::unseen_chance).
///
/// Threads: solveAll is const; with the numeric enumeration it works on a copy
/// of the numeric solver, so several threads may call it at once.
class YARVEL_API AnalyticIKSolver {
 public:
  /// End link before base link; an empty base means the root link. Throws as
  /// KinematicChain does.
  AnalyticIKSolver(const std::shared_ptr<const Robot>& robot, const std::string& end_link,
                   const std::string& base_link = "");

  /// Largest joint difference under which two closed-form solutions are one.
  static constexpr double kMergeDistance = 1e-6;
  /// Largest joint difference under which two numeric solutions are one branch.
  static constexpr double kClusterDistance = 1e-3;
  /// Pose error (metres, radians) a closed-form solution must reach.
  static constexpr double kTolerance = 1e-9;
  /// Default number of random starts of the numeric enumeration.
  static constexpr std::size_t kDefaultStarts = 64;

  AnalyticStructure structure() const;
  bool hasClosedForm() const { return closed_form_ != nullptr; }
  std::size_t getNumJoints() const { return fk_.getNumJoints(); }
  const KinematicChain& getChain() const { return fk_.getChain(); }

  /// Every solution of `target` (base-link frame), sorted by distance from
  /// `seed` (DOF entries; empty: the middle of the joint ranges). `starts` is
  /// the numeric enumeration's number of starts (ignored by the closed form).
  /// Throws std::invalid_argument for a seed of another length or with a
  /// non-finite entry; a non-finite target has no solution.
  AllIKSolutions solveAll(const Transform& target, const Eigen::VectorXd& seed,
                          std::size_t starts = kDefaultStarts) const;

  /// The robust solver of the numeric enumeration, for its settings.
  RobustIKSolver& numericSolver() { return numeric_; }
  const RobustIKSolver& numericSolver() const { return numeric_; }

 private:
  AllIKSolutions enumerate(const Transform& target, const Eigen::VectorXd& seed,
                           std::size_t starts) const;
  Eigen::VectorXd checkedSeed(const Eigen::VectorXd& seed) const;

  ForwardKinematics fk_;
  RobustIKSolver numeric_;
  std::shared_ptr<const analytic::ClosedForm> closed_form_;  ///< null without a closed form
};

}  // namespace yarvel
