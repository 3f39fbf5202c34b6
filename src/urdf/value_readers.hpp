#pragma once

#include <Eigen/Core>
#include <pugixml.hpp>
#include <string>

#include "yarvel/transform.hpp"

// Small readers shared by the link, joint and document readers, so that every
// attribute value in a URDF document is interpreted in exactly one way.
namespace yarvel::urdf {

/// The attribute's text when the attribute exists (even if empty), else `fallback`.
std::string attributeText(const pugi::xml_node& element, const char* name,
                          const std::string& fallback = std::string());

/// The attribute converted like strtod (0 when unreadable); 0 when the attribute is absent.
double numberAttribute(const pugi::xml_node& element, const char* name);

/// Three white-space separated numbers read by stream extraction; components
/// that cannot be read are 0 and text after the third number is ignored.
Eigen::Vector3d readVector3(const std::string& text);

/// As readVector3, with four numbers (an rgba colour).
Eigen::Vector4d readVector4(const std::string& text);

/// Pose of the child "origin" of `parent` from its xyz and rpy attributes;
/// the identity when there is no such child.
Transform readOrigin(const pugi::xml_node& parent);

}  // namespace yarvel::urdf
