#include <atomic>
#include <cmath>

#include "kinematics/axis_rotation.hpp"
#include "model/link_edits.hpp"
#include "model/log.hpp"
#include "yarvel/robot_model.hpp"

namespace yarvel {
namespace {

std::atomic<std::uint64_t> link_edit_count{0};

}  // namespace

namespace detail {

std::uint64_t linkEditCount() { return link_edit_count.load(std::memory_order_acquire); }

std::uint64_t countLinkEdit() {
  return link_edit_count.fetch_add(1, std::memory_order_acq_rel) + 1;
}

}  // namespace detail

void Joint::setParentLink(const std::string& link) {
  parent_link_ = link;
  noteLinkEdit();
}

void Joint::setChildLink(const std::string& link) {
  child_link_ = link;
  noteLinkEdit();
}

void Joint::noteLinkEdit() {
  // Joints not yet in a robot (the URDF reader's, say) are indexed with the
  // names they have when they are added: nothing to follow.
  if (in_robot_) links_edited_at_ = detail::countLinkEdit();
}

Transform Joint::getTransform(double q) const {
  Eigen::Isometry3d motion = Eigen::Isometry3d::Identity();
  switch (type_) {
    case JointType::Revolute:
    case JointType::Continuous:
      motion.linear() = detail::axisRotation(axis_, q);
      break;
    case JointType::Prismatic:
      motion.translation() = axis_ * q;
      break;
    case JointType::Floating:
    case JointType::Planar:
      if (unsupported_warned_.first()) {
        detail::logWarn("Joint type {} not fully supported yet", static_cast<int>(type_));
      }
      break;
    case JointType::Fixed:
    default:
      break;
  }
  return origin_ * Transform(motion);
}

}  // namespace yarvel
