/*
 * Differentiates a pose function numerically, one joint value at a time, and stacks linear over
 * angular velocity in a 6 x n matrix; the ForwardKinematics overload only wraps compute() and
 * delegates.
 */
#include "support/numeric_jacobian.hpp"

namespace yarvel::testing {

Eigen::MatrixXd numericJacobian(const ForwardKinematics& fk, const Eigen::VectorXd& q,
                                JacobianType type) {
  return numericJacobian([&fk](const Eigen::VectorXd& values) { return fk.compute(values); }, q,
                         type);
}

Eigen::MatrixXd numericJacobian(const std::function<Transform(const Eigen::VectorXd&)>& poseOf,
                                const Eigen::VectorXd& q, JacobianType type) {
  const double h = 1e-6;
  const Transform pose = poseOf(q);
  Eigen::MatrixXd j(6, q.size());
  for (Eigen::Index i = 0; i < q.size(); ++i) {
    Eigen::VectorXd plus = q;
    Eigen::VectorXd minus = q;
    plus[i] += h;
    minus[i] -= h;
    const Transform tp = poseOf(plus);
    const Transform tm = poseOf(minus);
    const Eigen::Vector3d v = (tp.translation() - tm.translation()) / (2 * h);
    const Eigen::Matrix3d skew =
        (tp.rotation() - tm.rotation()) / (2 * h) * pose.rotation().transpose();
    // The skew matrix of w holds w.x at (2,1), w.y at (0,2) and w.z at (1,0).
    const Eigen::Vector3d w(skew(2, 1), skew(0, 2), skew(1, 0));
    j.col(i) << v, w;
  }
  if (type == JacobianType::Geometric) {
    // Both halves are in base coordinates up to here; R^T turns them into the end link's frame.
    const Eigen::Matrix3d rt = pose.rotation().transpose();
    j.topRows<3>() = rt * j.topRows<3>();
    j.bottomRows<3>() = rt * j.bottomRows<3>();
  }
  return j;
}

}  // namespace yarvel::testing
