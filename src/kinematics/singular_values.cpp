/*
 * Computes singular values alone, without the singular vectors, after two early returns that keep
 * matrices without columns and matrices with non-finite entries away from the decomposition.
 */
#include "kinematics/singular_values.hpp"

#include <Eigen/SVD>
#include <algorithm>
#include <limits>

namespace yarvel::detail {

Eigen::VectorXd singularValues(const Eigen::MatrixXd& jacobian) {
  if (jacobian.cols() == 0) return Eigen::VectorXd();
  if (!jacobian.allFinite()) {
    return Eigen::VectorXd::Constant(std::min(jacobian.rows(), jacobian.cols()),
                                     std::numeric_limits<double>::quiet_NaN());
  }
  return Eigen::JacobiSVD<Eigen::MatrixXd>(jacobian).singularValues();
}

}  // namespace yarvel::detail
