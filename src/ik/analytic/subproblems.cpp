#include "ik/analytic/subproblems.hpp"

#include <Eigen/Geometry>
#include <cmath>

namespace yarvel::analytic {

namespace {

/// The angles theta0 +/- acos(c), with c clamped onto [-1, 1] when it lies
/// outside by no more than the reach slack; one angle when c is +/-1.
void addArcAngles(double theta0, double c, Angles& out) {
  if (std::abs(c) > 1.0 + kReachSlack) return;
  if (c >= 1.0 || c <= -1.0) {
    out.add(theta0 + (c > 0.0 ? 0.0 : M_PI));
    return;
  }
  const double spread = std::acos(c);
  out.add(theta0 + spread);
  out.add(theta0 - spread);
}

Eigen::Vector3d across(const Eigen::Vector3d& k, const Eigen::Vector3d& u) {
  return u - k * k.dot(u);
}

}  // namespace

Eigen::Matrix3d rotation(const Eigen::Vector3d& k, double angle) {
  return Eigen::AngleAxisd(angle, k).toRotationMatrix();
}

double turnAngle(const Eigen::Vector3d& k, const Eigen::Vector3d& u, const Eigen::Vector3d& v) {
  const Eigen::Vector3d a = across(k, u);
  const Eigen::Vector3d b = across(k, v);
  return std::atan2(k.dot(a.cross(b)), a.dot(b));
}

Angles angleAtDistance(const Eigen::Vector3d& k, const Eigen::Vector3d& u, const Eigen::Vector3d& v,
                       double distance) {
  Angles out;
  const Eigen::Vector3d a = across(k, u);
  const Eigen::Vector3d b = across(k, v);
  const double along = k.dot(u - v);
  const double planar2 = distance * distance - along * along;
  const double na = a.norm();
  const double nb = b.norm();
  const double scale = std::max({na * nb, distance * distance, 1e-300});
  if (na * nb <= 1e-12 * scale) return out;  // u or v on the axis: any angle or none
  if (planar2 < -kReachSlack * scale) return out;
  // |a|^2 + |b|^2 - 2 |a| |b| cos(phi) = planar distance^2, phi the angle from turned a to b.
  const double c = (na * na + nb * nb - std::max(planar2, 0.0)) / (2.0 * na * nb);
  const double theta0 = std::atan2(k.dot(a.cross(b)), a.dot(b));
  addArcAngles(theta0, c, out);
  return out;
}

Angles angleOntoPlane(const Eigen::Vector3d& k, const Eigen::Vector3d& u, const Eigen::Vector3d& h,
                      double d) {
  // h . R u = (h.k)(k.u) + cos(theta) h.(u across k) + sin(theta) h.(k x u).
  Angles out;
  const double a = h.dot(across(k, u));
  const double b = h.dot(k.cross(u));
  const double rest = d - h.dot(k) * k.dot(u);
  const double radius = std::hypot(a, b);
  if (radius <= 1e-12 * std::max(u.norm(), 1e-300)) return out;  // the plane holds all or none
  addArcAngles(std::atan2(b, a), rest / radius, out);
  return out;
}

AnglePairs anglesAboutTwoAxes(const Eigen::Vector3d& k1, const Eigen::Vector3d& k2,
                              const Eigen::Vector3d& u, const Eigen::Vector3d& v) {
  // x = rotation(k2, theta2) u = rotation(k1, -theta1) v keeps k2.u and k1.v:
  // x = alpha k1 + beta k2 + gamma (k1 x k2), |x| = |u|.
  AnglePairs out;
  const double c = k1.dot(k2);
  const double s2 = 1.0 - c * c;
  if (s2 <= 1e-12) return out;
  const double alpha = (k1.dot(v) - c * k2.dot(u)) / s2;
  const double beta = (k2.dot(u) - c * k1.dot(v)) / s2;
  const Eigen::Vector3d n = k1.cross(k2);
  const double in_plane = alpha * alpha + beta * beta + 2.0 * alpha * beta * c;
  double gamma2 = (u.squaredNorm() - in_plane) / n.squaredNorm();
  const double scale = std::max(u.squaredNorm(), 1e-300);
  if (gamma2 < -kReachSlack * scale) return out;
  gamma2 = std::max(gamma2, 0.0);
  const double gammas[2] = {std::sqrt(gamma2), -std::sqrt(gamma2)};
  const int count = gamma2 > 0.0 ? 2 : 1;
  for (int i = 0; i < count; ++i) {
    const Eigen::Vector3d x = alpha * k1 + beta * k2 + gammas[i] * n;
    out.second[out.count] = turnAngle(k2, u, x);
    out.first[out.count] = turnAngle(k1, x, v);
    ++out.count;
  }
  return out;
}

}  // namespace yarvel::analytic
