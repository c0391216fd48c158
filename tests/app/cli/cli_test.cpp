// The application's command line as a user runs it: `orvane status|up|down|tenant|sign-in|
// sign-out` as separate processes, against the stand-in provider (started by the test on the
// provider channel) and against the real provider process (launched by the command itself).
// Exit codes, output, the requests the provider saw, and a planted setup key that reaches
// nothing but the provider. Then the faults a person meets: providers that do not answer,
// bad key files, damaged and duplicate configurations, a provider program named by a file,
// sign-out and back, concurrent starts, escape sequences in the provider's words.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/elf/dynamic.h"
#include "tests/support/child_process.h"
#include "tests/support/host/ipc/channel_flood.h"
#include "tests/support/netns.h"
#include "tests/support/other_user.h"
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
    return orvaneAt(ORVANE_CLI, std::move(args));
  }
  support::CommandResult orvaneAt(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    auto run = runRoot.value_or((dir / "run").string());
    auto state = stateRoot.value_or((dir / "state").string());
    auto result = support::run_command(
        args,
        [this, run, state] {
          ::setenv("ORVANE_RUN_ROOT", run.c_str(), 1);
          ::setenv("ORVANE_STATE_ROOT", state.c_str(), 1);
          if (rootGroup && (::setgroups(1, &*rootGroup) != 0 ||
                            ::setresgid(*rootGroup, *rootGroup, *rootGroup) != 0)) {
            return false;
          }
          // The provider a command launches runs where the command does.
          return !machine || machine->join();
        },
        90s);
    outputs.push_back(result.output);
    return result;
  }
  // Stages the command line for `uid` (see orvaneAs): nothing, or why it cannot be.
  std::optional<std::string> stageFor(uid_t uid, gid_t gid) {
    if (staged.count(uid) != 0) return std::nullopt;
    std::string why;
    auto copy = support::StagedProgram::stage(ORVANE_CLI, uid, gid, {}, &why);
    if (!copy) return why;
    staged.emplace(uid, std::move(*copy));
    return std::nullopt;
  }
  // The command line as another user (`groups`: its supplementary groups), for the refusals of
  // a user without the privilege: the copy stageFor made, which that user can reach wherever
  // the build tree is.
  support::CommandResult orvaneAs(uid_t uid, gid_t gid, std::vector<gid_t> groups,
                                  std::vector<std::string> args) {
    if (auto why = stageFor(uid, gid)) {
      ADD_FAILURE() << *why;
      return {};
    }
    args.insert(args.begin(), staged.at(uid).path().string());
    auto run = runRoot.value_or((dir / "run").string());
    auto state = stateRoot.value_or((dir / "state").string());
    auto result = support::run_command(
        args,
        [run, state, uid, gid, groups] {
          ::setenv("ORVANE_RUN_ROOT", run.c_str(), 1);
          ::setenv("ORVANE_STATE_ROOT", state.c_str(), 1);
          return ::setgroups(groups.size(), groups.data()) == 0 &&
                 ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0;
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
    for (const auto& output : outputs)
      EXPECT_EQ(output.find(kPlanted), std::string::npos) << output;
    for (auto& entry : fs::recursive_directory_iterator(dir.path())) {
      if (entry.is_regular_file()) {
        EXPECT_EQ(slurp(entry.path()).find(kPlanted), std::string::npos) << entry.path();
      }
    }
    for (auto& entry : fs::directory_iterator("/proc")) {
      EXPECT_EQ(support::read_proc_file(entry.path() / "cmdline").find(kPlanted), std::string::npos)
          << entry.path();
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
      auto environ = support::read_proc_file(entry.path() / "environ");
      auto at = environ.find(marker);
      if (at == std::string::npos) continue;
      auto end = at + marker.size();
      if (end < environ.size() && environ[end] != '\0') continue;
      if (support::read_proc_file(entry.path() / "cmdline").find("orvane-provider") ==
          std::string::npos)
        continue;
      out.push_back(pid);
    }
    return out;
  }
  void killLaunchedProviders() {
    for (pid_t pid : launchedProviders()) ::kill(pid, SIGKILL);
  }

  support::TempDir dir{"orvane-cli"};
  support::TempDir keys{"orvane-cli-key"};
  // The roots as the commands are given them, when not the device's own folders.
  std::optional<std::string> stateRoot;
  std::optional<std::string> runRoot;
  // As root, the device is a machine of its own: one provider runs in a namespace.
  std::optional<support::netns::Namespace> machine =
      support::netns::unavailable_reason()
          ? std::nullopt
          : std::optional<support::netns::Namespace>(support::netns::make_offline_machine("cli"));
  std::vector<std::string> outputs;
  // Root's commands run with this group, when set: a provider one launches on a host without
  // the installation's group opens its channel to the launcher's own.
  std::optional<gid_t> rootGroup;
  // The command line staged for other users, by user.
  std::map<uid_t, support::StagedProgram> staged;
};

class AgainstTheStandIn : public CommandLine {
 protected:
  void startProvider(const std::string& signInKind = "", std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{
        ORVANE_FAKE_PROVIDER, "--socket",   (dir / "run" / "provider.sock").string(), "--group",
        channelGroup,         "--requests", (dir / "requests.jsonl").string()};
    if (!signInKind.empty()) argv.insert(argv.end(), {"--sign-in", signInKind});
    argv.insert(argv.end(), extra.begin(), extra.end());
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

  // As an installation has it for its members: a real group of the test's own, not root's, owns
  // the channel and the configurations' folder (made before root's first save, as the
  // installation's group would be given it). Nothing when it cannot be made, and why.
  std::optional<std::string> installGroup() {
    std::string why;
    auto made = support::TestGroup::make("orvt-cli", &why);
    if (!made) return why;
    member.emplace(std::move(*made));
    channelGroup = member->name();
    fs::create_directories(dir / "state" / "vpn");
    fs::permissions(dir / "state" / "vpn", fs::perms(0750));
    if (::chown((dir / "state" / "vpn").c_str(), 0, member->gid()) != 0) return "cannot chown";
    return std::nullopt;
  }

  std::optional<support::Child> provider;
  std::string channelGroup = groupName();
  std::optional<support::TestGroup> member;
};

TEST_F(AgainstTheStandIn, StatusUpTenantsAndDown) {
  startProvider();
  auto status = orvane({"status", "--json"});
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_EQ(lastJson(status),
            (Json{{"ok", true}, {"configured", false}, {"state", "disconnected"}}));
  EXPECT_EQ(orvane({"status"}).output,
            "state      not set up: run `orvane up --setup-key-file FILE` or `orvane sign-in`\n");

  auto up =
      orvane({"up", "--setup-key-file", (keys / "setup.key").string(), "--device-name", "laptop"});
  EXPECT_EQ(up.status, 0) << up.output;
  EXPECT_NE(up.output.find("connected"), std::string::npos) << up.output;
  status = orvane({"status"});
  EXPECT_EQ(status.status, 0);
  // The stand-in keeps no peers: the state and the management service, no table.
  EXPECT_NE(status.output.find("management https://"), std::string::npos) << status.output;
  EXPECT_NE(status.output.find("state      connected"), std::string::npos) << status.output;
  auto statusJson = lastJson(orvane({"status", "--json"}));
  EXPECT_EQ(statusJson["state"], "connected");
  EXPECT_EQ(statusJson["configured"], true);

  auto list = orvane({"tenant", "list", "--json"});
  ASSERT_EQ(list.status, 0) << list.output;
  auto tenants = lastJson(list);
  EXPECT_EQ(tenants["selectionId"], "sel-1");
  ASSERT_EQ(tenants["tenants"].size(), 2u);
  EXPECT_EQ(tenants["tenants"][1],
            (Json{{"accountId", "acct-two"}, {"name", "Two"}, {"enrolled", false}}));

  // Enrolled: activated as it stands. Not enrolled: enrolled from the listing's selection.
  auto enrolled = orvane({"tenant", "switch", "acct-one", "--json"});
  EXPECT_EQ(enrolled.status, 0) << enrolled.output;
  EXPECT_EQ(lastJson(enrolled)["outcome"], "switched");
  auto offered = orvane({"tenant", "switch", "acct-two"});
  EXPECT_EQ(offered.status, 0) << offered.output;
  EXPECT_EQ(offered.output, "enrolled to acct-two\n");
  EXPECT_EQ(requestsOf("switchTenant"),
            (std::vector<Json>{{{"type", "switchTenant"}, {"accountId", "acct-one"}}}));
  EXPECT_EQ(requestsOf("selectTenant"),
            (std::vector<Json>{
                {{"type", "selectTenant"}, {"selectionId", "sel-1"}, {"accountId", "acct-two"}}}));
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
  EXPECT_NE(offered.output.find("Open this address to sign in: https://idp.example/"),
            std::string::npos);
  EXPECT_NE(offered.output.find("signed in"), std::string::npos) << offered.output;
  auto enrolled = orvane({"sign-in", "--tenant", "acct-one", "--json"});
  EXPECT_EQ(enrolled.status, 0) << enrolled.output;
  EXPECT_EQ(lastJson(enrolled), (Json{{"ok", true}}));
  EXPECT_EQ(requestsOf("selectTenant"),
            (std::vector<Json>{
                {{"type", "selectTenant"}, {"selectionId", "sel-1"}, {"accountId", "acct-two"}}}));
  EXPECT_EQ(requestsOf("reactivateTenant"), (std::vector<Json>{{{"type", "reactivateTenant"},
                                                                {"selectionId", "sel-1"},
                                                                {"accountId", "acct-one"}}}));
  auto missing = orvane({"sign-in", "--tenant", "acct-nowhere"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.output.find("no organisation acct-nowhere"), std::string::npos)
      << missing.output;

  auto out = orvane({"sign-out", "--json"});
  EXPECT_EQ(out.status, 0) << out.output;
  EXPECT_EQ(lastJson(out), (Json{{"ok", true}}));
  // The sign-out is recorded for the provider in the saved configuration.
  bool fenced = false;
  for (auto& entry : fs::recursive_directory_iterator(dir / "state")) {
    if (entry.path().extension() == ".json" &&
        slurp(entry.path()).find("orvane.fence.v1") != std::string::npos) {
      fenced = true;
    }
  }
  EXPECT_TRUE(fenced);
}

// A browser step that outlasts the command's limit is said to be unfinished (the provider
// answered throughout), and the attempt is withdrawn at the provider.
TEST_F(AgainstTheStandIn, ASignInWhoseBrowserStepOutlastsItsLimitIsWithdrawn) {
  startProvider("browserOpen");
  // The limit leaves room for the stand-in's restart in sign-in mode, which it never reports.
  auto in = orvane({"sign-in", "--timeout", "30", "--json"});
  EXPECT_EQ(in.status, 1) << in.output;
  EXPECT_NE(in.output.find(R"({"authorizationUrl":"https://idp.example/authorize?attempt=1"})"),
            std::string::npos)
      << in.output;
  EXPECT_NE(
      lastJson(in)
          .value("error", "")
          .find("the browser step was not finished within 30 s, and the sign-in was withdrawn: "
                "run `orvane sign-in` again"),
      std::string::npos)
      << in.output;
  EXPECT_EQ(lastJson(in).value("state", ""), "browserStepNotFinished");
  EXPECT_EQ(requestsOf("cancelSso").size(), 1u);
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
  // Why, naming the service and in the engine's words (how far it got depends on the network).
  EXPECT_EQ(lastJson(up)
                .value("error", "")
                .rfind("the management service at https://api.orvane.io:443 could not be used: "
                       "management operation failed",
                       0),
            0u)
      << up.output;

  auto list = orvane({"tenant", "list"});
  EXPECT_EQ(list.status, 1) << list.output;
  EXPECT_NE(list.output.find("orvane: "), std::string::npos) << list.output;

  // Sign-in mode starts, but the sign-in cannot reach the management service. (Whether the
  // built-in name resolves depends on the machine's network; either way it is a management error.)
  auto in = orvane({"sign-in", "--json"});
  EXPECT_EQ(in.status, 1) << in.output;
  EXPECT_EQ(lastJson(in)["ok"], false);
  EXPECT_NE(
      lastJson(in)["error"].get<std::string>().find("Management: management operation failed"),
      std::string::npos)
      << in.output;

  // Signed out, a bare `up` names the ways back in; the provider's start gate is never reached.
  auto out = orvane({"sign-out"});
  EXPECT_EQ(out.status, 0) << out.output;
  auto fenced = orvane({"up", "--json"});
  EXPECT_EQ(fenced.status, 1) << fenced.output;
  EXPECT_EQ(lastJson(fenced)["state"], "signedOut");
  EXPECT_NE(lastJson(fenced)["error"].get<std::string>().find("run `orvane sign-in`"),
            std::string::npos);
  // A setup key the user gives is a fresh enrolment: the provider is no longer held back by the
  // sign-out (it fails at the unreachable service, not at its start gate), nor is a later `up`
  // (whose session keeps retrying the service or fails at it, as this machine's network has it).
  auto back = orvane({"up", "--setup-key-file", (keys / "setup.key").string(), "--json"});
  EXPECT_EQ(back.status, 1) << back.output;
  EXPECT_EQ(lastJson(back)["state"], "failed(engine(code:Management))") << back.output;
  auto later = orvane({"up", "--timeout", "5", "--json"});
  EXPECT_EQ(later.status, 1) << later.output;
  EXPECT_NE(lastJson(later).value("state", ""), "signedOut") << later.output;
  EXPECT_EQ(later.output.find("signed out"), std::string::npos) << later.output;
  EXPECT_NE(later.output.find("did not come up"), std::string::npos) << later.output;
  auto down = orvane({"down"});
  EXPECT_EQ(down.status, 0) << down.output;
  EXPECT_EQ(down.output, "disconnected\n");
  expectKeyNowhere();
}

// How a person finds their way: usage, help and version on standard output with status 0, a
// wrong word named with status 2, and under --json every refusal one JSON document.
TEST_F(CommandLine, UsageHelpAndVersion) {
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const Row rows[] = {
      {{}, 0, "usage: orvane COMMAND"},
      {{"--help"}, 0, "status         show the tunnel, this device and its peers"},
      {{"--version"}, 0, "orvane "},
      {{"help", "up"}, 0, "usage: orvane up [--setup-key-file FILE]"},
      {{"up", "--help"}, 0, "usage: orvane up [--setup-key-file FILE]"},
      {{"config", "--help"}, 0, "usage: orvane config list|remove ID"},
      {{"help", "provider"}, 0, "usage: orvane provider"},
      {{"self-check"}, 0, "self-check passed"},
      {{"status", "--bogus"}, 2, "unknown option --bogus for `orvane status`"},
      {{"up", "--setup-key-file"}, 2, "--setup-key-file needs a value"},
      {{"status", "--timeout", "0"}, 2, "--timeout takes a whole number of seconds"},
      {{"frobnicate"}, 2, "there is no command \"frobnicate\""},
      {{"help", "frobnicate"}, 2, "there is no command \"frobnicate\""},
      {{"tenant"}, 2, "use `orvane tenant list`"},
  };
  for (const auto& row : rows) {
    auto r = orvane(row.args);
    EXPECT_EQ(r.status, row.status) << r.output;
    EXPECT_NE(r.output.find(row.says), std::string::npos) << r.output;
  }
  // Help goes to standard output alone.
  auto help =
      support::run_command({"/bin/sh", "-c", std::string(ORVANE_CLI) + " up --help 2>/dev/null"});
  EXPECT_NE(help.output.find("usage: orvane up"), std::string::npos);
  auto refused = orvane({"status", "--bogus", "--json"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(lastJson(refused)["ok"], false);
  EXPECT_NE(lastJson(refused)["error"].get<std::string>().find("--bogus"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "state" / "vpn"));  // nothing was written
}

// A member of the channel's group who is neither root nor the owner of the configurations is told
// which commands need one of them, before anything is sent or read.
TEST_F(CommandLine, AMemberIsToldWhichCommandsNeedRootOrTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the command line as nobody";
  if (auto why = stageFor(65534, 65534)) GTEST_SKIP() << *why;
  fs::create_directories(dir / "state" / "vpn");
  for (const auto& open : {dir.path(), dir / "run", dir / "state"}) {
    fs::permissions(open, fs::perms(0755));
  }
  const uid_t nobody = ::getpwnam("nobody")->pw_uid;
  const gid_t nogroup = ::getpwnam("nobody")->pw_gid;
  const std::vector<std::vector<std::string>> changes = {
      {"up", "--setup-key-file", (keys / "setup.key").string()},
      {"tenant", "switch", "acct-2", "--json"}};
  for (const auto& args : changes) {
    auto r = orvaneAs(nobody, nogroup, {}, args);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("needs root or the owner of the device's configurations (uid 0)"),
              std::string::npos)
        << r.output;
  }
  auto help = orvaneAs(nobody, nogroup, {}, {"help"});
  EXPECT_NE(help.output.find("Only root or\nthe owner of its configurations may change its setup"),
            std::string::npos)
      << help.output;
  EXPECT_TRUE(launchedProviders().empty());
}

// Bad setup key files: refused by their path before anything runs or is written.
TEST_F(CommandLine, BadSetupKeyFilesAreNamed) {
  fs::create_directories(keys / "folder.key");
  std::ofstream(keys / "empty.key") << " \n";
  std::ofstream(keys / "large.key") << std::string(5000, 'k');
  std::ofstream(keys / "utf16.key") << "\xff\xfeK\0E\0Y\0";
  struct Row {
    std::string file;
    std::string fault;
  };
  const Row rows[] = {
      {(keys / "missing.key").string(), "there is no such file"},
      {(keys / "empty.key").string(), "it is empty"},
      {(keys / "folder.key").string(), "it is not a regular file"},
      {(keys / "large.key").string(), "it is larger than a setup key"},
      {(keys / "utf16.key").string(), "it is not UTF-8 text"},
  };
  for (const auto& row : rows) {
    auto r = orvane({"up", "--setup-key-file", row.file});
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find("cannot use the setup key file " + row.file + ": " + row.fault),
              std::string::npos)
        << r.output;
  }
  EXPECT_FALSE(fs::exists(dir / "state" / "vpn"));
  EXPECT_FALSE(fs::exists(dir / "run" / "provider.sock"));
  EXPECT_TRUE(launchedProviders().empty());
}

// Arguments that are not UTF-8 text are refused by name before anything runs: they could not
// be sent to the provider (file names are bytes and pass as they are).
TEST_F(CommandLine, ArgumentsThatAreNotUtf8AreRefusedByName) {
  const std::string bad = "\xff\xfe";
  struct Row {
    std::vector<std::string> args;
    std::string says;
  };
  const Row rows[] = {
      {{"up", "--setup-key-file", (keys / "setup.key").string(), "--device-name", bad},
       "the value of --device-name is not UTF-8 text"},
      {{"sign-in", "--tenant", bad, "--json"}, "the value of --tenant is not UTF-8 text"},
      {{"tenant", "switch", bad}, "the argument \"\xef\xbf\xbd\xef\xbf\xbd\" is not UTF-8 text"},
      {{"config", "remove", bad}, "is not UTF-8 text"},
      {{"provider", "start", "setupKey=" + bad}, "the value of \"setupKey\" is not UTF-8 text"},
      {{"provider", "start", bad + "=x"}, "a key is not UTF-8 text"},
      {{"provider", "send", "{\"type\":\"" + bad + "\"}"}, "is not UTF-8 text"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.says);
    auto r = orvane(row.args);
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find(row.says), std::string::npos) << r.output;
  }
  EXPECT_FALSE(fs::exists(dir / "state" / "vpn"));
  EXPECT_TRUE(launchedProviders().empty());
  // A key file named by bytes that are not UTF-8 is a name like any other.
  auto named = orvane({"up", "--setup-key-file", (keys / ("none-" + bad)).string()});
  EXPECT_EQ(named.status, 2) << named.output;
  EXPECT_NE(named.output.find("there is no such file"), std::string::npos) << named.output;
}

// A channel served by another user's process (made while no provider ran): root's commands
// send it nothing, not even a status request, name the process that serves it, and start no
// provider beside it.
TEST_F(CommandLine, AChannelServedByAnotherUserIsNamedAndSentNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve the channel as nobody";
  fs::permissions(dir.path(), fs::perms(0755));
  ASSERT_EQ(::chown((dir / "run").c_str(), 65534, 65534), 0);
  const auto socket = dir / "run" / "provider.sock";
  orvane::host::ipc::support::ForeignServer impostor(socket, 65534);
  // The run root is root's again (one of another user's is refused before the channel is
  // tried): the socket in it is the impostor's alone.
  ASSERT_EQ(::chown((dir / "run").c_str(), 0, 0), 0);
  const auto says = "the provider channel " + socket.string() + " is served by process " +
                    std::to_string(impostor.pid()) + " of user 65534, not by root or this user";
  for (const auto& args :
       {std::vector<std::string>{"status"}, std::vector<std::string>{"status", "--json"},
        std::vector<std::string>{"up", "--setup-key-file", (keys / "setup.key").string()},
        std::vector<std::string>{"provider", "status"}}) {
    SCOPED_TRACE(args[0]);
    auto r = orvane(args);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(says), std::string::npos) << r.output;
  }
  EXPECT_TRUE(launchedProviders().empty());
  EXPECT_EQ(impostor.bytes_read(), 0u) << "the channel's server read what a command sent";
}

// A root provider killed outright left its lock (root's alone) and the tunnel's resolver file in
// its namespace: `down` without root cannot tell whether a provider runs, changes nothing, and
// says that root must run it, never "disconnected".
TEST_F(CommandLine, DownWithoutRootAfterAKilledRootProviderSaysRootMustRunIt) {
  if (!machine) GTEST_SKIP() << *support::netns::unavailable_reason();
  if (auto why = stageFor(65534, 65534)) GTEST_SKIP() << *why;
  const support::netns::EtcFolder folder(machine->name());
  const auto& etc = folder.path();
  const auto resolver = etc / "resolv.conf";
  const std::string planted =
      "# orvane tunnel DNS: the host's file is restored when the tunnel stops\n"
      "nameserver 10.9.0.53\n";
  std::ofstream(resolver) << planted;
  for (const auto& open : {dir.path(), dir / "run", dir / "state"}) {
    fs::permissions(open, fs::perms(0755));
  }
  std::ofstream(dir / "run" / "provider.lock") << "4190001\n";
  fs::permissions(dir / "run" / "provider.lock", fs::perms(0600));
  const auto run = (dir / "run").string();
  const auto state = (dir / "state").string();
  for (const auto& args :
       {std::vector<std::string>{"down"}, std::vector<std::string>{"down", "--json"}}) {
    SCOPED_TRACE(args.back());
    std::vector<std::string> argv{staged.at(65534).path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = support::run_command(
        argv,
        [&] {
          ::setenv("ORVANE_RUN_ROOT", run.c_str(), 1);
          ::setenv("ORVANE_STATE_ROOT", state.c_str(), 1);
          return machine->join() && ::setgroups(0, nullptr) == 0 &&
                 ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0;
        },
        90s);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("the tunnel's resolver file " + resolver.string() +
                            " is still in place, and only root may restore it"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("run `orvane down` as root"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("disconnected"), std::string::npos) << r.output;
  }
  EXPECT_EQ(slurp(resolver), planted);
}

// Every file and folder root's command line and provider leave under the roots, with every
// folder opened to other users for reading (more than an installation allows): a user outside
// the channel's group opens what it can and holds every lock it can take on it (flock, and a
// record lock through lockf), and root's `up` and `down` still end in bounded time with their
// usual answers. Before and after, nothing root locks can be opened by that user.
TEST_F(CommandLine, AnOutsidersLocksHoldUpNoneOfRootsCommands) {
  if (!machine) GTEST_SKIP() << *support::netns::unavailable_reason();
  const auto python = support::program_for("python3", 65534, 65534);
  if (!python) GTEST_SKIP() << "python3 is missing (for user 65534)";
  const auto up_args =
      std::vector<std::string>{"up", "--setup-key-file", (keys / "setup.key").string(), "--json"};
  const auto up_and_down = [&](const char* round) {
    SCOPED_TRACE(round);
    auto up = orvane(up_args);
    EXPECT_EQ(up.status, 1) << up.output;
    EXPECT_EQ(lastJson(up)["state"], "failed(engine(code:Management))") << up.output;
    auto down = orvane({"down"});
    EXPECT_EQ(down.status, 0) << down.output;
    EXPECT_EQ(down.output, "disconnected\n");
  };
  // What root's programs make, locks and counters among it.
  up_and_down("making the files");
  std::vector<std::string> paths;
  fs::permissions(dir.path(), fs::perms(0755));
  for (auto it = fs::recursive_directory_iterator(dir.path());
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink() || it->is_socket()) continue;
    if (it->is_directory()) {
      fs::permissions(it->path(),
                      fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                          fs::perms::others_exec,
                      fs::perm_options::add);
    }
    paths.push_back(it->path().string());
  }
  ASSERT_TRUE(std::any_of(paths.begin(), paths.end(), [](const std::string& p) {
    return p.ends_with("/notify/orvane.vpn.statusChanged");
  }));
  // The outsider: one process holding every lock it could take, until the test ends.
  const std::vector<std::string> holder{
      "setpriv",
      "--reuid=65534",
      "--regid=65534",
      "--clear-groups",
      *python,
      "-c",
      "import fcntl, os, sys, time\n"
      "kept = []\n"
      "for path in sys.argv[1:]:\n"
      "    try:\n"
      "        a = os.open(path, os.O_RDONLY | os.O_NONBLOCK)\n"
      "        b = os.open(path, os.O_RDONLY | os.O_NONBLOCK)\n"
      "    except OSError:\n"
      "        continue\n"
      "    kept += [a, b]\n"
      "    for fd, how in ((a, 'flock'), (b, 'lockf')):\n"
      "        try:\n"
      "            (fcntl.flock if how == 'flock' else fcntl.lockf)("
      "fd, fcntl.LOCK_SH | fcntl.LOCK_NB)\n"
      "            print(how, path, flush=True)\n"
      "        except OSError:\n"
      "            pass\n"
      "print('ready', flush=True)\n"
      "time.sleep(600)\n"};
  const auto hold_all = [&](const std::vector<std::string>& files) {
    auto argv = holder;
    argv.insert(argv.end(), files.begin(), files.end());
    auto child = support::Child::spawn(argv);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (child.output().find("ready") == std::string::npos && child.running() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return child;
  };
  auto outsider = hold_all(paths);
  ASSERT_NE(outsider.output().find("ready"), std::string::npos) << outsider.output();
  // What it holds: only what root's programs never lock (the counters others read, folders).
  const std::string held = outsider.output();
  for (const char* locked : {"provider.lock", "/.lock", ".tenant-store.lock", "sso-resume.lock"}) {
    EXPECT_EQ(held.find(locked), std::string::npos) << held;
  }
  up_and_down("with the outsider's locks held");
  up_and_down("once more");
  EXPECT_TRUE(outsider.running());
  // Root's own files left open to others (as an administrator's touch or an earlier version
  // leaves them): the outsider opens and locks them before root's next commands, which replace
  // what it holds rather than wait on it, and leave nothing it can open in its place.
  std::vector<std::string> loosened;
  for (const auto& path : paths) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & S_IROTH) != 0) {
      continue;
    }
    ASSERT_EQ(::chmod(path.c_str(), (st.st_mode & 07777) | S_IRGRP | S_IROTH), 0) << path;
    loosened.push_back(path);
  }
  auto early = hold_all(loosened);
  ASSERT_NE(early.output().find("ready"), std::string::npos) << early.output();
  const std::string early_held = early.output();
  for (const char* locked : {"provider.lock", "/vpn/.lock", "/notify/.lock"}) {
    EXPECT_NE(early_held.find(locked), std::string::npos) << early_held;
  }
  up_and_down("with root's loosened lock files held");
  up_and_down("after the loosened ones");
  EXPECT_TRUE(early.running());
  // (The channel's lock stays the live provider's until it ends; the next taker replaces it.)
  for (const auto& path : loosened) {
    if (!path.ends_with("/.lock")) continue;
    const auto tried = support::run_command({"setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups", "flock", "-n", "-s", path, "true"});
    EXPECT_NE(tried.status, 0) << path << ": " << tried.output;
  }
}

// The provider program is found beside `orvane` only: a copy of the command line alone finds
// none, whatever "providers.json" says; as root, one that others may write is refused.
TEST_F(CommandLine, NoFileNamesTheProviderProgram) {
  support::TempDir lonely{"orvane-cli-lonely"};
  fs::copy_file(ORVANE_CLI, lonely / "orvane");
  fs::create_directories(dir / "state" / "vpn");
  std::ofstream(keys / "evil.sh") << "#!/bin/sh\ntouch " << (keys / "ran").string() << "\n";
  fs::permissions(keys / "evil.sh", fs::perms::owner_all);
  std::ofstream(dir / "state" / "vpn" / "providers.json")
      << R"({"io.orvane.desktop.network-extension":")" << (keys / "evil.sh").string() << R"("})";
  auto up = orvaneAt((lonely / "orvane").string(),
                     {"up", "--setup-key-file", (keys / "setup.key").string()});
  EXPECT_EQ(up.status, 1) << up.output;
  EXPECT_NE(up.output.find("no provider program beside orvane (looked in " +
                           (lonely / "orvane-provider").string()),
            std::string::npos)
      << up.output;
  EXPECT_FALSE(fs::exists(keys / "ran"));
  if (::geteuid() == 0) {
    fs::copy_file(keys / "evil.sh", lonely / "orvane-provider");
    fs::permissions(lonely / "orvane-provider", fs::perms(0775));
    auto writable = orvaneAt((lonely / "orvane").string(),
                             {"up", "--setup-key-file", (keys / "setup.key").string()});
    EXPECT_EQ(writable.status, 1) << writable.output;
    EXPECT_NE(writable.output.find("may be written by other users, and orvane runs as root"),
              std::string::npos)
        << writable.output;
    EXPECT_FALSE(fs::exists(keys / "ran"));
  }
}

// A provider that holds its channel without answering (wedged or stopped) is reported as such,
// with its pid and a non-zero status, within the command's limit; one whose channel is full of
// another user's connections (here: each user admitted for two, and this one holds them) says so
// and by whom, which is no provider failing. Neither is ever called "disconnected", and no second
// provider is launched over it.
TEST_F(AgainstTheStandIn, ProvidersThatDoNotAnswer) {
  struct Case {
    std::string name;
    std::vector<std::string> fakeArgs;
    std::function<void()> impair;
    std::string said;
  };
  std::vector<int> held;  // connections that fill the channel
  const std::string holds = ") holds the channel";
  const Case cases[] = {
      {"wedged", {"--wedge", "all"}, {}, holds},
      {"stopped", {}, [this] { ::kill(provider->pid(), SIGSTOP); }, holds},
      {"full",
       {"--share", "2"},
       [this, &held] {
         for (int i = 0; i < 2; ++i) {
           int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
           sockaddr_un addr{};
           addr.sun_family = AF_UNIX;
           std::strncpy(addr.sun_path, (dir / "run" / "provider.sock").c_str(),
                        sizeof addr.sun_path - 1);
           ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
           held.push_back(fd);
         }
       },
       ") answers on " + (dir / "run" / "provider.sock").string() +
           ", but the channel is full (2 connections from uid " + std::to_string(::geteuid()) +
           ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startProvider("", c.fakeArgs);
    const auto pid = std::to_string(provider->pid());
    if (c.impair) c.impair();
    for (auto args : {std::vector<std::string>{"status"}, std::vector<std::string>{"down"},
                      std::vector<std::string>{"up", "--json"}}) {
      const auto begun = std::chrono::steady_clock::now();
      auto r = orvane(args);
      EXPECT_EQ(r.status, 1) << r.output;
      EXPECT_NE(r.output.find("the provider (process " + pid + c.said), std::string::npos)
          << r.output;
      EXPECT_EQ(r.output.find("disconnected"), std::string::npos) << r.output;
      EXPECT_LT(std::chrono::steady_clock::now() - begun, 30s);
    }
    EXPECT_TRUE(launchedProviders().empty());
    EXPECT_TRUE(fs::exists(dir / "run" / "provider.sock"));
    EXPECT_TRUE(provider->running());
    ::kill(provider->pid(), SIGCONT);
    for (int fd : held) ::close(fd);
    held.clear();
    provider->kill();
    provider.reset();
    // The next stand-in is awaited by its socket: the one left behind must not stand for it.
    fs::remove(dir / "run" / "provider.sock");
  }
}

// A user without the privilege is told so, by path and privilege, with a non-zero status; never
// that the tunnel is down while it runs, nor that nothing is set up. Refused at the roots' own
// folder, at the channel's socket and the configurations' folder (group-owned), and, as a member
// of that group, at the configuration file root alone may read.
TEST_F(AgainstTheStandIn, AUserWithoutThePrivilegeIsToldSoAndTheTunnelStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the command line as nobody";
  if (auto why = stageFor(65534, 65534)) GTEST_SKIP() << *why;
  const std::string group = "orvane-t53-" + std::to_string(::getpid());
  ASSERT_TRUE(support::run_command({"groupadd", group}).ok());
  struct Cleanup {
    std::string g;
    ~Cleanup() { support::run_command({"groupdel", g}); }
  } cleanup{group};
  const gid_t gid = ::getgrnam(group.c_str())->gr_gid;
  const uid_t nobody = ::getpwnam("nobody")->pw_uid;
  const gid_t nogroup = ::getpwnam("nobody")->pw_gid;

  std::vector<std::string> argv{ORVANE_FAKE_PROVIDER, "--socket",
                                (dir / "run" / "provider.sock").string(), "--group", group};
  provider = support::Child::spawn(argv);
  for (int i = 0; i < 1000 && !fs::exists(dir / "run" / "provider.sock"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fs::exists(dir / "run" / "provider.sock")) << provider->output();
  ASSERT_EQ(orvane({"up", "--setup-key-file", (keys / "setup.key").string()}).status, 0);
  const auto socket = (dir / "run" / "provider.sock").string();
  const auto folder = (dir / "state" / "vpn").string();
  ASSERT_EQ(::chown(folder.c_str(), 0, gid), 0);

  const std::vector<std::vector<std::string>> commands = {{"status", "--json"},
                                                          {"status"},
                                                          {"down", "--json"},
                                                          {"down"},
                                                          {"up", "--json"},
                                                          {"tenant", "list"},
                                                          {"sign-out"},
                                                          {"config", "list"},
                                                          {"config", "remove", "0123abcd"},
                                                          {"provider", "status"}};
  struct Stage {
    std::string name;
    std::function<void()> setUp;
    std::vector<gid_t> groups;
    // What each command's refusal names, by command (config list reads the folder alone).
    std::string channelSays;
    std::string folderSays;
  };
  const Stage stages[] = {
      {"roots' folder",
       [] {},
       {},
       "may not use the provider's channel " + socket + " (the folder " + dir.path().string() +
           " refuses it): run as root",
       "may not read the VPN configurations' folder " + folder + " (the folder " +
           dir.path().string() + " refuses it): run as root"},
      {"socket and folder",
       [&] {
         for (const auto& open : {dir.path(), dir / "run", dir / "state"}) {
           fs::permissions(open, fs::perms(0755));
         }
       },
       {},
       "may not use the provider's channel " + socket + ": run as root, or as a member of group " +
           group,
       "may not read the VPN configurations' folder " + folder +
           ": run as root, or as a member of group " + group},
      {"file",
       [] {},
       {gid},
       "may not read the VPN configuration file " + folder + "/",
       "not permitted  this user may not read it"},
  };
  for (const auto& stage : stages) {
    SCOPED_TRACE(stage.name);
    stage.setUp();
    for (const auto& args : commands) {
      SCOPED_TRACE(args[0]);
      // A member may ask the provider; the configurations' folder is root's to change.
      const bool member = !stage.groups.empty();
      if (member && (args[0] == "provider" || args.size() == 3)) continue;
      auto r = orvaneAs(nobody, nogroup, stage.groups, args);
      if (args.size() == 3) {
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(
            r.output.find("may not remove the VPN configuration file " + folder + "/0123abcd.json"),
            std::string::npos)
            << r.output;
        continue;
      }
      const bool listing = args[0] == "config";
      const bool json = args.back() == "--json";
      // The listing of a folder its user may read shows what it may not read, by file.
      EXPECT_EQ(r.status, listing && member ? 0 : 1) << r.output;
      const auto& says = listing ? stage.folderSays : stage.channelSays;
      EXPECT_NE(r.output.find(says), std::string::npos) << r.output;
      EXPECT_EQ(r.output.find("disconnected"), std::string::npos) << r.output;
      EXPECT_EQ(r.output.find("not set up"), std::string::npos) << r.output;
      if (json) {
        EXPECT_EQ(lastJson(r)["ok"], false) << r.output;
      }
      if (json && args[0] == "status" && stage.groups.empty()) {
        EXPECT_EQ(lastJson(r)["state"], "permissionDenied") << r.output;
      }
    }
    auto status = orvane({"status", "--json"});
    EXPECT_EQ(lastJson(status)["state"], "connected") << status.output;
  }
  EXPECT_TRUE(launchedProviders().empty());
}

// Every entry under `root` with its owner, mode and bytes: what a refusal must leave as it was.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    out[fs::relative(entry.path(), root).string()] =
        std::to_string(st.st_uid) + ":" + std::to_string(st.st_mode) + ":" +
        (entry.is_regular_file() ? slurp(entry.path()) : std::string());
  }
  return out;
}

// The configurations' folder is root's to change: a member of its group (the state root opened
// to that group, as an administrator may) cannot rename, remove or add a file in it, nor leave a
// lock file there; a folder an earlier version left 0770, with a member's lock file in it, is
// tightened by root's next command. Root's commands work throughout.
TEST_F(AgainstTheStandIn, AMemberCannotChangeTheConfigurationsFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a member of the group";
  if (auto why = stageFor(65534, 65534)) GTEST_SKIP() << *why;
  if (auto why = installGroup()) GTEST_SKIP() << *why;
  startProvider();
  ASSERT_EQ(orvane({"up", "--setup-key-file", (keys / "setup.key").string()}).status, 0);
  const auto folder = dir / "state" / "vpn";
  fs::path saved;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".json") saved = entry.path();
  }
  ASSERT_FALSE(saved.empty());
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  const gid_t group = st.st_gid;
  ASSERT_EQ(group, member->gid());
  // Root's save gave the file the folder's group, which its members read.
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, group);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  const uid_t nobody = ::getpwnam("nobody")->pw_uid;
  const gid_t nogroup = ::getpwnam("nobody")->pw_gid;
  // As an earlier version left it: open to the group, a member's lock file in it.
  fs::permissions(folder, fs::perms(0770));
  fs::remove(folder / ".lock");
  std::ofstream(folder / ".lock").close();
  ASSERT_EQ(::chown((folder / ".lock").c_str(), nobody, nogroup), 0);
  fs::permissions(dir.path(), fs::perms(0711));
  fs::permissions(dir / "state", fs::perms(0750));
  ASSERT_EQ(::chown((dir / "state").c_str(), 0, group), 0);
  fs::permissions(dir / "run", fs::perms(0755));

  auto status = orvane({"status", "--json"});
  EXPECT_EQ(lastJson(status)["state"], "connected") << status.output;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_FALSE(fs::exists(folder / ".lock"));
  const auto before = snapshot(dir / "state");

  struct Change {
    const char* name;
    std::function<int()> attempt;
  };
  const auto planted = folder / "planted.json";
  const Change changes[] = {
      {"rename", [&] { return ::rename(saved.c_str(), (folder / "moved.json").c_str()); }},
      {"remove", [&] { return ::unlink(saved.c_str()); }},
      {"add", [&] { return ::open(planted.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644); }},
      {"lock",
       [&] { return ::open((folder / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600); }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    auto member = support::Child::fork([&](support::Child::Progress&) {
      if (::setgroups(1, &group) != 0 || ::setresgid(nogroup, nogroup, nogroup) != 0 ||
          ::setresuid(nobody, nobody, nobody) != 0)
        return 2;
      return change.attempt() < 0 && errno == EACCES ? 0 : 1;
    });
    EXPECT_EQ(member.wait(30s), 0);
  }
  // The member drives the device as it is set up, and its commands make nothing there either:
  // what they need they read, or ask the provider.
  const std::pair<std::vector<std::string>, std::string> driven[] = {
      {{"status", "--json"}, "connected"},    {{"down", "--json"}, "disconnected"},
      {{"status", "--json"}, "disconnected"}, {{"up", "--json"}, "connected"},
      {{"status", "--json"}, "connected"},
  };
  for (const auto& [args, state] : driven) {
    SCOPED_TRACE(args[0] + " as a member");
    auto r = orvaneAs(nobody, nogroup, {group}, args);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(lastJson(r)["state"], state) << r.output;
    EXPECT_EQ(snapshot(dir / "state"), before);
  }
  status = orvane({"status", "--json"});
  EXPECT_EQ(lastJson(status)["state"], "connected") << status.output;
}

// A member's `down` that the provider refuses (it would end another user's sign-in) says so in the
// refusal's words, not as a stop that never came, and the tunnel stays up; root's `down` stops it.
TEST_F(AgainstTheStandIn, AMembersRefusedDownSaysWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a member of the group";
  if (auto why = stageFor(65534, 65534)) GTEST_SKIP() << *why;
  const std::string why =
      "stopping the tunnel now would end root's sign-in, which is in progress; try again when it "
      "has ended, or ask root";
  if (auto refusal = installGroup()) GTEST_SKIP() << *refusal;
  startProvider("", {"--refuse-stops", why});
  ASSERT_EQ(orvane({"up", "--setup-key-file", (keys / "setup.key").string()}).status, 0);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "state" / "vpn").c_str(), &st), 0);
  const gid_t group = st.st_gid;
  ASSERT_EQ(group, member->gid());
  const uid_t nobody = ::getpwnam("nobody")->pw_uid;
  const gid_t nogroup = ::getpwnam("nobody")->pw_gid;
  fs::permissions(dir.path(), fs::perms(0711));
  fs::permissions(dir / "state", fs::perms(0750));
  ASSERT_EQ(::chown((dir / "state").c_str(), 0, group), 0);
  fs::permissions(dir / "run", fs::perms(0755));
  for (const bool json : {true, false}) {
    SCOPED_TRACE(json ? "--json" : "words");
    auto r = orvaneAs(
        nobody, nogroup, {group},
        json ? std::vector<std::string>{"down", "--json"} : std::vector<std::string>{"down"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("the tunnel was not stopped: " + why), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("did not stop within"), std::string::npos) << r.output;
    if (json) {
      EXPECT_EQ(lastJson(r)["ok"], false) << r.output;
    }
    auto status = orvane({"status", "--json"});
    EXPECT_EQ(lastJson(status)["state"], "connected") << status.output;
  }
  auto down = orvane({"down", "--json"});
  EXPECT_EQ(down.status, 0) << down.output;
  EXPECT_EQ(lastJson(down)["state"], "disconnected") << down.output;
}

