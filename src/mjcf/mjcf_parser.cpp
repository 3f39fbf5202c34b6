/*
 * Turns MJCF text into a Robot made of links and joints. Include elements are first expanded
 * inside the XML tree, so the later passes see one document. A ModelReader then collects number
 * settings, default classes and meshes in its members, and walks the bodies recursively, adding
 * links, joints, geometry and inertia to the Robot it holds. Joint couplings come last because
 * they refer to joints by name. Input that cannot be represented is either refused with an
 * exception or left out with a warning, and the parser's entry points turn the shared readers'
 * exceptions into MJCFParseException.
 */
#include "yarvel/mjcf_parser.hpp"

#include <Eigen/Geometry>
#include <cctype>
#include <cmath>
#include <exception>
#include <filesystem>
#include <map>
#include <pugixml.hpp>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/log.hpp"
#include "model/log_text.hpp"
#include "urdf/element_readers.hpp"
#include "urdf/value_readers.hpp"
#include "urdf/xml_input.hpp"
#include "yarvel/urdf_parser.hpp"

namespace yarvel {
namespace {

using urdf::attributeText;
using urdf::numberAttribute;
using urdf::numberList;
using urdf::vectorAttribute;

// A negative line means that no line is known, and the message then leaves the position out.
std::string composeMessage(const std::string& message, int line) {
  if (line < 0) return "MJCF parse error: " + message;
  return "MJCF parse error at line " + std::to_string(line) + ": " + message;
}

// Being marked noreturn, this can end a branch of a function that returns a value, as in
// readBoolean. It carries no line number, so its message has to name the element or attribute at
// fault.
[[noreturn]] void refuse(const std::string& message) { throw MJCFParseException(message, -1); }

// The shared value readers report in the URDF reader's words; the message
// itself (after "URDF parse error[ at line N]: ") is the same for MJCF.
std::string causeOf(const URDFParseException& error) {
  const std::string text = error.what();
  const std::size_t colon = text.find(": ");
  return colon == std::string::npos ? text : text.substr(colon + 2);
}

// Keeps the line number as well as the cause, so only the format named in the message changes.
MJCFParseException relabelled(const URDFParseException& error) {
  return MJCFParseException(causeOf(error), error.getLine());
}

// Bounds the recursion of expandIncludes by the number of included files open at once, not by the
// total number of includes.
constexpr int kMaxIncludeDepth = 32;
constexpr double kPi = 3.14159265358979323846;

// The `compiler` settings that change how numbers are read.
struct Compiler {
  // These initial values hold until a compiler element sets the attribute; readCompiler leaves a
  // setting alone when its attribute is absent.
  bool degrees = true;
  std::string eulerseq = "xyz";
  bool autolimits = true;
  // Relative to the model's directory unless absolute. An assetdir is stored here too.
  std::string meshdir;
};

// Attributes a default class gives each kind of element ("joint", "geom", ...).
using AttributeMap = std::map<std::string, std::string>;
using DefaultClass = std::map<std::string, AttributeMap>;

// What a mesh name stands for when a geom refers to it. readGeom leaves out a geom whose mesh has
// an empty file.
struct MeshAsset {
  std::string file;  // resolved; empty for a mesh given by inline vertices
  Eigen::Vector3d scale = Eigen::Vector3d::Ones();
};

// Empty text counts as not given and yields the fallback. Only the exact lower-case words are
// accepted; "True" or "1" is refused.
bool readBoolean(const pugi::xml_node& element, const char* name, bool fallback) {
  const std::string text = attributeText(element, name);
  if (text.empty()) return fallback;
  if (text == "true") return true;
  if (text == "false") return false;
  refuse(std::string("Attribute '") + name + "' of <" + element.name() +
         "> must be 'true' or 'false', not '" + loggedName(text) + "'");
}

// `text` relative to `directory` unless it is absolute (or the directory is unset).
std::string joinedPath(const std::string& directory, const std::string& text) {
  // For example "meshes" and "arm.stl" give "meshes/arm.stl", while "/data/arm.stl" comes back
  // unchanged.
  if (directory.empty() || std::filesystem::path(text).is_absolute()) return text;
  return (std::filesystem::path(directory) / text).string();
}

// Inserts the children of every included file's `mujoco` element in place of
// its `include` element, depth first; files are relative to the including file.
void expandIncludes(pugi::xml_node parent, const std::string& directory,
                    std::vector<std::string>& open_files) {
  for (pugi::xml_node child = parent.first_child(); child;) {
    // Taken before the child is handled, because an include element is removed from the tree below
    // and could not give its sibling afterwards. The nodes spliced in before it are not visited
    // again; they were expanded inside the holder.
    const pugi::xml_node next = child.next_sibling();
    if (child.type() == pugi::node_element && std::string(child.name()) == "include") {
      const std::string file = attributeText(child, "file");
      if (file.empty()) refuse("<include> missing 'file' attribute");
      const std::string path = joinedPath(directory, file);
      // The list holds just the chain of included files now being expanded. The top model is not
      // in it, so a model that includes itself is noticed on the second round.
      if (open_files.size() >= kMaxIncludeDepth) {
        refuse("Includes nested deeper than " + std::to_string(kMaxIncludeDepth) + " at '" +
               loggedName(path) + "'");
      }
      std::error_code error;
      // The canonical form makes different spellings of one path, such as "a/../b.xml" and
      // "b.xml", compare equal in the cycle check.
      const std::string canonical = std::filesystem::weakly_canonical(path, error).string();
      for (const std::string& open : open_files) {
        if (open == canonical) refuse("Include cycle: '" + loggedName(path) + "' includes itself");
      }
      // This document lives only for the current pass of the loop, which is why its nodes are
      // copied into the parent's document and not moved.
      pugi::xml_document included;
      try {
        urdf::loadDocument(included, urdf::readFileText(path));
      } catch (const URDFParseException& failure) {
        // Wraps the cause with the file's path. With nested includes the path alone tells which
        // file failed, since refuse gives no line.
        refuse("In included file '" + loggedName(path) + "': " + causeOf(failure));
      }
      const pugi::xml_node root = included.child("mujoco");
      if (!root) refuse("Included file '" + loggedName(path) + "' has no <mujoco> root element");
      open_files.push_back(canonical);
      // The temporary holder keeps the copied nodes apart from their new siblings, so that the
      // includes among them can be expanded against the included file's own directory before they
      // join the parent.
      pugi::xml_node holder = parent.insert_child_before("include_expanded", child);
      for (const pugi::xml_node& item : root.children()) holder.append_copy(item);
      expandIncludes(holder, std::filesystem::path(path).parent_path().string(), open_files);
      // Taken off again once expanded, so a file may be included twice side by side; only a file
      // nested within itself is a cycle.
      open_files.pop_back();
      for (pugi::xml_node item = holder.first_child(); item;) {
        // The sibling must be read before the move, since moving the item changes its neighbours.
        const pugi::xml_node after = item.next_sibling();
        // Inserting each item directly before the holder keeps the order of the included file.
        parent.insert_move_before(item, holder);
        item = after;
      }
      parent.remove_child(holder);
      parent.remove_child(child);
    } else if (child.type() == pugi::node_element) {
      // Includes may stand at any depth, for instance inside a body. Descending into an ordinary
      // element stays in the same file, so directory and open files are passed on unchanged.
      expandIncludes(child, directory, open_files);
    }
    child = next;
  }
}

// Any letter other than x or y is taken as z. readCompiler admits only the letters xyzXYZ, which
// makes that fallback correct.
Eigen::Matrix3d axisRotation(char axis, double angle) {
  const int index = axis == 'x' || axis == 'X' ? 0 : (axis == 'y' || axis == 'Y' ? 1 : 2);
  return Eigen::AngleAxisd(angle, Eigen::Vector3d::Unit(index)).toRotationMatrix();
}

// The shortest turn taking +z to `direction` (zaxis, fromto); straight down
// is a half turn about x.
Eigen::Matrix3d turnFromZ(const Eigen::Vector3d& direction) {
  const Eigen::Vector3d unit = direction.normalized();
  // Opposite vectors have no unique shortest turn, so exactly straight down gets a fixed axis and
  // thereby a repeatable frame. Callers refuse a zero direction before they get here.
  if (unit.head<2>().isZero(0.0) && unit.z() < 0.0) {
    return Eigen::AngleAxisd(kPi, Eigen::Vector3d::UnitX()).toRotationMatrix();
  }
  return Eigen::Quaterniond::FromTwoVectors(Eigen::Vector3d::UnitZ(), unit).toRotationMatrix();
}

// Reads an MJCF model into a Robot. One reader per document.
class ModelReader {
 public:
  ModelReader(std::string model_directory)
      : model_directory_(std::move(model_directory)), robot_(nullptr) {}

