#include "yarvel/logger.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <regex>

namespace yarvel {
namespace {

TEST(Logger, OneUnregisteredLoggerAtInfoLevel) {
  const auto first = getLogger();
  EXPECT_EQ(first, getLogger());
  EXPECT_EQ(first->name(), "yarvel");
  EXPECT_EQ(first->level(), spdlog::level::info);
  EXPECT_EQ(spdlog::get("yarvel"), nullptr);
  ASSERT_EQ(first->sinks().size(), 1u);
}

TEST(Logger, WritesPatternedLinesToStandardOutputAndDropsDebug) {
  ::testing::internal::CaptureStdout();
  getLogger()->debug("hidden {}", 1);
  getLogger()->info("shown {}", 2);
  getLogger()->warn("careful");
  getLogger()->flush();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::regex line(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[yarvel\] \[info\] shown 2\n)"
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[yarvel\] \[warning\] careful\n)");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

}  // namespace
}  // namespace yarvel