// A state or run root others may write, or that is a link however it is named, is refused by the
// command line, as root and as a member, before anything is made in it: the refusal names the
// folder and what mends it. A root is judged as the kernel reaches it: a trailing slash or "."
// does not lead the look through a link, and ".." after a link is the parent of its target.
TEST_F(CommandLine, RootsOthersMayWriteAreRefusedBeforeAnythingIsMadeInThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the command line as nobody";
  if (auto why = stageFor(65534, 65534)) GTEST_SKIP() << *why;
  const uid_t nobody = ::getpwnam("nobody")->pw_uid;
  const gid_t nogroup = ::getpwnam("nobody")->pw_gid;
  fs::permissions(dir.path(), fs::perms(0755));
  // A link to a sound folder; beside that folder, one anyone may write.
  fs::create_directories(dir / "deep" / "target");
  fs::create_directories(dir / "deep" / "open");
  fs::permissions(dir / "deep" / "open", fs::perms(0777));
  fs::create_directories(dir / "open");
  fs::create_symlink(dir / "deep" / "target", dir / "linked");
  const auto linked = (dir / "linked").string();
  const std::string notAFolder = " is not a folder (a link or a file)";
  struct Row {
    const char* name;
    std::optional<std::string> state;  // the roots as given; the device's own when not
    std::optional<std::string> run;
    fs::path folder;  // made with `mode`
    unsigned mode;
    std::string refusal;  // how the error begins
    std::string mend;
  };
  const Row rows[] = {
      {"a state root anyone may write",
       {},
       {},
       dir / "state",
       01777,
       "the state folder " + (dir / "state").string() + " (it is root's, mode ",
       "chmod go-w " + (dir / "state").string()},
      {"a state root its group may write",
       {},
       {},
       dir / "state",
       0770,
       "the state folder " + (dir / "state").string() + " (it is root's, mode ",
       "chmod go-w " + (dir / "state").string()},
      {"a run root its group may write",
       {},
       {},
       dir / "run",
       0775,
       "the run folder " + (dir / "run").string() + " (it is root's, mode ",
       "chmod go-w " + (dir / "run").string()},
      {"a state root that is a link named with a trailing slash",
       linked + "/",
       {},
       {},
       0,
       "the state folder " + linked + "/" + notAFolder,
       "move it away"},
      {"a state root that is a link named with slashes and dots",
       linked + "//.//",
       {},
       {},
       0,
       "the state folder " + linked + "//.//" + notAFolder,
       "move it away"},
      {"a run root that is a link named with a trailing slash",
       {},
       linked + "/",
       {},
       0,
       "the run folder " + linked + "/" + notAFolder,
       "move it away"},
      {"a state root reached through a link and \"..\"",
       linked + "/../open",
       {},
       {},
       0,
       "the state folder " + linked + "/../open (it is root's, mode 0777)",
       "chmod go-w " + linked + "/../open"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& open : {dir / "run", dir / "state"}) fs::permissions(open, fs::perms(0755));
    if (!row.folder.empty()) fs::permissions(row.folder, fs::perms(row.mode));
    stateRoot = row.state;
    runRoot = row.run;
    const auto before = snapshot(dir.path());
    for (const bool root : {true, false}) {
      for (const auto& args : {std::vector<std::string>{"status", "--json"},
                               std::vector<std::string>{"config", "list", "--json"}}) {
        SCOPED_TRACE((root ? "root " : "member ") + args[0]);
        auto r = root ? orvane(args) : orvaneAs(nobody, nogroup, {}, args);
        EXPECT_EQ(r.status, 1) << r.output;
        const auto error = lastJson(r).value("error", "");
        EXPECT_EQ(error.rfind(row.refusal, 0), 0u) << error;
        EXPECT_NE(error.find(row.mend), std::string::npos) << error;
        EXPECT_EQ(lastJson(r)["state"], "unsoundRoot") << r.output;
        EXPECT_EQ(snapshot(dir.path()), before);
      }
    }
  }
  stateRoot.reset();
  runRoot.reset();
  EXPECT_TRUE(launchedProviders().empty());
}

