/*
 * Finds the joint solutions of a pose, by closed form where the chain's structure allows it and by
 * repeated numeric search otherwise. The constructor decides once which way applies: closed_form_
 * is null when no known structure fits. solveAll checks the seed, then hands over to the closed
 * form or to enumerate; both return one solution per row, nearest the seed first.
 */
#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "ik/analytic/closed_form.hpp"
#include "yarvel/analytic_ik.hpp"

namespace yarvel {

// closed_form_ is built from fk_, and members are initialised in the order the class declares
// them, so fk_ must be declared before it.
AnalyticIKSolver::AnalyticIKSolver(const std::shared_ptr<const Robot>& robot,
                                   const std::string& end_link, const std::string& base_link)
    : fk_(robot, end_link, base_link),
      numeric_(robot, end_link, base_link),
      closed_form_(analytic::ClosedForm::of(fk_)) {}

AnalyticStructure AnalyticIKSolver::structure() const {
  return closed_form_ ? closed_form_->structure() : AnalyticStructure::None;
}

Eigen::VectorXd AnalyticIKSolver::checkedSeed(const Eigen::VectorXd& seed) const {
  const auto dof = static_cast<Eigen::Index>(getNumJoints());
  // An empty seed stands for the middle of the limits, 1 for a joint limited to [-1, 3], and 0 for
  // a joint without limits.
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
  AllIKSolutions result;
  result.closed_form = hasClosedForm();
  // A non-finite target gives an empty result, not an exception, but a bad seed has already thrown
  // by then.
  if (!target.asMatrix().allFinite()) return result;
  if (closed_form_) {
    result.solutions = closed_form_->solutions(target, start);
    return result;
  }
  return enumerate(target, start, starts);
}

AllIKSolutions AnalyticIKSolver::enumerate(const Transform& target, const Eigen::VectorXd& seed,
                                           std::size_t starts) const {
  AllIKSolutions result;
  std::vector<Eigen::VectorXd> found;
  RobustIKSolver solver(numeric_);
  std::mt19937_64 generator(numeric_.getRandomSeed());
  std::vector<std::size_t> hits;  // converged starts per solution found
  for (std::size_t s = 0; s < starts; ++s) {
    Eigen::VectorXd start = seed;
    // The first start is the seed itself; later ones are drawn within the limits, or within half a
    // turn of the seed for a joint without them.
    for (Eigen::Index j = 0; s > 0 && j < seed.size(); ++j) {
      const auto& limits = getChain().getJointLimits(static_cast<std::size_t>(j));
      const double low = limits ? limits->lower : seed[j] - M_PI;
      const double high = limits ? limits->upper : seed[j] + M_PI;
      start[j] = std::uniform_real_distribution<double>(low, high)(generator);
    }
    const RobustIKResult answer = solver.solveDetailed(target, start);
    ++result.starts;
    if (!answer.status.converged) continue;
    const Eigen::VectorXd& q = answer.solution;
    std::size_t k = 0;
    while (k < found.size() && (found[k] - q).cwiseAbs().maxCoeff() >= kClusterDistance) ++k;
    // A solution joins the first cluster whose every joint is within the distance. Angles are not
    // wrapped, so solutions a whole turn apart count as two.
    if (k == found.size()) {
      found.push_back(q);
      hits.push_back(0);
    }
    ++hits[k];
  }
  const auto converged =
      static_cast<double>(std::accumulate(hits.begin(), hits.end(), std::size_t{0}));
  const auto singletons = static_cast<double>(std::count(hits.begin(), hits.end(), std::size_t{1}));
  // The Good-Turing estimate of the chance that another converged start finds something new: the
  // share of converged starts whose solution was met once. Hits of 5, 3, 1 and 1 give 2 / 10 =
  // 0.2; with nothing converged it is 1.
  result.unseen_chance = converged > 0 ? singletons / converged : 1.0;
  // Sorting found breaks its pairing with hits, so the counts must be used before this.
  std::stable_sort(found.begin(), found.end(),
                   [&](const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
                     return (a - seed).squaredNorm() < (b - seed).squaredNorm();
                   });
  result.solutions.resize(static_cast<Eigen::Index>(found.size()), seed.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    result.solutions.row(static_cast<Eigen::Index>(i)) = found[i].transpose();
  }
  return result;
}

}  // namespace yarvel
