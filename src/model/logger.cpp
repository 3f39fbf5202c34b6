#include "yarvel/logger.hpp"

#include <stdexcept>
#include <utility>

namespace yarvel {

void setLogSink(spdlog::sink_ptr sink) {
  if (!sink) throw std::invalid_argument("setLogSink: the sink is null");
  const auto logger = getLogger();
  // Lines the console sink still buffers belong to the output it was writing.
  logger->flush();
  auto& sinks = logger->sinks();
  sinks.clear();
  sinks.push_back(std::move(sink));
}

}  // namespace yarvel