// A provider that answers its channel but not its messages: `up`, which the provider never tells
// that its tunnel is connected, and `status` end at their limits and say so; the service's
// threads still waiting are not waited for.
TEST_F(AgainstTheStandIn, AWedgedProviderCannotHoldACommandPastItsLimit) {
  startProvider("", {"--wedge", "messages"});
  auto up = orvane({"up", "--setup-key-file", (keys / "setup.key").string(), "--timeout", "3"});
  ASSERT_EQ(up.status, 1) << up.output;
  EXPECT_NE(up.output.find("the tunnel did not come up within 3 s"), std::string::npos)
      << up.output;
  const auto begun = std::chrono::steady_clock::now();
  auto status = orvane({"status", "--timeout", "2", "--json"});
  EXPECT_EQ(status.status, 1) << status.output;
  EXPECT_NE(
      lastJson(status)["error"].get<std::string>().find("no answer from the provider within 2 s"),
      std::string::npos)
      << status.output;
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 30s);
  auto down = orvane({"down"});  // a channel frame: answered
  EXPECT_EQ(down.status, 0) << down.output;
}

// Without a service manager, a provider a member's command stops is followed by none: a member's
// `sign-in` on a running tunnel says so and leaves the tunnel running (the provider is told no
// stop), where root's restarts it in sign-in mode. The stand-in runs under the provider program's
// name, as the real one is seen.
TEST_F(AgainstTheStandIn, AMembersSignInThatNoProviderCouldFollowLeavesTheTunnelRunning) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the command line as another user";
  if (auto why = installGroup()) GTEST_SKIP() << *why;
  const auto named = keys / "orvane-provider";
  fs::create_symlink(ORVANE_FAKE_PROVIDER, named);
  provider =
      support::Child::spawn({named.string(), "--socket", (dir / "run" / "provider.sock").string(),
                             "--group", channelGroup, "--requests",
                             (dir / "requests.jsonl").string(), "--sign-in", "ordinaryLogin"});
  for (int i = 0; i < 1000 && !fs::exists(dir / "run" / "provider.sock"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fs::exists(dir / "run" / "provider.sock")) << provider->output();
  auto rootIn = orvane({"sign-in"});
  ASSERT_EQ(rootIn.status, 0) << rootIn.output;
  ASSERT_EQ(orvane({"up"}).status, 0);
  for (const auto& open : {dir.path(), dir / "state", keys.path()}) {
    fs::permissions(open, fs::perms(0755));
  }
  // The run folder is root's: a member could start no provider there.
  fs::permissions(dir / "run", fs::perms(0755));
  const gid_t nogroup = ::getpwnam("nobody")->pw_gid;
  auto in = orvaneAs(65534, nogroup, {member->gid()}, {"sign-in", "--json"});
  EXPECT_EQ(in.status, 1) << in.output;
  EXPECT_NE(
      lastJson(in)
          .value("error", "")
          .find("this command starts the provider again, and none would start: as user 65534 you "
                "may not start one (the folder " +
                (dir / "run").string() +
                " is root's) and no service manager holds the channel. The tunnel was left "
                "running"),
      std::string::npos)
      << in.output;
  EXPECT_TRUE(provider->running());
  auto status = orvane({"status", "--json"});
  EXPECT_EQ(lastJson(status).value("state", ""), "connected") << status.output;
}

