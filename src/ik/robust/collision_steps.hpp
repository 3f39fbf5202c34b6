#pragma once

// Collision-aware IK: the verdict of a collision query on a solution, the
// least-colliding solution of a search kept as a fallback, and the near
// contacts as rows of an SQP step: each pair's distance and its gradient with
// respect to the chain's joint vector, from the closest points and the
// Jacobians of the points on the links that move them. (The step's QP takes
// the rows in sqp_steps.cpp.)

#include <Eigen/Core>
#include <cstddef>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "ik/sqp/sqp_steps.hpp"
#include "yarvel/collision_query.hpp"
#include "yarvel/jacobian_calculator.hpp"
#include "yarvel/kinematic_chain.hpp"
#include "yarvel/robot.hpp"
#include "yarvel/robust_ik_solver.hpp"

namespace yarvel {
namespace detail {

/// Which joints of a chain move each link of the robot. A link on the chain, or
/// hanging from one (a hand and its fingers below the end link, say), moves with
/// the slots of the joint vector before it; a link of another branch, or above
/// the chain's base, does not move at all. Joints outside the chain stay where
/// the collision query holds them, so they add nothing.
class ChainMotion {
 public:
  ChainMotion() = default;
  /// Reads the robot's link tree; `chain` must belong to `robot`.
  ChainMotion(const Robot& robot, const KinematicChain& chain);

  /// The number of leading slots that move `link`: 0 for a link the chain does not move.
  std::size_t movingSlots(const std::string& link) const;
  /// True when slot `slot` slides (its point velocity is its axis) rather than turns.
  bool slides(std::size_t slot) const { return sliding_[slot] != 0; }

 private:
  std::unordered_map<std::string, std::size_t> moving_slots_;
  std::vector<char> sliding_;
};

/// Most pairs that shape one step: the nearest ones.
constexpr std::size_t kMaxContactRows = 8;

/// The near contacts of one joint vector: row i is a pair's distance and the
/// gradient of that distance with respect to the joint vector.
struct ContactRows {
  Eigen::MatrixXd gradients;  ///< count x DOF used of kMaxContactRows x DOF
  Eigen::VectorXd distances;  ///< count used of kMaxContactRows
  Eigen::Index count = 0;
};

/// Fills `rows` from the pairs of `near` closer than `within` (nearest first;
/// at most kMaxContactRows are used).
/// `frames` holds the chain's joint axes and origins at the joint vector (as
/// JacobianCalculator::computeAnalyticalJacobian leaves them). The gradient of
/// a pair is n^T (J_b(p_b) - J_a(p_a)) with n the unit vector that separates
/// the bodies: from point_a to point_b while they are apart, the other way
/// while they penetrate (then the closest points are the deepest points of each
/// body inside the other). A pair whose points coincide gives no direction and
/// is skipped. With mimic joints a slot's axis is that of the last joint it
/// drives, an approximation that only shapes the steps.
void contactRows(const std::vector<Proximity>& near, double within, const ChainMotion& motion,
                 const JacobianCalculator::JointFrameCache& frames, ContactRows& rows);

/// What the collision check said of one joint vector.
struct CollisionVerdict {
  bool checked = false;
  bool free = false;
  double clearance = std::numeric_limits<double>::infinity();
};

/// The collision side of one solver's searches: the verdict on the running
/// attempt's end, the least-colliding solution so far, and the near contacts
/// that collision-aware steps keep away from.
class CollisionSteps {
 public:
  /// The solution within the tolerances that collides least, of a search none
  /// of whose solutions is free: what it returns then, marked as in collision.
  struct CollidingSolution {
    bool found = false;
    Eigen::VectorXd q;
    double norm = 0.0;
    Vector6d error = Vector6d::Zero();
    CollisionVerdict verdict;
  };

  /// Checks q with `query`, closer than `margin` colliding (touching, when it
  /// is 0), and notes the verdict; true when q is free.
  bool accept(CollisionQuery& query, const Eigen::VectorXd& q, double margin);
  /// Keeps the solution just rejected (q, its weighted error norm and raw
  /// error) if it collides least so far.
  void keepIfLeastColliding(const Eigen::VectorXd& q, double norm, const Vector6d& error);
  /// The near contacts of q as a step's rows. `near_is_current`: the pairs of
  /// the last check are those of q.
  const ContactStep& nearContacts(CollisionQuery& query, const JacobianCalculator& kinematics,
                                  const KinematicChain& chain, const Eigen::VectorXd& q,
                                  double margin, CollisionAvoidance avoidance,
                                  bool near_is_current);

  ChainMotion motion;              ///< which slots move each link, for the contact rows
  bool avoiding = false;           ///< the running attempt's steps keep away from near contacts
  bool solutions_collide = false;  ///< the search has met a solution in collision
  CollisionVerdict verdict;        ///< of the end of the running attempt
  CollidingSolution colliding;

 private:
  std::vector<Proximity> near_;  // the pairs near the last joint vector checked
  ContactRows rows_;
  ContactStep step_;
  JacobianCalculator::JointFrameCache frames_;
  Eigen::MatrixXd frames_jacobian_;  // the chain pass that fills frames_ writes it too
};

}  // namespace detail
}  // namespace yarvel
