#include "yarvel/jacobian_calculator.hpp"

#include <Eigen/LU>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "kinematics/pose_accumulator.hpp"
#include "kinematics/singular_values.hpp"

namespace yarvel {
namespace {

using detail::JointSnapshot;
using detail::PoseAccumulator;
using detail::singularValues;

// blockdiag(R, R) * J: re-expresses both halves of every twist column. A
// matrix without columns has no blocks to form.
Eigen::MatrixXd rotateTwistColumns(const Eigen::Matrix3d& rotation,
                                   const Eigen::MatrixXd& jacobian) {
  Eigen::MatrixXd result(6, jacobian.cols());
  if (jacobian.cols() == 0) return result;
  result.topRows<3>().noalias() = rotation * jacobian.topRows<3>();
  result.bottomRows<3>().noalias() = rotation * jacobian.bottomRows<3>();
  return result;
}

// A Jacobian without columns maps no joint motion to any twist, so it is
// treated as having a smallest singular value of zero.
double smallestSingularValue(const Eigen::VectorXd& values) {
  return values.size() == 0 ? 0.0 : values[values.size() - 1];
}

// walkJacobian (below) for a chain with mimic joints, where several joints of the path
// add to one column, each times its multiplier (d value / d slot). No column can
// hold one joint's origin while the walk goes on, so it sums m z in rows 3-5
// and -m (z x o) in rows 0-2 for turning joints (m z in rows 0-2 for sliding
// ones), and z x (end - o) = z x end - z x o finishes it once the end is known.
// With `cache`, each slot's entries are those of the last joint it drives.
[[gnu::noinline]] void walkJacobianWithMimics(const std::vector<JointSnapshot>& joints,
                                              const Eigen::VectorXd& q, Eigen::MatrixXd& jacobian,
                                              PoseAccumulator& pose,
                                              JacobianCalculator::JointFrameCache* cache,
                                              JacobianType type) {
  jacobian.setZero();
  detail::forEachJoint(joints, 0, joints.size(), q,
                       [&](std::size_t, const JointSnapshot& joint, double c, double s) {
                         pose.appendOrigin(joint);
                         if (joint.value_index < 0) return;
                         auto column = jacobian.col(joint.value_index);
                         const Eigen::Vector3d z = pose.axisInFrame(joint);
                         const double rate = joint.mimics ? joint.multiplier : 1.0;
                         switch (joint.type) {
                           case JointType::Prismatic:
                             column.head<3>() += rate * z;
                             break;
                           case JointType::Revolute:
                           case JointType::Continuous:
                             column.head<3>() -= rate * z.cross(pose.translation);
                             column.tail<3>() += rate * z;
                             break;
                           default:
                             break;
                         }
                         if (cache) {
                           cache->joint_positions[joint.value_index] = pose.translation;
                           cache->joint_axes[joint.value_index] = z;
                         }
                         pose.appendMotion(joint, q, c, s);
                       });
  const Eigen::Vector3d end = pose.translation;
  if (cache) cache->end_position = end;
  const Eigen::Matrix3d to_end_frame = pose.rotation.transpose();
  for (Eigen::Index k = 0; k < jacobian.cols(); ++k) {
    auto column = jacobian.col(k);
    // Zero for sliding joints, whose rows 3-5 stay zero.
    const Eigen::Vector3d angular = column.tail<3>();
    column.head<3>() += angular.cross(end);
    if (type != JacobianType::Analytic) {
      const Eigen::Vector3d linear = column.head<3>();
      column.head<3>().noalias() = to_end_frame * linear;
      column.tail<3>().noalias() = to_end_frame * angular;
    }
  }
}

// One pass over a chain: the Jacobian of kind `type` into `jacobian` (6 x DOF,
// sized by the caller) and the target pose into `pose`. While walking, column k
// holds the joint's origin o_k in rows 0-2 and its axis z_k in rows 3-5; once
// the end position is known the columns are finished in place, as the Analytic
// (base-frame) twist. For the Geometric kind each finished column is then
// re-expressed in the end link's frame, blockdiag(R^T, R^T) times the column,
// while it is at hand. With `cache`, z_k, o_k and the end position are also
// stored there. A chain with mimic joints takes the way above instead.
void walkJacobian(const std::vector<JointSnapshot>& joints, bool has_mimics,
                  const Eigen::VectorXd& q, Eigen::MatrixXd& jacobian, PoseAccumulator& pose,
                  JacobianCalculator::JointFrameCache* cache, JacobianType type) {
  if (has_mimics) {
    walkJacobianWithMimics(joints, q, jacobian, pose, cache, type);
    return;
  }
  detail::forEachJoint(joints, 0, joints.size(), q,
                       [&](std::size_t, const JointSnapshot& joint, double c, double s) {
                         pose.appendOrigin(joint);
                         if (joint.value_index < 0) return;
                         auto column = jacobian.col(joint.value_index);
                         column.head<3>() = pose.translation;
                         column.tail<3>() = pose.axisInFrame(joint);
                         pose.appendMotion(joint, q, c, s);
                       });
  // The pose now includes trailing fixed joints: this is the target link's origin.
  const Eigen::Vector3d end = pose.translation;
  if (cache) cache->end_position = end;
  const bool in_end_frame = type != JacobianType::Analytic;
  const Eigen::Matrix3d to_end_frame = pose.rotation.transpose();
  for (const JointSnapshot& joint : joints) {
    if (joint.value_index < 0) continue;
    auto column = jacobian.col(joint.value_index);
    const Eigen::Vector3d origin = column.head<3>();
    const Eigen::Vector3d z = column.tail<3>();
    if (cache) {
      cache->joint_positions[joint.value_index] = origin;
      cache->joint_axes[joint.value_index] = z;
    }
    switch (joint.type) {
      case JointType::Prismatic:
        column.head<3>() = z;
        column.tail<3>().setZero();
        break;
      default:
        column.head<3>() = z.cross(end - origin);
        break;
    }
    if (in_end_frame) {
      const Eigen::Vector3d linear = column.head<3>();
      const Eigen::Vector3d angular = column.tail<3>();
      column.head<3>().noalias() = to_end_frame * linear;
      column.tail<3>().noalias() = to_end_frame * angular;
    }
  }
}

void requireJointValues(const Eigen::VectorXd& joint_angles, std::size_t dof) {
  if (static_cast<std::size_t>(joint_angles.size()) < dof) {
    throw std::invalid_argument(
        "Joint vector size is smaller than chain DOF for Jacobian computation");
  }
}

// The values of a call are those of the target's own chain, or those of the
// calculator's whole chain when the target lies on it (its first entries then
// belong to the target's chain). Any other length is a vector meant for another
// chain, whose answer would be silently wrong.
void requireJointValues(const Eigen::VectorXd& joint_angles, std::size_t dof, std::size_t end_dof) {
  requireJointValues(joint_angles, dof);
  const auto size = static_cast<std::size_t>(joint_angles.size());
  if (size != dof && size != end_dof) {
    throw std::invalid_argument("Joint vector size (" + std::to_string(size) +
                                ") does not match chain DOF (" + std::to_string(dof) +
                                ") for Jacobian computation");
  }
}

}  // namespace

JacobianCalculator::JacobianCalculator(std::shared_ptr<const Robot> robot,
                                       const std::string& end_link, const std::string& base_link)
    : robot_(std::move(robot)) {
  if (!robot_) throw std::invalid_argument("Robot pointer cannot be null for JacobianCalculator");
  base_link_ = base_link.empty() ? robot_->getRootLink() : base_link;
  end_link_ = end_link.empty() ? robot_->getRootLink() : end_link;
  if (!robot_->getLink(end_link_)) {
    throw std::invalid_argument("End link not found in robot model: " + end_link_);
  }
  if (!robot_->getLink(base_link_)) {
    throw std::invalid_argument("Base link not found in robot model: " + base_link_);
  }
}

JacobianCalculator::JacobianCalculator(const JacobianCalculator& other)
    : robot_(other.robot_), base_link_(other.base_link_), end_link_(other.end_link_) {
  // The scratch caches are not copied: they hold nothing between calls, and the
  // copy's own are then allocated by the thread that uses it.
  for (const auto& [link, chain] : other.chains_) {
    chains_.emplace(link, std::make_unique<KinematicChain>(*chain));
  }
  if (other.end_chain_) end_chain_ = chains_.at(end_link_).get();
  end_chain_unbuildable_ = other.end_chain_unbuildable_;
}

JacobianCalculator& JacobianCalculator::operator=(const JacobianCalculator& other) {
  if (this != &other) *this = JacobianCalculator(other);
  return *this;
}

JacobianCalculator::JacobianCalculator(JacobianCalculator&& other) noexcept = default;
JacobianCalculator& JacobianCalculator::operator=(JacobianCalculator&& other) noexcept = default;
JacobianCalculator::~JacobianCalculator() = default;

std::string JacobianCalculator::resolveLink(const std::string& link) const {
  return link.empty() ? end_link_ : link;
}

const KinematicChain& JacobianCalculator::ensureChain(const std::string& link) const {
  const auto found = chains_.find(link);
  if (found != chains_.end()) return *found->second;
  auto chain = std::make_unique<KinematicChain>(robot_, link, base_link_);
  return *chains_.emplace(link, std::move(chain)).first->second;
}

const KinematicChain& JacobianCalculator::endChain() const {
  if (!end_chain_) end_chain_ = &ensureChain(end_link_);
  return *end_chain_;
}

const KinematicChain* JacobianCalculator::tryEndChain() const {
  if (end_chain_ || end_chain_unbuildable_) return end_chain_;
  try {
    return &endChain();
  } catch (const std::runtime_error&) {
  } catch (const std::invalid_argument&) {
  }
  // An end link that is not below the base still leaves every other target usable.
  end_chain_unbuildable_ = true;
  return nullptr;
}

JacobianCalculator::JointFrameCache& JacobianCalculator::ensureCache(const std::string& link,
                                                                     std::size_t dof) const {
  auto found = frame_caches_.find(link);
  if (found == frame_caches_.end()) found = frame_caches_.emplace(link, JointFrameCache{}).first;
  JointFrameCache& cache = found->second;
  if (cache.joint_axes.size() != dof || cache.joint_positions.size() != dof) {
    cache.joint_axes.resize(dof);
    cache.joint_positions.resize(dof);
  }
  return cache;
}

void JacobianCalculator::computeAnalyticalJacobian(const Eigen::VectorXd& joint_angles,
                                                   const KinematicChain& chain,
                                                   JointFrameCache& cache,
                                                   Eigen::MatrixXd& jacobian) const {
  const std::size_t dof = chain.getNumJoints();
  requireJointValues(joint_angles, dof);
  if (cache.joint_axes.size() != dof || cache.joint_positions.size() != dof) {
    throw std::invalid_argument("Jacobian cache is sized for " +
                                std::to_string(cache.joint_axes.size()) +
                                " joints, the chain has " + std::to_string(dof));
  }
  if (jacobian.rows() != 6 || static_cast<std::size_t>(jacobian.cols()) != dof) {
    throw std::invalid_argument("Jacobian matrix is " + std::to_string(jacobian.rows()) + " x " +
                                std::to_string(jacobian.cols()) + ", expected 6 x " +
                                std::to_string(dof));
  }
  PoseAccumulator pose;
  walkJacobian(chain.snapshot_, chain.has_mimics_, joint_angles, jacobian, pose, &cache,
               JacobianType::Analytic);
}

Eigen::MatrixXd JacobianCalculator::compute(const Eigen::VectorXd& joint_angles, JacobianType type,
                                            const std::string& target_link) const {
  const KinematicChain& chain = target_link.empty() ? endChain() : ensureChain(target_link);
  const std::size_t dof = chain.getNumJoints();
  const KinematicChain* end_chain = target_link.empty() ? &chain : tryEndChain();
  requireJointValues(joint_angles, dof, end_chain ? end_chain->getNumJoints() : dof);
  Eigen::MatrixXd jacobian(6, static_cast<Eigen::Index>(dof));
  PoseAccumulator pose;
  walkJacobian(chain.snapshot_, chain.has_mimics_, joint_angles, jacobian, pose, nullptr, type);
  return jacobian;
}

void JacobianCalculator::computeInto(const Eigen::VectorXd& joint_angles, Eigen::MatrixXd& jacobian,
                                     JacobianType type) const {
  Transform pose;
  computePoseAndJacobian(joint_angles, pose, jacobian, type);
}

void JacobianCalculator::computePoseAndJacobian(const Eigen::VectorXd& joint_angles,
                                                Transform& pose, Eigen::MatrixXd& jacobian,
                                                JacobianType type) const {
  const KinematicChain& chain = endChain();
  const std::size_t dof = chain.getNumJoints();
  requireJointValues(joint_angles, dof, dof);
  jacobian.resize(6, static_cast<Eigen::Index>(dof));  // no-op when the shape is right
  PoseAccumulator accumulator;
  walkJacobian(chain.snapshot_, chain.has_mimics_, joint_angles, jacobian, accumulator, nullptr,
               type);
  pose = accumulator.toTransform();
}

Eigen::MatrixXd JacobianCalculator::convertJacobian(const Eigen::MatrixXd& jacobian,
                                                    const Transform& transform, JacobianType from,
                                                    JacobianType to) {
  if (jacobian.rows() != 6) {
    throw std::invalid_argument("Jacobian must have 6 rows, got " +
                                std::to_string(jacobian.rows()));
  }
  if (from == to) return jacobian;
  if (from == JacobianType::Analytic && to == JacobianType::Geometric) {
    return rotateTwistColumns(transform.rotation().transpose(), jacobian);
  }
  if (from == JacobianType::Geometric && to == JacobianType::Analytic) {
    return rotateTwistColumns(transform.rotation(), jacobian);
  }
  throw std::invalid_argument("Unsupported Jacobian conversion requested");
}

double JacobianCalculator::getManipulability(const Eigen::VectorXd& joint_angles, JacobianType type,
                                             const std::string& target_link) const {
  const Eigen::MatrixXd jacobian = compute(joint_angles, type, target_link);
  // The smaller Gram matrix has the same non-zero determinant structure.
  const Eigen::MatrixXd gram = jacobian.cols() < 6
                                   ? Eigen::MatrixXd(jacobian.transpose() * jacobian)
                                   : Eigen::MatrixXd(jacobian * jacobian.transpose());
  if (gram.size() == 0) return 1.0;
  const double determinant = Eigen::PartialPivLU<Eigen::MatrixXd>(gram).determinant();
  return determinant < 0 ? 0.0 : std::sqrt(determinant);
}

double JacobianCalculator::getConditionNumber(const Eigen::VectorXd& joint_angles,
                                              JacobianType type,
                                              const std::string& target_link) const {
  const Eigen::VectorXd values = singularValues(compute(joint_angles, type, target_link));
  const double smallest = smallestSingularValue(values);
  if (smallest <= std::numeric_limits<double>::epsilon()) {
    return std::numeric_limits<double>::infinity();
  }
  return values[0] / smallest;
}

bool JacobianCalculator::isSingular(const Eigen::VectorXd& joint_angles, double threshold,
                                    JacobianType type, const std::string& target_link) const {
  const Eigen::VectorXd values = singularValues(compute(joint_angles, type, target_link));
  return threshold > smallestSingularValue(values);
}

Eigen::MatrixXd JacobianCalculator::computeJacobianDerivative(const Eigen::VectorXd&,
                                                              const Eigen::VectorXd&, JacobianType,
                                                              const std::string&) const {
  throw std::runtime_error("computeJacobianDerivative not implemented for Analytical Jacobian");
}

}  // namespace yarvel
