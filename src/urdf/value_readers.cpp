/*
 * Turns URDF attribute text into strings, numbers, fixed-size vectors and poses, with one number
 * grammar underneath. readDecimal parses a single token and reports failure as an empty optional;
 * numberAttribute and numberList turn that into a URDFParseException naming the attribute, the
 * element and the text. vectorAttribute adds an exact count on top of numberList, and readOrigin
 * builds a pose from two such vectors. Only a C locale object, made once, outlives a call.
 */
#include "urdf/value_readers.hpp"

#include <locale.h>

#include <charconv>
#include <cstdlib>

#include "model/log_text.hpp"
#include "yarvel/urdf_parser.hpp"

namespace yarvel::urdf {
namespace {

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isXmlSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isXmlSpace(text.back())) text.remove_suffix(1);
  return text;
}

// from_chars leaves the value alone when the number is outside the double
// range; strtod in the C locale rounds it to +-inf or +-0 as a decimal reader
// should. The text has already been checked to be one number.
double outOfRangeValue(std::string_view number) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  // strtod_l needs a terminating NUL, which a view of one token inside a longer attribute does not
  // have: in "1e999 2" the first token ends at a space.
  const std::string copy(number);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

[[noreturn]] void throwInvalidNumber(const pugi::xml_node& element, const char* name,
                                     const char* text) {
  throw URDFParseException(std::string("Invalid number in attribute '") + name + "' of <" +
                               element.name() + ">: '" + loggedName(text) + "'",
                           -1);
}

}  // namespace

std::string attributeText(const pugi::xml_node& element, const char* name,
                          const std::string& fallback) {
  const pugi::xml_attribute attribute = element.attribute(name);
  return attribute ? std::string(attribute.value()) : fallback;
}

std::optional<double> readDecimal(std::string_view text) {
  text = trimmed(text);
  // from_chars takes no plus sign; a single one is allowed before the number.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // Without this check "+-5" would lose its plus and then be read by from_chars as -5.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0.0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::general);
  // Tested before the error code, because from_chars moves stop past a number even when it is out
  // of range: "1e999" goes on to the next line, "1e999x" is refused here.
  if (stop != end) return std::nullopt;
  if (error == std::errc::result_out_of_range) return outOfRangeValue(text);
  if (error != std::errc()) return std::nullopt;
  return value;
}

double numberAttribute(const pugi::xml_node& element, const char* name, double fallback) {
  const pugi::xml_attribute attribute = element.attribute(name);
  const char* text = attribute.value();
  // value() of a missing attribute is an empty string, so text is never null. Text of spaces only
  // does not count as empty and ends in the exception.
  if (!attribute || *text == '\0') return fallback;
  const std::optional<double> value = readDecimal(text);
  if (!value) throwInvalidNumber(element, name, text);
  return *value;
}

std::vector<double> numberList(const pugi::xml_node& element, const char* name,
                               std::size_t max_count) {
  const char* text = element.attribute(name).value();
  std::vector<double> values;
  std::string_view rest = trimmed(text);
  // Stops at the first token past max_count, so a huge attribute is not split whole.
  while (!rest.empty()) {
    std::size_t length = 0;
    while (length < rest.size() && !isXmlSpace(rest[length])) ++length;
    const std::optional<double> value = readDecimal(rest.substr(0, length));
    if (!value || values.size() == max_count) throwInvalidNumber(element, name, text);
    values.push_back(*value);
    rest = trimmed(rest.substr(length));
  }
  return values;
}

template <int N>
Eigen::Matrix<double, N, 1> vectorAttribute(const pugi::xml_node& element, const char* name,
                                            const Eigen::Matrix<double, N, 1>& fallback) {
  const pugi::xml_attribute attribute = element.attribute(name);
  const char* text = attribute.value();
  if (!attribute || *text == '\0') return fallback;
  const std::vector<double> values = numberList(element, name, N);
  // numberList has already refused more than N numbers; this catches too few, such as "1 2" for N
  // = 3.
  if (values.size() != N) throwInvalidNumber(element, name, text);
  // The Map only views the vector's buffer; converting it to the returned Matrix copies the
  // numbers out before values is destroyed.
  return Eigen::Map<const Eigen::Matrix<double, N, 1>>(values.data());
}

// The template body is visible only in this source file, so each N used elsewhere has to be
// instantiated here.
template Eigen::Vector3d vectorAttribute<3>(const pugi::xml_node&, const char*,
                                            const Eigen::Vector3d&);
template Eigen::Vector4d vectorAttribute<4>(const pugi::xml_node&, const char*,
                                            const Eigen::Vector4d&);

std::string reasonOf(const std::exception& error) {
  std::string text = error.what();
  const std::string prefix = "URDF parse error";
  const std::size_t colon = text.find(": ");
  if (text.compare(0, prefix.size(), prefix) != 0 || colon == std::string::npos) return text;
  return text.substr(colon + 2);
}

Transform readOrigin(const pugi::xml_node& parent) {
  const pugi::xml_node origin = parent.child("origin");
  if (!origin) return Transform();
  const Eigen::Vector3d position = vectorAttribute<3>(origin, "xyz", Eigen::Vector3d::Zero());
  const Eigen::Vector3d angles = vectorAttribute<3>(origin, "rpy", Eigen::Vector3d::Zero());
  return Transform::fromPositionRPY(position, angles);
}

}  // namespace yarvel::urdf
