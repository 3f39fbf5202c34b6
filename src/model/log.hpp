#pragma once

#include <fmt/core.h>
#include <spdlog/common.h>

#include <utility>

namespace yarvel::detail {

// The library's own log lines go through these instead of calling the logger's
// formatting templates directly: those templates expand the whole formatting
// and sink machinery in every source file that logs, which costs several
// seconds of compile time per file. Here each call site only packs its
// arguments; the formatting runs in the one compiled copy in libfmt.

/// True when the library's logger writes lines at `level`.
bool shouldLog(spdlog::level::level_enum level);

/// Formats `format` with `args` and writes the line to the library's logger.
void logFormatted(spdlog::level::level_enum level, fmt::string_view format, fmt::format_args args);

/// Writes one line at `level`; the arguments are formatted only when the line
/// is written. The format string is checked against the arguments at compile time.
template <typename... Args>
void log(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args) {
  if (shouldLog(level)) logFormatted(level, format, fmt::make_format_args(args...));
}

template <typename... Args>
void logDebug(fmt::format_string<Args...> format, Args&&... args) {
  log(spdlog::level::debug, format, std::forward<Args>(args)...);
}

template <typename... Args>
void logInfo(fmt::format_string<Args...> format, Args&&... args) {
  log(spdlog::level::info, format, std::forward<Args>(args)...);
}

template <typename... Args>
void logWarn(fmt::format_string<Args...> format, Args&&... args) {
  log(spdlog::level::warn, format, std::forward<Args>(args)...);
}

template <typename... Args>
void logError(fmt::format_string<Args...> format, Args&&... args) {
  log(spdlog::level::err, format, std::forward<Args>(args)...);
}

}  // namespace yarvel::detail
