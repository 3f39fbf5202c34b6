#include "yarvel/urdf_parser.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <istream>
#include <map>
#include <new>
#include <pugixml.hpp>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "model/log.hpp"
#include "model/log_text.hpp"
#include "urdf/element_readers.hpp"
#include "urdf/value_readers.hpp"
#include "urdf/xml_input.hpp"

namespace yarvel {
namespace {

std::string composeMessage(const std::string& message, int line) {
  if (line < 0) return "URDF parse error: " + message;
  return "URDF parse error at line " + std::to_string(line) + ": " + message;
}

constexpr const char* kXacroHint = " (this looks like a xacro file: expand it with xacro first)";

// Unexpanded xacro fails in many places (a missing robot name, an attribute
// like "${pi/2}" where a number belongs): the reason is told once, here,
// whatever the failure was.
bool looksLikeXacro(const std::string& content) {
  return content.find("${") != std::string::npos ||
         content.find("http://www.ros.org/wiki/xacro") != std::string::npos ||
         content.find("http://ros.org/wiki/xacro") != std::string::npos;
}

// `error`, with the xacro hint after its message when `content` looks like
// xacro (the line number stays where it is).
URDFParseException withXacroHint(const std::string& content, const URDFParseException& error) {
  if (!looksLikeXacro(content)) return error;
  const std::string prefix = composeMessage("", error.getLine());
  const std::string message = std::string(error.what()).substr(prefix.size());
  return URDFParseException(message + kXacroHint, error.getLine());
}

// The first link that is no joint's child; the first link when every link is one.
void chooseRootLink(Robot& robot) {
  if (robot.getLinks().empty()) return;
  for (const auto& link : robot.getLinks()) {
    if (!robot.getParentJoint(link->getName())) {
      robot.setRootLink(link->getName());
      detail::logInfo("Root link determined: '{}'", loggedName(link->getName()));
      return;
    }
  }
  const std::string& first = robot.getLinks().front()->getName();
  robot.setRootLink(first);
  detail::logWarn("Could not determine root link, using first link: '{}'", loggedName(first));
}

// The elements each level of a robot description may hold. Others are
// reported, since a misspelt <joint> or <limit> would otherwise vanish
// silently, and then ignored: no element outside these sets moves the robot.
const std::set<std::string_view> kRobotChildren = {"link", "joint", "material", "transmission",
                                                   "gazebo"};
const std::set<std::string_view> kLinkChildren = {"inertial", "visual", "collision"};
const std::set<std::string_view> kJointChildren = {
    "origin", "parent", "child", "axis", "calibration", "dynamics", "limit", "safety_controller",
    "mimic"};

// One warning per unknown element name and parent kind, with the line of its
// first occurrence and how many there are.
class UnknownElements {
 public:
  explicit UnknownElements(const std::string& content) : content_(content) {}

  void check(const pugi::xml_node& parent, const std::set<std::string_view>& known) {
    for (const pugi::xml_node& child : parent.children()) {
      if (child.type() != pugi::node_element || known.count(child.name()) != 0) continue;
      const auto key = std::make_pair(std::string(parent.name()), std::string(child.name()));
      auto [entry, added] = found_.try_emplace(key, Occurrence{child.offset_debug(), 0});
      ++entry->second.count;
      if (added) order_.push_back(key);
    }
  }

  // In document order, by each name's first occurrence.
  void warn() {
    std::sort(order_.begin(), order_.end(), [this](const auto& a, const auto& b) {
      return found_.at(a).offset < found_.at(b).offset;
    });
    for (const auto& key : order_) {
      const Occurrence& first = found_.at(key);
      const std::string more =
          first.count > 1 ? " (and " + std::to_string(first.count - 1) + " more)" : "";
      detail::logWarn("Ignoring unknown element <{}> in <{}> at line {}{}", loggedName(key.second),
                      loggedName(key.first), urdf::lineOfOffset(content_, first.offset), more);
    }
  }