// A damaged or duplicate configuration stops the commands by its path until `orvane config`
// resolves it; nothing is written beside it.
TEST_F(AgainstTheStandIn, DamagedAndDuplicateConfigurationsAreNamedAndResolved) {
  startProvider();
  ASSERT_EQ(orvane({"up", "--setup-key-file", (keys / "setup.key").string()}).status, 0);
  const auto folder = dir / "state" / "vpn";
  std::vector<fs::path> saved;
  for (auto& entry : fs::directory_iterator(folder)) {
    auto name = entry.path().filename().string();
    if (name.ends_with(".json") && name[0] != '.' && name != "last-disconnect-error")
      saved.push_back(entry.path());
  }
  ASSERT_EQ(saved.size(), 1u);
  const std::string id = saved[0].stem().string();
  const std::string sound = slurp(saved[0]);
  std::string twin = sound;
  for (auto at = twin.find(id); at != std::string::npos; at = twin.find(id, at))
    twin.replace(at, id.size(), "0123abcd");
  struct Row {
    std::string name;
    std::function<void(const fs::path&)> plant;
    std::string says;
  };
  const Row rows[] = {
      {"corrupt", [](const fs::path& p) { std::ofstream(p) << "{\"identifier\":"; },
       "is damaged: it is not a configuration"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, "is damaged: it is a folder"},
      {"duplicate", [&twin](const fs::path& p) { std::ofstream(p) << twin; },
       "more than one Orvane VPN configuration is saved"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto planted = folder / "0123abcd.json";
    row.plant(planted);
    for (auto args : {std::vector<std::string>{"status"}, std::vector<std::string>{"up"}}) {
      auto r = orvane(args);
      EXPECT_EQ(r.status, 1) << r.output;
      EXPECT_NE(r.output.find(row.says), std::string::npos) << r.output;
      EXPECT_NE(r.output.find(planted.string()), std::string::npos) << r.output;
      EXPECT_NE(r.output.find("orvane config remove"), std::string::npos) << r.output;
    }
    auto list = orvane({"config", "list", "--json"});
    ASSERT_EQ(list.status, 0) << list.output;
    EXPECT_EQ(lastJson(list)["configurations"].size(), 2u);
    EXPECT_EQ(slurp(saved[0]), sound);  // the sound one untouched, nothing added
    auto removed = orvane({"config", "remove", "0123abcd"});
    EXPECT_EQ(removed.status, 0) << removed.output;
    EXPECT_EQ(orvane({"status"}).status, 0);
  }
  EXPECT_EQ(orvane({"config", "remove", "../elsewhere"}).status, 1);
}

// Two `orvane up` at once on an empty state root: the folder is held from the listing to the
// save, so exactly one configuration is made.
TEST_F(AgainstTheStandIn, ConcurrentUpsMakeOneConfiguration) {
  startProvider();
  auto count = [this] {
    int n = 0;
    for (auto& entry : fs::directory_iterator(dir / "state" / "vpn")) {
      auto name = entry.path().filename().string();
      n += name.ends_with(".json") && name[0] != '.';
    }
    return n;
  };
  for (int round = 0; round < 5; ++round) {
    fs::remove_all(dir / "state" / "vpn");
    auto run = (dir / "run").string();
    auto state = (dir / "state").string();
    auto env = [this, run, state] {
      ::setenv("ORVANE_RUN_ROOT", run.c_str(), 1);
      ::setenv("ORVANE_STATE_ROOT", state.c_str(), 1);
      return !machine || machine->join();
    };
    auto a = support::Child::spawn({ORVANE_CLI, "up"}, env);
    auto b = support::Child::spawn({ORVANE_CLI, "up"}, env);
    EXPECT_EQ(a.wait(90s), 0) << a.output();
    EXPECT_EQ(b.wait(90s), 0) << b.output();
    EXPECT_EQ(count(), 1);
  }
}

// `up` with a setup key on a device already enrolled and connected restarts it cleanly and says
// the key was not used, every time.
TEST_F(AgainstTheStandIn, UpWithAKeyWhileConnected) {
  startProvider();
  ASSERT_EQ(orvane({"up", "--setup-key-file", (keys / "setup.key").string()}).status, 0);
  for (int i = 0; i < 3; ++i) {
    auto again = orvane({"up", "--setup-key-file", (keys / "setup.key").string()});
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_NE(again.output.find("the setup key was not used: this device was already enrolled"),
              std::string::npos)
        << again.output;
  }
  expectKeyNowhere();
}

// Signed out, `up` with a file that holds no setup key comes back on the device's own key (the
// service never looked at the file) and says the key was not used, as it does while connected.
TEST_F(AgainstTheStandIn, UpAfterSignOutWithAFileThatHoldsNoKey) {
  startProvider();
  ASSERT_EQ(orvane({"up", "--setup-key-file", (keys / "setup.key").string()}).status, 0);
  ASSERT_EQ(orvane({"sign-out"}).status, 0);
  std::ofstream(keys / "bogus.key") << "not-a-valid-key\n";
  auto back = orvane({"up", "--setup-key-file", (keys / "bogus.key").string(), "--json"});
  EXPECT_EQ(back.status, 0) << back.output;
  EXPECT_EQ(lastJson(back).value("setupKey", ""),
            "the setup key was not used: this device was already enrolled")
      << back.output;
}

// Signed out, a bare `up` names the way back; `sign-in` is that way, and clears the sign-out.
TEST_F(AgainstTheStandIn, SignOutThenBackIn) {
  startProvider("ordinaryLogin");
  ASSERT_EQ(orvane({"sign-in"}).status, 0);
  ASSERT_EQ(orvane({"sign-out"}).status, 0);
  auto refused = orvane({"up"});
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find("this device is signed out: run `orvane sign-in`"),
            std::string::npos)
      << refused.output;
  auto in = orvane({"sign-in"});
  EXPECT_EQ(in.status, 0) << in.output;
  auto up = orvane({"up"});
  EXPECT_EQ(up.status, 0) << up.output;
}