  std::shared_ptr<Robot> read(const std::string& content);

 private:
  void readCompiler(const pugi::xml_node& compiler);
  void readDefaults(const pugi::xml_node& element, const DefaultClass& parent);
  void readAssets(const pugi::xml_node& asset);
  void readBody(const pugi::xml_node& body, const std::string& parent_link, const Transform& frame,
                const std::string& childclass);
  void readBodyContent(const pugi::xml_node& element, const std::string& link,
                       const Transform& frame, const std::string& childclass);
  void addJointChain(const std::vector<pugi::xml_node>& joints, const std::string& body,
                     const std::string& parent_link, const Transform& body_pose);
  void addFixedJoint(const std::string& name, const std::string& parent, const std::string& child,
                     const Transform& origin);
  void readGeom(const pugi::xml_node& geom, Link& link, const Transform& frame);
  void readSite(const pugi::xml_node& site, const std::string& link, const Transform& frame);
  void readEquality(const pugi::xml_node& equality);

  // Returns a copy held in scratch_, so it stays usable as long as the reader does. Only
  // attributes are copied; child elements must be read from the original.
  pugi::xml_node resolved(const pugi::xml_node& element, const std::string& childclass);
  // Every angle in the document goes through here: with degrees on, 90 becomes about 1.5708; with
  // radians it passes unchanged. Lengths must not go through it.
  double angle(double value) const { return compiler_.degrees ? value * kPi / 180.0 : value; }
  Eigen::Matrix3d orientation(const pugi::xml_node& element);
  // The element's pose relative to whatever encloses it; callers multiply by the enclosing frame
  // themselves. Without pos and orientation it is the identity.
  Transform pose(const pugi::xml_node& element) {
    Eigen::Isometry3d isometry = Eigen::Isometry3d::Identity();
    isometry.linear() = orientation(element);
    isometry.translation() = vectorAttribute<3>(element, "pos", Eigen::Vector3d::Zero());
    return Transform(isometry);
  }

