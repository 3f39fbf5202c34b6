// Demo: builds a small arm in code, validates it and prints its joints with
// their transforms at a sample joint value.
#include <cstdio>
#include <memory>
#include <yarvel/yarvel.hpp>

namespace {

std::shared_ptr<yarvel::Robot> buildPlanarArm() {
  auto robot = std::make_shared<yarvel::Robot>("planar_arm");
  for (const char* name : {"base", "upper_arm", "forearm", "tool"}) {
    robot->addLink(std::make_shared<yarvel::Link>(name));
  }
  struct Spec {
    const char* name;
    yarvel::JointType type;
    const char* parent;
    const char* child;
    double offset;
  };
  const Spec specs[] = {{"shoulder", yarvel::JointType::Revolute, "base", "upper_arm", 0.0},
                        {"elbow", yarvel::JointType::Revolute, "upper_arm", "forearm", 0.5},
                        {"tool_mount", yarvel::JointType::Fixed, "forearm", "tool", 0.4}};
  for (const auto& spec : specs) {
    auto joint = std::make_shared<yarvel::Joint>(spec.name, spec.type);
    joint->setParentLink(spec.parent);
    joint->setChildLink(spec.child);
    joint->setOrigin(yarvel::Transform::fromPositionRPY(Eigen::Vector3d(spec.offset, 0, 0),
                                                        Eigen::Vector3d::Zero()));
    if (spec.type != yarvel::JointType::Fixed) joint->setLimits({-2.5, 2.5, 10.0, 1.0});
    robot->addJoint(joint);
  }
  robot->setRootLink("base");
  return robot;
}

}  // namespace

int main() {
  const auto robot = buildPlanarArm();
  if (!robot->validate()) return 1;
  std::printf("Robot '%s': %zu links, %zu joints\n", robot->getName().c_str(),
              robot->getLinks().size(), robot->getJoints().size());
  const double q = 0.3;
  for (const auto& joint : robot->getJoints()) {
    const auto [position, rpy] = joint->getTransform(q).asPositionRPY();
    std::printf("  %-10s %s -> %s  T(q=%.1f): pos=[%.3f, %.3f, %.3f] rpy=[%.3f, %.3f, %.3f]\n",
                joint->getName().c_str(), joint->getParentLink().c_str(),
                joint->getChildLink().c_str(), q, position.x(), position.y(), position.z(), rpy.x(),
                rpy.y(), rpy.z());
  }
  return 0;
}
