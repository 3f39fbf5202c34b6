#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>

#include "model/joint_type_words.hpp"
#include "model/log.hpp"
#include "model/log_text.hpp"
#include "urdf/element_readers.hpp"
#include "urdf/value_readers.hpp"
#include "yarvel/urdf_parser.hpp"

namespace yarvel::urdf {
namespace {

// Exact, case-sensitive type names; built once on first use, read-only afterwards.
const std::unordered_map<std::string, JointType>& jointTypeTable() {
  static const std::unordered_map<std::string, JointType> table = [] {
    std::unordered_map<std::string, JointType> words;
    for (const detail::JointTypeWord& entry : detail::kJointTypeWords) {
      words.emplace(entry.word, entry.type);
    }
    return words;
  }();
  return table;
}

// The "link" attribute of the joint's parent or child element (`role`).
std::string connectedLink(const pugi::xml_node& element, const std::string& joint,
                          const char* role) {
  const pugi::xml_node node = element.child(role);
  if (!node) {
    throw URDFParseException("Joint '" + joint + "' missing <" + role + "> element", -1);
  }
  std::string link = attributeText(node, "link");
  if (link.empty()) {
    throw URDFParseException("Joint '" + joint + "' " + role + " missing 'link' attribute", -1);
  }
  return link;
}

// Unit vector along `axis`, or nothing when it has no direction (zero or not
// finite). Dividing by the largest component first keeps the norm from
// overflowing or underflowing, so 1e200 or 1e-200 components still give a unit axis.
std::optional<Eigen::Vector3d> unitAxis(const Eigen::Vector3d& axis) {
  if (!axis.allFinite()) return std::nullopt;
  const double largest = axis.cwiseAbs().maxCoeff();
  if (largest == 0.0) return std::nullopt;
  const Eigen::Vector3d scaled = axis / largest;
  return scaled / scaled.norm();
}

// The joint's motion axis. Without an axis element, or without its xyz, URDF
// defines the axis as (1, 0, 0). A moving joint needs a direction; a fixed
// joint's axis is never used, so a zero one is kept as written.
Eigen::Vector3d readAxis(const pugi::xml_node& element, const Joint& joint) {
  Eigen::Vector3d written =
      vectorAttribute<3>(element.child("axis"), "xyz", Eigen::Vector3d::UnitX());
  const std::optional<Eigen::Vector3d> unit = unitAxis(written);
  if (unit) return *unit;
  if (!joint.isActuated() && written.allFinite()) return written;
  throw URDFParseException("Joint '" + joint.getName() + "' has a zero or non-finite axis", -1);
}

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Shortest text that reads back as `value`, independent of any locale.
std::string formatted(double value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

// Bounds are refused when they cannot bound anything (NaN, an empty range, or
// a range holding no finite position such as inf..inf); infinite ones that do
// bound a range are kept but reported, as nothing downstream expects them.
JointLimits readLimits(const pugi::xml_node& limit, const std::string& joint) {
  JointLimits limits;
  limits.lower = numberAttribute(limit, "lower");
  limits.upper = numberAttribute(limit, "upper");
  limits.effort = numberAttribute(limit, "effort");
  limits.velocity = numberAttribute(limit, "velocity");
  if (std::isnan(limits.lower) || std::isnan(limits.upper)) {
    throw URDFParseException("Joint '" + joint + "' has a NaN position limit", -1);
  }
  if (limits.lower > limits.upper) {
    throw URDFParseException("Joint '" + joint + "' has lower limit " + formatted(limits.lower) +
                                 " above upper limit " + formatted(limits.upper),
                             -1);
  }
  if (limits.lower == kInfinity || limits.upper == -kInfinity) {
    throw URDFParseException("Joint '" + joint + "' has limits " + formatted(limits.lower) +
                                 " to " + formatted(limits.upper) +
                                 " that no finite position lies within",
                             -1);
  }
  if (!std::isfinite(limits.lower) || !std::isfinite(limits.upper) ||
      !std::isfinite(limits.effort) || !std::isfinite(limits.velocity)) {
    detail::logWarn("Joint '{}' has a limit that is not finite", loggedName(joint));
  }
  return limits;
}

// A fixed joint never moves, so its limits change no answer: limits that
// could not bound a moving joint are reported and left out instead of
// refusing the file.
void readFixedJointLimits(const pugi::xml_node& limit, Joint& joint) {
  try {
    joint.setLimits(readLimits(limit, joint.getName()));
  } catch (const URDFParseException& error) {
    detail::logWarn("Ignoring the <limit> of fixed joint '{}': {}", loggedName(joint.getName()),
                    reasonOf(error));
  }
}

JointDynamics readDynamics(const pugi::xml_node& dynamics_element) {
  JointDynamics dynamics;
  dynamics.damping = numberAttribute(dynamics_element, "damping");
  dynamics.friction = numberAttribute(dynamics_element, "friction");
  return dynamics;
}

// <mimic joint="..." multiplier="1" offset="0"/>. The name is checked against
// the other joints by Robot::validate(), once every joint has been read.
JointMimic readMimic(const pugi::xml_node& mimic_element, const std::string& joint) {
  JointMimic mimic;
  mimic.joint = attributeText(mimic_element, "joint");
  if (mimic.joint.empty()) {
    throw URDFParseException("Joint '" + joint + "' has a <mimic> without a 'joint' attribute", -1);
  }
  mimic.multiplier = numberAttribute(mimic_element, "multiplier", 1.0);
  mimic.offset = numberAttribute(mimic_element, "offset", 0.0);
  // Every pose along the joint would be NaN or infinite.
  if (!std::isfinite(mimic.multiplier) || !std::isfinite(mimic.offset)) {
    throw URDFParseException("Joint '" + joint +
                                 "' has a <mimic> multiplier or offset that is "
                                 "not finite",
                             -1);
  }
  return mimic;
}

}  // namespace

void readJoint(const pugi::xml_node& element, Robot& robot) {
  const std::string name = attributeText(element, "name");
  if (name.empty()) throw URDFParseException("Joint missing 'name' attribute", -1);
  const std::string type_text = attributeText(element, "type");
  if (type_text.empty()) {
    throw URDFParseException("Joint '" + name + "' missing 'type' attribute", -1);
  }
  detail::logDebug("Parsing joint '{}' of type '{}'", loggedName(name), loggedName(type_text));

  const auto& types = jointTypeTable();
  const auto type = types.find(type_text);
  if (type == types.end()) throw URDFParseException("Unknown joint type: " + type_text, -1);

  auto joint = std::make_shared<Joint>(name, type->second);
  joint->setParentLink(connectedLink(element, name, "parent"));
  joint->setChildLink(connectedLink(element, name, "child"));
  joint->setOrigin(readOrigin(element));
  if (!joint->getOrigin().asMatrix().allFinite()) {
    detail::logWarn("Joint '{}' has an origin that is not finite", loggedName(name));
  }
  joint->setAxis(readAxis(element, *joint));

  if (const pugi::xml_node limit = element.child("limit")) {
    if (type->second == JointType::Fixed) {
      readFixedJointLimits(limit, *joint);
    } else {
      joint->setLimits(readLimits(limit, name));
    }
  } else if (type->second == JointType::Revolute || type->second == JointType::Prismatic) {
    // No limits are invented: an empty value tells a missing element from a zero range.
    detail::logWarn("Joint '{}' of type '{}' missing <limit> element", loggedName(name),
                    loggedName(type_text));
  }

  if (const pugi::xml_node dynamics = element.child("dynamics")) {
    joint->setDynamics(readDynamics(dynamics));
  }
  if (const pugi::xml_node mimic = element.child("mimic")) {
    joint->setMimic(readMimic(mimic, name));
  }
  robot.addJoint(std::move(joint));
}

}  // namespace yarvel::urdf