  std::string model_directory_;
  std::shared_ptr<Robot> robot_;
  Compiler compiler_;
  // Each class is stored with its inherited attributes already merged in, so a lookup never has to
  // climb to a parent class.
  std::unordered_map<std::string, DefaultClass> defaults_;
  std::unordered_map<std::string, MeshAsset> meshes_;
  // Owns the nodes resolved() hands out. It has to outlive them, because a pugixml node is only a
  // handle into its document.
  pugi::xml_document scratch_;
  int body_count_ = 1;  // the world body is number 0
  int joint_count_ = 0;
  int capsules_ = 0;
};

// Several compiler elements add up: each changes only the settings it gives, and a later one
// overrides an earlier one.
void ModelReader::readCompiler(const pugi::xml_node& compiler) {
  const std::string angle = attributeText(compiler, "angle");
  if (angle == "radian") {
    compiler_.degrees = false;
  } else if (angle == "degree") {
    compiler_.degrees = true;
  } else if (!angle.empty()) {
    refuse("Compiler angle must be 'degree' or 'radian', not '" + loggedName(angle) + "'");
  }
  const std::string sequence = attributeText(compiler, "eulerseq");
  if (!sequence.empty()) {
    // The length check matters as much as the letters, since orientation() indexes exactly three
    // characters.
    if (sequence.size() != 3 || sequence.find_first_not_of("xyzXYZ") != std::string::npos) {
      refuse("Compiler eulerseq must be three of the letters xyzXYZ, not '" + loggedName(sequence) +
             "'");
    }
    compiler_.eulerseq = sequence;
  }
  // The current value is the fallback, so leaving the attribute out does not undo an earlier
  // compiler element.
  compiler_.autolimits = readBoolean(compiler, "autolimits", compiler_.autolimits);
  if (attributeText(compiler, "coordinate") == "global") {
    refuse("Compiler coordinate 'global' is not read: write poses relative to the parent body");
  }
  const std::string assetdir = attributeText(compiler, "assetdir");
  if (!assetdir.empty()) compiler_.meshdir = assetdir;
  // Read after assetdir so that the more specific meshdir wins when one element gives both.
  const std::string meshdir = attributeText(compiler, "meshdir");
  if (!meshdir.empty()) compiler_.meshdir = meshdir;
}

// A nested `default` starts from its parent's attributes and overrides them.
void ModelReader::readDefaults(const pugi::xml_node& element, const DefaultClass& parent) {
  // A default counts as top-level when its parent is not itself a default; only such a class may
  // go without a name.
  const bool top = std::string(element.parent().name()) != "default";
  std::string name = attributeText(element, "class");
  if (top && name.empty()) name = "main";
  if (name.empty()) refuse("Nested <default> missing 'class' attribute");
  // The top-level main class may appear repeatedly, for example once per included file, and the
  // sections merge. Any other repeated name is refused.
  if (defaults_.count(name) != 0 && !(top && name == "main")) {
    refuse("Default class '" + loggedName(name) + "' is defined twice");
  }
  // A top-level class starts from what main holds so far, which is how repeated main sections
  // accumulate. The lookup creates an empty main when there is none yet.
  DefaultClass own = top ? defaults_["main"] : parent;
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() != pugi::node_element || std::string(child.name()) == "default") continue;
    // Merging is per attribute: if the parent gives geoms type "box" and an rgba, and this class
    // sets only type "sphere", its geoms are spheres that keep the parent's rgba.
    AttributeMap& attributes = own[child.name()];
    for (const pugi::xml_attribute& attribute : child.attributes()) {
      attributes[attribute.name()] = attribute.value();
    }
  }
  defaults_[name] = own;
  // Nested classes are read in a second pass, once this class is complete, so they inherit even
  // attributes written after them. Storing this class first lets a nested one that reuses its name
  // be refused.
  for (const pugi::xml_node& child : element.children("default")) readDefaults(child, own);
}

// The element's own attributes over those its class gives its kind of element:
// the class named by its `class`, else the enclosing `childclass`, else "main".
pugi::xml_node ModelReader::resolved(const pugi::xml_node& element, const std::string& childclass) {
  std::string name = attributeText(element, "class", childclass);
  if (name.empty()) name = "main";
  pugi::xml_node copy = scratch_.append_child(element.name());
  // The element's own attributes go in first; the loop below then fills only the gaps, which gives
  // them priority over the class.
  for (const pugi::xml_attribute& attribute : element.attributes()) copy.append_copy(attribute);
  const auto found = defaults_.find(name);
  if (found == defaults_.end()) {
    // Main need not be defined and then simply supplies nothing, whereas any other unknown class
    // name is refused.
    if (name == "main") return copy;
    refuse("Unknown default class '" + loggedName(name) + "' on <" + element.name() + ">");
  }
  const auto kind = found->second.find(element.name());
  if (kind == found->second.end()) return copy;
  for (const auto& [attribute, value] : kind->second) {
    // The test is for presence, so an attribute written with an empty value still keeps the
    // default out.
    if (!copy.attribute(attribute.c_str())) {
      copy.append_attribute(attribute.c_str()).set_value(value.c_str());
    }
  }
  return copy;
}

// Needs the compiler settings and the default classes to be complete, as it uses both the mesh
// directory and resolved().
void ModelReader::readAssets(const pugi::xml_node& asset) {
  for (const pugi::xml_node& element : asset.children("mesh")) {
    const pugi::xml_node mesh = resolved(element, "");
    const std::string file = attributeText(mesh, "file");
    std::string name = attributeText(mesh, "name");
    // An unnamed mesh is known by its file name without extension: "parts/arm.stl" becomes "arm".
    if (name.empty()) name = std::filesystem::path(file).stem().string();
    if (name.empty()) refuse("<mesh> has neither 'name' nor 'file'");
    MeshAsset entry;
    if (!file.empty()) {
      // With model directory "models" and meshdir "meshes", the directory handed on is
      // "models/meshes". An absolute meshdir replaces the model directory.
      entry.file = urdf::resolveMeshFilename(file, joinedPath(model_directory_, compiler_.meshdir));
    }
    entry.scale = vectorAttribute<3>(mesh, "scale", entry.scale);
    // emplace leaves an existing entry untouched and reports false, which is how a duplicate name
    // is found.
    if (!meshes_.emplace(name, entry).second) {
      refuse("Mesh name '" + loggedName(name) + "' is used twice");
    }
  }
}

