/*
 * Hooks an in-memory sink into the shared logger for the object's lifetime; the destructor takes
 * it out again, and the readers split the collected text back into records.
 */
#include "support/log_capture.hpp"

#include <spdlog/pattern_formatter.h>

#include <algorithm>

namespace yarvel::testing {

// The old level has to be read here, before the body overwrites it, or the destructor could not
// restore it.
LogCapture::LogCapture(spdlog::level::level_enum level)
    : sink_(std::make_shared<spdlog::sinks::ostream_sink_st>(stream_)),
      previous_level_(getLogger()->level()) {
  // Multi-line messages stay one record: records end with an ASCII record
  // separator instead of a newline.
  sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%l: %v", spdlog::pattern_time_type::local, std::string("\x1e")));
  getLogger()->sinks().push_back(sink_);
  getLogger()->set_level(level);
}

LogCapture::~LogCapture() {
  auto& sinks = getLogger()->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  getLogger()->set_level(previous_level_);
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> result;
  std::string text = stream_.str();
  std::size_t start = 0;
  // Only text closed by a separator counts as a record; a tail without one is left out.
  for (std::size_t end; (end = text.find('\x1e', start)) != std::string::npos; start = end + 1) {
    result.push_back(text.substr(start, end - start));
  }
  return result;
}

std::vector<std::string> LogCapture::messages(const std::string& level) const {
  std::vector<std::string> result;
  const std::string prefix = level + ": ";
  for (const auto& line : lines()) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (line.rfind(prefix, 0) == 0) result.push_back(line.substr(prefix.size()));
  }
  return result;
}

}  // namespace yarvel::testing
