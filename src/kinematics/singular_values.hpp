#pragma once

#include <Eigen/Core>

namespace yarvel::detail {

/// Singular values of a Jacobian, largest first: none for a matrix without
/// columns, and all NaN for a matrix with a non-finite entry (the SVD refuses
/// such input and would leave its values unset).
///
/// Defined in one source file so that the SVD is compiled once for the library.
Eigen::VectorXd singularValues(const Eigen::MatrixXd& jacobian);

}  // namespace yarvel::detail