// The rotation of an element's frame from its one orientation attribute:
// quat (w x y z), axisangle, euler (in the compiler's eulerseq), xyaxes or zaxis.
Eigen::Matrix3d ModelReader::orientation(const pugi::xml_node& element) {
  const char* kinds[] = {"quat", "axisangle", "euler", "xyaxes", "zaxis"};
  const char* given = nullptr;
  // Goes through all five kinds even after a match, so that two orientations on one element are
  // refused and do not depend on which is looked at first.
  for (const char* kind : kinds) {
    if (attributeText(element, kind).empty()) continue;
    if (given != nullptr) {
      refuse(std::string("<") + element.name() + "> has both '" + given + "' and '" + kind +
             "': give one orientation");
    }
    given = kind;
  }
  const std::string what = std::string("<") + element.name() + "> " + (given ? given : "");
  if (given == nullptr) return Eigen::Matrix3d::Identity();
  if (std::string(given) == "quat") {
    const Eigen::Vector4d q = vectorAttribute<4>(element, "quat", Eigen::Vector4d::Zero());
    // A zero quaternion has no direction and could not be normalised. Other lengths are fine: "2 0
    // 0 0" gives the identity.
    if (!q.allFinite() || q.norm() == 0.0) refuse(what + " must be finite and non-zero");
    return Eigen::Quaterniond(q[0], q[1], q[2], q[3]).normalized().toRotationMatrix();
  }
  if (std::string(given) == "axisangle") {
    const Eigen::Vector4d a = vectorAttribute<4>(element, "axisangle", Eigen::Vector4d::Zero());
    const Eigen::Vector3d axis = a.head<3>();
    if (!a.allFinite() || axis.norm() == 0.0) refuse(what + " needs a finite non-zero axis");
    // Only the fourth number is an angle subject to the compiler's unit; the axis may have any
    // non-zero length.
    return Eigen::AngleAxisd(angle(a[3]), axis.normalized()).toRotationMatrix();
  }
  if (std::string(given) == "euler") {
    const Eigen::Vector3d e = vectorAttribute<3>(element, "euler", Eigen::Vector3d::Zero());
    // A lower-case axis turns with the frame (post-multiplied), an upper-case
    // one stays fixed in the parent (pre-multiplied).
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    // With turns X, Y and Z about the three axes, sequence "xyz" builds X * Y * Z, while "XYZ"
    // builds Z * Y * X from the same numbers.
    for (int i = 0; i < 3; ++i) {
      const char axis = compiler_.eulerseq[static_cast<std::size_t>(i)];
      const Eigen::Matrix3d turn = axisRotation(axis, angle(e[i]));
      rotation = std::islower(static_cast<unsigned char>(axis)) ? Eigen::Matrix3d(rotation * turn)
                                                                : Eigen::Matrix3d(turn * rotation);
    }
    return rotation;
  }
  if (std::string(given) == "xyaxes") {
    const std::vector<double> v = numberList(element, "xyaxes", 6);
    if (v.size() != 6) refuse(what + " needs 6 numbers");
    Eigen::Vector3d x(v[0], v[1], v[2]);
    Eigen::Vector3d y(v[3], v[4], v[5]);
    // Removes from y its part along x, so the axes need not be given perpendicular: x = (1,0,0)
    // and y = (1,1,0) leave y = (0,1,0).
    y -= x.dot(y) / x.squaredNorm() * x;
    // Tested after the subtraction on purpose. A zero x has by now made y NaN through the
    // division, and a y along x, such as (2,0,0) with x = (1,0,0), has become zero.
    if (!x.allFinite() || !y.allFinite() || x.norm() == 0.0 || y.norm() == 0.0) {
      refuse(what + " needs two finite, independent axes");
    }
    Eigen::Matrix3d rotation;
    rotation.col(0) = x.normalized();
    rotation.col(1) = y.normalized();
    // The cross product completes a right-handed frame, so the matrix is a rotation and not a
    // reflection.
    rotation.col(2) = rotation.col(0).cross(rotation.col(1));
    return rotation;
  }
  // The one kind left. It fixes only the z direction; the turn about z is whatever the shortest
  // rotation leaves.
  const Eigen::Vector3d z = vectorAttribute<3>(element, "zaxis", Eigen::Vector3d::UnitZ());
  if (!z.allFinite() || z.norm() == 0.0) refuse(what + " must be finite and non-zero");
  return turnFromZ(z);
}

// The origin is the child's pose in the parent link's frame. Callers add both links to the robot
// before the joint that connects them.
void ModelReader::addFixedJoint(const std::string& name, const std::string& parent,
                                const std::string& child, const Transform& origin) {
  auto joint = std::make_shared<Joint>(name, JointType::Fixed);
  joint->setParentLink(parent);
  joint->setChildLink(child);
  joint->setOrigin(origin);
  robot_->addJoint(std::move(joint));
}

// One joint element read into a Joint without its links and origin.
struct ReadJoint {
  std::shared_ptr<Joint> joint;
  Eigen::Vector3d anchor;  // `pos`, in the body frame
};

