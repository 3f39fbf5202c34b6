#pragma once

// What the task solver and the differential step share: a frame task checked
// and turned into the rows of the robust solver's building blocks, its
// evaluation on the whole tree (a pose relative to another link included),
// and the stacked rows of several tasks over the moving entries.

#include <Eigen/Core>
#include <vector>

#include "ik/robust/search_rules.hpp"
#include "ik/sqp/sqp_steps.hpp"
#include "yarvel/task_ik.hpp"
#include "yarvel/tree_kinematics.hpp"

namespace yarvel {
namespace detail {

/// A frame task resolved against the tree: link indices, row weights and tolerances.
struct PreparedFrame {
  int link = 0;
  int reference = -1;  ///< -1: the base link's frame
  RowWeights weights{1.0, 1.0};
  Tolerances tolerances{};
};

/// Checks `task` and resolves it. Throws std::invalid_argument for a link not
/// below the base, a non-positive or non-finite weight or tolerance, or a free
/// axis other than 0, 'x', 'y', 'z'.
PreparedFrame prepareFrame(const TreeKinematics& tree, const FrameTask& task);

/// Checks a posture against the tree (its length and finite entries, a
/// non-negative finite weight). Throws std::invalid_argument.
void checkPosture(const TreeKinematics& tree, const PostureTask& posture);

/// Scratch of one evaluation of a frame task.
struct FrameScratch {
  explicit FrameScratch(Eigen::Index joints)
      : evaluation(joints), link_jacobian(6, joints), reference_jacobian(6, joints) {}
  Evaluation evaluation;
  Eigen::MatrixXd link_jacobian;
  Eigen::MatrixXd reference_jacobian;
  Transform pose;  ///< the link's pose in the task's frame
};

/// Evaluates the task at `q`: the link's pose in the task's frame and the
/// Analytic Jacobian of that relative pose (the twist of the link's origin
/// seen from the reference link, in its coordinates), its error against the
/// target. `poses` is the tree's scratch. Allocates nothing once sized.
void evaluateFrame(const TreeKinematics& tree, const PreparedFrame& frame, const Transform& target,
                   const Eigen::VectorXd& q, std::vector<Transform>& poses, FrameScratch& scratch);

/// The Jacobian rows of an evaluated task with its weights (as weightedJacobian), only the
/// columns of `moving`, into `rows` (6 x moving.size() block).
template <typename Block>
void movingRows(const PreparedFrame& frame, const Transform& target, const FrameScratch& scratch,
                const std::vector<int>& moving, Eigen::MatrixXd& full, Block&& rows) {
  weightedJacobian(frame.weights, target, scratch.evaluation, full);
  for (std::size_t j = 0; j < moving.size(); ++j) {
    rows.col(static_cast<Eigen::Index>(j)) = full.col(moving[j]);
  }
}

}  // namespace detail
}  // namespace yarvel
