#pragma once

#include <Eigen/Core>
#include <exception>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "yarvel/transform.hpp"

// Small readers shared by the link, joint and document readers, so that every
// attribute value in a URDF document is interpreted in exactly one way.
namespace yarvel::urdf {

/// The attribute's text when the attribute exists (even if empty), else `fallback`.
std::string attributeText(const pugi::xml_node& element, const char* name,
                          const std::string& fallback = std::string());

/// One decimal number in the C locale whatever the process locale: optional
/// sign, digits with an optional fraction and exponent, or "nan"/"inf"/
/// "infinity" in any case. Surrounding XML white space is allowed; anything
/// else (a second number, a comma, trailing text, an empty text) gives nothing.
/// Magnitudes beyond the double range give +-inf, tiny ones +-0.
std::optional<double> readDecimal(std::string_view text);

/// The attribute as one number (see readDecimal); `fallback` when the
/// attribute is absent or empty. Throws URDFParseException
/// "Invalid number in attribute '<name>' of <<element>>: '<text>'" otherwise.
double numberAttribute(const pugi::xml_node& element, const char* name, double fallback = 0.0);

/// The attribute's white-space separated numbers (see readDecimal), none for an
/// absent or empty attribute. More than `max_count` of them, or a token that is
/// no number, throws the same URDFParseException as numberAttribute.
std::vector<double> numberList(const pugi::xml_node& element, const char* name,
                               std::size_t max_count);

/// The attribute as exactly N white-space separated numbers (see readDecimal);
/// `fallback` when the attribute is absent or empty. Throws the same
/// URDFParseException as numberAttribute for any other text.
template <int N>
Eigen::Matrix<double, N, 1> vectorAttribute(const pugi::xml_node& element, const char* name,
                                            const Eigen::Matrix<double, N, 1>& fallback);

/// The message of `error` without its "URDF parse error[ at line N]: " prefix,
/// for a warning that quotes why a value was left out.
std::string reasonOf(const std::exception& error);

/// Pose of the child "origin" of `parent` from its xyz and rpy attributes;
/// the identity when there is no such child, zero for an absent attribute.
Transform readOrigin(const pugi::xml_node& parent);

}  // namespace yarvel::urdf
