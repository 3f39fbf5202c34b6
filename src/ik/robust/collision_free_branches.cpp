// Collision-free IK over branches: a target that the closed form covers is
// tried on each of its branches, nearest the start first, before the numeric
// collision-aware search, which on its own does not know the other branches
// (an arm whose first solution meets the table then searches on from
// restarts that land on the same branch again and again).
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "ik/analytic/closed_form.hpp"
#include "yarvel/robust_ik_solver.hpp"

namespace yarvel {

bool RobustIKSolver::solveOnCollisionFreeBranch(const Transform& target_pose,
                                                const Eigen::VectorXd& start,
                                                RobustIKResult& result) {
  // Only where a branch is what the search would return: a full pose within
  // tolerances the closed form meets, and a mode that wants the first solution
  // or the one nearest the start, with no objective of its own.
  const bool applies = closed_form_ && collision_query_ && !position_only_ && !orientation_only_ &&
                       free_rotation_axis_ == 0 && !cone_ && !task_tolerances_.position &&
                       !task_tolerances_.rotation && posture_weight_ == 0.0 &&
                       limit_avoidance_weight_ == 0.0 &&
                       (mode_ == SolutionMode::Speed || mode_ == SolutionMode::Distance) &&
                       position_tolerance_ > AnalyticIKSolver::kTolerance &&
                       orientation_tolerance_ > AnalyticIKSolver::kTolerance;
  if (!applies) return false;
  // Whole-turn variants put the links in the same places: one check per branch.
  std::vector<std::pair<double, analytic::Branch>> nearest;
  for (const analytic::Branch& branch : closed_form_->branches(target_pose, start)) {
    analytic::Branch variant;
    if (!closed_form_->nearestVariant(branch, start, variant)) continue;
    double distance = 0.0;
    for (int j = 0; j < 6; ++j) distance += (variant[j] - start[j]) * (variant[j] - start[j]);
    nearest.emplace_back(distance, variant);
  }
  std::sort(nearest.begin(), nearest.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& candidate : nearest) {
    if (cancelled()) return false;
    const Eigen::VectorXd q = Eigen::Map<const Eigen::VectorXd>(candidate.second.data(), 6);
    const std::vector<Proximity> near =
        collision_query_->proximities(q, safety_margin_ + kClearanceWindow);
    const double clearance =
        near.empty() ? std::numeric_limits<double>::infinity() : near.front().distance;
    // As acceptedByCollisionCheck: closer than the margin, touching when it is 0.
    const bool free = safety_margin_ > 0.0 ? !(clearance < safety_margin_) : clearance > 0.0;
    if (!free) continue;
    const auto [position_error, orientation_error] = closed_form_->poseErrors(target_pose, q);
    result.solution = q;
    result.status.converged = true;
    result.status.iterations = 0;
    result.status.message = "IK converged";
    result.status.final_error_norm = std::hypot(position_error, orientation_error);
    result.status.error_history.clear();
    result.attempts = 0;
    result.position_error = position_error;
    result.orientation_error = orientation_error;
    result.collision_checked = true;
    result.collision_free = true;
    result.clearance = clearance;
    return true;
  }
  return false;
}

}  // namespace yarvel
