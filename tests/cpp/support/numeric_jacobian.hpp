#pragma once

#include <Eigen/Core>
#include <functional>

#include "yarvel/forward_kinematics.hpp"
#include "yarvel/jacobian_calculator.hpp"

namespace yarvel::testing {

/// Finite-difference reference (central differences, step 1e-6): column i of
/// the Analytic Jacobian is the velocity of the end link's origin and the
/// angular velocity (from dR R^T) when joint value i moves, in base
/// coordinates; the Geometric one is the same twist in the end link's frame.
Eigen::MatrixXd numericJacobian(const ForwardKinematics& fk, const Eigen::VectorXd& q,
                                JacobianType type);

/// The same reference for any pose map: `pose` gives the link's pose for a
/// joint vector (a whole-robot one, for instance).
Eigen::MatrixXd numericJacobian(const std::function<Transform(const Eigen::VectorXd&)>& pose,
                                const Eigen::VectorXd& q, JacobianType type);

}  // namespace yarvel::testing
