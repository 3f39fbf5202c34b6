/*
 * Turns one "link" element into a Link and hands it to the robot. readLink drives the work: it
 * reads the inertial, then the visuals, then the collisions, and adds the link to the robot last,
 * so an element that throws leaves no half-read link behind. Visuals and collisions both pass
 * through readGeometry, which sends meshes on to readMesh and resolveMeshFilename. The readers
 * share no state and pass their results back by value, and the base directory travels down as an
 * argument.
 */
#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>

#include "model/log.hpp"
#include "model/log_text.hpp"
#include "urdf/element_readers.hpp"
#include "urdf/file_uri.hpp"
#include "urdf/value_readers.hpp"
#include "yarvel/urdf_parser.hpp"

namespace yarvel::urdf {
namespace {

// The inner text is kept whole, its own prefix included: "URDF parse error: Error parsing visual
// for link 'arm': URDF parse error: Geometry element is missing". The line is passed as -1, so a
// line number known to the inner error survives only inside that text.
URDFParseException wrapped(const char* what_failed, const std::string& link,
                           const std::exception& inner) {
  return URDFParseException(
      std::string("Error parsing ") + what_failed + " for link '" + link + "': " + inner.what(),
      -1);
}

// Mass and inertia are independent: when either element is absent, the value Inertial starts with
// stays.
Inertial readInertial(const pugi::xml_node& element) {
  Inertial inertial;
  inertial.origin = readOrigin(element);
  if (const pugi::xml_node mass = element.child("mass")) {
    inertial.mass = numberAttribute(mass, "value");
  }
  if (const pugi::xml_node inertia = element.child("inertia")) {
    const double ixx = numberAttribute(inertia, "ixx");
    const double iyy = numberAttribute(inertia, "iyy");
    const double izz = numberAttribute(inertia, "izz");
    const double ixy = numberAttribute(inertia, "ixy");
    const double ixz = numberAttribute(inertia, "ixz");
    const double iyz = numberAttribute(inertia, "iyz");
    // The stream fills the matrix row by row. Each off-diagonal value is written twice, which
    // keeps the matrix symmetric.
    inertial.inertia << ixx, ixy, ixz,  //
        ixy, iyy, iyz,                  //
        ixz, iyz, izz;
  }
  return inertial;
}

// A material is taken as written on the visual: its name, and a colour only
// when the material carries its own rgba (robot-level materials are not looked up).
// A colour changes no kinematic answer: one that cannot be read is reported and
// left out, and the visual is drawn in the default colour.
void readMaterial(const pugi::xml_node& material, const std::string& link, Visual& visual) {
  visual.material_name = attributeText(material, "name");
  const pugi::xml_node color = material.child("color");
  if (attributeText(color, "rgba").empty()) return;
  try {
    // The assignment runs only after the whole vector has been read, so a throw leaves
    // visual.color as it was.
    visual.color = vectorAttribute<4>(color, "rgba", Eigen::Vector4d::Zero());
  } catch (const URDFParseException& error) {
    detail::logWarn("Ignoring the colour of a visual of link '{}': {}", loggedName(link),
                    reasonOf(error));
  }
}

Visual readVisual(const pugi::xml_node& element, const std::string& link,
                  const std::string& base_directory) {
  Visual visual;
  visual.name = attributeText(element, "name");
  visual.origin = readOrigin(element);
  // A visual without a geometry element passes a null node here, which readGeometry refuses.
  visual.geometry = readGeometry(element.child("geometry"), base_directory);
  if (const pugi::xml_node material = element.child("material")) {
    readMaterial(material, link, visual);
  }
  return visual;
}

Collision readCollision(const pugi::xml_node& element, const std::string& base_directory) {
  Collision collision;
  collision.name = attributeText(element, "name");
  collision.origin = readOrigin(element);
  collision.geometry = readGeometry(element.child("geometry"), base_directory);
  return collision;
}

Geometry readMesh(const pugi::xml_node& mesh, const std::string& base_directory) {
  Geometry geometry;
  geometry.type = GeometryType::Mesh;
  const std::string filename = attributeText(mesh, "filename");
  // Checked before resolving, because joining an empty name to the base directory would yield the
  // directory itself.
  if (filename.empty()) throw URDFParseException("Mesh geometry missing 'filename' attribute", -1);
  geometry.mesh_filename = resolveMeshFilename(filename, base_directory);
  // The current scale serves as the fallback.
  geometry.mesh_scale = vectorAttribute<3>(mesh, "scale", geometry.mesh_scale);
  return geometry;
}

}  // namespace

std::string resolveMeshFilename(const std::string& filename, const std::string& base_directory) {
  if (base_directory.empty()) return filename;
  // file://meshes/a.stl is the relative name meshes/a.stl written as a URI.
  const std::optional<std::string> relative_uri = relativeFileUriPath(filename);
  // Refers to one of two strings that outlive it, so nothing is copied.
  const std::string& name = relative_uri ? *relative_uri : filename;
  if (name.find("://") != std::string::npos) return filename;
  // Tests for a root directory, not for an absolute path: on Windows "/opt/a.stl" has no drive and
  // so is not absolute, yet it must not be joined.
  if (std::filesystem::path(name).has_root_directory()) return filename;
  // With base "/robots/arm", "meshes/a.stl" becomes "/robots/arm/meshes/a.stl". Any ".." is kept,
  // as the path is not normalised.
  std::string resolved = (std::filesystem::path(base_directory) / name).string();
  std::replace(resolved.begin(), resolved.end(), '\\', '/');
  return resolved;
}

Geometry readGeometry(const pugi::xml_node& element, const std::string& base_directory) {
  if (!element) throw URDFParseException("Geometry element is missing", -1);
  // Shapes are tried in the order box, cylinder, sphere, mesh, whatever their order in the
  // document: a sphere written before a box still gives a box.
  Geometry geometry;
  // The first known shape decides; any further shape children are ignored.
  if (const pugi::xml_node box = element.child("box")) {
    geometry.type = GeometryType::Box;
    // Tested separately because vectorAttribute would otherwise fall back to the default size.
    if (attributeText(box, "size").empty()) {
      throw URDFParseException("Box geometry missing 'size' attribute", -1);
    }
    geometry.box_size = vectorAttribute<3>(box, "size", geometry.box_size);
  } else if (const pugi::xml_node cylinder = element.child("cylinder")) {
    geometry.type = GeometryType::Cylinder;
    geometry.cylinder_radius = numberAttribute(cylinder, "radius");
    geometry.cylinder_length = numberAttribute(cylinder, "length");
  } else if (const pugi::xml_node sphere = element.child("sphere")) {
    geometry.type = GeometryType::Sphere;
    geometry.sphere_radius = numberAttribute(sphere, "radius");
  } else if (const pugi::xml_node mesh = element.child("mesh")) {
    geometry = readMesh(mesh, base_directory);
  } else {
    throw URDFParseException("Unknown geometry type", -1);
  }
  return geometry;
}

void readLink(const pugi::xml_node& element, Robot& robot, const std::string& base_directory) {
  const std::string name = attributeText(element, "name");
  if (name.empty()) throw URDFParseException("Link missing 'name' attribute", -1);
  detail::logDebug("Parsing link '{}'", loggedName(name));
  auto link = std::make_shared<Link>(name);

  // child() yields the first match, so a second inertial element is not read.
  if (const pugi::xml_node inertial = element.child("inertial")) {
    try {
      link->setInertial(readInertial(inertial));
    } catch (const std::exception& error) {
      throw wrapped("inertial", name, error);
    }
  }
  // One unreadable visual refuses the whole link. Catching std::exception also gives errors from
  // outside the parser, such as filesystem ones, the link's name.
  for (const pugi::xml_node& visual : element.children("visual")) {
    try {
      link->addVisual(readVisual(visual, name, base_directory));
    } catch (const std::exception& error) {
      throw wrapped("visual", name, error);
    }
  }
  for (const pugi::xml_node& collision : element.children("collision")) {
    try {
      link->addCollision(readCollision(collision, base_directory));
    } catch (const std::exception& error) {
      throw wrapped("collision", name, error);
    }
  }
  robot.addLink(std::move(link));
}

}  // namespace yarvel::urdf