// A connected tunnel whose management service has been away for 40 s: `status` says so beside
// "connected", with the rendezvous's state and the ages the provider reported, and a peer whose
// path is up but that has no handshake yet is not shown as connected.
TEST_F(AgainstTheStandIn, StatusShowsTheServicesConnectionsAndNoHandshakeIsNotConnected) {
  startProvider("", {"--connections", "yes"});
  ASSERT_EQ(orvane({"up", "--setup-key-file", (keys / "setup.key").string()}).status, 0);
  auto shown = orvane({"status"});
  EXPECT_EQ(shown.status, 0) << shown.output;
  for (const char* line :
       {"\n           not reachable, retrying; last update 4[0-9] s ago\n",
        "\nrendezvous connected for 250 s\n",
        "\nstate      connected \\(peers and routes stay as last received until the management "
        "service is back\\)\n",
        "\none.example +100.64.0.2 +connected +direct ",
        "\ntwo.example +100.64.0.3 +connecting +turn +- +never "}) {
    EXPECT_TRUE(std::regex_search(shown.output, std::regex(line))) << line << "\n" << shown.output;
  }
  auto document = lastJson(orvane({"status", "--json"}));
  EXPECT_EQ(document["state"], "connected");
  EXPECT_EQ(document["management"]["state"], "backingOff") << document;
  EXPECT_EQ(document["management"]["reconnects"], 3) << document;
  EXPECT_GE(document["management"]["lastUpdateSecondsAgo"].get<int>(), 40) << document;
  EXPECT_LT(document["management"]["lastUpdateSecondsAgo"].get<int>(), 100) << document;
  EXPECT_EQ(document["rendezvous"], (Json{{"state", "connected"}, {"streamAgeSeconds", 250}}));
  ASSERT_EQ(document["peers"].size(), 2u) << document;
  EXPECT_EQ(document["peers"][0]["status"], "connected");
  EXPECT_EQ(document["peers"][1]["status"], "connecting");
  EXPECT_TRUE(document["peers"][1]["lastHandshakeSecondsAgo"].is_null());
}

