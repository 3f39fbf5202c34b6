#include <cmath>
#include <memory>
#include <unordered_map>

#include "urdf/element_readers.hpp"
#include "urdf/value_readers.hpp"
#include "yarvel/logger.hpp"
#include "yarvel/urdf_parser.hpp"

namespace yarvel::urdf {
namespace {

// Exact, case-sensitive type names; built once on first use, read-only afterwards.
const std::unordered_map<std::string, JointType>& jointTypeTable() {
  static const std::unordered_map<std::string, JointType> table = {
      {"fixed", JointType::Fixed},           {"revolute", JointType::Revolute},
      {"continuous", JointType::Continuous}, {"prismatic", JointType::Prismatic},
      {"floating", JointType::Floating},     {"planar", JointType::Planar},
  };
  return table;
}

// The "link" attribute of the joint's parent or child element (`role`).
std::string connectedLink(const pugi::xml_node& element, const std::string& joint,
                          const char* role) {
  const pugi::xml_node node = element.child(role);
  if (!node) {
    throw URDFParseException("Joint '" + joint + "' missing <" + role + "> element", -1);
  }
  const std::string link = attributeText(node, "link");
  if (link.empty()) {
    throw URDFParseException("Joint '" + joint + "' " + role + " missing 'link' attribute", -1);
  }
  return link;
}

// A zero axis stays zero rather than becoming NaN.
Eigen::Vector3d normalisedAxis(Eigen::Vector3d axis) {
  const double squared_norm = axis.dot(axis);
  if (squared_norm > 0.0) axis /= std::sqrt(squared_norm);
  return axis;
}

JointLimits readLimits(const pugi::xml_node& limit) {
  JointLimits limits;
  limits.lower = numberAttribute(limit, "lower");
  limits.upper = numberAttribute(limit, "upper");
  limits.effort = numberAttribute(limit, "effort");
  limits.velocity = numberAttribute(limit, "velocity");
  return limits;
}

JointDynamics readDynamics(const pugi::xml_node& dynamics_element) {
  JointDynamics dynamics;
  dynamics.damping = numberAttribute(dynamics_element, "damping");
  dynamics.friction = numberAttribute(dynamics_element, "friction");
  return dynamics;
}

}  // namespace

void readJoint(const pugi::xml_node& element, Robot& robot) {
  const std::string name = attributeText(element, "name");
  if (name.empty()) throw URDFParseException("Joint missing 'name' attribute", -1);
  const std::string type_text = attributeText(element, "type");
  if (type_text.empty()) {
    throw URDFParseException("Joint '" + name + "' missing 'type' attribute", -1);
  }
  getLogger()->debug("Parsing joint '{}' of type '{}'", name, type_text);

  const auto& types = jointTypeTable();
  const auto type = types.find(type_text);
  if (type == types.end()) throw URDFParseException("Unknown joint type: " + type_text, -1);

  auto joint = std::make_shared<Joint>(name, type->second);
  joint->setParentLink(connectedLink(element, name, "parent"));
  joint->setChildLink(connectedLink(element, name, "child"));
  joint->setOrigin(readOrigin(element));

  const std::string axis = attributeText(element.child("axis"), "xyz");
  if (!axis.empty()) joint->setAxis(normalisedAxis(readVector3(axis)));

  if (const pugi::xml_node limit = element.child("limit")) {
    joint->setLimits(readLimits(limit));
  } else if (type->second == JointType::Revolute || type->second == JointType::Prismatic) {
    // No limits are invented: an empty value tells a missing element from a zero range.
    getLogger()->warn("Joint '{}' of type '{}' missing <limit> element", name, type_text);
  }

  if (const pugi::xml_node dynamics = element.child("dynamics")) {
    joint->setDynamics(readDynamics(dynamics));
  }
  robot.addJoint(std::move(joint));
}

}  // namespace yarvel::urdf
