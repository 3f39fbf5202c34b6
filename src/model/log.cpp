#include "model/log.hpp"

#include <string>

#include "yarvel/logger.hpp"

namespace yarvel::detail {
namespace {

// getLogger() hands out a copy of a shared pointer that lives as long as the
// program; the raw pointer saves the reference count on every call.
spdlog::logger& libraryLogger() {
  static spdlog::logger* const logger = getLogger().get();
  return *logger;
}

}  // namespace

bool shouldLog(spdlog::level::level_enum level) {
  // A logger with a backtrace keeps lines below its level as well.
  return libraryLogger().should_log(level) || libraryLogger().should_backtrace();
}

void logFormatted(spdlog::level::level_enum level, fmt::string_view format, fmt::format_args args) {
  const std::string line = fmt::vformat(format, args);
  // The string_view overload writes the line as it is, braces included.
  libraryLogger().log(level, spdlog::string_view_t(line.data(), line.size()));
}

}  // namespace yarvel::detail