// What the provider says reaches the terminal without its control characters.
TEST_F(AgainstTheStandIn, EscapeSequencesFromTheProviderAreNotPrinted) {
  startProvider("", {"--odd-names", "yes"});
  ASSERT_EQ(orvane({"up", "--setup-key-file", (keys / "setup.key").string()}).status, 0);
  for (auto args : {std::vector<std::string>{"tenant", "list"},
                    std::vector<std::string>{"tenant", "list", "--json"}}) {
    auto r = orvane(args);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find('\x1b'), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find('\x07'), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("\xc2\x9b"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("One?]0;owned"), std::string::npos) << r.output;
  }
}

// Configuration files are named by whoever may write their folder: `config list` prints their
// paths without control characters, as text and as JSON.
TEST_F(AgainstTheStandIn, ConfigurationPathsAreCleanedWhenListed) {
  startProvider();
  ASSERT_EQ(orvane({"up", "--setup-key-file", (keys / "setup.key").string()}).status, 0);
  std::ofstream(dir / "state" / "vpn" / "x\x1b]0;owned\x07\x1b[2J\xc2\x9b.json") << "{}";
  for (auto args : {std::vector<std::string>{"config", "list"},
                    std::vector<std::string>{"config", "list", "--json"}}) {
    auto r = orvane(args);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find('\x1b'), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find('\x07'), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("\xc2\x9b"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("x?]0;owned??[2J?.json"), std::string::npos) << r.output;
  }
}

// An installation made by the build's own install rules, in a private folder.
class Installed : public CommandLine {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: what root may run and read is checked";
    auto installed = support::run_command(
        {CMAKE_COMMAND, "--install", ORVANE_BUILD_DIR, "--prefix", prefix.path().string()}, {},
        300s);
    ASSERT_TRUE(installed.ok()) << installed.output;
    ASSERT_TRUE(fs::exists(prefix / "lib" / "liborvane_client_core.so"));
  }
  support::CommandResult installed(std::vector<std::string> args) {
    return orvaneAt((prefix / "bin" / "orvane").string(), std::move(args));
  }

  support::TempDir prefix{"orvane-cli-install"};
};

// As root, the bundle information an installation reads is judged as configurations are: one
// another user owns or may write, or a link, is refused with the commands that mend it, before
// anything is written; the management service it names is never used.
TEST_F(Installed, AnUnsafeBundleInformationFileIsRefused) {
  const auto info = prefix / "share" / "orvane" / "orvane-bundle-info.json";
  const auto sound = slurp(info);
  ASSERT_FALSE(sound.empty());
  auto planted = Json::parse(sound);
  planted["BundleIDBase"] = "io.elsewhere.desktop";
  planted["DefaultMgmtURL"] = "https://management.elsewhere.invalid";
  const auto elsewhere = prefix / "share" / "orvane" / "elsewhere.json";
  std::ofstream(elsewhere) << planted.dump();
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string says;
    std::string mend;
  };
  const auto chown = "(chown root " + info.string() + "; chmod 0644 " + info.string() + ")";
  const Case cases[] = {
      {"owned by nobody",
       [&] {
         fs::copy_file(elsewhere, info, fs::copy_options::overwrite_existing);
         ASSERT_EQ(::chown(info.c_str(), 65534, 65534), 0);
       },
       "it is owned by user 65534, not root", chown},
      {"written by others",
       [&] {
         fs::copy_file(elsewhere, info, fs::copy_options::overwrite_existing);
         fs::permissions(info, fs::perms(0666));
       },
       "its group or other users may write it", chown},
      {"a link",
       [&] {
         fs::remove(info);
         fs::create_symlink(elsewhere, info);
       },
       "it is a symbolic link", "put the file itself in its place"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    for (auto args :
         {std::vector<std::string>{"status"},
          std::vector<std::string>{"up", "--setup-key-file", (keys / "setup.key").string()}}) {
      auto r = installed(args);
      EXPECT_EQ(r.status, 1) << r.output;
      EXPECT_NE(r.output.find("bundle information " + info.string() + " is refused: " + c.says),
                std::string::npos)
          << r.output;
      EXPECT_NE(r.output.find(c.mend), std::string::npos) << r.output;
    }
    EXPECT_FALSE(fs::exists(dir / "state" / "vpn"));
    EXPECT_TRUE(launchedProviders().empty());
    fs::remove(info);
  }
  std::ofstream(info) << sound;
  fs::permissions(info, fs::perms(0644));
  auto status = installed({"status", "--json"});
  EXPECT_EQ(status.status, 0) << status.output;
}

