/*
 * Solves six-joint chains of known axis layouts without a search. ClosedForm::of models the chain
 * as screws and returns null when no structure fits. For a target, branches gets raw angle sets
 * from solveProduct, checks and refines each against the forward kinematics in polish, and drops
 * repeats; solutions then expands each branch into its whole-turn values within the limits and
 * sorts them by distance from the seed. A layout that shows only when read from the end is solved
 * on the reversed chain for the inverse motion.
 */
#include "ik/analytic/closed_form.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace yarvel {

namespace analytic {

namespace {

constexpr double kTwoPi = 2.0 * M_PI;

// The result lies in (-pi, pi]: 3.5 becomes about -2.783, and -pi is moved to pi so that a half
// turn has one value.
double wrapAngle(double angle) {
  double wrapped = std::remainder(angle, kTwoPi);
  if (wrapped <= -M_PI) wrapped += kTwoPi;
  return wrapped;
}

// Must name the same structures that readFromTheBase maps to a forward one, as branches uses the
// two together.
bool isReversed(AnalyticStructure structure) {
  return structure == AnalyticStructure::SphericalBaseParallelElbow ||
         structure == AnalyticStructure::SphericalBaseIntersectingWrist ||
         structure == AnalyticStructure::ThreeParallelBasePair;
}

/// The structure a reversed chain's forward structure stands for.
AnalyticStructure readFromTheEnd(AnalyticStructure forward) {
  switch (forward) {
    case AnalyticStructure::SphericalWristParallelShoulder:
      return AnalyticStructure::SphericalBaseParallelElbow;
    case AnalyticStructure::SphericalWristIntersectingShoulder:
      return AnalyticStructure::SphericalBaseIntersectingWrist;
    case AnalyticStructure::ThreeParallelWristPair:
      return AnalyticStructure::ThreeParallelBasePair;
    default:
      return AnalyticStructure::None;
  }
}

/// The forward structure that solves a reversed one, on the reversed chain.
AnalyticStructure readFromTheBase(AnalyticStructure reversed) {
  switch (reversed) {
    case AnalyticStructure::SphericalBaseParallelElbow:
      return AnalyticStructure::SphericalWristParallelShoulder;
    case AnalyticStructure::SphericalBaseIntersectingWrist:
      return AnalyticStructure::SphericalWristIntersectingShoulder;
    case AnalyticStructure::ThreeParallelBasePair:
      return AnalyticStructure::ThreeParallelWristPair;
    default:
      return reversed;
  }
}

AnalyticStructure structureOf(const ScrewChain& screws) {
  // The forward reading wins when both fit, so such a chain is solved as it stands.
  const AnalyticStructure forward = forwardStructure(screws, kAnalyticAxisTolerance);
  if (forward != AnalyticStructure::None) return forward;
  return readFromTheEnd(forwardStructure(screws.reversed(), kAnalyticAxisTolerance));
}

/// Position error (target - pose) and the rotation vector from pose to target,
/// both in the base frame.
Eigen::Matrix<double, 6, 1> poseError(const Eigen::Isometry3d& target,
                                      const Eigen::Isometry3d& pose) {
  Eigen::Matrix<double, 6, 1> error;
  error.head<3>() = target.translation() - pose.translation();
  // The target stands on the left, which puts the rotation vector in the base frame, the frame of
  // the Jacobian's angular rows. The other order would give it in the end link's frame.
  const Eigen::AngleAxisd turn(target.linear() * pose.linear().transpose());
  error.tail<3>() = turn.angle() * turn.axis();
  return error;
}

/// The end pose of `q` (the product of the joints' motions and the end at
/// zero) and, when `jacobian` is given, its 6 x 6 Jacobian (linear velocity of
/// the end link's origin, then angular velocity, base frame).
template <typename Vector>
Eigen::Isometry3d productPose(const ScrewChain& s, const Vector& q,
                              Eigen::Matrix<double, 6, 6>* jacobian) {
  Eigen::Isometry3d carried = Eigen::Isometry3d::Identity();
  std::array<Eigen::Vector3d, 6> axes;
  std::array<Eigen::Vector3d, 6> points;
  for (int i = 0; i < 6; ++i) {
    // The axis and point are taken before this joint's own motion is multiplied in: only the
    // joints before it move them.
    axes[i] = carried.linear() * s.direction[i];
    points[i] = carried * s.point[i];
    carried = carried * s.motion(i, q[i]);
  }
  Eigen::Isometry3d pose = carried * s.end_at_zero;
  if (jacobian != nullptr) {
    for (int i = 0; i < 6; ++i) {
      // The column needs the final end position, hence a second loop after all motions are known.
      // Any point on the axis gives the same cross product.
      jacobian->block<3, 1>(0, i) = axes[i].cross(pose.translation() - points[i]);
      jacobian->block<3, 1>(3, i) = axes[i];
    }
  }
  return pose;
}

}  // namespace

ClosedForm::ClosedForm(const ForwardKinematics& fk, const ScrewChain& screws,
                       AnalyticStructure structure)
    : fk_(fk), screws_(screws), structure_(structure) {
  const KinematicChain& chain = fk.getChain();
  for (std::size_t j = 0; j < chain.getNumJoints(); ++j) limits_.push_back(chain.getJointLimits(j));
}

std::shared_ptr<const ClosedForm> ClosedForm::of(const ForwardKinematics& fk) {
  const auto screws = ScrewChain::of(fk.getChain());
  if (!screws) return nullptr;
  const AnalyticStructure structure = structureOf(*screws);
  if (structure == AnalyticStructure::None) return nullptr;
  return std::shared_ptr<const ClosedForm>(new ClosedForm(fk, *screws, structure));
}

std::vector<Branch> ClosedForm::branches(const Transform& target,
                                         const Eigen::VectorXd& seed) const {
  const Eigen::Isometry3d goal(target.asMatrix());
  // The end pose is the joints' motions times the end at zero, so removing the latter leaves the
  // product that the joint angles must make.
  const Eigen::Isometry3d product = goal * screws_.end_at_zero.inverse();
  std::vector<Branch> raw;
  raw.reserve(16);
  // The inverse of M1 M2 ... M6 is M6^-1 ... M1^-1, a chain that starts at the last joint. The
  // seed goes in back to front and the angles are put back in order afterwards, their signs
  // unchanged.
  if (isReversed(structure_)) {
    Branch reversed_seed;
    for (int k = 0; k < 6; ++k) reversed_seed[k] = seed[5 - k];
    solveProduct(screws_.reversed(), readFromTheBase(structure_), product.inverse(), reversed_seed,
                 raw);
    for (auto& branch : raw) std::reverse(branch.begin(), branch.end());
  } else {
    Branch forward_seed;
    for (int k = 0; k < 6; ++k) forward_seed[k] = seed[k];
    solveProduct(screws_, structure_, product, forward_seed, raw);
  }
  // A branch met twice (where two meet, at a singularity or the workspace's
  // edge) is kept once: angles within the merge distance, modulo whole turns.
  std::vector<Branch> kept;
  kept.reserve(raw.size());
  Eigen::VectorXd scratch(6);
  for (Branch& branch : raw) {
    // polish comes before the comparison: it rejects branches that miss the target and writes the
    // refined angles back into the branch.
    if (!polish(target, branch, scratch)) continue;
    const bool seen = std::any_of(kept.begin(), kept.end(), [&](const Branch& other) {
      for (int k = 0; k < 6; ++k) {
        // The difference is wrapped as well, so 3.14 and -3.14 count as about 0.003 apart, not
        // 6.28.
        if (std::abs(wrapAngle(other[k] - branch[k])) >= AnalyticIKSolver::kMergeDistance) {
          return false;
        }
      }
      return true;
    });
    if (!seen) kept.push_back(branch);
  }
  return kept;
}

// Writes the values of joint j that equal q up to whole turns, and returns how many; `values` must
// have room for kMaxTurns. A joint without limits gets one value, the nearest to the seed: q = 3
// with seed 10 gives about 9.283. With limits of -2 pi and 2 pi, q = 1 gives turns -1 and 0, so
// about -5.283 and 1. A result of 0 means that no turn fits.
int ClosedForm::turnsWithinLimits(int j, double q, double seed, double* values) const {
  // A value a rounding error outside a limit is put on it.
  constexpr double kOnLimit = 1e-10;
  const auto& limits = limits_[static_cast<std::size_t>(j)];
  if (!limits) {
    values[0] = q + kTwoPi * std::round((seed - q) / kTwoPi);
    return 1;
  }
  int count = 0;
  const double first = std::ceil((limits->lower - kOnLimit - q) / kTwoPi);
  const double last = std::floor((limits->upper + kOnLimit - q) / kTwoPi);
  for (double turns = first; turns <= last && count < kMaxTurns; turns += 1.0) {
    values[count++] = std::clamp(q + kTwoPi * turns, limits->lower, limits->upper);
  }
  return count;
}

// Choosing the nearest turn joint by joint also gives the nearest whole vector, as each joint adds
// its own term to the distance. On false, `variant` may be partly written.
bool ClosedForm::nearestVariant(const Branch& branch, const Eigen::VectorXd& seed,
                                Branch& variant) const {
  double values[kMaxTurns];
  for (int j = 0; j < 6; ++j) {
    const int count = turnsWithinLimits(j, branch[j], seed[j], values);
    if (count == 0) return false;
    variant[j] = *std::min_element(values, values + count, [&](double a, double b) {
      return std::abs(a - seed[j]) < std::abs(b - seed[j]);
    });
  }
  return true;
}

Eigen::MatrixXd ClosedForm::solutions(const Transform& target, const Eigen::VectorXd& seed) const {
  const std::vector<Branch> found = branches(target, seed);
  // Each joint's whole-turn values per branch, then every combination of them.
  std::array<std::array<double, kMaxTurns>, 6> values[kMaxBranches];
  std::array<int, 6> counts[kMaxBranches];
  Eigen::Index total = 0;
  const std::size_t used = std::min<std::size_t>(found.size(), kMaxBranches);
  for (std::size_t b = 0; b < used; ++b) {
    Eigen::Index combinations = 1;
    for (int j = 0; j < 6; ++j) {
      counts[b][j] = turnsWithinLimits(j, found[b][j], seed[j], values[b][j].data());
      // A joint without a value makes the product 0, so its branch adds no rows.
      combinations *= counts[b][j];
    }
    total += combinations;
  }
  Eigen::MatrixXd rows(total, 6);
  Eigen::Index row = 0;
  for (std::size_t b = 0; b < used; ++b) {
    // Must skip the same branches that added nothing to the total: the loop below writes a row
    // before it tests anything and would run past the matrix.
    if (std::any_of(counts[b].begin(), counts[b].end(), [](int c) { return c == 0; })) continue;
    std::array<int, 6> pick{};
    while (true) {
      for (int j = 0; j < 6; ++j) rows(row, j) = values[b][j][pick[j]];
      ++row;
      // Counts up like an odometer with joint 0 fastest: a joint that reaches its count returns to
      // 0 and carries to the next. Counts of 2 and 3, with 1 for the rest, give 6 rows; a carry
      // out of the last joint ends the branch.
      int j = 0;
      while (j < 6 && ++pick[j] == counts[b][j]) pick[j++] = 0;
      if (j == 6) break;
    }
  }
  // Nearest the seed first.
  std::vector<std::pair<double, Eigen::Index>> order(static_cast<std::size_t>(total));
  for (Eigen::Index r = 0; r < total; ++r) {
    order[static_cast<std::size_t>(r)] = {(rows.row(r).transpose() - seed).squaredNorm(), r};
  }
  // Pairs compare by distance, then by row number, so ties keep a fixed order.
  std::sort(order.begin(), order.end());
  Eigen::MatrixXd sorted(total, 6);
  for (Eigen::Index r = 0; r < total; ++r) {
    sorted.row(r) = rows.row(order[static_cast<std::size_t>(r)].second);
  }
  return sorted;
}

// Returns the distance in position and the angle in radians. The pose comes from the forward
// kinematics, not the screws, so the errors also show any gap between the two models.
std::pair<double, double> ClosedForm::poseErrors(const Transform& target,
                                                 const Eigen::VectorXd& q) const {
  const Eigen::Matrix<double, 6, 1> error =
      poseError(Eigen::Isometry3d(target.asMatrix()), Eigen::Isometry3d(fk_.compute(q).asMatrix()));
  return {error.head<3>().norm(), error.tail<3>().norm()};
}

// Takes up to two Newton steps towards the target, testing before each and after the last. The
// branch changes on success only; `q` is the caller's scratch space.
bool ClosedForm::polish(const Transform& target, Branch& branch, Eigen::VectorXd& q) const {
  // A structure met exactly leaves only rounding: most branches need no step,
  // and the test needs no rotation angle (for small angles the Frobenius norm
  // of the rotations' difference is sqrt(2) times it).
  constexpr int kMaxSteps = 2;
  const double tolerance = AnalyticIKSolver::kTolerance;
  q = Eigen::Map<const Eigen::VectorXd>(branch.data(), 6);
  Transform pose;
  for (int step = 0;; ++step) {
    fk_.compute(q, pose);
    const double position = (target.translation() - pose.translation()).cwiseAbs().maxCoeff();
    const double rotation = (target.rotation() - pose.rotation()).norm();
    if (position <= tolerance && rotation <= std::sqrt(2.0) * tolerance) {
      for (int j = 0; j < 6; ++j) branch[j] = wrapAngle(q[j]);
      return true;
    }
    if (step == kMaxSteps) return false;
    Eigen::Matrix<double, 6, 6> jacobian;
    // Angles are in the chain's own order here, even for a reversed structure, so the unreversed
    // screws apply.
    productPose(screws_, q, &jacobian);
    const Eigen::Matrix<double, 6, 1> error =
        poseError(Eigen::Isometry3d(target.asMatrix()), Eigen::Isometry3d(pose.asMatrix()));
    const Eigen::FullPivLU<Eigen::Matrix<double, 6, 6>> lu(jacobian);
    // Without a full-rank Jacobian there is no unique step, and the branch is dropped. One that
    // already fits at a singularity has passed the test above.
    if (!lu.isInvertible()) return false;
    q += lu.solve(error);
  }
}

}  // namespace analytic

