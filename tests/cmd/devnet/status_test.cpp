// The kit's status table tells a running device from one whose runner is gone: a file left by a
// dead runner, or one no runner has rewritten for a while, shows "not running".
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/devnet/status.h"
#include "tests/support/temp_dir.h"

namespace orvane::devnet {
namespace {

TEST(DevnetStatus, ShownStateTable) {
  const std::int64_t now = 1'000'000;
  struct Case {
    std::string state;
    std::int64_t written;
    bool alive;
    std::string shown;
  } cases[] = {
      {"Connected", now - 1000, true, "Connected"},
      {"Connected", now + 5000, true, "Connected"},  // a clock step back is no age
      {"Connected", now - kStatusStaleAfterMs - 1, true, "not running (status written 15 s ago)"},
      {"Connected", now - 1000, false, "not running (status written 1 s ago)"},
      {"Restarting", 0, false, "not running (status written 1000 s ago)"},
      {"Stopped", now - 3'600'000, false, "Stopped"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown_state(c.state, c.written, now, c.alive), c.shown)
        << c.state << " " << c.written;
  }
}

TEST(DevnetStatus, ADeadRunnersFileShowsNotRunningWithoutItsPeers) {
  support::TempDir dir("devnet-status");
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  nlohmann::json peer = {
      {"fqdn", "b.example"}, {"ip", "100.64.0.2"}, {"status", "Connected"}, {"path", "direct"}};
  auto write = [&](const std::string& name, int pid) {
    nlohmann::json doc = {
        {"device", name}, {"state", "Connected"}, {"address", "100.64.0.1/16"},
        {"pid", pid},     {"written_ms", now},    {"peers", nlohmann::json::array({peer})}};
    std::ofstream(dir / ("device-" + name + ".json")) << doc.dump();
  };
  write("alive", ::getpid());
  write("dead", 0);
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&text, &size);
  ASSERT_TRUE(print_status(dir.path(), out));
  std::fclose(out);
  std::string shown(text, size);
  std::free(text);
  EXPECT_NE(shown.find("device alive  100.64.0.1/16  Connected\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("device dead  -  not running (status written "), std::string::npos) << shown;
  // One peer row: the live device's.
  std::size_t rows = 0;
  for (auto at = shown.find("b.example"); at != std::string::npos;
       at = shown.find("b.example", at + 1))
    ++rows;
  EXPECT_EQ(rows, 1u) << shown;
}

}  // namespace
}  // namespace orvane::devnet
