#pragma once

#include <Eigen/Core>
#include <Eigen/SVD>
#include <limits>

namespace yarvel::detail {

/// Singular values of a Jacobian, largest first: none for a matrix without
/// columns, and all NaN for a matrix with a non-finite entry (the SVD refuses
/// such input and would leave its values unset).
inline Eigen::VectorXd singularValues(const Eigen::MatrixXd& jacobian) {
  if (jacobian.cols() == 0) return Eigen::VectorXd();
  if (!jacobian.allFinite()) {
    return Eigen::VectorXd::Constant(std::min(jacobian.rows(), jacobian.cols()),
                                     std::numeric_limits<double>::quiet_NaN());
  }
  return Eigen::JacobiSVD<Eigen::MatrixXd>(jacobian).singularValues();
}

}  // namespace yarvel::detail