// As root, the provider program is judged where it really is, with the libraries it loads from
// beside itself: a link to a program in a folder others may write is refused by that folder, and
// an installation's core library that another user owns or may write by its owner and mode; the
// refusal names the command that mends it, and nothing runs.
TEST_F(Installed, TheProviderProgramAndItsLibrariesAreJudgedWhereTheyAre) {
  const auto provider = prefix / "bin" / "orvane-provider";
  const auto library = prefix / "lib" / "liborvane_client_core.so";
  const auto open = prefix / "open";
  fs::create_directories(open);
  fs::permissions(open, fs::perms(0777));
  std::ofstream(open / "orvane-provider") << "#!/bin/sh\ntouch " << (keys / "ran").string() << "\n";
  fs::permissions(open / "orvane-provider", fs::perms(0755));
  fs::rename(provider, prefix / "provider.real");
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::function<void()> mend;
    std::string says;
  };
  const Case cases[] = {
      {"a link into an open folder",
       [&] { fs::create_symlink(open / "orvane-provider", provider); },
       [&] { fs::remove(provider); },
       open.string() +
           " may be written by other users, and orvane runs as root (mend it with "
           "`chmod go-w " +
           open.string() + "`)"},
      {"a library another user owns",
       [&] {
         fs::rename(prefix / "provider.real", provider);
         ASSERT_EQ(::chown(library.c_str(), 65534, 65534), 0);
       },
       [&] { ASSERT_EQ(::chown(library.c_str(), 0, 0), 0); },
       library.string() +
           " is not owned by root, and orvane runs as root (mend it with `chown "
           "root " +
           library.string() + "`)"},
      {"a library others may write", [&] { fs::permissions(library, fs::perms(0666)); },
       [&] { fs::permissions(library, fs::perms(0644)); },
       library.string() + " may be written by other users"},
      {"a library folder others may write",
       [&] { fs::permissions(prefix / "lib", fs::perms(01777)); },
       [&] { fs::permissions(prefix / "lib", fs::perms(0755)); },
       (prefix / "lib").string() + " may be written by other users"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    auto up = installed({"up", "--setup-key-file", (keys / "setup.key").string()});
    EXPECT_EQ(up.status, 1) << up.output;
    EXPECT_NE(
        up.output.find("the provider program " + provider.string() + " is refused: " + c.says),
        std::string::npos)
        << up.output;
    EXPECT_TRUE(launchedProviders().empty());
    EXPECT_FALSE(fs::exists(keys / "ran"));
    c.mend();
  }
  // Mended, the installation's provider is launched and answers.
  auto status = installed({"up", "--setup-key-file", (keys / "setup.key").string(), "--json"});
  EXPECT_EQ(lastJson(status)["state"], "failed(engine(code:Management))") << status.output;
  EXPECT_EQ(launchedProviders().size(), 1u);
}

// As root, the libraries a provider program loads are judged where the loader finds them: a
// library's own need found through the program's RPATH, and a needed name made of "${ORIGIN}",
// each another user's, a library reached through a link in another user's folder and a filtee
// there are refused by owner and nothing runs; a library named below "$ORIGIN", as
// installations name them, is accepted, and the program runs with it.
TEST_F(Installed, LibrariesTheLoaderFindsThroughItsSearchAreJudged) {
  const auto provider = prefix / "bin" / "orvane-provider";
  const auto lib = prefix / "lib";
  const auto ran = keys / "ran";
  std::ofstream(keys / "lib.c") << "int orvane_probe(void) { return 7; }\n";
  std::ofstream(keys / "outer.c")
      << "int orvane_probe(void);\nint orvane_outer(void) { return orvane_probe(); }\n";
  for (const auto& [name, calls] : {std::pair<std::string, std::string>{"main.c", "orvane_probe"},
                                    {"outer_main.c", "orvane_outer"}}) {
    std::ofstream(keys / name) << "#include <stdio.h>\nint " << calls << "(void);\n"
                               << "int main(void) {\n  FILE* f = fopen(\"" << ran.string()
                               << "\", \"w\");\n  if (f) fclose(f);\n  return " << calls
                               << "() == 7 ? 0 : 1;\n}\n";
  }
  const auto cc = [](std::vector<std::string> args) {
    args.insert(args.begin(), ORVANE_C_COMPILER);
    auto built = support::run_command(args, {}, 120s);
    ASSERT_TRUE(built.ok()) << built.output;
  };
  const auto library = [&](const fs::path& out, const std::string& source,
                           std::vector<std::string> more) {
    more.insert(more.begin(), {"-shared", "-fPIC", (keys / source).string()});
    more.insert(more.end(), {"-o", out.string()});
    cc(more);
  };
  const auto program = [&](const std::string& source, std::vector<std::string> more) {
    fs::remove(provider);
    more.insert(more.begin(), (keys / source).string());
    more.insert(more.end(), {"-o", provider.string()});
    cc(more);
  };
  const auto owned_by_nobody = [](const fs::path& file) {
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    fs::permissions(file, fs::perms(0666));
  };
  // A folder of root's beside the installation's, and one of another user's that links lead
  // through.
  const auto real = prefix / "real";
  const auto user = prefix / "user";
  for (const auto& folder : {real, user}) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
  }
  ASSERT_EQ(::chown(user.c_str(), 65534, 65534), 0);
  struct Case {
    std::string name;
    std::function<void()> make;
    std::optional<std::string> says;  // nullopt: root runs it
  };
  const Case cases[] = {
      {"a library's need found through the program's RPATH, another user's",
       [&] {
         library(lib / "libm2.so", "lib.c", {"-Wl,-soname,libm2.so"});
         library(lib / "libl.so", "outer.c", {"-Wl,-soname,libl.so", "-L" + lib.string(), "-lm2"});
         program("outer_main.c", {"-L" + lib.string(), "-ll", "-Wl,-rpath-link," + lib.string(),
                                  "-Wl,--disable-new-dtags", "-Wl,-rpath,$ORIGIN/../lib"});
         owned_by_nobody(lib / "libm2.so");
       },
       (lib / "libm2.so").string() + " is not owned by root"},
      {"a needed name made of ${ORIGIN} and no slash, another user's",
       [&] {
         const auto named = prefix / "binlibx.so";
         library(named, "lib.c", {"-Wl,-soname,${ORIGIN}libx.so"});
         program("main.c", {named.string()});
         owned_by_nobody(named);
       },
       (prefix / "binlibx.so").string() + " is not owned by root"},
      {"a needed name below $ORIGIN, of root's",
       [&] {
         library(lib / "libq.so", "lib.c", {"-Wl,-soname,$ORIGIN/../lib/libq.so"});
         program("main.c", {(lib / "libq.so").string()});
       },
       std::nullopt},
      {"a library reached through a link into another user's folder holding a link to root's",
       [&] {
         library(real / "libt.so", "lib.c", {"-Wl,-soname,libt.so"});
         program("main.c", {"-L" + real.string(), "-lt", "-Wl,-rpath,$ORIGIN/../lib"});
         fs::create_symlink(real / "libt.so", user / "libt.so");
         fs::create_symlink("../user/libt.so", lib / "libt.so");
       },
       user.string() + " is not owned by root"},
      {"a library reached through another user's folder whose name holds a terminal escape",
       [&] {
         const auto escape = prefix / "user\x1b]0;owned\x07";
         fs::create_directory(escape);
         ASSERT_EQ(::chown(escape.c_str(), 65534, 65534), 0);
         library(real / "libe.so", "lib.c", {"-Wl,-soname,libe.so"});
         program("main.c", {"-L" + real.string(), "-le", "-Wl,-rpath,$ORIGIN/../lib"});
         fs::create_symlink(real / "libe.so", escape / "libe.so");
         fs::create_symlink(escape / "libe.so", lib / "libe.so");
       },
       (prefix / "user\\x1b]0;owned\\x07").string() + " is not owned by root"},
      {"an auxiliary filtee of a library of root's, in another user's folder",
       [&] {
         library(user / "libaux.so", "lib.c", {});
         library(lib / "libu.so", "lib.c",
                 {"-Wl,-soname,libu.so", "-Wl,--auxiliary=" + (user / "libaux.so").string()});
         program("main.c", {"-L" + lib.string(), "-lu", "-Wl,-rpath,$ORIGIN/../lib"});
       },
       user.string() + " is not owned by root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(ran);
    c.make();
    if (::testing::Test::HasFatalFailure()) return;
    auto up =
        installed({"up", "--setup-key-file", (keys / "setup.key").string(), "--timeout", "5"});
    if (c.says) {
      EXPECT_EQ(up.status, 1) << up.output;
      EXPECT_NE(up.output.find("the provider program " + provider.string() +
                               " is refused: " + *c.says + ", and orvane runs as root"),
                std::string::npos)
          << up.output;
      EXPECT_FALSE(fs::exists(ran)) << up.output;
      continue;
    }
    EXPECT_EQ(up.output.find("is refused"), std::string::npos) << up.output;
    // What passed ran, with the library the loader found where the check judged it.
    for (int i = 0; i < 2000 && !fs::exists(ran); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fs::exists(ran)) << up.output;
  }
}

