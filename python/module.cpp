// Entry point of the _yarvel extension module.

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <spdlog/common.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>

#include "bindings.hpp"
#include "yarvel/logger.hpp"

namespace {

// spdlog's own level words, in level order (trace = 0 ... off = 6).
constexpr spdlog::level::level_enum kLevels[] = {
    spdlog::level::trace, spdlog::level::debug,    spdlog::level::info, spdlog::level::warn,
    spdlog::level::err,   spdlog::level::critical, spdlog::level::off};

std::string levelName(spdlog::level::level_enum level) {
  const auto name = spdlog::level::to_string_view(level);
  return std::string(name.data(), name.size());
}

// spdlog::level::from_str maps every unknown word to "off", which would turn a
// typo into silence; here an unknown word is an error. The short spellings
// "warn" and "err" are accepted as spdlog accepts them.
spdlog::level::level_enum levelFromName(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name == "warn") return spdlog::level::warn;
  if (name == "err") return spdlog::level::err;
  std::string known;
  for (const auto level : kLevels) {
    if (levelName(level) == name) return level;
    known += (known.empty() ? "" : ", ") + levelName(level);
  }
  throw std::invalid_argument("unknown log level '" + name + "'; expected one of " + known);
}

}  // namespace

NB_MODULE(_yarvel, m) {
  m.doc() = "Python bindings for yarvel robotics library";
  m.attr("__version__") = YARVEL_VERSION;

  m.def(
      "set_log_level",
      [](const std::string& name) { yarvel::getLogger()->set_level(levelFromName(name)); },
      nb::arg("name"),
      "Set the level of the library logger \"yarvel\" (standard output, level info at start).\n\n"
      "``name`` is an spdlog level word: trace, debug, info, warning, error, critical or off\n"
      "(case-insensitive; warn and err are accepted too). The change holds for the process.\n"
      "Raises ValueError for any other word.");
  m.def(
      "get_log_level", [] { return levelName(yarvel::getLogger()->level()); },
      "The level of the library logger as its spdlog word (trace, debug, info, warning,\n"
      "error, critical or off).");

  // Later families refer to types registered by earlier ones (default
  // arguments, base classes), so the order matters.
  bind_model(m);
  bind_urdf(m);
  bind_kinematics(m);
  bind_ik(m);
}