void ModelReader::readBody(const pugi::xml_node& body, const std::string& parent_link,
                           const Transform& frame, const std::string& inherited_class) {
  // Counts named bodies too, so a generated name reflects the position in the document: an unnamed
  // third body is "body_3" whatever the others are called.
  const int number = body_count_++;
  std::string name = attributeText(body, "name");
  if (name.empty()) name = "body_" + std::to_string(number);
  const std::string childclass = attributeText(body, "childclass", inherited_class);
  detail::logDebug("Parsing body '{}'", loggedName(name));
  // Added before the body's joints and content, because both refer to this link by name.
  robot_->addLink(std::make_shared<Link>(name));

  // The joints are gathered ahead of the other content because together they form one chain
  // between the parent link and this body.
  std::vector<pugi::xml_node> joints;
  for (const pugi::xml_node& child : body.children()) {
    const std::string kind = child.name();
    if (kind == "joint" || kind == "freejoint") joints.push_back(child);
  }
  // The frame covers any frame elements between the parent body and this one, so the result is
  // relative to the parent link.
  const Transform body_pose = frame * pose(body);
  if (joints.empty()) {
    addFixedJoint(name + "_fixed", parent_link, name, body_pose);
  } else {
    std::vector<pugi::xml_node> resolved_joints;
    for (const pugi::xml_node& joint : joints) {
      pugi::xml_node copy = resolved(joint, childclass);
      // A freejoint is looked up in the defaults under its own element name, so defaults for
      // "joint" do not reach it. Setting the type lets addJointChain treat both spellings alike.
      if (std::string(joint.name()) == "freejoint") copy.append_attribute("type") = "free";
      resolved_joints.push_back(copy);
    }
    addJointChain(resolved_joints, name, parent_link, body_pose);
  }
  // Starts from the identity because the content is written in this body's own frame; the body's
  // pose already sits in the joint above it.
  readBodyContent(body, name, Transform(), childclass);
}

// Each Joint links two links, so several joints of one body need links in between. Body "arm" with
// j1 and j2 becomes parent, j1, arm_j1, j2, arm. If j2 has a non-zero pos, j2 leads to arm_j2 and
// a fixed joint "arm_anchor" leads on to arm. The body's link must already exist.
void ModelReader::addJointChain(const std::vector<pugi::xml_node>& joints, const std::string& body,
                                const std::string& parent_link, const Transform& body_pose) {
  std::string previous_link = parent_link;
  Eigen::Vector3d previous_anchor = Eigen::Vector3d::Zero();
  for (std::size_t k = 0; k < joints.size(); ++k) {
    const pugi::xml_node& element = joints[k];
    const int number = joint_count_++;
    std::string name = attributeText(element, "name");
    if (name.empty()) name = "joint_" + std::to_string(number);
    const std::string type = attributeText(element, "type", "hinge");
    const bool last = k + 1 == joints.size();

    Eigen::Vector3d anchor = vectorAttribute<3>(element, "pos", Eigen::Vector3d::Zero());
    JointType joint_type = JointType::Fixed;
    if (type == "free") {
      // A free joint places the body directly in the world, so another parent or a second joint in
      // the chain is refused.
      if (parent_link != "world" || joints.size() != 1) {
        refuse("Joint '" + loggedName(name) +
               "' is free: a free joint must be the only joint of a body of the world body");
      }
      joint_type = JointType::Floating;
      // With no anchor the joint's child frame is the body frame itself, and no anchor link is
      // added.
      anchor.setZero();
    } else if (type == "ball") {
      refuse("Joint '" + loggedName(name) +
             "' is a ball joint: ball joints are not read (write three hinges instead)");
    } else if (type != "hinge" && type != "slide") {
      refuse("Unknown joint type '" + loggedName(type) + "' of joint '" + loggedName(name) + "'");
    }

    // Used as it stands for a free joint; a hinge or slide replaces it below, once its limits have
    // decided the joint type.
    auto joint = std::make_shared<Joint>(name, joint_type);
    if (type == "hinge" || type == "slide") {
      const std::string limited = attributeText(element, "limited", "auto");
      if (limited != "auto" && limited != "true" && limited != "false") {
        refuse("Joint '" + loggedName(name) + "' has 'limited' '" + loggedName(limited) +
               "': use true, false or auto");
      }
      const std::vector<double> range = numberList(element, "range", 2);
      const bool has_range = !range.empty();
      if (has_range && range.size() != 2) {
        refuse("Joint '" + loggedName(name) + "' needs two numbers in 'range'");
      }
      // The value "true" demands a range, "false" ignores one, and "auto" follows the presence of
      // a range, but only while autolimits is on.
      const bool is_limited =
          limited == "true" || (limited == "auto" && compiler_.autolimits && has_range);
      if (limited == "auto" && !compiler_.autolimits && has_range) {
        detail::logWarn(
            "Joint '{}' has a range but no limited=\"true\" and autolimits is off: "
            "the range is ignored",
            loggedName(name));
      }
      if (is_limited && !has_range) {
        refuse("Joint '" + loggedName(name) + "' is limited but has no 'range'");
      }
      const bool hinge = type == "hinge";
      if (hinge) {
        // A hinge's type tells whether it is limited. A slide is Prismatic either way and, when
        // unlimited, is given no limits.
        joint_type = is_limited ? JointType::Revolute : JointType::Continuous;
      } else {
        joint_type = JointType::Prismatic;
      }
      joint = std::make_shared<Joint>(name, joint_type);
      if (is_limited) {
        JointLimits limits;
        // Only hinge ranges are angles: "-90 90" in degrees becomes about -1.5708 to 1.5708, while
        // a slide's range is a length and stays as written.
        limits.lower = hinge ? angle(range[0]) : range[0];
        limits.upper = hinge ? angle(range[1]) : range[1];
        // Written as a negated comparison so that NaN bounds fail it too. Equal bounds are
        // accepted.
        if (!(limits.lower <= limits.upper) || !std::isfinite(limits.lower) ||
            !std::isfinite(limits.upper)) {
          refuse("Joint '" + loggedName(name) + "' has an empty or non-finite range");
        }
        joint->setLimits(limits);
      }
      const Eigen::Vector3d axis = vectorAttribute<3>(element, "axis", Eigen::Vector3d::UnitZ());
      if (!axis.allFinite() || axis.norm() == 0.0) {
        refuse("Joint '" + loggedName(name) + "' has a zero or non-finite axis");
      }
      // Normalised so that the length of the written axis does not scale the joint's motion.
      joint->setAxis(axis.normalized());
    }
    if (!anchor.allFinite()) refuse("Joint '" + loggedName(name) + "' has a non-finite 'pos'");

    // The joint frame sits at the anchor with the body's axes; the body frame
    // is the last joint frame moved back by its anchor.
    Transform origin =
        Transform::fromPositionQuaternion(anchor - previous_anchor, Eigen::Quaterniond::Identity());
    // Only the first joint carries the body's pose; later origins are relative to the previous
    // joint frame. With anchors (0,0,1) and (0,0,3) the offsets are 1, then 2, and the closing
    // fixed joint goes back 3, so at zero values the body lands on body_pose.
    if (k == 0) origin = body_pose * origin;
    // At the value `ref` the body is where it is written: the joint turns (or
    // slides) by value - ref, so the origin takes the turn by -ref.
    const double ref = numberAttribute(element, "ref");
    // For a hinge with ref 30 in degrees, the origin holds a turn of -30, which the joint cancels
    // at value 30. Limits are not shifted, as they are given in the same values as ref. NaN
    // compares unequal to zero, so it reaches the finiteness check.
    if (ref != 0.0 && (type == "hinge" || type == "slide")) {
      if (!std::isfinite(ref)) refuse("Joint '" + loggedName(name) + "' has a non-finite 'ref'");
      // (The joint's own origin is still the identity here.)
      origin = origin * joint->getTransform(-(type == "hinge" ? angle(ref) : ref));
    }
    // Without an offset, the last joint frame already coincides with the body frame and the joint
    // can lead straight to the body.
    const bool needs_anchor_link = last && !anchor.isZero(0.0);
    std::string child = body;
    if (!last || needs_anchor_link) child.append("_").append(name);
    // The body's own link was added by readBody, so only in-between links are created here.
    if (child != body) robot_->addLink(std::make_shared<Link>(child));
    joint->setParentLink(previous_link);
    joint->setChildLink(child);
    joint->setOrigin(origin);
    robot_->addJoint(joint);
    if (needs_anchor_link) {
      addFixedJoint(body + "_anchor", child, body,
                    Transform::fromPositionQuaternion(-anchor, Eigen::Quaterniond::Identity()));
    }
    previous_link = child;
    previous_anchor = anchor;
  }
}

