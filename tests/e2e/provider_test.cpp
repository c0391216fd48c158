// End-to-end runs of devices as a user's machine runs them: each device is the provider process
// (the test build, trusting the kit's certificate authority), driven by the app's command line
// (`orvane up`, the provider's snapshot through `orvane provider send`, `orvane down`).
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "lib/files/files.h"
#include "tests/e2e/kit.h"
#include "tests/e2e/probes.h"
#include "tests/support/child_process.h"
#include "tests/support/other_user.h"

namespace e2e {
// Its own namespace: the cases of every file compile as one program.
namespace provider_cases {
namespace {

namespace fs = std::filesystem;

void provider_runner(json& doc) {
  doc["device_runner"] = "provider";
}

// Behind NATs as users' machines are: the provider waits for a usable uplink, a default route.
const KitOptions kNat{.nat = true};

bool tun_present(const support::netns::Namespace& ns) {
  return ns.run({"ip", "link", "show", "orvane0"}).ok();
}

bool process_exists(int pid) {
  return pid > 0 && fs::exists("/proc/" + std::to_string(pid));
}

void start_connected_pair(Kit& kit) {
  kit.start_device("a");
  kit.start_device("b");
  for (const auto& [self, other] : {std::pair{"a", "b"}, std::pair{"b", "a"}}) {
    const auto ip = Kit::address_of(other);
    ASSERT_TRUE(kit.wait_status(
        self, [&](const json& s) { return Kit::connected_to(s, ip); }, 120s))
        << kit.why(self);
  }
}

TEST(E2eProvider, TwoDevicesConnectPingAndStopClean) {
  ORVANE_REQUIRE_NETNS("turnserver");
  Kit kit(provider_runner, kNat);
  start_connected_pair(kit);
  const auto a = kit.status("a");
  EXPECT_EQ(a.value("runner", ""), "provider");
  EXPECT_EQ(a.value("address", ""), "100.64.0.1/16");
  EXPECT_EQ(a["cli"].value("command", ""), "up");
  EXPECT_EQ(a["cli"].value("status", -1), 0) << a.dump();
  EXPECT_TRUE(kit.wait_ping("a", Kit::address_of("b"), 60s)) << kit.why("a");
  EXPECT_TRUE(kit.wait_ping("b", Kit::address_of("a"), 60s)) << kit.why("b");
  // The peer's row tells how it is reached and what crossed.
  ASSERT_TRUE(kit.wait_status("a", [](const json& s) {
    for (const auto& p : s.value("peers", json::array())) {
      if (p.value("ip", "") == Kit::address_of("b") && p.value("path", "") == "direct" &&
          p.value("handshake_ms", std::uint64_t{0}) > 0 && p.value("rx", std::uint64_t{0}) > 0) {
        return true;
      }
    }
    return false;
  })) << kit.why("a");
  // A megabyte each way: both rows count it and show a recent handshake while no path changes.
  for (const auto& [from, to] : {std::pair{"a", "b"}, std::pair{"b", "a"}}) {
    const auto sent = probes::tcp_transfer(kit.device_namespace(from), kit.device_namespace(to),
                                           Kit::address_of(to), 1 << 20);
    ASSERT_TRUE(sent.ok) << from << " to " << to << ": " << sent.error;
  }
  for (const auto& [self, other] : {std::pair{"a", "b"}, std::pair{"b", "a"}}) {
    const auto ip = Kit::address_of(other);
    EXPECT_TRUE(kit.wait_status(self, [&](const json& s) {
      return Kit::peer_row_current(s, ip, 1 << 20, std::chrono::seconds(150));
    })) << kit.why(self);
  }

  // The app's command line shows the same rows: this device, and its peers with their paths.
  const auto home = kit.state_dir() / "provider-a";
  const auto env = [&home] {
    ::setenv("ORVANE_RUN_ROOT", (home / "run").c_str(), 1);
    ::setenv("ORVANE_STATE_ROOT", (home / "state").c_str(), 1);
    return true;
  };
  const auto shown = support::run_command({ORVANE_CLI, "status"}, env, 60s);
  EXPECT_EQ(shown.status, 0) << shown.output;
  EXPECT_NE(shown.output.find("address    100.64.0.1"), std::string::npos) << shown.output;
  EXPECT_NE(shown.output.find("state      connected"), std::string::npos) << shown.output;
  EXPECT_NE(shown.output.find("peer                         address         status     path"),
            std::string::npos)
      << shown.output;
  const auto document = support::run_command({ORVANE_CLI, "status", "--json"}, env, 60s);
  ASSERT_EQ(document.status, 0) << document.output;
  // The document is the last line (what the libraries log goes to standard error).
  auto text = document.output;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const auto status =
      json::parse(text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1),
                  nullptr, false);
  ASSERT_TRUE(status.is_object()) << document.output;
  EXPECT_EQ(status.value("address", ""), "100.64.0.1");
  bool direct = false;
  for (const auto& p : status.value("peers", json::array())) {
    if (p.value("address", "") == Kit::address_of("b")) {
      direct = p.value("path", "") == "direct" && p.value("status", "") == "connected" &&
               p.value("rxBytes", std::uint64_t{0}) > 0 && p.value("remote", json()).is_string();
    }
  }
  EXPECT_TRUE(direct) << document.output;

