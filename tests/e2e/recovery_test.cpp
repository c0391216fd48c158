// After a failure, the way back as a person takes it: devices as the provider process, driven by
// the app's command line in their namespace. A session the management service refused leaves
// the provider ready for the next `up`; a provider killed outright leaves its routing rule, which
// `down` removes; a file that holds no setup key is said to be unused when the device came back
// on its own key.
#include <signal.h>

#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "lib/files/files.h"
#include "tests/e2e/kit.h"
#include "tests/support/child_process.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"

namespace e2e {
// Its own namespace: the cases of every file compile as one program.
namespace recovery_cases {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUnusedNote = "the setup key was not used: this device was already enrolled";

void provider_runner(json& doc) {
  doc["device_runner"] = "provider";
}

// `orvane ARGS` as the device's user runs it, in its namespace, against its provider (or, with
// `home`, against the installation whose roots are under it).
support::CommandResult orvane(Kit& kit, const std::string& device, std::vector<std::string> args,
                              std::optional<fs::path> home = std::nullopt) {
  if (!home) home = kit.state_dir() / ("provider-" + device);
  const auto build = fs::path(Kit::binary()).parent_path().parent_path().parent_path();
  const auto services =
      json::parse(files::read_capped(kit.state_dir() / "services.json", 1 << 16).value_or("{}"),
                  nullptr, false);
  std::vector<std::string> argv = {
      "env",
      "ORVANE_RUN_ROOT=" + (*home / "run").string(),
      "ORVANE_STATE_ROOT=" + (*home / "state").string(),
      "ORVANE_TEST_EXTRA_ROOTS=" + (kit.state_dir() / "ca.pem").string(),
      "ORVANE_TEST_MANAGEMENT_URL=" + services.value("management_url", ""),
      (build / "cmd" / "orvane" / "orvane").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return kit.device_namespace(device).run(argv);
}

// The last JSON object line of a `--json` run (what the libraries log goes before it).
json answer(const support::CommandResult& r) {
  auto text = r.output;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const auto at = text.rfind('\n');
  return json::parse(text.substr(at == std::string::npos ? 0 : at + 1), nullptr, false);
}

// A's setup key as the kit wrote it (fresh for every kit).
std::string key_of_a(const Kit& kit) {
  const auto config =
      json::parse(files::read_capped(kit.config_path(), 1 << 20).value_or("{}"), nullptr, false);
  for (const auto& key : config.value("setup_keys", json::array())) {
    if (key.value("name", "") == "laptop-a") return key.value("key", "");
  }
  return "";
}

bool connected(const json& s) {
  return s.value("state", "") == "Connected" && s.value("tunnel_configured", 0) >= 1;
}

// How many `orvane up` the device's runner has seen end.
std::size_t runner_ups(const Kit& kit, const std::string& device) {
  std::size_t n = 0;
  const auto out = kit.device_output(device);
  for (auto at = out.find("orvane up: exit status"); at != std::string::npos;
       at = out.find("orvane up: exit status", at + 1)) {
    ++n;
  }
  return n;
}

bool up_ended(const json& s) {
  return s.contains("cli") && s["cli"].value("command", "") == "up";
}

// A policy-routing rule of the tunnel's (the tunnel's table, or the main and resolved routes'
// tables behind it: each passes marked sockets by) in the device's namespace.
bool tunnel_rule_present(Kit& kit, const std::string& device, const char* family = "-4") {
  return kit.device_namespace(device)
             .run({"ip", family, "rule", "show"})
             .output.find("fwmark 0x4f56") != std::string::npos;
}

// "a" is enrolled again elsewhere with its setup key, so the service no longer knows a's own key:
// its reconnection is refused as needing a registration. The provider that refused stays ready:
// `up` is refused the same way (never "a session is already running") and names the way back,
// `down` leaves nothing running, and `up` with the setup key enrols the device again. Signed out,
// the device comes back on its own key with a file that holds no setup key, and is told so.
TEST(E2eRecovery, AfterARefusedSessionTheCommandLineBringsTheDeviceBack) {
  ORVANE_REQUIRE_NETNS("turnserver");
  Kit kit(provider_runner, {.nat = true});
  kit.start_device("a");
  ASSERT_TRUE(kit.wait_status("a", connected, 120s)) << kit.why("a");
  ASSERT_EQ(kit.stop_device("a"), 0) << kit.why("a");
  const auto key_a = key_of_a(kit);
  ASSERT_FALSE(key_a.empty());
  kit.start_device("b", key_a);
  ASSERT_TRUE(kit.wait_status("b", up_ended, 120s)) << kit.why("b");
  ASSERT_EQ(kit.status("b")["cli"].value("status", -1), 0) << kit.why("b");
  ASSERT_EQ(kit.stop_device("b"), 0) << kit.why("b");

  kit.start_device("a");
  ASSERT_TRUE(kit.wait_status("a", up_ended, 120s)) << kit.why("a");
  const auto refused = kit.status("a")["cli"];
  EXPECT_NE(refused.value("status", 0), 0) << refused.dump();
  EXPECT_NE(refused.value("output", "").find("no longer knows this device"), std::string::npos)
      << refused.dump();

  const auto again = orvane(kit, "a", {"up", "--json"});
  EXPECT_EQ(again.status, 1) << again.output;
  EXPECT_EQ(again.output.find("already running"), std::string::npos) << again.output;
  EXPECT_NE(answer(again)
                .value("error", "")
                .find("enrol it again with `orvane up "
                      "--setup-key-file FILE` or `orvane sign-in`"),
            std::string::npos)
      << again.output;
  const auto down = orvane(kit, "a", {"down"});
  EXPECT_EQ(down.status, 0) << down.output;

  const auto key = kit.state_dir() / "a-again.key";
  ASSERT_TRUE(files::write_atomic(key, key_a, 0600));
  const auto back = orvane(kit, "a", {"up", "--setup-key-file", key.string(), "--json"});
  fs::remove(key);
  ASSERT_EQ(back.status, 0) << back.output << kit.why("a");
  EXPECT_EQ(answer(back).value("state", ""), "connected") << back.output;
  EXPECT_FALSE(answer(back).contains("setupKey")) << "the key enrolled the device: " << back.output;
  EXPECT_TRUE(kit.wait_status("a", connected, 120s)) << kit.why("a");

  // The sign-out ends the provider; the runner starts it again and its own `up` is refused as
  // signed out. The command line is used once that provider listens (it would otherwise launch
  // a provider of its own).
  const auto ups_before = runner_ups(kit, "a");
  const auto out = orvane(kit, "a", {"sign-out"});
  ASSERT_EQ(out.status, 0) << out.output;
  ASSERT_TRUE(kit.wait_status(
      "a", [&](const json&) { return runner_ups(kit, "a") > ups_before; }, 120s))
      << kit.why("a");
  const auto bogus = kit.state_dir() / "bogus.key";
  ASSERT_TRUE(files::write_atomic(bogus, "not-a-valid-key\n", 0600));
  const auto own = orvane(kit, "a", {"up", "--setup-key-file", bogus.string(), "--json"});
  EXPECT_EQ(own.status, 0) << own.output << kit.why("a");
  EXPECT_EQ(answer(own).value("setupKey", ""), kUnusedNote) << own.output;
  EXPECT_EQ(kit.stop_device("a"), 0) << kit.why("a");
  EXPECT_EQ(kit.secrets_in_logs(), std::vector<std::string>{});
}

// Killed outright (the device's runner and, with it, its provider), the provider leaves its
// routing rule in the namespace; `down` removes it, and says so once.
TEST(E2eRecovery, DownRemovesWhatAKilledProviderLeft) {
  ORVANE_REQUIRE_NETNS("turnserver");
  Kit kit(provider_runner, {.nat = true});
  kit.start_device("a");
  ASSERT_TRUE(kit.wait_status("a", connected, 120s)) << kit.why("a");
  ASSERT_TRUE(tunnel_rule_present(kit, "a"));
  const int provider = kit.status("a").value("provider_pid", 0);
  ASSERT_GT(provider, 0);
  kit.kill_device("a", SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (fs::exists("/proc/" + std::to_string(provider)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(fs::exists("/proc/" + std::to_string(provider)));
  ASSERT_TRUE(tunnel_rule_present(kit, "a")) << "nothing removed it yet";

  const auto down = orvane(kit, "a", {"down", "--json"});
  EXPECT_EQ(down.status, 0) << down.output;
  EXPECT_EQ(answer(down).value("state", ""), "disconnected") << down.output;
  EXPECT_NE(answer(down).value("removed", "").find("routing rule"), std::string::npos)
      << down.output;
  EXPECT_FALSE(tunnel_rule_present(kit, "a"));
  const auto again = orvane(kit, "a", {"down"});
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(again.output.find("removed"), std::string::npos) << again.output;
}

// Another installation (roots of its own) whose provider ran in a's namespace once and left its
// lock file, as providers do: root's `down` with those roots, while a's provider runs connected,
// leaves a's routing rule (both families) and resolver file alone and names the provider that owns
// them; the other installation's lock file is left as it was found.
TEST(E2eRecovery, DownLeavesARunningProvidersNamespaceAlone) {
  ORVANE_REQUIRE_NETNS("turnserver");
  // a's provider writes a resolver file for its namespace only where the namespace has a folder
  // of its own in /etc/netns (with a resolver file): made for a second start, and removed once
  // the kit has stopped.
  std::optional<support::netns::EtcFolder> folder;
  Kit kit(provider_runner, {.nat = true});
  kit.start_device("a");
  ASSERT_TRUE(kit.wait_status("a", connected, 120s)) << kit.why("a");
  ASSERT_EQ(kit.stop_device("a"), 0) << kit.why("a");
  const auto& etc = folder.emplace(kit.device_namespace("a").name()).path();
  // The namespace's own resolver file to begin with, as the host's is.
  ASSERT_TRUE(files::write_atomic(etc / "resolv.conf", "nameserver 127.0.0.1\n", 0644));
  kit.start_device("a");
  ASSERT_TRUE(kit.wait_status("a", connected, 120s)) << kit.why("a");
  const int provider = kit.status("a").value("provider_pid", 0);
  ASSERT_GT(provider, 0);
  ASSERT_TRUE(tunnel_rule_present(kit, "a", "-4"));
  ASSERT_TRUE(tunnel_rule_present(kit, "a", "-6"));
  const auto resolver = etc / "resolv.conf";
  const auto written = files::read_capped(resolver, 1 << 16).value_or("");
  ASSERT_NE(written.find("nameserver"), std::string::npos) << kit.why("a");

  support::TempDir other{"orvane-other-roots"};
  fs::create_directories(other / "run");
  fs::create_directories(other / "state");
  const std::string left = "4190001\n";  // the process id of a provider that ended
  const auto lock = other / "run" / "provider.lock";
  ASSERT_TRUE(files::write_atomic(lock, left, 0600));

  const auto said = "left the network namespace's settings alone: provider process " +
                    std::to_string(provider) + " owns them";
  const auto down = orvane(kit, "a", {"down", "--json"}, other.path());
  EXPECT_EQ(down.status, 0) << down.output;
  EXPECT_EQ(answer(down).value("state", ""), "disconnected") << down.output;
  EXPECT_EQ(answer(down).value("namespaceOwner", 0), provider) << down.output;
  EXPECT_FALSE(answer(down).contains("removed")) << down.output;
  const auto text = orvane(kit, "a", {"down"}, other.path());
  EXPECT_EQ(text.status, 0) << text.output;
  EXPECT_NE(text.output.find(said), std::string::npos) << text.output;

  EXPECT_TRUE(tunnel_rule_present(kit, "a", "-4"));
  EXPECT_TRUE(tunnel_rule_present(kit, "a", "-6"));
  EXPECT_EQ(files::read_capped(resolver, 1 << 16).value_or(""), written);
  EXPECT_TRUE(connected(kit.status("a"))) << kit.why("a");
  EXPECT_EQ(files::read_capped(lock, 64).value_or(""), left);
  EXPECT_EQ(kit.stop_device("a"), 0) << kit.why("a");
  EXPECT_FALSE(tunnel_rule_present(kit, "a", "-4"));
}

}  // namespace
}  // namespace recovery_cases
}  // namespace e2e
