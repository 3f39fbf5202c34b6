// Frame tasks on the whole tree.
#include "ik/tasks/frame_rows.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace yarvel {
namespace detail {
namespace {

// Turns the negative index of an unknown link into an exception, so evaluateFrame can use the
// resolved indices on poses without a check of its own.
int linkIndex(const TreeKinematics& tree, const std::string& link) {
  const int index = tree.indexOf(link);
  if (index < 0) {
    throw std::invalid_argument("Task link '" + link + "' is not below the base link '" +
                                tree.getBaseLink() + "'");
  }
  return index;
}

void checkPositive(double value, const char* what) {
  // Negating the comparison also catches NaN, which compares false with everything; isfinite then
  // has only +infinity left to reject.
  if (!(value > 0.0) || !std::isfinite(value)) {
    throw std::invalid_argument(std::string(what) + " must be positive and finite, got " +
                                std::to_string(value));
  }
}

}  // namespace

PreparedFrame prepareFrame(const TreeKinematics& tree, const FrameTask& task) {
  PreparedFrame frame;
  frame.link = linkIndex(tree, task.link);
  // An empty relative_to keeps reference at -1, the value on which evaluateFrame picks the base
  // frame.
  if (!task.relative_to.empty()) frame.reference = linkIndex(tree, task.relative_to);
  checkPositive(task.weight, "Task weight");
  checkPositive(task.position_tolerance, "Position tolerance");
  checkPositive(task.orientation_tolerance, "Orientation tolerance");
  // The gain is only checked here: PreparedFrame has no field for it, so code that needs it must
  // read the task.
  if (!(task.gain > 0.0 && task.gain <= 1.0)) {
    throw std::invalid_argument("Task gain must lie in (0, 1], got " + std::to_string(task.gain));
  }
  if (task.free_axis != 0 && task.free_axis != 'x' && task.free_axis != 'y' &&
      task.free_axis != 'z') {
    throw std::invalid_argument("Free rotation axis must be 'x', 'y', 'z' or none");
  }
  if (task.position_only && task.orientation_only) {
    throw std::invalid_argument("A task cannot be both position-only and orientation-only");
  }
  if (task.axes.position) checkAxisTolerances(*task.axes.position, "Position");
  if (task.axes.rotation) checkAxisTolerances(*task.axes.rotation, "Rotation");
  // Per-axis rotation tolerances replace the free axis, as in the robust solver.
  const char free_axis = task.axes.rotation ? char{0} : task.free_axis;
  const TaskRows rows =
      taskRows(task.axes, free_axis, std::nullopt, task.position_tolerance,
               task.orientation_tolerance, task.position_only, task.orientation_only);
  SolverConfig config;
  frame.weights = rowWeights(config, task.position_only, task.orientation_only);
  // When per-axis rows are active they replace the weights from rowWeights altogether. The task
  // weight must therefore be multiplied in afterwards, or this assignment would drop it. A task
  // weight of 2 doubles the position and the orientation weight and leaves their ratio as it was.
  if (rows.active) frame.weights = {config.position_weight, config.orientation_weight, rows};
  frame.weights.position *= task.weight;
  frame.weights.orientation *= task.weight;
  // Tolerances are stored as given, without the task weight.
  frame.tolerances = {task.position_tolerance, task.orientation_tolerance, task.position_only,
                      task.orientation_only, rows};
  return frame;
}

void checkPosture(const TreeKinematics& tree, const PostureTask& posture) {
  // The target covers the whole joint vector, fixed and moving entries alike, because addPosture
  // indexes it by entry number.
  if (posture.target.size() != static_cast<Eigen::Index>(tree.getNumJoints()) ||
      !posture.target.allFinite()) {
    throw std::invalid_argument("Posture target must hold " + std::to_string(tree.getNumJoints()) +
                                " finite values");
  }
  // Unlike a frame task's weight, 0 is allowed here: addPosture then returns at once.
  if (!(posture.weight >= 0.0) || !std::isfinite(posture.weight)) {
    throw std::invalid_argument("Posture weight must be 0 or positive and finite");
  }
  if (!(posture.gain > 0.0 && posture.gain <= 1.0)) {
    throw std::invalid_argument("Posture gain must lie in (0, 1]");
  }
}

void evaluateFrame(const TreeKinematics& tree, const PreparedFrame& frame, const Transform& target,
                   const Eigen::VectorXd& q, std::vector<Transform>& poses, FrameScratch& scratch) {
  Eigen::MatrixXd& jacobian = scratch.evaluation.jacobian;
  // Poses come out in base coordinates, so without a reference link the pose and Jacobian are used
  // as they are.
  if (frame.reference < 0) {
    tree.computeJacobian(q, frame.link, JacobianType::Analytic, poses, jacobian);
    scratch.pose = poses[static_cast<std::size_t>(frame.link)];
  } else {
    // Both calls use the same q, so the poses read below match both Jacobians.
    tree.computeJacobian(q, frame.link, JacobianType::Analytic, poses, scratch.link_jacobian);
    tree.computeJacobian(q, frame.reference, JacobianType::Analytic, poses,
                         scratch.reference_jacobian);
    const Transform& link = poses[static_cast<std::size_t>(frame.link)];
    const Transform& reference = poses[static_cast<std::size_t>(frame.reference)];
    // With unrotated frames, a reference at x = 1 and a link at x = 3 give a relative pose at x =
    // 2.
    scratch.pose = reference.inverse() * link;
    // Seen from the reference link: v = R^T (v_l - v_r - w_r x d), w = R^T (w_l - w_r),
    // with d the link's origin less the reference's, all in base coordinates.
    const Eigen::Matrix3d to_reference = reference.rotation().transpose();
    const Eigen::Vector3d d = link.translation() - reference.translation();
    Eigen::Matrix3d cross_d;
    // Matrix of the cross product: cross_d * w equals d x w, which is -(w x d). For d = (1, 0, 0)
    // and w = (0, 0, 1) it gives (0, -1, 0): a link at rest seems to move along -y when the
    // reference turns about z.
    cross_d << 0.0, -d.z(), d.y(), d.z(), 0.0, -d.x(), -d.y(), d.x(), 0.0;
    // An alias, so link_jacobian holds the difference of the two Jacobians afterwards and no
    // longer the link's own.
    Eigen::MatrixXd& jl = scratch.link_jacobian;
    const Eigen::MatrixXd& jr = scratch.reference_jacobian;
    // In place, so that nothing is allocated.
    jl -= jr;
    // Added, not subtracted, since cross_d already carries the minus sign of -w_r x d. The angular
    // rows must come from jr; those of jl now hold w_l - w_r.
    jl.topRows<3>().noalias() += cross_d * jr.bottomRows<3>();
    // The noalias products rely on jacobian and jl being separate matrices.
    jacobian.topRows<3>().noalias() = to_reference * jl.topRows<3>();
    jacobian.bottomRows<3>().noalias() = to_reference * jl.bottomRows<3>();
  }
  // Comes last because it needs the pose and Jacobian that either branch has stored in scratch.
  evaluateError(scratch.pose, target, frame.weights, scratch.evaluation);
}

}  // namespace detail
}  // namespace yarvel