  const int provider = kit.status("a").value("provider_pid", 0);
  EXPECT_TRUE(process_exists(provider));
  EXPECT_EQ(kit.stop_device("a"), 0) << kit.why("a");
  EXPECT_EQ(kit.stop_device("b"), 0) << kit.why("b");
  const auto stopped = kit.status("a");
  EXPECT_EQ(stopped.value("state", ""), "Stopped");
  EXPECT_EQ(stopped["cli"].value("command", ""), "down");
  EXPECT_EQ(stopped["cli"].value("status", -1), 0) << stopped.dump();
  EXPECT_FALSE(process_exists(provider));
  EXPECT_FALSE(tun_present(kit.device_namespace("a")));
  EXPECT_EQ(kit.stop_services(), 0) << kit.services_output();
  // Nor in the provider's log, the app's log or anything either stored.
  EXPECT_EQ(kit.secrets_in_logs(), std::vector<std::string>{});
}

TEST(E2eProvider, ARefusedSetupKeyGivesTheCommandLineItsErrorAndEnrolsNothing) {
  ORVANE_REQUIRE_NETNS("turnserver");
  Kit kit(provider_runner, kNat);
  kit.start_device("a", "00000000-0000-4000-8000-0000000000ee");
  ASSERT_TRUE(kit.wait_status(
      "a", [](const json& s) { return s.contains("cli") && s["cli"].value("command", "") == "up"; },
      120s))
      << kit.why("a");
  const auto refused = kit.status("a")["cli"];
  EXPECT_EQ(refused.value("status", -1), 1) << refused.dump();
  const auto said = json::parse(refused.value("output", "{}"), nullptr, false);
  EXPECT_EQ(said.value("ok", true), false) << said;
  EXPECT_NE(said.value("error", "").find("the setup key was refused"), std::string::npos) << said;
  EXPECT_TRUE(kit.wait_services_output("login refused: the setup key is not valid", 30s));
  EXPECT_NE(kit.status("a").value("state", ""), "Connected");
  EXPECT_EQ(kit.status("a").value("tunnel_configured", 0), 0);
  EXPECT_EQ(kit.stop_device("a"), 0) << kit.why("a");
  // Nothing enrolled: the service registered no device, the device holds no key and no mark.
  auto registered = files::read_capped(kit.state_dir() / "registered.json", 1 << 16);
  EXPECT_TRUE(!registered || registered->find('"') == std::string::npos) << *registered;
  const auto home = kit.state_dir() / "provider-a";
  EXPECT_FALSE(fs::exists(home / "key-enrol"));
  EXPECT_FALSE(fs::exists(home / "enrolled"));

  // Nothing the refusal left stands in the way: the device enrols with its own key.
  kit.start_device("a");
  EXPECT_TRUE(kit.wait_status(
      "a",
      [](const json& s) {
        return s.value("state", "") == "Connected" && s.value("tunnel_configured", 0) >= 1;
      },
      120s))
      << kit.why("a");
  EXPECT_EQ(kit.stop_device("a"), 0) << kit.why("a");
  EXPECT_EQ(kit.secrets_in_logs(), std::vector<std::string>{});
}

TEST(E2eProvider, AKilledProviderIsRestartedAndReconnectsWithItsFilesWhole) {
  ORVANE_REQUIRE_NETNS("turnserver");
  Kit kit(provider_runner, kNat);
  start_connected_pair(kit);
  ASSERT_TRUE(kit.wait_ping("b", Kit::address_of("a"), 60s)) << kit.why("b");
  const auto home = kit.state_dir() / "provider-a";
  const auto before = Kit::stored_files(home);
  const int provider = kit.status("a").value("provider_pid", 0);
  ASSERT_TRUE(process_exists(provider));

  // Killed while a map change is on its way to it.
  ASSERT_TRUE(kit.change_config([](json& doc) {
    doc["dns"]["records"].push_back({{"name", "wiki"}, {"type", "A"}, {"value", "100.64.0.2"}});
  })) << kit.services_output();
  ASSERT_EQ(::kill(provider, SIGKILL), 0);
  ASSERT_TRUE(kit.wait_status(
      "a",
      [&](const json& s) {
        return s.value("provider_restarts", 0) >= 1 && s.value("provider_pid", 0) != provider &&
               Kit::connected_to(s, Kit::address_of("b"));
      },
      120s))
      << kit.why("a");
  EXPECT_TRUE(kit.wait_ping("b", Kit::address_of("a"), 60s)) << kit.why("b");
  EXPECT_TRUE(kit.wait_ping("a", Kit::address_of("b"), 60s)) << kit.why("a");
  // Every stored file is still there, whole; the restart came up with the enrolled profile.
  const auto after = Kit::stored_files(home);
  for (const auto& [path, content] : before) {
    ASSERT_TRUE(after.count(path)) << path;
    EXPECT_EQ(after.at(path).empty(), content.empty()) << path;
    if (path.ends_with(".json")) {
      EXPECT_TRUE(json::accept(after.at(path))) << path;
    }
  }
  EXPECT_EQ(kit.status("a")["cli"].value("status", -1), 0) << kit.status("a").dump();
  EXPECT_EQ(kit.stop_device("a"), 0) << kit.why("a");
  EXPECT_EQ(kit.stop_device("b"), 0) << kit.why("b");
  EXPECT_EQ(kit.secrets_in_logs(), std::vector<std::string>{});
}

// As scripts/run shows them: c's router passes UDP to the services only, so c is reached through
// TURN or, when its TURN pair has not come up, the relay; d's passes no UDP: the relay only.
TEST(E2eProvider, DevicesBehindRestrictiveRoutersAreReachedThroughTurnOrRelay) {
  ORVANE_REQUIRE_NETNS("turnserver");
  Kit kit(provider_runner, {.nat = true, .paths = true});
  for (const auto* name : {"a", "c", "d"}) kit.start_device(name);
  const struct {
    const char* peer;
    std::vector<std::string> paths;
  } expected[] = {{"c", {"turn", "relay"}}, {"d", {"relay"}}};
  for (const auto& e : expected) {
    const auto ip = Kit::address_of(e.peer);
    EXPECT_TRUE(kit.wait_ping("a", ip, 120s)) << kit.why("a") << kit.why(e.peer);
    EXPECT_TRUE(kit.wait_status(
        "a",
        [&](const json& s) {
          for (const auto& p : s.value("peers", json::array())) {
            if (p.value("ip", "") != ip) continue;
            for (const auto& path : e.paths) {
              if (p.value("path", "") == path) return true;
            }
          }
          return false;
        },
        60s))
        << e.peer << ": " << kit.why("a");
  }
  for (const auto* name : {"a", "c", "d"}) EXPECT_EQ(kit.stop_device(name), 0) << kit.why(name);
}

// A user without the privilege, asking a device whose tunnel runs: every command says it may
// not use the provider's channel and which privilege would, with status 1; the tunnel stays up.
// Then a member of the channel's group, on the modes of an installed device: its `status`, `down`
// and `up` work and the device connects again, and the state folder is byte for byte as it was.
// (The runner holds the channel as the service manager does: the provider that ended after the
// member's stop is followed by none until the member's `up` connects and starts the next.)
TEST(E2eProvider, AUserWithoutThePrivilegeIsRefusedAndTheTunnelStays) {
  ORVANE_REQUIRE_NETNS("turnserver");
  // The command line as nobody reaches it, wherever the build tree is; the channel's group and
  // the configurations' folder's a real group of the test's own, as an installation's is.
  std::string why;
  auto cli = support::StagedProgram::stage(ORVANE_CLI, 65534, 65534, {}, &why);
  if (!cli) GTEST_SKIP() << why;
  auto channel = support::TestGroup::make("orvt-e2e", &why);
  if (!channel) GTEST_SKIP() << why;
  Kit kit(provider_runner, kNat);
  {
    // The configurations' folder as an installation gives it its group, before root's first save.
    const auto folder = kit.state_dir() / "provider-a" / "state" / "vpn";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0750));
    ASSERT_EQ(::chown(folder.c_str(), 0, channel->gid()), 0);
  }
  kit.start_device("a", std::nullopt,
                   {"--after-stop", "service", "--channel-group", channel->name()});
  ASSERT_TRUE(kit.wait_status(
      "a",
      [](const json& s) {
        return s.value("state", "") == "Connected" && s.value("tunnel_configured", 0) >= 1;
      },
      120s))
      << kit.why("a");
  const auto home = kit.state_dir() / "provider-a";
  const auto run = (home / "run").string();
  const auto state = (home / "state").string();
  const auto as = [&](bool root, std::vector<std::string> args) {
    args.insert(args.begin(), root ? std::string(ORVANE_CLI) : cli->path().string());
    const passwd* nobody = ::getpwnam("nobody");
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    return support::run_command(
        args,
        [run, state, root, uid, gid] {
          ::setenv("ORVANE_RUN_ROOT", run.c_str(), 1);
          ::setenv("ORVANE_STATE_ROOT", state.c_str(), 1);
          return root || (::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
                          ::setresuid(uid, uid, uid) == 0);
        },
        60s);
  };
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"down", "--json"}, {"status", "--json"}, {"up", "--json"}, {"down"}}) {
    SCOPED_TRACE(args[0]);
    const auto refused = as(false, args);
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find("may not use the provider's channel " + run + "/provider.sock"),
              std::string::npos)
        << refused.output;
    EXPECT_NE(refused.output.find("run as root"), std::string::npos) << refused.output;
    EXPECT_EQ(refused.output.find("\"ok\":true"), std::string::npos) << refused.output;
    EXPECT_EQ(refused.output.find("disconnected"), std::string::npos) << refused.output;
  }
  EXPECT_TRUE(tun_present(kit.device_namespace("a")));
  const auto shown = as(true, {"status"});
  EXPECT_EQ(shown.status, 0) << shown.output;
  EXPECT_NE(shown.output.find("state      connected"), std::string::npos) << shown.output;
  EXPECT_EQ(kit.status("a").value("state", ""), "Connected");

  // The member: in the channel's group and in the configurations' folder's, which root's `up`
  // made 0750 with its files 0640; the roots open to the group for reading, as an installation
  // leaves them.
  struct stat folder {};
  ASSERT_EQ(::stat((home / "state" / "vpn").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0750u);
  EXPECT_EQ(folder.st_gid, channel->gid());
  // Root's save gave the configuration the folder's group.
  for (const auto& entry : fs::directory_iterator(home / "state" / "vpn")) {
    if (entry.path().extension() != ".json") continue;
    struct stat file {};
    ASSERT_EQ(::stat(entry.path().c_str(), &file), 0);
    EXPECT_EQ(file.st_gid, channel->gid()) << entry.path();
    EXPECT_EQ(file.st_mode & 07777, 0640u) << entry.path();
  }
  // A member of the channel's group, and of no group of root's.
  const std::vector<gid_t> groups = {channel->gid()};
  for (const auto& [path, mode] :
       {std::pair{kit.state_dir(), 0711}, std::pair{home, 0711}, std::pair{home / "run", 0755},
        std::pair{home / "state", 0750}}) {
    fs::permissions(path, fs::perms(mode));
  }
  ASSERT_EQ(::chown(state.c_str(), 0, folder.st_gid), 0);
  const auto member = [&](std::vector<std::string> args) {
    args.insert(args.begin(), cli->path().string());
    const passwd* nobody = ::getpwnam("nobody");
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    return support::run_command(
        args,
        [run, state, uid, gid, groups] {
          ::setenv("ORVANE_RUN_ROOT", run.c_str(), 1);
          ::setenv("ORVANE_STATE_ROOT", state.c_str(), 1);
          return ::setgroups(groups.size(), groups.data()) == 0 &&
                 ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0;
        },
        60s);
  };
  const auto said = [](const support::CommandResult& r) {
    auto text = r.output;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const auto at = text.rfind('\n');
    return json::parse(text.substr(at == std::string::npos ? 0 : at + 1), nullptr, false);
  };
  const auto before = Kit::stored_files(home);
  const auto status = member({"status", "--json"});
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_EQ(said(status).value("state", ""), "connected") << status.output;
  const int restarts = kit.status("a").value("provider_restarts", 0);
  const auto down = member({"down", "--json"});
  EXPECT_EQ(down.status, 0) << down.output;
  EXPECT_EQ(said(down).value("state", ""), "disconnected") << down.output;
  // No tunnel, so no provider: the channel is only listened on (a provider a look started
  // meanwhile ends within its idle time).
  ASSERT_TRUE(kit.wait_status(
      "a", [&](const json& s) { return s.value("provider_pid", 0) == 0; }, 60s))
      << kit.why("a");
  EXPECT_FALSE(tun_present(kit.device_namespace("a")));
  // The namespace's rules are its own three again: the tunnel's went with it.
  const auto rules = kit.device_namespace("a").must_run({"ip", "rule", "show"});
  EXPECT_EQ(std::count(rules.begin(), rules.end(), '\n'), 3) << rules;
  EXPECT_TRUE(fs::exists(home / "run" / "provider.sock"));
  const auto up = member({"up", "--json"});
  EXPECT_EQ(up.status, 0) << up.output << kit.why("a");
  EXPECT_EQ(said(up).value("state", ""), "connected") << up.output;
  EXPECT_TRUE(kit.wait_status(
      "a",
      [&](const json& s) {
        return s.value("state", "") == "Connected" && s.value("tunnel_configured", 0) >= 1 &&
               s.value("provider_restarts", 0) > restarts;
      },
      120s))
      << kit.why("a");
  EXPECT_EQ(Kit::stored_files(home), before);
  EXPECT_EQ(kit.stop_device("a"), 0) << kit.why("a");
}

