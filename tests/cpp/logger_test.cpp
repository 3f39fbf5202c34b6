/*
 * Checks the logger that getLogger() hands out and the swapping of its sink through setLogSink().
 * The first two cases need the logger as it starts out: one shared instance at info level, with a
 * single sink that writes to standard output. The logger is shared by the whole process, so the
 * LogSink fixture takes hold of the console sink before each of its cases and reinstalls it
 * afterwards.
 */
#include "yarvel/logger.hpp"

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "yarvel/urdf_parser.hpp"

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
  // regex_match must cover the whole captured text, so a "hidden 1" line or any other extra output
  // fails the case; the time stamps are checked by their shape alone.
  const std::regex line(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[yarvel\] \[info\] shown 2\n)"
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[yarvel\] \[warning\] careful\n)");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

// Puts the console sink back whatever the case did, so that the cases above
// still see it when the order of the cases changes.
class LogSink : public ::testing::Test {
 protected:
  void TearDown() override {
    setLogSink(console_);
    getLogger()->set_level(spdlog::level::info);
  }

  // Read when the fixture object is built, before the case swaps sinks; the shared pointer keeps
  // the console sink alive while another one is installed.
  const spdlog::sink_ptr console_ = getLogger()->sinks().front();
};

TEST_F(LogSink, InstalledSinkReceivesTheLibraryLinesInsteadOfStandardOutput) {
  auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  ring->set_formatter(
      std::make_unique<spdlog::pattern_formatter>("%l|%v", spdlog::pattern_time_type::local, ""));
  // The "info|..." comparison below also needs setLogSink() to leave the formatter set on the ring
  // in place.
  setLogSink(ring);
  EXPECT_EQ(getLogger()->sinks(), std::vector<spdlog::sink_ptr>{ring});

  ::testing::internal::CaptureStdout();
  URDFParser().parseString(R"(<robot name="solo"><link name="base"/></robot>)");
  getLogger()->debug("below the level");
  getLogger()->flush();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  const std::vector<std::string> lines = ring->last_formatted();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "info|Parsing URDF from string (46 bytes)");
  for (const auto& line : lines) EXPECT_EQ(line.find("below the level"), std::string::npos);

  // Back to the console sink: the lines reach standard output again, the ring no more.
  setLogSink(console_);
  const auto kept = ring->last_formatted().size();
  ::testing::internal::CaptureStdout();
  getLogger()->info("back");
  getLogger()->flush();
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("[info] back"), std::string::npos);
  EXPECT_EQ(ring->last_formatted().size(), kept);
}

TEST_F(LogSink, NullSinkIsRefusedAndTheCurrentOneStays) {
  EXPECT_THROW(setLogSink(nullptr), std::invalid_argument);
  EXPECT_EQ(getLogger()->sinks(), std::vector<spdlog::sink_ptr>{console_});
}

}  // namespace
}  // namespace yarvel
