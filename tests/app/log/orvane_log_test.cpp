/*
 * Checks that one OrvaneLog call reaches two places: the system log, through spdlog, and the
 * shared app group log file. SystemLog captures the first in a string and Configured points the
 * shared writer at a temporary folder, so a test can compare both sides. The two are independent:
 * the system level filters only the system side, and the file gets lines only once the writer is
 * configured.
 */
#include "app/log/orvane_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "app/log/app_group_log.h"
#include "lib/log/log.h"
#include "tests/support/temp_dir.h"

namespace orvane::app {
namespace {

namespace fs = std::filesystem;

// Captures the system-log side; each test runs in its own process, so the shared writer starts
// unconfigured.
class SystemLog {
 public:
  // The pattern leaves out the time, so entries can be matched as plain text such as "info
  // [Orvane/C] ...".
  explicit SystemLog(logging::Level level)
      : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%l [%n] %v");
    logging::init({.to_stdout = false, .to_syslog = false, .level = level, .extra_sinks = {sink_}});
  }
  // Sets up logging again without sink_ before the members are destroyed, because the sink writes
  // to out_ by reference.
  ~SystemLog() { logging::init({.to_syslog = false}); }
  std::string text() const { return out_.str(); }

 private:
  // Must stay ahead of sink_: members are built in this order, and the sink is given a reference
  // to this stream.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// The shared writer uses the real clock, so the timestamp, which ends at the first tab, is cut off
// before comparing.
std::vector<std::string> file_messages(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    // timestamp, level, [category], message
    auto a = line.find('\t');
    out.push_back(line.substr(a + 1));
  }
  return out;
}

struct Configured {
  support::TempDir tmp;
  fs::path file = tmp / "app.log";
  Configured() {
    // Passing the folder directly skips the container lookup, so the group id can be anything.
    AppGroupLogWriter::shared().configure("any", OrvaneLogProcess::app,
                                          AppGroupLogWriter::defaultMaxFileBytes, tmp.path());
  }
};

TEST(OrvaneLog, BeforeTheWriterIsConfiguredOnlyTheSystemLogGetsEntries) {
  SystemLog system(logging::Level::Debug);
  support::TempDir tmp;
  OrvaneLog log("OrvaneKit", "AuthSession");
  log.info("hello");
  EXPECT_NE(system.text().find("info [OrvaneKit/AuthSession] hello"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(OrvaneLog, LevelsReachBothLogsAndADisabledDebugStillReachesTheFile) {
  SystemLog system(logging::Level::Info);
  Configured c;
  OrvaneLog log("Orvane", "SsoCredential");
  log.debug("d");
  log.info("i");
  log.notice("n");
  log.error("e");
  log.fault("f");
  // All five levels keep their own name in the file. The system log has fewer: notice is written
  // there as info and fault as critical.
  EXPECT_EQ(file_messages(c.file),
            (std::vector<std::string>{"DEBUG\t[SsoCredential]\td", "INFO\t[SsoCredential]\ti",
                                      "NOTICE\t[SsoCredential]\tn", "ERROR\t[SsoCredential]\te",
                                      "FAULT\t[SsoCredential]\tf"}));
  const auto sys = system.text();
  EXPECT_EQ(sys.find("] d"), std::string::npos);
  EXPECT_NE(sys.find("info [Orvane/SsoCredential] n"), std::string::npos);
  EXPECT_NE(sys.find("error [Orvane/SsoCredential] e"), std::string::npos);
  EXPECT_NE(sys.find("critical [Orvane/SsoCredential] f"), std::string::npos);
}

// The first text goes to the file, while the callback decides what the system log gets, so the two
// can differ or the system side can stay silent.
TEST(OrvaneLog, TwoTextOperationsLetTheCallerWriteTheSystemEntry) {
  SystemLog system(logging::Level::Info);
  Configured c;
  OrvaneLog log("Orvane", "C");
  int calls = 0;
  log.notice("file text", [&](spdlog::logger& l) {
    ++calls;
    l.info("system text");
  });
  log.error("silent", [&](spdlog::logger&) { ++calls; });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(file_messages(c.file),
            (std::vector<std::string>{"NOTICE\t[C]\tfile text", "ERROR\t[C]\tsilent"}));
  EXPECT_NE(system.text().find("system text"), std::string::npos);
  EXPECT_EQ(system.text().find("file text"), std::string::npos);
}

TEST(OrvaneLog, SignpostsMirrorTheirMarkersAndASecondEndIsSeenFromAnyCopy) {
  SystemLog system(logging::Level::Trace);
  Configured c;
  OrvaneLog log("Orvane", "C");
  auto state = log.beginInterval("signin", "start");
  // Copied while the interval is still open. Ending it through state must be visible here, so
  // copies share the open flag.
  auto copy = state;
  log.endInterval("signin", state, "done");
  // The file repeats the marker as if nothing were wrong; only the system log says that the
  // interval had already ended.
  log.endInterval("signin", copy, "again");
  log.event("tick", "");
  EXPECT_FALSE(state.isOpen());
  // The dash appears only with a message: the tick event has an empty one and ends after its name.
  EXPECT_EQ(file_messages(c.file),
            (std::vector<std::string>{"NOTICE\t[C]\t\xE2\x96\xB6 signin \xE2\x80\x94 start",
                                      "NOTICE\t[C]\t\xE2\x97\x80 signin \xE2\x80\x94 done",
                                      "NOTICE\t[C]\t\xE2\x97\x80 signin \xE2\x80\x94 again",
                                      "NOTICE\t[C]\t\xE2\x80\xA2 tick"}));
  const auto sys = system.text();
  const std::string id = "id=" + std::to_string(state.id());
  EXPECT_NE(sys.find("signpost begin signin " + id + " start"), std::string::npos);
  EXPECT_NE(sys.find("signpost end signin " + id + " done"), std::string::npos);
  EXPECT_NE(sys.find("signpost end signin " + id + " [Error] Interval already ended"),
            std::string::npos);
  EXPECT_NE(sys.find("signpost event tick id="), std::string::npos);
}

// At Info the signposts are off on the system side, so ending an interval doesn't close it, and
// isOpen() stays true even after endInterval. Both markers still reach the file.
TEST(OrvaneLog, DisabledSignpostsStillMirrorAndLeaveTheIntervalOpen) {
  SystemLog system(logging::Level::Info);
  Configured c;
  OrvaneLog log("Orvane", "C");
  auto state = log.beginInterval("x", "m");
  EXPECT_TRUE(state.isOpen());
  log.endInterval("x", state, "m");
  EXPECT_TRUE(state.isOpen());
  EXPECT_EQ(file_messages(c.file).size(), 2u);
  EXPECT_EQ(system.text().find("signpost"), std::string::npos);
}

}  // namespace
}  // namespace orvane::app