// The runner holds the channel as the service manager does, which does not start a provider
// that was killed outright again by itself: what the killed one left of its tunnel (its routing
// rules; the device went with it) stays until something connects. The next connection, root's
// `status`, starts the next provider, which undoes it before it answers; root's `up` then
// connects the device again.
TEST(E2eProvider, AProviderKilledUnderTheServiceManagerIsUndoneByTheNextConnection) {
  ORVANE_REQUIRE_NETNS("turnserver");
  Kit kit(provider_runner, kNat);
  kit.start_device("a", std::nullopt, {"--after-stop", "service"});
  ASSERT_TRUE(kit.wait_status(
      "a",
      [](const json& s) {
        return s.value("state", "") == "Connected" && s.value("tunnel_configured", 0) >= 1;
      },
      120s))
      << kit.why("a");
  const auto& ns = kit.device_namespace("a");
  const auto count_rules = [&] {
    const auto rules = ns.must_run({"ip", "rule", "show"});
    return std::count(rules.begin(), rules.end(), '\n');
  };
  ASSERT_GT(count_rules(), 3) << ns.must_run({"ip", "rule", "show"});
  const int provider = kit.status("a").value("provider_pid", 0);
  ASSERT_TRUE(process_exists(provider));
  const int restarts = kit.status("a").value("provider_restarts", 0);
  ASSERT_EQ(::kill(provider, SIGKILL), 0);
  ASSERT_TRUE(kit.wait_status(
      "a", [&](const json& s) { return s.value("provider_pid", 0) == 0; }, 60s))
      << kit.why("a");
  EXPECT_FALSE(tun_present(ns));
  EXPECT_GT(count_rules(), 3) << "the killed provider's rules stay until the next one starts";

  const auto home = kit.state_dir() / "provider-a";
  const auto run = (home / "run").string();
  const auto state = (home / "state").string();
  const auto root = [&](std::vector<std::string> args) {
    args.insert(args.begin(), ORVANE_CLI);
    return support::run_command(
        args,
        [run, state, &ns] {
          ::setenv("ORVANE_RUN_ROOT", run.c_str(), 1);
          ::setenv("ORVANE_STATE_ROOT", state.c_str(), 1);
          return ns.join();
        },
        120s);
  };
  const auto status = root({"status", "--json"});
  EXPECT_EQ(status.status, 0) << status.output << kit.why("a");
  EXPECT_NE(status.output.find("\"state\":\"disconnected\""), std::string::npos) << status.output;
  // The runner sees the provider the connection started on its next look.
  EXPECT_TRUE(kit.wait_status(
      "a", [&](const json& s) { return s.value("provider_restarts", 0) > restarts; }, 60s))
      << kit.why("a");
  // Undone before the answer: the namespace's rules are its own three again.
  EXPECT_EQ(count_rules(), 3) << ns.must_run({"ip", "rule", "show"});
  EXPECT_FALSE(tun_present(ns));

  const auto up = root({"up", "--json"});
  EXPECT_EQ(up.status, 0) << up.output << kit.why("a");
  EXPECT_TRUE(kit.wait_status(
      "a",
      [](const json& s) {
        return s.value("state", "") == "Connected" && s.value("tunnel_configured", 0) >= 1;
      },
      120s))
      << kit.why("a");
  EXPECT_EQ(kit.stop_device("a"), 0) << kit.why("a");
  EXPECT_EQ(count_rules(), 3) << ns.must_run({"ip", "rule", "show"});
  EXPECT_FALSE(tun_present(ns));
}

}  // namespace
}  // namespace provider_cases
}  // namespace e2e
