// What `orvane status` says while the organisation's services come and go: a device as the
// provider process, its management and rendezvous services stopped and started under it, and
// the command line's table and document read after each change.
#include <stdlib.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/kit.h"
#include "tests/support/child_process.h"

namespace e2e {
// Its own namespace: the cases of every file compile as one program.
namespace status_cases {
namespace {

struct Shown {
  std::string text;
  json document;
};

// `orvane status` and `orvane status --json` against the device's provider.
Shown status_of(const Kit& kit, const std::string& device) {
  const auto home = kit.state_dir() / ("provider-" + device);
  const auto env = [&home] {
    ::setenv("ORVANE_RUN_ROOT", (home / "run").c_str(), 1);
    ::setenv("ORVANE_STATE_ROOT", (home / "state").c_str(), 1);
    return true;
  };
  Shown shown;
  shown.text = support::run_command({ORVANE_CLI, "status"}, env, 60s).output;
  auto text = support::run_command({ORVANE_CLI, "status", "--json"}, env, 60s).output;
  // The document is the last line (what the libraries log goes to standard error).
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const auto cut = text.rfind('\n');
  shown.document = json::parse(cut == std::string::npos ? text : text.substr(cut + 1), nullptr, false);
  return shown;
}

// Reads the status until `holds` is true of it or `limit` passes; the last one read.
Shown wait_shown(const Kit& kit, const std::string& device,
                 const std::function<bool(const Shown&)>& holds, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto shown = status_of(kit, device);
    if (holds(shown) || std::chrono::steady_clock::now() >= deadline) return shown;
    std::this_thread::sleep_for(500ms);
  }
}

std::string state_of(const Shown& shown, const char* service) {
  if (!shown.document.is_object() || !shown.document.contains(service)) return "";
  return shown.document[service].value("state", "");
}

bool has(const Shown& shown, const std::string& pattern) {
  return std::regex_search(shown.text, std::regex(pattern));
}

TEST(E2eStatus, TheServicesConnectionsAreShownAsTheyComeAndGo) {
  ORVANE_REQUIRE_NETNS("turnserver");
  Kit kit([](json& doc) { doc["device_runner"] = "provider"; }, {.nat = true});
  kit.start_device("a");
  kit.start_device("b");
  ASSERT_TRUE(kit.wait_status(
      "a", [](const json& s) { return Kit::connected_to(s, Kit::address_of("b")); }, 120s))
      << kit.why("a");

  // Both services reached: connected, with the time of the last update and the stream's age.
  auto up = wait_shown(
      kit, "a",
      [](const Shown& s) {
        return state_of(s, "management") == "connected" && state_of(s, "rendezvous") == "connected";
      },
      60s);
  ASSERT_EQ(state_of(up, "management"), "connected") << up.text << up.document;
  EXPECT_EQ(state_of(up, "rendezvous"), "connected") << up.document;
  EXPECT_TRUE(up.document["management"]["lastUpdateSecondsAgo"].is_number()) << up.document;
  EXPECT_TRUE(up.document["rendezvous"]["streamAgeSeconds"].is_number()) << up.document;
  EXPECT_TRUE(has(up, "\n           connected; last update [0-9]+ s ago\n")) << up.text;
  EXPECT_TRUE(has(up, "\nrendezvous connected for [0-9]+ s\n")) << up.text;
  EXPECT_TRUE(has(up, "\nstate      connected\n")) << up.text;

  // The management service goes: the tunnel stays connected, and says what it cannot do.
  ASSERT_TRUE(kit.control("management down")) << kit.services_output();
  auto away = wait_shown(
      kit, "a", [](const Shown& s) { return state_of(s, "management") == "backingOff"; }, 60s);
  EXPECT_EQ(state_of(away, "management"), "backingOff") << away.text << away.document;
  EXPECT_EQ(away.document.value("state", ""), "connected") << away.document;
  EXPECT_TRUE(has(away, "\n           not reachable, retrying; last update [0-9]+ s ago\n"))
      << away.text;
  EXPECT_TRUE(has(away, "\nstate      connected \\(peers and routes stay as last received until "
                        "the management service is back\\)\n"))
      << away.text;
  EXPECT_TRUE(kit.wait_ping("a", Kit::address_of("b"), 30s)) << kit.why("a");

  // Back: connected again. Then the rendezvous service goes.
  ASSERT_TRUE(kit.control("management up")) << kit.services_output();
  auto back = wait_shown(
      kit, "a", [](const Shown& s) { return state_of(s, "management") == "connected"; }, 90s);
  EXPECT_EQ(state_of(back, "management"), "connected") << back.text << kit.why("a");
  ASSERT_TRUE(kit.control("rendezvous down")) << kit.services_output();
  auto lost = wait_shown(
      kit, "a", [](const Shown& s) { return state_of(s, "rendezvous") == "connecting"; }, 60s);
  EXPECT_EQ(state_of(lost, "rendezvous"), "connecting") << lost.text << lost.document;
  EXPECT_TRUE(has(lost, "\nrendezvous not reachable, retrying; last connected [0-9]+ s ago\n"))
      << lost.text;
  EXPECT_TRUE(has(lost, "new peer connections wait for the rendezvous service\\)\n")) << lost.text;
  ASSERT_TRUE(kit.control("rendezvous up")) << kit.services_output();
  auto again = wait_shown(
      kit, "a", [](const Shown& s) { return state_of(s, "rendezvous") == "connected"; }, 90s);
  EXPECT_EQ(state_of(again, "rendezvous"), "connected") << again.text << kit.why("a");

  EXPECT_EQ(kit.stop_device("a"), 0) << kit.why("a");
  EXPECT_EQ(kit.stop_device("b"), 0) << kit.why("b");
  EXPECT_EQ(kit.secrets_in_logs(), std::vector<std::string>{});
}

}  // namespace
}  // namespace status_cases
}  // namespace e2e