// The frame argument is the pose of the enclosing frame elements relative to the link. Joints are
// passed over here because readBody has already turned them into a chain, and unknown element
// kinds are skipped without a message.
void ModelReader::readBodyContent(const pugi::xml_node& element, const std::string& link,
                                  const Transform& frame, const std::string& childclass) {
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() != pugi::node_element) continue;
    const std::string kind = child.name();
    if (kind == "body") {
      readBody(child, link, frame, childclass);
    } else if (kind == "geom") {
      readGeom(resolved(child, childclass), *robot_->getLink(link), frame);
    } else if (kind == "site") {
      readSite(resolved(child, childclass), link, frame);
    } else if (kind == "frame") {
      // A frame element gets no link of its own. Its pose is multiplied into everything inside it,
      // which still belongs to the same link, and its childclass applies to its content only.
      readBodyContent(child, link, frame * pose(child),
                      attributeText(child, "childclass", childclass));
    } else if (kind == "inertial") {
      Inertial inertial;
      inertial.origin = frame * pose(child);
      inertial.mass = numberAttribute(child, "mass");
      const std::vector<double> full = numberList(child, "fullinertia", 6);
      // When both forms are given, fullinertia takes precedence and diaginertia is not looked at.
      if (!full.empty()) {
        if (full.size() != 6) refuse("<inertial> 'fullinertia' needs 6 numbers");
        // The six numbers are the diagonal followed by xy, xz and yz: "1 2 3 4 5 6" fills the rows
        // 1 4 5, 4 2 6 and 5 6 3.
        inertial.inertia << full[0], full[3], full[4], full[3], full[1], full[5], full[4], full[5],
            full[2];
      } else {
        inertial.inertia.diagonal() =
            vectorAttribute<3>(child, "diaginertia", Eigen::Vector3d::Zero());
      }
      robot_->getLink(link)->setInertial(inertial);
    }
  }
}

