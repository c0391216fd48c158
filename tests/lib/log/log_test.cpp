#include "lib/log/log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>

#include "lib/async/thread_name.h"
#include "tests/support/display_cases.h"

namespace logging {
namespace {

struct LoginError {
  std::string server_message = "token abc123 refused by 10.0.0.7";
  std::string redacted() const { return "login refused"; }
};

class Capture {
 public:
  Capture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%l [%n] %v");
    Options options;
    options.to_stdout = false;
    options.to_syslog = false;
    options.extra_sinks = {sink_};
    init(options);
  }
  ~Capture() { init(Options{.to_syslog = false}); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST(Log, LevelNamesParse) {
  struct Case {
    const char* text;
    std::optional<Level> level;
  };
  const Case cases[] = {
      {"trace", Level::Trace},       {"DEBUG", Level::Debug},  {"info", Level::Info},
      {"warn", Level::Warn},         {"warning", Level::Warn}, {"Error", Level::Error},
      {"critical", Level::Critical}, {"off", Level::Off},      {"", std::nullopt},
      {"verbose", std::nullopt},     {"info ", std::nullopt},  {"inf", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_level(c.text), c.level);
  }
  EXPECT_EQ(to_string(Level::Warn), "warn");
}

// Text from outside stays on its one line and within its length, and cannot pass for an escape.
TEST(Log, OutsideTextIsEscapedAndCut) {
  struct Row {
    std::string text;
    std::size_t max;
    std::string shown;
  };
  const Row rows[] = {
      {"debug", 64, "debug"},
      {"debug\nINFO forged", 64, "debug\\x0aINFO forged"},
      {"a\r\tb\x7f", 64, "a\\x0d\\x09b\\x7f"},
      {"c1 \xc2\x9b"
       "31m",
       64, "c1 \\xc2\\x9b31m"},
      {"caf\xc3\xa9", 64, "caf\xc3\xa9"},
      {"back\\x0a", 64, "back\\x5cx0a"},
      {std::string("nul\0x", 5), 64, "nul\\x00x"},
      {std::string(100, 'a'), 8, "aaaaaaaa... (100 bytes)"},
      {"", 8, ""},
      // Bytes that are no character: a lone 8-bit CSI, stray continuations, overlongs, a
      // surrogate, past U+10FFFF, bytes no sequence starts with, sequences cut short.
      {"8bit \x9b"
       "31m",
       64, "8bit \\x9b31m"},
      {"\x80\xbf", 64, "\\x80\\xbf"},
      {"\xc0\xaf \xe0\x80\xaf \xf0\x80\x80\xaf", 64,
       "\\xc0\\xaf \\xe0\\x80\\xaf \\xf0\\x80\\x80\\xaf"},
      {"\xed\xa0\x80", 64, "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", 64, "\\xf4\\x90\\x80\\x80"},
      {"\xf5\xff\xfe", 64, "\\xf5\\xff\\xfe"},
      {"\xe2\x82 \xf0\x9f\x98", 64, "\\xe2\\x82 \\xf0\\x9f\\x98"},
      // Characters that reorder or break the line as shown, and their neighbours that do not.
      {"\xe2\x80\xae"
       "fdp.exe",
       64, "\\xe2\\x80\\xaefdp.exe"},
      {"\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9\xe2\x80\x8f", 64,
       "\\xe2\\x80\\xaa\\xe2\\x81\\xa6\\xe2\\x81\\xa9\\xe2\\x80\\x8f"},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       64, "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9"},
      // Around the formatting characters, plain text; U+206A is a deprecated format character.
      {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xaa\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", 64,
       "\xe2\x80\xa7\xe2\x80\xaf\\xe2\\x81\\xaa\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
      // The cut never splits a character: one that does not fit is left out whole.
      {"ab\xf0\x9f\x98\x80", 4, "ab... (6 bytes)"},
      {"caf\xc3\xa9", 4, "caf... (5 bytes)"},
      {"caf\xc3\xa9", 5, "caf\xc3\xa9"},
      {"ab\xe2\x80\xae", 4, "ab... (5 bytes)"},
      {"ab\x9b"
       "c",
       3, "ab\\x9b... (4 bytes)"},
  };
  for (const auto& row : rows) EXPECT_EQ(outside(row.text, row.max), row.shown) << row.text;
}

// Every character of the shared table that disturbs a terminal or is shown as nothing is
// escaped byte by byte; its neighbours are shown as they are.
TEST(Log, OutsideTextEscapesEveryCharacterThatDisturbsOrHides) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const auto& c : testing_support::kDisplayCases) {
    const auto bytes = testing_support::encoded(c.point);
    std::string shown = "a";
    for (const unsigned char b : bytes) {
      shown += c.disturbs ? std::string{'\\', 'x', kHex[b >> 4], kHex[b & 0xF]}
                          : std::string(1, static_cast<char>(b));
    }
    shown += "b";
    EXPECT_EQ(outside("a" + bytes + "b", 64), shown) << c.what;
  }
}

TEST(Log, DefaultsToInfoAndTheLevelChangesAtRunTimeForEveryCategory) {
  Capture capture;
  EXPECT_EQ(level(), Level::Info);
  auto core = logger("Core");
  core->debug("hidden");
  core->info("shown");
  set_level(Level::Debug);
  core->debug("now shown");
  logger("Relay")->debug("new category inherits");
  set_level(Level::Error);
  core->warn("filtered again");
  EXPECT_EQ(capture.text(),
            "info [Core] shown\n"
            "debug [Core] now shown\n"
            "debug [Relay] new category inherits\n");
  EXPECT_EQ(logger("Core"), core);
}

TEST(Log, SecretsAndRedactableValuesPrintOnlyTheirRedactedForm) {
  Capture capture;
  const secret::String password("hunter2");
  const std::uint8_t raw[] = {0xde, 0xad, 0xbe, 0xef};
  const secret::Bytes bytes(raw);
  const secret::Array<4> key(std::span<const std::uint8_t, 4>(raw, 4));
  logger("Auth")->info("{} {} {} {}", password, bytes, key, LoginError{});
  EXPECT_EQ(capture.text(), "info [Auth] [redacted] [redacted] [redacted] login refused\n");
  EXPECT_EQ(fmt::format("{:>12}", password), "  [redacted]");
}

TEST(Log, StandardOutputNamesTheCategoryAndTheThreadsFullName) {
  init(Options{.to_syslog = false});
  testing::internal::CaptureStdout();
  std::thread([] {
    async::set_thread_name("orvane-connection-listener-3");
    logger("Core")->info("lane started");
    logger("Core")->flush();
  }).join();
  const auto out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" info [Core] [orvane-connection-listener-3] lane started\n"),
            std::string::npos)
      << out;
}

TEST(Log, SyslogSinkAcceptsMessages) {
  init(Options{.subsystem = "orvane-test", .to_stdout = false, .to_syslog = true});
  logger("Core")->warn("syslog sink smoke message");
  init(Options{.to_syslog = false});
}

}  // namespace
}  // namespace logging