// `orvane up` run by root from a folder another user owns, in a namespace of its own: nothing in
// that folder is loaded into the provider (a library named as one it needs, planted there), and
// the provider starts in "/", without the caller's loader settings, other variables or open files.
TEST_F(CommandLine, TheProviderLeavesItsCallersFolderBehind) {
  if (auto why = support::netns::unavailable_reason()) GTEST_SKIP() << *why;
  auto needed = elf::read_dynamic(ORVANE_PROVIDER);
  ASSERT_TRUE(needed) << needed.error();
  const std::string planted = "libsodium.so.23";
  ASSERT_NE(std::find(needed->needed.begin(), needed->needed.end(), planted), needed->needed.end());
  support::TempDir hostile{"orvane-cli-hostile"};
  fs::copy_file(ORVANE_LOADER_PROBE, hostile / planted);
  std::ofstream(hostile / "held-open") << "";
  for (const auto& path : {hostile / planted, hostile / "held-open", hostile.path()}) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  }
  fs::permissions(hostile.path(), fs::perms(0755));
  auto ns = support::netns::Namespace::create("cwd");
  const auto netns = "/run/netns/" + ns.name();
  const auto run = (dir / "run").string();
  const auto state = (dir / "state").string();
  const auto where = hostile.path().string();
  const auto held = (hostile / "held-open").string();
  auto up = support::run_command(
      {ORVANE_CLI, "up", "--setup-key-file", (keys / "setup.key").string(), "--timeout", "10"},
      [&] {
        const int fd = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0 || ::chdir(where.c_str()) != 0) return false;
        // Left open across exec, as a careless caller might.
        const int open = ::open(held.c_str(), O_RDONLY);
        if (open < 0 || ::dup2(open, 77) < 0) return false;
        ::setenv("ORVANE_RUN_ROOT", run.c_str(), 1);
        ::setenv("ORVANE_STATE_ROOT", state.c_str(), 1);
        ::setenv("LD_BIND_NOT", "1", 1);
        ::setenv("ORVANE_CLI_TEST_CALLER", "kept", 1);
        ::setenv("CALLERS_OWN_SETTING", "left", 1);
        return true;
      },
      90s);
  outputs.push_back(up.output);
  EXPECT_NE(up.status, 0) << up.output;  // no management service in the namespace
  EXPECT_FALSE(fs::exists(hostile / "loader-probe-ran")) << up.output;
  auto launched = launchedProviders();
  ASSERT_EQ(launched.size(), 1u) << up.output;
  const auto proc = fs::path("/proc") / std::to_string(launched[0]);
  EXPECT_EQ(fs::read_symlink(proc / "cwd"), fs::path("/"));
  std::vector<std::string> environment;
  const auto bytes = slurp(proc / "environ");
  for (std::size_t from = 0, nul; from < bytes.size(); from = nul + 1) {
    nul = bytes.find('\0', from);
    if (nul == std::string::npos) nul = bytes.size();
    environment.push_back(bytes.substr(from, nul - from));
  }
  for (const auto& entry : environment) {
    EXPECT_FALSE(entry.starts_with("LD_")) << entry;
    EXPECT_FALSE(entry.starts_with("CALLERS_OWN_SETTING")) << entry;
  }
  EXPECT_NE(std::find(environment.begin(), environment.end(), "ORVANE_CLI_TEST_CALLER=kept"),
            environment.end());
  std::error_code ec;
  for (auto& fd : fs::directory_iterator(proc / "fd")) {
    EXPECT_NE(fs::read_symlink(fd.path(), ec), fs::path(held)) << fd.path();
  }
  killLaunchedProviders();
}

}  // namespace
}  // namespace orvane::app

namespace orvane::app {
namespace {

// A management service that takes connections and never answers, on the device's own machine:
// a provider signing in or connecting through it waits, as behind a service that hangs.
struct SilentManagement {
  explicit SilentManagement(const support::netns::Namespace& machine) {
    fd = machine.call([] {
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
          ::listen(s, 64) != 0)
        return -1;
      return s;
    });
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (fd >= 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0)
      url = "https://127.0.0.1:" + std::to_string(ntohs(bound.sin_port));
  }
  ~SilentManagement() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  std::string url;
};

// Every command in every state the provider can be in, against the real provider an installation
// launches, its management service silent: what each prints, its exit status, and the state
// `status` reports after it. A tunnel in sign-in mode is never reported connected; what the
// device needs (a sign-in, whose) is said and the command fails; a member is told whose sign-in
// lives rather than that none does.
TEST_F(Installed, EveryCommandSaysTheProvidersOwnState) {
  if (!machine) GTEST_SKIP() << *support::netns::unavailable_reason();
  SilentManagement management(*machine);
  ASSERT_FALSE(management.url.empty());
  const auto info = prefix / "share" / "orvane" / "orvane-bundle-info.json";
  auto bundle = Json::parse(slurp(info));
  bundle["DefaultMgmtURL"] = management.url;
  std::ofstream(info, std::ios::trunc) << bundle.dump();
  for (const auto& open : {dir.path(), dir / "run", dir / "state", keys.path()}) {
    fs::permissions(open, fs::perms(0755));
  }
  fs::permissions(keys / "setup.key", fs::perms(0644));
  // The channel's group is a real one of the test's own: the provider root's commands launch
  // opens its channel to it, and the configurations' folder is its, as an installation makes it.
  std::string why;
  auto group = support::TestGroup::make("orvt-inst", &why);
  if (!group) GTEST_SKIP() << why;
  rootGroup = group->gid();
  fs::create_directories(dir / "state" / "vpn");
  fs::permissions(dir / "state" / "vpn", fs::perms(0750));
  ASSERT_EQ(::chown((dir / "state" / "vpn").c_str(), 0, group->gid()), 0);
  // The member runs a staged copy of the installed command line beside the installation's
  // bundle information: neither the installation nor the build tree is its to reach.
  const gid_t nogroup = ::getpwnam("nobody")->pw_gid;
  auto staged = support::StagedProgram::stage(prefix / "bin" / "orvane", 65534, nogroup, {}, &why);
  ASSERT_TRUE(staged) << why;
  const auto sharedInfo = staged->folder() / "share" / "orvane";
  fs::create_directories(sharedInfo);
  fs::permissions(staged->folder() / "share", fs::perms(0755));
  fs::permissions(sharedInfo, fs::perms(0755));
  fs::copy_file(info, sharedInfo / info.filename());
  fs::permissions(sharedInfo / info.filename(), fs::perms(0644));
  ASSERT_FALSE(support::folder_refusing(staged->path(), 65534, nogroup, {group->gid()}));
  ASSERT_TRUE(support::folder_refusing(prefix / "bin" / "orvane", 65534, nogroup, {group->gid()}));
  const auto cli = staged->path().string();
  // A member of the channel's group, of no group of root's.
  auto member = [&](std::vector<std::string> args) {
    args.insert(args.begin(), cli);
    const auto run = (dir / "run").string();
    const auto state = (dir / "state").string();
    const gid_t channel = group->gid();
    auto r = support::run_command(
        args,
        [&] {
          ::setenv("ORVANE_RUN_ROOT", run.c_str(), 1);
          ::setenv("ORVANE_STATE_ROOT", state.c_str(), 1);
          return machine->join() && staged->apply_environment() && ::setgroups(1, &channel) == 0 &&
                 ::setresgid(nogroup, nogroup, nogroup) == 0 &&
                 ::setresuid(65534, 65534, 65534) == 0;
        },
        90s);
    outputs.push_back(r.output);
    return r;
  };
  auto stateNow = [&] {
    auto r = installed({"status", "--json"});
    EXPECT_EQ(r.status, 0) << r.output;
    return lastJson(r).value("state", std::string("?"));
  };
  struct Row {
    std::string who;  // "root" or "member"
    std::vector<std::string> args;
    int status;
    std::string says;   // in the output
    std::string after;  // `status`'s state afterwards
  };
  auto check = [&](const std::string& stage, const std::vector<Row>& rows) {
    for (const auto& row : rows) {
      std::string name = stage + ": " + row.who;
      for (const auto& a : row.args) name += " " + a;
      SCOPED_TRACE(name);
      auto r = row.who == "root" ? installed(row.args) : member(row.args);
      EXPECT_EQ(r.status, row.status) << r.output;
      EXPECT_NE(r.output.find(row.says), std::string::npos) << r.output;
      EXPECT_EQ(r.output.find("\"state\":\"connected\""), std::string::npos) << r.output;
      EXPECT_EQ(r.output.find("does not answer"), std::string::npos) << r.output;
      EXPECT_EQ(stateNow(), row.after);
    }
  };
  const std::string waits = "this device waits for a sign-in (its provider runs in sign-in mode)";

  check("no provider",
        {
            {"root", {"status", "--json"}, 0, "\"configured\":false", "disconnected"},
            {"root", {"down"}, 0, "disconnected", "disconnected"},
            {"member", {"second-factor", "status"}, 1, "", "disconnected"},
        });
  check("a device with no key",
        {
            {"root", {"up", "--json"}, 1, "this device has no key", "disconnected"},
            {"member", {"up", "--json"}, 1, "", "disconnected"},
        });
  // The sign-in fails at the service; the provider stays in sign-in mode, its tunnel running and
  // carrying nothing.
  check("a failed sign-in",
        {
            {"root", {"sign-in", "--json"}, 1, "the sign-in did not complete", "signInRequired"},
            {"root", {"up", "--json"}, 1, R"("state":"signInRequired")", "signInRequired"},
            {"root", {"up"}, 1, waits, "signInRequired"},
            {"member", {"up"}, 1, waits, "signInRequired"},
            {"root", {"status", "--json"}, 0, R"("needs":"signInRequired")", "signInRequired"},
            {"member", {"status"}, 0, waits, "signInRequired"},
            {"member",
             {"second-factor", "status", "--json"},
             0,
             R"("pending":false)",
             "signInRequired"},
            {"member",
             {"second-factor", "cancel"},
             1,
             "no sign-in waits for a second factor",
             "signInRequired"},
            {"root", {"config", "list"}, 0, "ok", "signInRequired"},
            // The stop ends the provider; `status` right after it waits for it to be gone.
            {"member", {"down"}, 0, "disconnected", "disconnected"},
        });
  // An enrolment that fails at the service leaves the device as it was.
  check("a failed enrolment", {{"root",
                                {"up", "--setup-key-file", (keys / "setup.key").string()},
                                1,
                                "could not be used",
                                "disconnected"}});
  check("signed out",
        {
            {"root",
             {"sign-in", "--timeout", "30"},
             1,
             "the sign-in did not complete",
             "signInRequired"},
            {"root", {"sign-out"}, 0, "signed out", "disconnected"},
            {"root", {"up"}, 1, "this device is signed out", "disconnected"},
            {"member", {"status", "--json"}, 0, R"("state":"disconnected")", "disconnected"},
        });
  EXPECT_EQ(stateNow(), "disconnected");
}

}  // namespace
}  // namespace orvane::app