// The names count axes from 1, the code's joint indices from 0.
std::string analyticStructureName(AnalyticStructure structure) {
  switch (structure) {
    case AnalyticStructure::SphericalWristParallelShoulder:
      return "spherical wrist, parallel shoulder (axes 4-5-6 meet, 2 || 3)";
    case AnalyticStructure::SphericalWristIntersectingShoulder:
      return "spherical wrist, meeting shoulder (axes 4-5-6 meet, 1-2 meet)";
    case AnalyticStructure::ThreeParallelWristPair:
      return "three parallel axes (2 || 3 || 4, 5-6 meet)";
    case AnalyticStructure::SphericalBaseParallelElbow:
      return "spherical base, parallel elbow (axes 1-2-3 meet, 4 || 5)";
    case AnalyticStructure::SphericalBaseIntersectingWrist:
      return "spherical base, meeting wrist (axes 1-2-3 meet, 5-6 meet)";
    case AnalyticStructure::ThreeParallelBasePair:
      return "three parallel axes (3 || 4 || 5, 1-2 meet)";
    case AnalyticStructure::None:
      break;
  }
  return "none";
}

// Makes the same test as ClosedForm::of, so None here means that no closed form would be built for
// the chain.
AnalyticStructure detectAnalyticStructure(const KinematicChain& chain) {
  const auto screws = analytic::ScrewChain::of(chain);
  return screws ? analytic::structureOf(*screws) : AnalyticStructure::None;
}

}  // namespace yarvel
