#pragma once

// The geometric subproblems that closed-form IK of a 6R chain reduces to: each
// finds the angles of one or two rotations about known axes that carry known
// points or directions onto known targets. All take unit axis directions.
// A subproblem returns no angle when the geometry has no solution; when a
// distance or a projection falls outside its range by less than kReachSlack
// (relative), it is clamped instead, so that a target on the workspace
// boundary keeps its (single, double-counted) solution.

#include <Eigen/Core>

namespace yarvel::analytic {

/// Relative slack by which a target may lie outside a subproblem's range and
/// still be clamped onto it (rounding of targets computed from FK).
constexpr double kReachSlack = 1e-9;

/// Up to two angles.
struct Angles {
  double value[2] = {0.0, 0.0};
  int count = 0;
  void add(double angle) { value[count++] = angle; }
};

/// Rotation matrix of `angle` about unit axis `k`.
Eigen::Matrix3d rotation(const Eigen::Vector3d& k, double angle);

/// The angle that best turns vector `u` onto vector `v` about unit axis `k`
/// (exact when both have the same component along k and length across it);
/// 0 when either has no component across k.
double turnAngle(const Eigen::Vector3d& k, const Eigen::Vector3d& u, const Eigen::Vector3d& v);

/// The angles theta with |rotation(k, theta) u - v| = distance.
Angles angleAtDistance(const Eigen::Vector3d& k, const Eigen::Vector3d& u, const Eigen::Vector3d& v,
                       double distance);

/// The angles theta with h . rotation(k, theta) u = d (a circle meeting a plane).
Angles angleOntoPlane(const Eigen::Vector3d& k, const Eigen::Vector3d& u, const Eigen::Vector3d& h,
                      double d);

/// Pairs (theta1, theta2) with rotation(k1, theta1) rotation(k2, theta2) u = v
/// about two axes through one point (k1 not parallel to k2). At most two.
struct AnglePairs {
  double first[2] = {0.0, 0.0};
  double second[2] = {0.0, 0.0};
  int count = 0;
};
AnglePairs anglesAboutTwoAxes(const Eigen::Vector3d& k1, const Eigen::Vector3d& k2,
                              const Eigen::Vector3d& u, const Eigen::Vector3d& v);

}  // namespace yarvel::analytic
