#pragma once

#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "yarvel/logger.hpp"

namespace yarvel::testing {

/// Records the library's log lines (level and message only) for the lifetime
/// of the object, and lowers the logger to `level` meanwhile.
class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::info);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// Every captured line as "<level>: <message>", e.g. "error: Robot has no links".
  std::vector<std::string> lines() const;
  /// Captured lines at the given level word ("info", "warning", "error", "debug").
  std::vector<std::string> messages(const std::string& level) const;

 private:
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_st> sink_;
  spdlog::level::level_enum previous_level_;
};

}  // namespace yarvel::testing
