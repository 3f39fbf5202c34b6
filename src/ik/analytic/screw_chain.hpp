#pragma once

// A six-revolute chain as the closed form sees it: each joint's axis (unit
// direction and a point on it, base frame) at the zero configuration, and the
// end link's pose there, so that FK(q) = E1(q1) ... E6(q6) M with Ei the
// rotation by qi about axis i. The closed form works on this product and
// reduces it to the subproblems of subproblems.hpp.

#include <Eigen/Geometry>
#include <array>
#include <optional>
#include <vector>

#include "yarvel/analytic_ik.hpp"
#include "yarvel/kinematic_chain.hpp"

namespace yarvel::analytic {

using Branch = std::array<double, 6>;

struct ScrewChain {
  std::array<Eigen::Vector3d, 6> direction;
  std::array<Eigen::Vector3d, 6> point;
  Eigen::Isometry3d end_at_zero = Eigen::Isometry3d::Identity();
  /// Sum of the distances between consecutive joint origins and to the end link.
  double length_scale = 1.0;

  /// The axes of `chain` at zero; empty unless the chain is six revolute or
  /// continuous joints, none of them a mimic.
  static std::optional<ScrewChain> of(const KinematicChain& chain);

  /// The same chain read from the end: axis k is axis 5 - k turned the other
  /// way, so that its product with the same angles is the inverse product.
  ScrewChain reversed() const;

  /// The rigid motion Ei(angle).
  Eigen::Isometry3d motion(int i, double angle) const;
};

/// The structure of `screws` read from the base (one of the first three
/// non-None values of AnalyticStructure, or None).
AnalyticStructure forwardStructure(const ScrewChain& screws, double tolerance);

/// The branches of E1 ... E6 = `product` for a chain whose forward structure is
/// `structure`, appended to `out` (angles not wrapped). `seed` picks the free
/// angle where a singular target leaves one free.
void solveProduct(const ScrewChain& screws, AnalyticStructure structure,
                  const Eigen::Isometry3d& product, const Branch& seed, std::vector<Branch>& out);

}  // namespace yarvel::analytic