// fromto gives the centre and the z axis of a capsule, cylinder or box, and
// the half-length as the geom's second (box: third) size.
void ModelReader::readGeom(const pugi::xml_node& geom, Link& link, const Transform& frame) {
  const std::string type = attributeText(geom, "type", "sphere");
  const std::string name = attributeText(geom, "name");
  const std::string label =
      name.empty() ? "of link '" + loggedName(link.getName()) + "'" : "'" + loggedName(name) + "'";
  std::vector<double> size = numberList(geom, "size", 3);
  Transform origin = pose(geom);
  const std::vector<double> fromto = numberList(geom, "fromto", 6);
  if (!fromto.empty()) {
    if (fromto.size() != 6) refuse("Geom " + label + " needs 6 numbers in 'fromto'");
    const Eigen::Vector3d from(fromto[0], fromto[1], fromto[2]);
    const Eigen::Vector3d to(fromto[3], fromto[4], fromto[5]);
    if ((to - from).norm() == 0.0) refuse("Geom " + label + " has a zero-length 'fromto'");
    Eigen::Isometry3d isometry = Eigen::Isometry3d::Identity();
    isometry.linear() = turnFromZ(to - from);
    isometry.translation() = (from + to) / 2.0;
    // Replaces the pose read from pos and orientation entirely; fromto alone determines centre and
    // direction.
    origin = Transform(isometry);
    const std::size_t length_index = type == "box" ? 2 : 1;
    size.resize(std::max(size.size(), length_index + 1), 0.0);
    // A capsule with size "0.1" and fromto "0 0 0 0 0 2" gets size 0.1, 1.0 and is centred at z =
    // 1. It is then held as a cylinder of length 2.0 + 0.2 = 2.2.
    size[length_index] = (to - from).norm() / 2.0;
  }
  // Must be called before size is indexed, and after fromto has filled in the length, so that a
  // capsule with fromto needs only its radius written.
  const auto needs = [&](std::size_t count) {
    if (size.size() < count) {
      refuse("Geom " + label + " of type '" + type + "' needs " + std::to_string(count) +
             " numbers in 'size'");
    }
  };

  Geometry geometry;
  if (type == "sphere") {
    needs(1);
    geometry.type = GeometryType::Sphere;
    geometry.sphere_radius = size[0];
  } else if (type == "capsule" || type == "cylinder") {
    needs(2);
    geometry.type = GeometryType::Cylinder;
    geometry.cylinder_radius = size[0];
    // A capsule is held as the cylinder that encloses it, caps included.
    geometry.cylinder_length = 2.0 * size[1] + (type == "capsule" ? 2.0 * size[0] : 0.0);
    if (type == "capsule") ++capsules_;
  } else if (type == "box") {
    needs(3);
    geometry.type = GeometryType::Box;
    // MJCF sizes are half-extents: "0.1 0.2 0.3" becomes a box of 0.2 by 0.4 by 0.6.
    geometry.box_size = 2.0 * Eigen::Vector3d(size[0], size[1], size[2]);
  } else if (type == "mesh") {
    const std::string mesh = attributeText(geom, "mesh");
    const auto found = meshes_.find(mesh);
    if (found == meshes_.end()) {
      refuse("Geom " + label + " names unknown mesh '" + loggedName(mesh) + "'");
    }
    if (found->second.file.empty()) {
      detail::logWarn("Geom {} uses mesh '{}' without a file: left out", label, loggedName(mesh));
      // Returning here leaves the link without both the visual and the collision shape; the model
      // itself is still read.
      return;
    }
    geometry.type = GeometryType::Mesh;
    geometry.mesh_filename = found->second.file;
    geometry.mesh_scale = found->second.scale;
  } else {
    detail::logWarn("Geom {} of type '{}' is not read", label, loggedName(type));
    return;
  }

  Visual visual;
  visual.name = name;
  visual.origin = frame * origin;
  visual.geometry = geometry;
  // Checked first so that a geom without rgba leaves the visual's colour as it was and does not
  // turn it into four zeros.
  if (!attributeText(geom, "rgba").empty()) {
    visual.color = vectorAttribute<4>(geom, "rgba", Eigen::Vector4d::Zero());
  }
  link.addVisual(visual);
  // MuJoCo pairs two geoms when one's contype meets the other's conaffinity:
  // a geom with both zero collides with nothing.
  const double contype = numberAttribute(geom, "contype", 1.0);
  const double conaffinity = numberAttribute(geom, "conaffinity", 1.0);
  // One non-zero mask is enough for a collision shape: contype 0 with conaffinity 1 is kept, and
  // only 0 with 0 is purely visual.
  if (contype != 0.0 || conaffinity != 0.0) {
    link.addCollision(Collision{name, frame * origin, geometry});
  }
}

// A named site becomes a link of its own, without geometry, held by a fixed joint, so its pose can
// be asked for like that of a body.
void ModelReader::readSite(const pugi::xml_node& site, const std::string& link,
                           const Transform& frame) {
  const std::string name = attributeText(site, "name");
  if (name.empty()) return;  // nothing can name an unnamed site
  robot_->addLink(std::make_shared<Link>(name));
  addFixedJoint(name + "_fixed", link, name, frame * pose(site));
}

