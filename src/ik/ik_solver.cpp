/*
 * Holds what the IK solvers share: a robot with two checked link names, and two mode flags that
 * the setters keep from both being on.
 */
#include "yarvel/ik_solver.hpp"

#include <stdexcept>
#include <utility>

namespace yarvel {

IKSolver::IKSolver(std::shared_ptr<const Robot> robot, std::string end_link, std::string base_link)
    : robot_(std::move(robot)), end_link_(std::move(end_link)), base_link_(std::move(base_link)) {
  // Must precede the link lookups, which dereference robot_. An empty name then becomes the root
  // link, so two empty names give the same base and end.
  if (!robot_) throw std::invalid_argument("IKSolver requires valid robot pointer");
  if (base_link_.empty()) base_link_ = robot_->getRootLink();
  if (end_link_.empty()) end_link_ = robot_->getRootLink();
  if (!robot_->getLink(base_link_)) {
    throw std::invalid_argument("Base link not present in robot model");
  }
  if (!robot_->getLink(end_link_)) {
    throw std::invalid_argument("End link not present in robot model");
  }
}

IKSolver::~IKSolver() = default;

// Changing from one mode to the other means disabling the old one first.
void IKSolver::setPositionOnly(bool enabled) {
  if (enabled && orientation_only_) {
    throw std::invalid_argument("Cannot enable position-only and orientation-only simultaneously");
  }
  position_only_ = enabled;
}

void IKSolver::setOrientationOnly(bool enabled) {
  if (enabled && position_only_) {
    throw std::invalid_argument("Cannot enable position-only and orientation-only simultaneously");
  }
  orientation_only_ = enabled;
}

}  // namespace yarvel
