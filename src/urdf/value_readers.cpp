#include "urdf/value_readers.hpp"

#include <sstream>

namespace yarvel::urdf {
namespace {

// Reads N doubles by formatted extraction. A failed extraction stops the
// stream (the failed value becomes 0, or +-max on overflow) and the later
// extractions leave their values alone, so starting from zeros gives 0 for
// every component that was not read.
template <int N>
Eigen::Matrix<double, N, 1> readNumbers(const std::string& text) {
  Eigen::Matrix<double, N, 1> values = Eigen::Matrix<double, N, 1>::Zero();
  std::istringstream stream(text);
  for (int i = 0; i < N; ++i) stream >> values[i];
  return values;
}

}  // namespace

std::string attributeText(const pugi::xml_node& element, const char* name,
                          const std::string& fallback) {
  const pugi::xml_attribute attribute = element.attribute(name);
  return attribute ? std::string(attribute.value()) : fallback;
}

double numberAttribute(const pugi::xml_node& element, const char* name) {
  return element.attribute(name).as_double(0.0);
}

Eigen::Vector3d readVector3(const std::string& text) { return readNumbers<3>(text); }

Eigen::Vector4d readVector4(const std::string& text) { return readNumbers<4>(text); }

Transform readOrigin(const pugi::xml_node& parent) {
  const pugi::xml_node origin = parent.child("origin");
  if (!origin) return Transform();
  const std::string xyz = attributeText(origin, "xyz");
  const std::string rpy = attributeText(origin, "rpy");
  const Eigen::Vector3d position = xyz.empty() ? Eigen::Vector3d::Zero() : readVector3(xyz);
  const Eigen::Vector3d angles = rpy.empty() ? Eigen::Vector3d::Zero() : readVector3(rpy);
  return Transform::fromPositionRPY(position, angles);
}

}  // namespace yarvel::urdf