// A joint coupling joint1 = c0 + c1 * joint2 is a mimic; other equalities are left out.
void ModelReader::readEquality(const pugi::xml_node& equality) {
  for (const pugi::xml_node& child : equality.children()) {
    if (child.type() != pugi::node_element) continue;
    if (std::string(child.name()) != "joint") {
      detail::logWarn("Equality <{}> is not read: only joint couplings become mimic joints",
                      child.name());
      continue;
    }
    const pugi::xml_node element = resolved(child, "");
    // An inactive coupling is skipped before its joints are looked up, so it may name joints that
    // do not exist.
    if (!readBoolean(element, "active", true)) continue;
    const std::string follower = attributeText(element, "joint1");
    const std::string leader = attributeText(element, "joint2");
    const std::shared_ptr<Joint> joint = robot_->getJoint(follower);
    if (!joint) refuse("Equality names unknown joint '" + loggedName(follower) + "'");
    std::vector<double> coefficients = numberList(element, "polycoef", 5);
    // Without polycoef the follower copies the leader one to one, that is c0 = 0 and c1 = 1.
    if (attributeText(element, "polycoef").empty()) coefficients = {0.0, 1.0, 0.0, 0.0, 0.0};
    // Padding lets the checks below index all five coefficients: "0.5 2" means follower = 0.5 + 2
    // * leader.
    coefficients.resize(5, 0.0);
    if (leader.empty()) {
      detail::logWarn("Equality holding joint '{}' at a constant is not read",
                      loggedName(follower));
      continue;
    }
    // A mimic holds just a factor and an offset, so a coupling with any higher-order term is
    // dropped and the follower stays an independent joint.
    if (coefficients[2] != 0.0 || coefficients[3] != 0.0 || coefficients[4] != 0.0) {
      detail::logWarn("Equality coupling joint '{}' to '{}' is not linear: not read",
                      loggedName(follower), loggedName(leader));
      continue;
    }
    // The slope c1 goes in before the constant c0, the reverse of their order in polycoef. The
    // leader is passed by name and not looked up here.
    joint->setMimic(JointMimic{leader, coefficients[1], coefficients[0]});
  }
}

std::shared_ptr<Robot> ModelReader::read(const std::string& content) {
  pugi::xml_document document;
  urdf::loadDocument(document, content);
  pugi::xml_node root = document.child("mujoco");
  if (!root) {
    // A robot root element means the file is URDF, and the message then points to the other
    // reader.
    refuse(document.child("robot") ? "Missing <mujoco> root element (this is URDF: read it with "
                                     "the URDF reader)"
                                   : "Missing <mujoco> root element");
  }
  std::vector<std::string> open_files;
  expandIncludes(root, model_directory_, open_files);

  const std::string name = attributeText(root, "model", "MuJoCo Model");
  detail::logInfo("Parsing MJCF model '{}'", loggedName(name));
  robot_ = std::make_shared<Robot>(name);
  // The order of these passes matters. All compiler elements come first, wherever they stand,
  // because they change how later numbers are read; defaults precede the assets and bodies that
  // resolve against them, and meshes precede the geoms that name them.
  for (const pugi::xml_node& compiler : root.children("compiler")) readCompiler(compiler);
  for (const pugi::xml_node& element : root.children("default")) readDefaults(element, {});
  for (const pugi::xml_node& asset : root.children("asset")) readAssets(asset);
  // The world link has to exist before the bodies, which hang from it by name, and it also takes
  // geoms placed directly in worldbody.
  robot_->addLink(std::make_shared<Link>("world"));
  robot_->setRootLink("world");
  for (const pugi::xml_node& world : root.children("worldbody")) {
    readBodyContent(world, "world", Transform(), "");
  }
  // Runs after all worldbody elements, since the follower must already be a joint of the robot.
  for (const pugi::xml_node& equality : root.children("equality")) readEquality(equality);
  if (capsules_ > 0) {
    detail::logInfo("{} capsule geoms are held as the cylinders that enclose them", capsules_);
  }
  // Checks the finished robot as a whole, after couplings are set, so a model that fails is
  // refused and not returned.
  if (!robot_->validate()) {
    refuse("Robot validation failed: " + robot_->findProblem().value_or("?"));
  }
  detail::logInfo("Successfully parsed MJCF model '{}' with {} links and {} joints",
                  loggedName(name), robot_->getLinks().size(), robot_->getJoints().size());
  return robot_;
}

}  // namespace

// The line is stored apart from the text as well, so a caller can use it without parsing the
// message; -1 stands for unknown.
MJCFParseException::MJCFParseException(const std::string& message, int line)
    : std::runtime_error(composeMessage(message, line)), line_(line) {}

std::shared_ptr<Robot> MJCFParser::parseFile(const std::string& path) {
  detail::logInfo("Parsing MJCF file: {}", loggedName(path));
  std::string content;
  try {
    content = urdf::readFileText(path);
  } catch (const URDFParseException& error) {
    // The file is read outside parseDocument, so a read failure has to be converted here.
    throw relabelled(error);
  }
  // The file's own directory becomes the base for relative includes and meshes.
  return parseDocument(content, std::filesystem::path(path).parent_path().string());
}

std::shared_ptr<Robot> MJCFParser::parseString(const std::string& mjcf) {
  detail::logInfo("Parsing MJCF from string ({} bytes)", mjcf.size());
  // A string has no location, so base_directory_ takes the place of the file's directory.
  return parseDocument(mjcf, base_directory_);
}

std::shared_ptr<Robot> MJCFParser::parseDocument(const std::string& content,
                                                 const std::string& directory) {
  try {
    // A fresh reader for each document keeps default classes, meshes and counters of one model out
    // of the next.
    return ModelReader(directory).read(content);
  } catch (const MJCFParseException&) {
    // Has to come before the std::exception handler, which would otherwise wrap the message a
    // second time and lose the line number.
    throw;
  } catch (const URDFParseException& error) {
    throw relabelled(error);
  } catch (const std::bad_alloc&) {
    // Running out of memory says nothing about the document, so it is passed on and not reported
    // as a parse error.
    throw;
  } catch (const std::exception& error) {
    // Anything else, such as a filesystem error, is wrapped so that callers can rely on one
    // exception type for a failed parse.
    throw MJCFParseException(std::string("Unexpected error: ") + error.what(), -1);
  }
}

}  // namespace yarvel
