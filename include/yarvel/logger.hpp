#pragma once

#include <spdlog/common.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include <memory>

#include "yarvel/export.hpp"

namespace yarvel {

/// The library's one logger, "yarvel": colour console sink on standard output,
/// level info, pattern "[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v". It is not
/// registered with spdlog's registry. Lower its level to see debug lines;
/// setLogSink() sends the lines elsewhere.
///
/// Exported with default visibility so that the library and its users share
/// the one function-local static.
YARVEL_API inline std::shared_ptr<spdlog::logger> getLogger() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto sink =
        std::make_shared<spdlog::sinks::ansicolor_stdout_sink<spdlog::details::console_mutex>>(
            spdlog::color_mode::automatic);
    auto created = std::make_shared<spdlog::logger>("yarvel", std::move(sink));
    created->set_level(spdlog::level::info);
    created->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v",
                         spdlog::pattern_time_type::local);
    return created;
  }();
  return logger;
}

/// Makes `sink` the only sink of the library's logger, in place of the
/// console sink (or of the sink installed before), for example a file sink or
/// one that hands the records to an application's own logging. The old sinks
/// are flushed first. The logger's level stays as it is, and so does `sink`'s
/// formatter: call getLogger()->set_pattern() afterwards for the library's
/// pattern. To go back, keep getLogger()->sinks().front() beforehand and
/// install it again.
///
/// Threads: spdlog's logger reads its sink list without a lock, so install the
/// sink before any other thread may log through the library (before solving
/// with worker threads, for instance), or make sure none does meanwhile. The
/// sink itself is called from every thread that logs: use a thread-safe
/// (`_mt`) sink.
///
/// @throws std::invalid_argument if `sink` is null.
YARVEL_API void setLogSink(spdlog::sink_ptr sink);

}  // namespace yarvel
