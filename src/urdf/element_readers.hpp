#pragma once

#include <pugixml.hpp>
#include <string>

#include "yarvel/robot.hpp"

// Readers of the link and joint elements of a robot description. Each appends
// what it read to the robot under construction or throws URDFParseException.
namespace yarvel::urdf {

/// Reads a "link" element with its inertial, visuals and collisions; relative
/// mesh file names are resolved against `base_directory`.
void readLink(const pugi::xml_node& element, Robot& robot, const std::string& base_directory);

/// Reads a "geometry" element (which may be absent, an error).
Geometry readGeometry(const pugi::xml_node& element, const std::string& base_directory);

/// Mesh file name as the model stores it: URIs, absolute paths and every name
/// under an empty base directory unchanged, others appended to the base
/// directory with forward slashes. A relative file:// name (file://meshes/a.stl)
/// is the relative name it holds.
std::string resolveMeshFilename(const std::string& filename, const std::string& base_directory);

/// Reads a "joint" element: type, parent and child links, origin, axis, limits, dynamics.
void readJoint(const pugi::xml_node& element, Robot& robot);

}  // namespace yarvel::urdf
