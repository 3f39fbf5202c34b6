#include <Eigen/Geometry>
#include <Eigen/LU>
#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>
#include <utility>

#include "ik/analytic/screw_chain.hpp"
#include "yarvel/analytic_ik.hpp"

namespace yarvel {

namespace {

constexpr double kTwoPi = 2.0 * M_PI;

double wrapAngle(double angle) {
  double wrapped = std::remainder(angle, kTwoPi);
  if (wrapped <= -M_PI) wrapped += kTwoPi;
  return wrapped;
}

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

/// Position and rotation error of `pose` against `target`: (target - pose) and
/// the rotation vector from pose to target, both in the base frame.
Eigen::Matrix<double, 6, 1> poseError(const Transform& target, const Transform& pose) {
  Eigen::Matrix<double, 6, 1> error;
  error.head<3>() = target.translation() - pose.translation();
  const Eigen::AngleAxisd turn(target.rotation() * pose.rotation().transpose());
  error.tail<3>() = turn.angle() * turn.axis();
  return error;
}

double largestDifference(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
  return (a - b).cwiseAbs().maxCoeff();
}

bool isFinite(const Transform& pose) { return pose.asMatrix().allFinite(); }

/// Sorts `solutions` by distance from `seed` and drops each that lies within
/// `merge` (largest joint difference) of one kept before it.
void sortAndMerge(std::vector<Eigen::VectorXd>& solutions, const Eigen::VectorXd& seed,
                  double merge) {
  std::vector<std::pair<double, Eigen::VectorXd>> keyed;
  keyed.reserve(solutions.size());
  for (auto& q : solutions) keyed.emplace_back((q - seed).norm(), std::move(q));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  solutions.clear();
  for (auto& [distance, q] : keyed) {
    const bool seen = std::any_of(solutions.begin(), solutions.end(), [&](const auto& kept) {
      return largestDifference(kept, q) < merge;
    });
    if (!seen) solutions.push_back(std::move(q));
  }
}

}  // namespace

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

AnalyticStructure detectAnalyticStructure(const KinematicChain& chain) {
  const auto screws = analytic::ScrewChain::of(chain);
  if (!screws) return AnalyticStructure::None;
  const AnalyticStructure forward = analytic::forwardStructure(*screws, kAnalyticAxisTolerance);
  if (forward != AnalyticStructure::None) return forward;
  return readFromTheEnd(analytic::forwardStructure(screws->reversed(), kAnalyticAxisTolerance));
}

AnalyticIKSolver::AnalyticIKSolver(std::shared_ptr<const Robot> robot, const std::string& end_link,
                                   const std::string& base_link)
    : fk_(robot, end_link, base_link), numeric_(robot, end_link, base_link) {
  structure_ = detectAnalyticStructure(fk_.getChain());
  if (structure_ != AnalyticStructure::None) {
    screws_ = std::make_unique<analytic::ScrewChain>(*analytic::ScrewChain::of(fk_.getChain()));
  }
}

AnalyticIKSolver::~AnalyticIKSolver() = default;

AnalyticIKSolver::AnalyticIKSolver(const AnalyticIKSolver& other)
    : fk_(other.fk_),
      numeric_(other.numeric_),
      structure_(other.structure_),
      screws_(other.screws_ ? std::make_unique<analytic::ScrewChain>(*other.screws_) : nullptr) {}

AnalyticIKSolver& AnalyticIKSolver::operator=(const AnalyticIKSolver& other) {
  if (this != &other) {
    AnalyticIKSolver copy(other);
    std::swap(fk_, copy.fk_);
    std::swap(numeric_, copy.numeric_);
    std::swap(structure_, copy.structure_);
    std::swap(screws_, copy.screws_);
  }
  return *this;
}

Eigen::VectorXd AnalyticIKSolver::checkedSeed(const Eigen::VectorXd& seed) const {
  const auto dof = static_cast<Eigen::Index>(getNumJoints());
  if (seed.size() == 0) {
    Eigen::VectorXd middle = Eigen::VectorXd::Zero(dof);
    for (Eigen::Index j = 0; j < dof; ++j) {
      const auto& limits = getChain().getJointLimits(static_cast<std::size_t>(j));
      if (limits) middle[j] = 0.5 * (limits->lower + limits->upper);
    }
    return middle;
  }
  if (seed.size() != dof) {
    throw std::invalid_argument("Seed has " + std::to_string(seed.size()) + " entries, the chain " +
                                std::to_string(dof) + " joints");
  }
  if (!seed.allFinite()) throw std::invalid_argument("Seed has a non-finite entry");
  return seed;
}

AllIKSolutions AnalyticIKSolver::solveAll(const Transform& target, const Eigen::VectorXd& seed,
                                          std::size_t starts) const {
  const Eigen::VectorXd start = checkedSeed(seed);
  if (!isFinite(target)) {
    AllIKSolutions none;
    none.closed_form = hasClosedForm();
    return none;
  }
  return hasClosedForm() ? closedForm(target, start) : enumerate(target, start, starts);
}

std::vector<Eigen::VectorXd> AnalyticIKSolver::rawBranches(const Transform& target,
                                                           const Eigen::VectorXd& seed) const {
  std::vector<Eigen::VectorXd> branches;
  if (!hasClosedForm()) return branches;
  const Eigen::VectorXd start = checkedSeed(seed);
  const Eigen::Isometry3d goal(target.asMatrix());
  const Eigen::Isometry3d product = goal * screws_->end_at_zero.inverse();
  std::vector<analytic::Branch> raw;
  raw.reserve(16);
  if (isReversed(structure_)) {
    analytic::Branch seed_reversed;
    for (int k = 0; k < 6; ++k) seed_reversed[k] = start[5 - k];
    analytic::solveProduct(screws_->reversed(), readFromTheBase(structure_), product.inverse(),
                           seed_reversed, raw);
    for (auto& branch : raw) std::reverse(branch.begin(), branch.end());
  } else {
    analytic::Branch seed_forward;
    for (int k = 0; k < 6; ++k) seed_forward[k] = start[k];
    analytic::solveProduct(*screws_, structure_, product, seed_forward, raw);
  }
  for (const auto& branch : raw) {
    Eigen::VectorXd q(6);
    for (int k = 0; k < 6; ++k) q[k] = wrapAngle(branch[k]);
    branches.push_back(std::move(q));
  }
  return branches;
}

AllIKSolutions AnalyticIKSolver::closedForm(const Transform& target,
                                            const Eigen::VectorXd& seed) const {
  AllIKSolutions result;
  result.closed_form = true;
  for (Eigen::VectorXd& q : rawBranches(target, seed)) {
    if (polish(target, q)) addVariants(q, seed, result.solutions);
  }
  sortAndMerge(result.solutions, seed, kMergeDistance);
  return result;
}

bool AnalyticIKSolver::polish(const Transform& target, Eigen::VectorXd& q) const {
  // A structure met exactly leaves only rounding: most branches need no step.
  constexpr int kMaxSteps = 2;
  Transform pose;
  for (int step = 0;; ++step) {
    fk_.compute(q, pose);
    const Eigen::Matrix<double, 6, 1> error = poseError(target, pose);
    if (error.cwiseAbs().maxCoeff() <= kTolerance) {
      for (Eigen::Index j = 0; j < q.size(); ++j) q[j] = wrapAngle(q[j]);
      return true;
    }
    if (step == kMaxSteps) return false;
    // The Jacobian of the product of motions: axis i carried by the motions
    // before it, and the end link's point turning about it.
    Eigen::Matrix<double, 6, 6> jacobian;
    Eigen::Isometry3d carried = Eigen::Isometry3d::Identity();
    for (int i = 0; i < 6; ++i) {
      const Eigen::Vector3d axis = carried.linear() * screws_->direction[i];
      const Eigen::Vector3d point = carried * screws_->point[i];
      jacobian.block<3, 1>(0, i) = axis.cross(pose.translation() - point);
      jacobian.block<3, 1>(3, i) = axis;
      carried = carried * screws_->motion(i, q[i]);
    }
    const Eigen::FullPivLU<Eigen::Matrix<double, 6, 6>> lu(jacobian);
    if (!lu.isInvertible()) return false;
    q += lu.solve(error);
  }
}

void AnalyticIKSolver::addVariants(const Eigen::VectorXd& q, const Eigen::VectorXd& seed,
                                   std::vector<Eigen::VectorXd>& out) const {
  // Each joint's values: q's angle moved by whole turns into the limits (a
  // value a rounding error outside a limit is put on it), or for a joint
  // without limits the turn nearest the seed.
  constexpr double kOnLimit = 1e-10;
  std::vector<std::vector<double>> choices(static_cast<std::size_t>(q.size()));
  for (Eigen::Index j = 0; j < q.size(); ++j) {
    auto& values = choices[static_cast<std::size_t>(j)];
    const auto& limits = getChain().getJointLimits(static_cast<std::size_t>(j));
    if (!limits) {
      values.push_back(q[j] + kTwoPi * std::round((seed[j] - q[j]) / kTwoPi));
      continue;
    }
    const double first = std::ceil((limits->lower - kOnLimit - q[j]) / kTwoPi);
    const double last = std::floor((limits->upper + kOnLimit - q[j]) / kTwoPi);
    for (double turns = first; turns <= last; turns += 1.0) {
      values.push_back(std::clamp(q[j] + kTwoPi * turns, limits->lower, limits->upper));
    }
    if (values.empty()) return;
  }
  // Every combination, as a counter over the joints' choices.
  std::vector<std::size_t> pick(choices.size(), 0);
  while (true) {
    Eigen::VectorXd variant(q.size());
    for (std::size_t j = 0; j < choices.size(); ++j) variant[j] = choices[j][pick[j]];
    out.push_back(std::move(variant));
    std::size_t j = 0;
    while (j < choices.size() && ++pick[j] == choices[j].size()) pick[j++] = 0;
    if (j == choices.size()) return;
  }
}

AllIKSolutions AnalyticIKSolver::enumerate(const Transform& target, const Eigen::VectorXd& seed,
                                           std::size_t starts) const {
  AllIKSolutions result;
  RobustIKSolver solver(numeric_);
  std::mt19937_64 generator(numeric_.getRandomSeed());
  const auto dof = seed.size();
  std::vector<std::size_t> hits;
  for (std::size_t s = 0; s < starts; ++s) {
    Eigen::VectorXd start = seed;
    for (Eigen::Index j = 0; s > 0 && j < dof; ++j) {
      const auto& limits = getChain().getJointLimits(static_cast<std::size_t>(j));
      const double low = limits ? limits->lower : seed[j] - M_PI;
      const double high = limits ? limits->upper : seed[j] + M_PI;
      start[j] = std::uniform_real_distribution<double>(low, high)(generator);
    }
    const RobustIKResult found = solver.solveDetailed(target, start);
    ++result.starts;
    if (!found.status.converged) continue;
    std::size_t k = 0;
    while (k < result.solutions.size() &&
           largestDifference(result.solutions[k], found.solution) >= kClusterDistance) {
      ++k;
    }
    if (k == result.solutions.size()) {
      result.solutions.push_back(found.solution);
      hits.push_back(0);
    }
    ++hits[k];
  }
  const auto converged = static_cast<double>(std::accumulate(hits.begin(), hits.end(), std::size_t{0}));
  const auto singletons = static_cast<double>(std::count(hits.begin(), hits.end(), 1));
  result.unseen_chance = converged > 0 ? singletons / converged : 1.0;
  sortAndMerge(result.solutions, seed, kClusterDistance);
  return result;
}

}  // namespace yarvel
