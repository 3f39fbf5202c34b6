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

using detail::PoseAccumulator;
using detail::singularValues;

// blockdiag(R, R) * J: re-expresses both halves of every twist column.
Eigen::MatrixXd rotateTwistColumns(const Eigen::Matrix3d& rotation,
                                   const Eigen::MatrixXd& jacobian) {
  Eigen::MatrixXd result(6, jacobian.cols());
  result.topRows<3>().noalias() = rotation * jacobian.topRows<3>();
  result.bottomRows<3>().noalias() = rotation * jacobian.bottomRows<3>();
  return result;
}

// A Jacobian without columns maps no joint motion to any twist, so it is
// treated as having a smallest singular value of zero.
double smallestSingularValue(const Eigen::VectorXd& values) {
  return values.size() == 0 ? 0.0 : values[values.size() - 1];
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

std::string JacobianCalculator::resolveLink(const std::string& link) const {
  return link.empty() ? end_link_ : link;
}

const KinematicChain& JacobianCalculator::ensureChain(const std::string& link) const {
  const auto found = chains_.find(link);
  if (found != chains_.end()) return *found->second;
  auto chain = std::make_unique<KinematicChain>(robot_, link, base_link_);
  return *chains_.emplace(link, std::move(chain)).first->second;
}

JacobianCalculator::JointFrameCache& JacobianCalculator::ensureCache(const std::string& link,
                                                                     std::size_t dof) const {
  auto found = frame_caches_.find(link);
  if (found == frame_caches_.end()) found = frame_caches_.emplace(link, JointFrameCache{}).first;
  JointFrameCache& cache = found->second;
  if (cache.joint_axes.size() != dof) {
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
  PoseAccumulator pose;
  std::size_t k = 0;
  for (const auto& joint_ptr : chain.getAllJoints()) {
    const Joint& joint = *joint_ptr;
    pose.append(joint.getOrigin());
    if (!joint.isActuated() || k >= dof) continue;
    cache.joint_axes[k].noalias() = pose.rotation * joint.getAxis();
    cache.joint_positions[k] = pose.translation;
    pose.appendMotion(joint, joint_angles[static_cast<Eigen::Index>(k)]);
    ++k;
  }
  // The pose now includes trailing fixed joints: this is the target link's origin.
  cache.end_position = pose.translation;

  const auto& actuated = chain.getJoints();
  for (std::size_t i = 0; i < dof; ++i) {
    const Eigen::Vector3d& z = cache.joint_axes[i];
    auto column = jacobian.col(static_cast<Eigen::Index>(i));
    if (actuated[i]->getType() == JointType::Prismatic) {
      column.head<3>() = z;
      column.tail<3>().setZero();
    } else {
      column.head<3>() = z.cross(cache.end_position - cache.joint_positions[i]);
      column.tail<3>() = z;
    }
  }
}

Eigen::MatrixXd JacobianCalculator::compute(const Eigen::VectorXd& joint_angles, JacobianType type,
                                            const std::string& target_link) const {
  const std::string& link = target_link.empty() ? end_link_ : target_link;
  const KinematicChain& chain = ensureChain(link);
  const std::size_t dof = chain.getNumJoints();
  if (static_cast<std::size_t>(joint_angles.size()) < dof) {
    throw std::invalid_argument(
        "Joint vector size is smaller than chain DOF for Jacobian computation");
  }
  JointFrameCache& cache = ensureCache(link, dof);
  Eigen::MatrixXd jacobian(6, static_cast<Eigen::Index>(dof));
  computeAnalyticalJacobian(joint_angles, chain, cache, jacobian);
  if (type == JacobianType::Analytic) return jacobian;

  auto found = forward_kinematics_.find(link);
  if (found == forward_kinematics_.end()) {
    found = forward_kinematics_
                .emplace(link, std::make_unique<ForwardKinematics>(robot_, link, base_link_))
                .first;
  }
  const Eigen::VectorXd values = joint_angles.head(static_cast<Eigen::Index>(dof));
  const Transform pose = found->second->compute(values, false);
  return convertJacobian(jacobian, pose, JacobianType::Analytic, JacobianType::Geometric);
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
