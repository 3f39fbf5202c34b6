#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include <memory>

#include "yarvel/export.hpp"

namespace yarvel {

/// The library's one logger, "yarvel": colour console sink on standard output,
/// level info, pattern "[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v". It is not
/// registered with spdlog's registry. Lower its level to see debug lines.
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

}  // namespace yarvel
