#include "yarvel/kinematic_chain.hpp"

#include <algorithm>
#include <stdexcept>

#include "yarvel/logger.hpp"

namespace yarvel {

KinematicChain::KinematicChain(std::shared_ptr<const Robot> robot, const std::string& end_link,
                               const std::string& base_link) {
  if (!robot) throw std::invalid_argument("Robot pointer cannot be null");
  robot_ = std::move(robot);
  base_link_ = base_link.empty() ? robot_->getRootLink() : base_link;
  end_link_ = end_link;
  if (!robot_->getLink(end_link_)) {
    throw std::invalid_argument("End link '" + end_link_ + "' not found in robot");
  }
  if (!robot_->getLink(base_link_)) {
    throw std::invalid_argument("Base link '" + base_link_ + "' not found in robot");
  }
  const auto logger = getLogger();
  logger->info("Building kinematic chain from '{}' to '{}'", base_link_, end_link_);
  buildChain();
  logger->info("Kinematic chain built with {} actuated joints", joints_.size());
}

void KinematicChain::buildChain() {
  std::string current = end_link_;
  std::vector<std::string> links{current};
  std::vector<std::shared_ptr<Joint>> path;
  // A walk longer than the robot has joints can only be going round a cycle in
  // the parent relation; stop it there instead of looping for ever.
  const std::size_t max_steps = robot_->getJoints().size();
  while (current != base_link_) {
    auto parent = path.size() < max_steps ? robot_->getParentJoint(current) : nullptr;
    if (!parent) {
      throw std::runtime_error("No path found from '" + end_link_ + "' to '" + base_link_ +
                               "': link '" + current + "' has no parent joint");
    }
    current = parent->getParentLink();
    links.push_back(current);
    path.push_back(std::move(parent));
  }
  std::reverse(links.begin(), links.end());
  std::reverse(path.begin(), path.end());
  link_names_ = std::move(links);
  all_joints_ = std::move(path);
  for (const auto& joint : all_joints_) {
    if (joint->isActuated()) joints_.push_back(joint);
    static_transforms_.push_back(joint->getOrigin());
  }
  getLogger()->debug("Chain has {} total joints, {} actuated", all_joints_.size(), joints_.size());
}

std::vector<std::shared_ptr<Joint>> KinematicChain::findPath(const std::string& from,
                                                             const std::string& to) const {
  std::vector<std::shared_ptr<Joint>> path;
  const std::size_t max_steps = robot_->getJoints().size();
  std::string current = from;
  while (current != to) {
    auto parent = path.size() < max_steps ? robot_->getParentJoint(current) : nullptr;
    if (!parent) return {};
    current = parent->getParentLink();
    path.push_back(std::move(parent));
  }
  return path;
}

}  // namespace yarvel
