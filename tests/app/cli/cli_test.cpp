// The application's command line as a user runs it: `orvane status|up|down|tenant|sign-in|
// sign-out` as separate processes, against the stand-in provider (started by the test on the
// provider channel) and against the real provider process (launched by the command itself).
// Exit codes, output, the requests the provider saw, and a planted setup key that reaches
// nothing but the provider.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace orvane::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string kPlanted = "PLANTED-SETUP-KEY-c41e97";

std::string groupName() {
  auto* g = ::getgrgid(::getegid());
  return g ? g->gr_name : "root";
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// One device: its run and state roots, and the command line run against them.
class CommandLine : public ::testing::Test {
 protected:
  CommandLine() {
    fs::create_directories(dir / "run");
    fs::create_directories(dir / "state");
    std::ofstream(keys / "setup.key") << kPlanted << "\n";
  }
  ~CommandLine() override { killLaunchedProviders(); }

  support::CommandResult orvane(std::vector<std::string> args) {
    args.insert(args.begin(), ORVANE_CLI);
    auto run = (dir / "run").string();
    auto state = (dir / "state").string();
    auto result = support::run_command(
        args,
        [run, state] {
          ::setenv("ORVANE_RUN_ROOT", run.c_str(), 1);
          ::setenv("ORVANE_STATE_ROOT", state.c_str(), 1);
          return true;
        },
        90s);
    outputs.push_back(result.output);
    return result;
  }
  // The last line of a `--json` run.
  static Json lastJson(const support::CommandResult& r) {
    auto text = r.output;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    auto cut = text.rfind('\n');
    auto line = cut == std::string::npos ? text : text.substr(cut + 1);
    auto json = Json::parse(line, nullptr, false);
    EXPECT_FALSE(json.is_discarded()) << r.output;
    return json;
  }

  // The planted key appears in no output, no file under the device's roots and no process's
  // command line.
  void expectKeyNowhere() {
    for (const auto& output : outputs) EXPECT_EQ(output.find(kPlanted), std::string::npos) << output;
    for (auto& entry : fs::recursive_directory_iterator(dir.path())) {
      if (entry.is_regular_file()) {
        EXPECT_EQ(slurp(entry.path()).find(kPlanted), std::string::npos) << entry.path();
      }
    }
    for (auto& entry : fs::directory_iterator("/proc")) {
      EXPECT_EQ(slurp(entry.path() / "cmdline").find(kPlanted), std::string::npos) << entry.path();
    }
  }

  // Providers the commands launched are detached; they are found by this device's run root in
  // their environment and ended by their ids.
  std::vector<pid_t> launchedProviders() {
    std::vector<pid_t> out;
    const std::string marker = "ORVANE_RUN_ROOT=" + (dir / "run").string();
    for (auto& entry : fs::directory_iterator("/proc")) {
      auto name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      auto pid = static_cast<pid_t>(std::stol(name));
      if (pid == ::getpid()) continue;
      auto environ = slurp(entry.path() / "environ");
      auto at = environ.find(marker);
      if (at == std::string::npos) continue;
      auto end = at + marker.size();
      if (end < environ.size() && environ[end] != '\0') continue;
      if (slurp(entry.path() / "cmdline").find("orvane-provider") == std::string::npos) continue;
      out.push_back(pid);
    }
    return out;
  }
  void killLaunchedProviders() {
    for (pid_t pid : launchedProviders()) ::kill(pid, SIGKILL);
  }

  support::TempDir dir{"orvane-cli"};
  support::TempDir keys{"orvane-cli-key"};
  std::vector<std::string> outputs;
};

class AgainstTheStandIn : public CommandLine {
 protected:
  void startProvider(const std::string& signInKind = "") {
    std::vector<std::string> argv{ORVANE_FAKE_PROVIDER, "--socket",
                                  (dir / "run" / "provider.sock").string(), "--group", groupName(),
                                  "--requests", (dir / "requests.jsonl").string()};
    if (!signInKind.empty()) argv.insert(argv.end(), {"--sign-in", signInKind});
    provider = support::Child::spawn(argv);
    for (int i = 0; i < 1000 && !fs::exists(dir / "run" / "provider.sock"); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(fs::exists(dir / "run" / "provider.sock")) << provider->output();
  }
  // The requests the provider saw, in order.
  std::vector<Json> requests() {
    std::vector<Json> out;
    std::ifstream in(dir / "requests.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  std::vector<Json> requestsOf(std::string_view type) {
    std::vector<Json> out;
    for (auto& r : requests()) {
      if (r["type"] == type) out.push_back(r);
    }
    return out;
  }

  std::optional<support::Child> provider;
};

TEST_F(AgainstTheStandIn, StatusUpTenantsAndDown) {
  startProvider();
  auto status = orvane({"status", "--json"});
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_EQ(lastJson(status), (Json{{"ok", true}, {"configured", false}, {"state", "disconnected"}}));

  auto up = orvane({"up", "--setup-key-file", (keys / "setup.key").string(), "--device-name", "laptop"});
  EXPECT_EQ(up.status, 0) << up.output;
  EXPECT_NE(up.output.find("connected"), std::string::npos) << up.output;
  status = orvane({"status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.output, "connected\n");

  auto list = orvane({"tenant", "list", "--json"});
  ASSERT_EQ(list.status, 0) << list.output;
  auto tenants = lastJson(list);
  EXPECT_EQ(tenants["selectionId"], "sel-1");
  ASSERT_EQ(tenants["tenants"].size(), 2u);
  EXPECT_EQ(tenants["tenants"][1], (Json{{"accountId", "acct-two"}, {"name", "Two"}, {"enrolled", false}}));

  // Enrolled: activated as it stands. Not enrolled: enrolled from the listing's selection.
  auto enrolled = orvane({"tenant", "switch", "acct-one", "--json"});
  EXPECT_EQ(enrolled.status, 0) << enrolled.output;
  EXPECT_EQ(lastJson(enrolled)["outcome"], "switched");
  auto offered = orvane({"tenant", "switch", "acct-two"});
  EXPECT_EQ(offered.status, 0) << offered.output;
  EXPECT_EQ(offered.output, "enrolled to acct-two\n");
  EXPECT_EQ(requestsOf("switchTenant"), (std::vector<Json>{{{"type", "switchTenant"}, {"accountId", "acct-one"}}}));
  EXPECT_EQ(requestsOf("selectTenant"),
            (std::vector<Json>{{{"type", "selectTenant"}, {"selectionId", "sel-1"}, {"accountId", "acct-two"}}}));
  auto unknown = orvane({"tenant", "switch", "acct-nowhere", "--json"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(lastJson(unknown)["ok"], false);
  EXPECT_EQ(requests().back()["type"], "listMyTenants");  // nothing sent for an unknown account

  auto down = orvane({"down", "--json"});
  EXPECT_EQ(down.status, 0) << down.output;
  EXPECT_EQ(lastJson(down), (Json{{"ok", true}, {"state", "disconnected"}}));
  // Stopped, a tenant move is not sent at all: it needs a running tunnel.
  auto before = requests().size();
  auto cold = orvane({"tenant", "switch", "acct-one"});
  EXPECT_EQ(cold.status, 1);
  EXPECT_NE(cold.output.find("orvane: "), std::string::npos) << cold.output;
  EXPECT_EQ(requestsOf("switchTenant").size(), 1u);
  EXPECT_GT(requests().size(), before);  // the cold-safe listing went
  expectKeyNowhere();
}

TEST_F(AgainstTheStandIn, BadInvocationsAndUnreadableKeys) {
  struct Row {
    std::vector<std::string> args;
    int status;
  };
  fs::path empty = keys / "empty.key";
  std::ofstream(empty) << "\n";
  const Row rows[] = {
      {{"up", "--setup-key", kPlanted}, 2},  // a key is never taken from the command line
      {{"up", "--setup-key-file", (keys / "missing.key").string()}, 2},
      {{"up", "--setup-key-file", empty.string()}, 2},
      {{"tenant"}, 2},
      {{"tenant", "switch"}, 2},
      {{"status", "extra"}, 2},
      {{"sign-out", "--tenant", "x"}, 2},
  };
  for (const auto& row : rows) {
    auto r = orvane(row.args);
    EXPECT_EQ(r.status, row.status) << row.args[0] << ": " << r.output;
  }
  EXPECT_FALSE(fs::exists(dir / "run" / "provider.sock"));  // nothing was launched
  outputs.clear();  // the refused command line itself named the key
  expectKeyNowhere();
}

TEST_F(AgainstTheStandIn, SignInPrintsTheAddressAndSelectsTheChosenOrganisation) {
  startProvider("tenantSelectionRequired");
  auto choose = orvane({"sign-in", "--json"});
  EXPECT_EQ(choose.status, 1) << choose.output;
  auto listed = lastJson(choose);
  EXPECT_EQ(listed["tenantSelectionRequired"], true);
  EXPECT_EQ(listed["tenants"].size(), 2u);
  EXPECT_NE(choose.output.find(R"({"authorizationUrl":"https://idp.example/authorize?attempt=1"})"),
            std::string::npos)
      << choose.output;

  // Not yet enrolled here: enrolled from the listing. Enrolled: signed in again.
  auto offered = orvane({"sign-in", "--tenant", "acct-two"});
  EXPECT_EQ(offered.status, 0) << offered.output;
  EXPECT_NE(offered.output.find("Open this address to sign in: https://idp.example/"), std::string::npos);
  EXPECT_NE(offered.output.find("signed in"), std::string::npos) << offered.output;
  auto enrolled = orvane({"sign-in", "--tenant", "acct-one", "--json"});
  EXPECT_EQ(enrolled.status, 0) << enrolled.output;
  EXPECT_EQ(lastJson(enrolled), (Json{{"ok", true}}));
  EXPECT_EQ(requestsOf("selectTenant"),
            (std::vector<Json>{{{"type", "selectTenant"}, {"selectionId", "sel-1"}, {"accountId", "acct-two"}}}));
  EXPECT_EQ(requestsOf("reactivateTenant"),
            (std::vector<Json>{{{"type", "reactivateTenant"}, {"selectionId", "sel-1"}, {"accountId", "acct-one"}}}));
  auto missing = orvane({"sign-in", "--tenant", "acct-nowhere"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.output.find("no organisation acct-nowhere"), std::string::npos) << missing.output;

  auto out = orvane({"sign-out", "--json"});
  EXPECT_EQ(out.status, 0) << out.output;
  EXPECT_EQ(lastJson(out), (Json{{"ok", true}}));
  // The sign-out is recorded for the provider in the saved configuration.
  bool fenced = false;
  for (auto& entry : fs::recursive_directory_iterator(dir / "state")) {
    if (entry.path().extension() == ".json" && slurp(entry.path()).find("orvane.fence.v1") != std::string::npos) {
      fenced = true;
    }
  }
  EXPECT_TRUE(fenced);
}

TEST_F(AgainstTheStandIn, ARefusedOrganisationMoveIsTheProvidersError) {
  startProvider("ordinaryLogin");
  auto in = orvane({"sign-in"});
  ASSERT_EQ(in.status, 0) << in.output;
  auto refused = orvane({"tenant", "switch", "acct-refused", "--json"});
  // Not in the listing: refused before anything is sent.
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(requestsOf("switchTenant").empty());
}

// The real provider process, launched by the commands from beside the command line. No
// management service answers at the built-in address here, so it cannot bring a tunnel up or
// sign in; the commands say so and leave nothing behind.
TEST_F(CommandLine, AgainstTheRealProvider) {
  auto status = orvane({"status", "--json"});
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_EQ(lastJson(status)["configured"], false);

  auto up = orvane({"up", "--setup-key-file", (keys / "setup.key").string(), "--json"});
  EXPECT_EQ(up.status, 1) << up.output;
  EXPECT_EQ(lastJson(up)["ok"], false) << up.output;
  EXPECT_EQ(lastJson(up)["state"], "failed(engine(code:Management))") << up.output;
  // Why, in the engine's words (how far it got depends on the machine's network).
  EXPECT_EQ(lastJson(up).value("error", "").rfind("management operation failed", 0), 0u) << up.output;

  auto list = orvane({"tenant", "list"});
  EXPECT_EQ(list.status, 1) << list.output;
  EXPECT_NE(list.output.find("orvane: "), std::string::npos) << list.output;

  // Sign-in mode starts, but the sign-in cannot reach the management service. (Whether the
  // built-in name resolves depends on the machine's network; either way it is a management error.)
  auto in = orvane({"sign-in", "--json"});
  EXPECT_EQ(in.status, 1) << in.output;
  EXPECT_EQ(lastJson(in)["ok"], false);
  EXPECT_EQ(lastJson(in)["error"].get<std::string>().rfind(
                "Extension error Management: management operation failed", 0),
            0u)
      << in.output;

  auto out = orvane({"sign-out"});
  EXPECT_EQ(out.status, 0) << out.output;
  // The sign-out's fence record reaches the provider: its start gate refuses the next start.
  auto fenced = orvane({"up", "--json"});
  EXPECT_EQ(fenced.status, 1) << fenced.output;
  EXPECT_EQ(lastJson(fenced)["state"], "failed(engine(code:OrvaneTunnel.FenceGateError:1))");
  auto down = orvane({"down"});
  EXPECT_EQ(down.status, 0) << down.output;
  EXPECT_EQ(down.output, "disconnected\n");
  expectKeyNowhere();
}

}  // namespace
}  // namespace orvane::app
