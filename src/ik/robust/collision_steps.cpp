// Collision-aware IK: verdicts, the least-colliding fallback, and contact rows of the steps.
#include "ik/robust/collision_steps.hpp"

#include <algorithm>
#include <memory>
#include <unordered_set>

namespace yarvel {
namespace detail {
namespace {

// Weight of a near contact's squared shortfall against the squared weighted
// pose error, when collision-aware steps repel.
constexpr double kRepulsionWeight = 1.0;

// How far past the safety margin the contact rows aim, metres.
constexpr double kContactTarget = 0.01;

// Closest points nearer each other than this give no usable direction.
constexpr double kSmallestSeparation = 1e-9;

// The last slot that drives `joint` in `chain`, or -1: the joint's own (the
// last of a planar or floating joint's), or that of the joint it mimics.
int lastSlotOf(const Joint& joint, const KinematicChain& chain) {
  const auto& slots = chain.getJoints();
  const std::string* name = &joint.getName();
  if (joint.getMimic()) name = &joint.getMimic()->joint;
  for (std::size_t slot = slots.size(); slot-- > 0;) {
    if (slots[slot]->getName() == *name) return static_cast<int>(slot);
  }
  return -1;
}

// The velocity of point p along n per unit speed of each of the first `slots`
// slots, added to row `row` of `gradients` with the factor `sign`.
void addPointRow(const Eigen::Vector3d& p, const Eigen::Vector3d& n, std::size_t slots, double sign,
                 const ChainMotion& motion, const JacobianCalculator::JointFrameCache& frames,
                 Eigen::MatrixXd& gradients, Eigen::Index row) {
  for (std::size_t k = 0; k < slots; ++k) {
    const Eigen::Vector3d& z = frames.joint_axes[k];
    const double rate = motion.slides(k) ? n.dot(z) : n.dot(z.cross(p - frames.joint_positions[k]));
    gradients(row, static_cast<Eigen::Index>(k)) += sign * rate;
  }
}

}  // namespace

ChainMotion::ChainMotion(const Robot& robot, const KinematicChain& chain) {
  const auto& slots = chain.getJointTypes();
  sliding_.resize(slots.size());
  for (std::size_t k = 0; k < slots.size(); ++k) {
    sliding_[k] = slots[k] == JointType::Prismatic ? 1 : 0;
  }
  // The links of the path: each moves with every slot before it.
  const auto& path_links = chain.getLinkNames();
  const auto& path_joints = chain.getAllJoints();
  std::size_t moving = 0;
  for (std::size_t i = 0; i < path_links.size(); ++i) {
    if (i > 0) {
      const int slot = lastSlotOf(*path_joints[i - 1], chain);
      if (slot >= 0) moving = std::max(moving, static_cast<std::size_t>(slot) + 1);
    }
    moving_slots_[path_links[i]] = moving;
  }
  // Any other link takes the count of the first path link above it; a link
  // whose walk up ends without meeting the path does not move.
  const std::unordered_set<std::string> on_path(path_links.begin(), path_links.end());
  for (const auto& link : robot.getLinks()) {
    const std::string& name = link->getName();
    if (on_path.count(name) != 0) continue;
    std::string current = name;
    std::size_t steps = 0;
    while (on_path.count(current) == 0 && steps++ <= robot.getJoints().size()) {
      const auto parent = robot.getParentJoint(current);
      if (!parent) break;
      current = parent->getParentLink();
    }
    const auto found =
        on_path.count(current) != 0 ? moving_slots_.find(current) : moving_slots_.end();
    if (found != moving_slots_.end()) moving_slots_[name] = found->second;
  }
}

std::size_t ChainMotion::movingSlots(const std::string& link) const {
  const auto found = moving_slots_.find(link);
  return found == moving_slots_.end() ? 0 : found->second;
}

void contactRows(const std::vector<Proximity>& near, double within, const ChainMotion& motion,
                 const JacobianCalculator::JointFrameCache& frames, ContactRows& rows) {
  const auto dof = static_cast<Eigen::Index>(frames.joint_axes.size());
  if (rows.gradients.rows() != static_cast<Eigen::Index>(kMaxContactRows) ||
      rows.gradients.cols() != dof) {
    rows.gradients.resize(static_cast<Eigen::Index>(kMaxContactRows), dof);
    rows.distances.resize(static_cast<Eigen::Index>(kMaxContactRows));
  }
  rows.count = 0;
  for (const Proximity& pair : near) {
    if (rows.count == static_cast<Eigen::Index>(kMaxContactRows) || !(pair.distance < within)) {
      break;
    }
    const Eigen::Vector3d between = pair.point_b - pair.point_a;
    const double length = between.norm();
    if (length < kSmallestSeparation) continue;
    const Eigen::Vector3d n = (pair.distance < 0.0 ? -1.0 : 1.0) / length * between;
    rows.gradients.row(rows.count).setZero();
    addPointRow(pair.point_a, n, motion.movingSlots(pair.link_a), -1.0, motion, frames,
                rows.gradients, rows.count);
    if (!pair.b_is_obstacle) {
      addPointRow(pair.point_b, n, motion.movingSlots(pair.link_b), 1.0, motion, frames,
                  rows.gradients, rows.count);
    }
    rows.distances[rows.count] = pair.distance;
    ++rows.count;
  }
}

bool CollisionSteps::accept(CollisionQuery& query, const Eigen::VectorXd& q, double margin) {
  near_ = query.proximities(q, margin + RobustIKSolver::kClearanceWindow);
  verdict.checked = true;
  verdict.clearance =
      near_.empty() ? std::numeric_limits<double>::infinity() : near_.front().distance;
  // As CollisionQuery::isColliding: closer than the margin, touching when it is 0.
  verdict.free = margin > 0.0 ? !(verdict.clearance < margin) : verdict.clearance > 0.0;
  return verdict.free;
}

void CollisionSteps::keepIfLeastColliding(const Eigen::VectorXd& q, double norm,
                                          const Vector6d& error) {
  if (colliding.found && !(verdict.clearance > colliding.verdict.clearance)) return;
  colliding.found = true;
  colliding.q = q;
  colliding.norm = norm;
  colliding.error = error;
  colliding.verdict = verdict;
}

const ContactStep& CollisionSteps::nearContacts(
    CollisionQuery& query, const JacobianCalculator& kinematics, const KinematicChain& chain,
    const Eigen::VectorXd& q, double margin, CollisionAvoidance avoidance, bool near_is_current) {
  const double activation = margin + RobustIKSolver::kActivationDistance;
  if (!near_is_current) near_ = query.proximities(q, activation);
  const auto dof = static_cast<std::size_t>(q.size());
  if (frames_.joint_axes.size() != dof) {
    frames_.joint_axes.resize(dof);
    frames_.joint_positions.resize(dof);
    frames_jacobian_.resize(6, q.size());
  }
  kinematics.computeAnalyticalJacobian(q, chain, frames_, frames_jacobian_);
  contactRows(near_, activation, motion, frames_, rows_);
  step_.rows = &rows_;
  step_.as_constraints = avoidance == CollisionAvoidance::Constraint;
  // The rows aim past the margin: the linearised distance overestimates the
  // real one on curved surfaces.
  step_.target = margin + kContactTarget;
  step_.activation = activation;
  step_.weight = kRepulsionWeight;
  return step_;
}

}  // namespace detail
}  // namespace yarvel