 private:
  struct Occurrence {
    std::ptrdiff_t offset;
    int count;
  };
  const std::string& content_;
  std::map<std::pair<std::string, std::string>, Occurrence> found_;
  std::vector<std::pair<std::string, std::string>> order_;
};

void warnAboutUnknownElements(const pugi::xml_node& robot_element, const std::string& content) {
  UnknownElements unknown(content);
  unknown.check(robot_element, kRobotChildren);
  for (const pugi::xml_node& link : robot_element.children("link")) {
    unknown.check(link, kLinkChildren);
  }
  for (const pugi::xml_node& joint : robot_element.children("joint")) {
    unknown.check(joint, kJointChildren);
  }
  unknown.warn();
}

std::shared_ptr<Robot> walkDocument(const std::string& content, const std::string& base_directory) {
  pugi::xml_document document;
  urdf::loadDocument(document, content);

  const pugi::xml_node robot_element = document.child("robot");
  if (!robot_element) throw URDFParseException("Missing <robot> root element", -1);
  const std::string name = urdf::attributeText(robot_element, "name");
  if (name.empty()) throw URDFParseException("Robot missing 'name' attribute", -1);

  detail::logInfo("Parsing robot '{}'", loggedName(name));
  auto robot = std::make_shared<Robot>(name);
  // All links first, so that joints may appear anywhere in the document.
  for (const pugi::xml_node& link : robot_element.children("link")) {
    urdf::readLink(link, *robot, base_directory);
  }
  for (const pugi::xml_node& joint : robot_element.children("joint")) {
    urdf::readJoint(joint, *robot);
  }
  chooseRootLink(*robot);

  if (!robot->validate()) {
    // validate() has logged the cause; the exception carries it too.
    throw URDFParseException("Robot validation failed: " + robot->findProblem().value_or("?"), -1);
  }
  // Only a robot that loads is worth these lines: a refused one has its error.
  warnAboutUnknownElements(robot_element, content);
  detail::logInfo("Successfully parsed robot '{}' with {} links and {} joints", loggedName(name),
                  robot->getLinks().size(), robot->getJoints().size());
  return robot;
}

}  // namespace

URDFParseException::URDFParseException(const std::string& message, int line)
    : std::runtime_error(composeMessage(message, line)), line_(line) {}

std::shared_ptr<Robot> URDFParser::parseFile(const std::string& path) {
  detail::logInfo("Parsing URDF file: {}", loggedName(path));
  const std::string content = urdf::readFileText(path);

  // Relative mesh names belong to the file that names them, unless the caller
  // fixed a directory for every parse; the file's absolute path, so that names
  // found from it (here, and package:// or file:// ones later, from the path the
  // robot remembers) do not depend on the working directory when they are used.
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  const std::string absolute_path = error ? path : absolute.lexically_normal().string();
  if (!base_directory_from_caller_) {
    base_directory_ = std::filesystem::path(absolute_path).parent_path().string();
  }
  std::shared_ptr<Robot> robot = parseDocument(content, path);
  ResourceOptions resources;
  resources.urdf_path = absolute_path;
  robot->setResourceOptions(std::move(resources));
  return robot;
}

std::shared_ptr<Robot> URDFParser::parseStream(std::istream& input) {
  detail::logInfo("Parsing URDF from stream");
  return parseDocument(urdf::readWholeStream(input, "stream"), "<stream>");
}

std::shared_ptr<Robot> URDFParser::parseString(const std::string& urdf) {
  detail::logInfo("Parsing URDF from string ({} bytes)", urdf.size());
  return parseDocument(urdf, "<string>");
}

std::shared_ptr<Robot> URDFParser::parseDocument(const std::string& content,
                                                 const std::string& /*source*/) {
  try {
    return walkDocument(content, base_directory_);
  } catch (const URDFParseException& error) {
    throw withXacroHint(content, error);
  } catch (const std::exception& error) {
    throw withXacroHint(content,
                        URDFParseException(std::string("Unexpected error: ") + error.what(), -1));
  }
}

void URDFParser::setBaseDirectory(const std::string& directory) {
  base_directory_ = directory;
  base_directory_from_caller_ = !directory.empty();
}

}  // namespace yarvel
