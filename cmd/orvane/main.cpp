// The command line of the client: brings the tunnel up and down, shows its state and peers,
// signs the device in and out, and resolves the saved configurations. Every command answers in
// sentences (or one JSON document with --json), within its time limit, with an exit code that
// means something: 0 done, 1 failed, 2 wrong usage.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>

#include "app/config/tenant_config.h"
#include "app/core_client/core_client_protocol.h"
#include "app/log/app_group_log.h"
#include "app/signin/auth_hold_bridge.h"
#include "cmd/orvane/cli.h"
#include "cmd/orvane/commands.h"
#include "cmd/orvane/self_check.h"
#include "lib/log/log.h"

namespace {

using namespace orvane::cmd;
using namespace std::chrono_literals;

struct Command {
  std::string_view name;
  std::string_view synopsis;
  std::string_view help;
  std::vector<std::string_view> valueFlags;
  std::chrono::seconds limit;
  bool coordinator;
  int (*run)(CommandSession&, const Args&, const Output&);
};

// The sign-in waits for the browser: the provider's own limits for the address and the result,
// and a margin for the provider's start.
constexpr auto kSignInLimit =
    std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::nanoseconds(orvane::app::authipc::authorizationUrlTimeoutNanoseconds +
                                 orvane::app::authipc::ssoResultTimeoutNanoseconds)) +
    60s;
// A start may take the provider's start deadline and the settling after it.
constexpr auto kUpLimit = orvane::app::TunnelStartTiming::appSettleTimeout + 10s;

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"status",
       "show the tunnel, this device and its peers",
       "usage: orvane status [--json] [--timeout SECONDS]\n"
       "Shows this device's overlay address, its management service, the tunnel's state and a\n"
       "table of its peers: name, overlay address, status, path (direct, turn, relay), remote\n"
       "endpoint, last handshake, bytes received and sent, round-trip time.\n"
       "A provider that holds its channel but does not answer is reported, with exit status 1,\n"
       "as is a channel or a configuration this user may not use (with the privilege it needs).\n"
       "Waits at most 10 s unless --timeout says otherwise.\n",
       {},
       10s,
       false,
       &status},
      {"up",
       "start the tunnel (enrolling with a setup key)",
       "usage: orvane up [--setup-key-file FILE] [--device-name NAME] [--json] [--timeout "
       "SECONDS]\n"
       "Starts the tunnel, launching the provider program installed beside orvane when none runs.\n"
       "With --setup-key-file, enrols this device with the setup key in FILE (never give a key on\n"
       "the command line: every user's `ps` shows it); this also brings a signed-out device back.\n"
       "Waits at most 45 s (the provider's start deadline and its settling) unless --timeout says\n"
       "otherwise.\n",
       {"--setup-key-file", "--device-name"},
       kUpLimit,
       false,
       &up},
      {"down",
       "stop the tunnel",
       "usage: orvane down [--json] [--timeout SECONDS]\n"
       "Stops the tunnel. A provider that does not answer, or a channel this user may not use, is\n"
       "reported, with exit status 1: the tunnel may still run. Waits at most 10 s unless\n"
       "--timeout says otherwise.\n",
       {},
       10s,
       false,
       &down},
      {"sign-in",
       "sign in through the browser",
       "usage: orvane sign-in [--tenant ACCOUNT] [--json] [--timeout SECONDS]\n"
       "Starts the provider in sign-in mode and prints the address to open in a browser; with\n"
       "several organisations, --tenant chooses one. Also brings a signed-out device back.\n"
       "Waits at most 7 min 15 s for the browser unless --timeout says otherwise.\n",
       {"--tenant"},
       kSignInLimit,
       true,
       &signIn},
      {"sign-out",
       "sign out and stop the tunnel",
       "usage: orvane sign-out [--json] [--timeout SECONDS]\n"
       "Signs this device out and stops the tunnel; the tunnel does not start again until\n"
       "`orvane sign-in` or `orvane up --setup-key-file FILE`. Waits at most 20 s.\n",
       {},
       20s,
       true,
       &signOut},
      {"second-factor",
       "the second factor a held sign-in waits for",
       "usage: orvane second-factor status|prove --code-file FILE|cancel [--json] [--timeout "
       "SECONDS]\n"
       "Shows, proves (with the code in FILE) or cancels the second factor a sign-in waits for.\n"
       "Waits at most 90 s.\n",
       {"--code-file"},
       90s,
       true,
       &secondFactor},
      {"tenant",
       "list or switch the account's organisations",
       "usage: orvane tenant list|switch ACCOUNT_ID [--json] [--timeout SECONDS]\n"
       "Lists the signed-in account's organisations (* marks the active one), or makes another\n"
       "one active. Waits at most 15 s unless --timeout says otherwise.\n",
       {},
       15s,
       false,
       &tenant},
      {"config",
       "list or remove saved VPN configurations",
       "usage: orvane config list|remove ID [--json]\n"
       "Lists every saved VPN configuration file with its state (ok, damaged, refused), or "
       "removes\n"
       "one: the way out when a damaged or duplicate configuration stops the other commands.\n",
       {},
       10s,
       false,
       &config},
  };
  return table;
}

constexpr const char* kUsageHead =
    "usage: orvane COMMAND [options]\n"
    "\n"
    "Commands:\n";
constexpr const char* kUsageTail =
    "  provider       talk to the provider process directly (orvane provider help)\n"
    "  self-check     run the client's building blocks in memory and report each\n"
    "  version        print the version\n"
    "  help COMMAND   the options of COMMAND (also: orvane COMMAND --help)\n"
    "\n"
    "Any member of the provider channel's group may bring the enrolled device up and down, sign\n"
    "it in to its organisation (and answer the second factor), and see its status. Only root or\n"
    "the owner of its configurations may change its setup: `up --setup-key-file`, `sign-out`,\n"
    "`tenant switch` and `config remove`.\n"
    "\n"
    "Every command takes --json (one JSON document, failures too); exit status 0 means done,\n"
    "1 failed (the message says what to do), 2 wrong usage.\n";

std::string usage() {
  std::string out = kUsageHead;
  for (const auto& c : commands()) {
    char line[160];
    std::snprintf(line, sizeof line, "  %-14s %s\n", std::string(c.name).c_str(),
                  std::string(c.synopsis).c_str());
    out += line;
  }
  return out + kUsageTail;
}

const Command* find(std::string_view name) {
  for (const auto& c : commands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

int usageError(const std::string& sentence, bool json) {
  return Output(json).fail(sentence + " (see `orvane help`)", {}, kWrongUsage);
}

bool wantsJson(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) return true;
  }
  return false;
}

int help(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  if (const auto* c = find(args[0])) {
    std::fputs(std::string(c->help).c_str(), stdout);
    return 0;
  }
  if (args[0] == "provider") {
    char word[] = "help";
    char* argv[] = {word, nullptr};
    return run_provider_command(1, argv);
  }
  if (args[0] == "self-check" || args[0] == "version" || args[0] == "help") {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  return usageError("there is no command \"" + clean(args[0], 64) + "\"", false);
}

// What a command would ask the provider to change of the device's stored setup, as a refusal
// names it; none for a command any member of the channel's group may run. (`sign-out` and
// `config remove` write the configurations themselves, which their folder's modes already keep
// to its owner and root, and say so by the file.)
std::optional<std::string> setupChangeOf(const Command& command, const Args& args) {
  if (command.name == "up" && args.value("--setup-key-file"))
    return "enrolling the device with a setup key (`orvane up --setup-key-file`)";
  if (command.name == "tenant" && !args.positional.empty() && args.positional[0] == "switch")
    return "moving the device into another organisation (`orvane tenant switch`)";
  return std::nullopt;
}

// The owner of the configurations' folder when this user is neither root nor that owner: the
// provider takes a change of the device's setup from neither. None when it is ours, or not made
// yet (the provider then decides).
std::optional<uid_t> otherSetupOwner() {
  const uid_t uid = ::geteuid();
  if (uid == 0) return std::nullopt;
  struct stat st {};
  const auto folder = orvane::host::HostRoots::from_environment().state / "vpn";
  if (::lstat(folder.c_str(), &st) != 0 || st.st_uid == uid) return std::nullopt;
  return st.st_uid;
}

int runCommand(const Command& command, const std::vector<std::string>& rest) {
  std::string refusal;
  auto args = parse_args(rest, command.valueFlags, refusal);
  const bool json = std::find(rest.begin(), rest.end(), "--json") != rest.end();
  if (!args) {
    return Output(json).fail(refusal + " for `orvane " + std::string(command.name) +
                                 "` (see `orvane " + std::string(command.name) + " --help`)",
                             {}, kWrongUsage);
  }
  if (args->help) {
    std::fputs(std::string(command.help).c_str(), stdout);
    return 0;
  }
  const Output out(args->json);
  // The roots are judged before anything is made in them, this process's own log first of all:
  // whoever may write a root may have planted the folders the command would trust or write into.
  if (auto unsound = orvane::host::HostRoots::from_environment().unsound(false)) {
    return out.fail(*unsound, {{"state", "unsoundRoot"}});
  }
  // The application's log file mirrors what this process logs, in its app group's container
  // (nothing is written when the group has no container for this user).
  if (auto config = orvane::app::TenantConfig::fromMainBundle()) {
    orvane::app::AppGroupLogWriter::shared().configure(config->appGroupID(),
                                                       orvane::app::OrvaneLogProcess::app);
  }
  if (auto change = setupChangeOf(command, *args)) {
    if (auto owner = otherSetupOwner()) {
      return out.fail(*change + " needs root or the owner of the device's configurations (uid " +
                          std::to_string(*owner) + "); ask one of them to run it. As user " +
                          std::to_string(::geteuid()) +
                          " you may bring the device up and down, sign it in and see its status",
                      {{"state", "setupChangeRefused"}});
    }
  }
  std::string unsafe;
  const auto info = orvane::app::Bundle::main().infoDictionary(&unsafe);
  if (!unsafe.empty()) {
    return out.fail("the application's bundle information " + clean(unsafe, 1000));
  }
  auto config = info ? orvane::app::TenantConfig::fromInfoDictionary(*info)
                     : tl::unexpected(orvane::app::TenantConfig::Error{
                           orvane::app::TenantConfig::Error::Kind::missingKey, "infoDictionary"});
  if (!config) {
    return out.fail("the application's bundle information is missing or damaged (" +
                    config.error().description() + "); reinstall orvane");
  }
  const auto limit = limitOf(*args, command.limit);
  try {
    CommandSession session(*config, limit, args->json, command.coordinator);
    return command.run(session, *args, out);
  } catch (const TimedOut& timedOut) {
    const auto log =
        (orvane::host::HostRoots::from_environment().state / "log" / "provider.log").string();
    const auto within = std::to_string(timedOut.limit.count()) + " s";
    // `up` may have been answered and still be waiting for the tunnel: say what it waited for.
    if (command.name == "up") {
      return out.fail("the tunnel did not come up within " + within +
                      "; see `orvane status` and the provider's log " + log +
                      ", or give more time with --timeout SECONDS");
    }
    return out.fail("no answer from the provider within " + within +
                    ": it may be busy or stopped; see its log " + log +
                    ", or give more time with --timeout SECONDS");
  }
}

}  // namespace

static int run(int argc, char** argv) {
  // What the libraries log goes to standard error: standard output carries the commands' answers
  // alone, so `--json` output stays one readable document.
  {
    logging::Options options;
    options.subsystem = "orvane";
    options.to_stdout = false;
    options.to_syslog = false;
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_pattern("%Y-%m-%dT%H:%M:%S.%f%z %l [%n] %v");
    // A person reads the command's own sentences; the libraries' progress lines reach the
    // terminal only when asked for (ORVANE_LOG_LEVEL=info or debug). The app's log file keeps them.
    const char* wanted = std::getenv("ORVANE_LOG_LEVEL");
    const std::string_view level = wanted ? wanted : "";
    sink->set_level(level == "debug"  ? spdlog::level::debug
                    : level == "info" ? spdlog::level::info
                                      : spdlog::level::warn);
    options.extra_sinks.push_back(std::move(sink));
    logging::init(std::move(options));
  }
  if (argc < 2) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  const std::string_view name = argv[1];
  std::vector<std::string> rest(argv + 2, argv + argc);
  if (name == "--version" || name == "version") {
    if (!rest.empty())
      return usageError("`orvane version` takes no arguments", wantsJson(argc, argv));
    std::printf("orvane %s\n", ORVANE_VERSION);
    return 0;
  }
  if (name == "help" || name == "--help" || name == "-h") return help(rest);
  if (name == "provider") return run_provider_command(argc - 2, argv + 2);
  if (name == "self-check") {
    if (!rest.empty()) return usageError("`orvane self-check` takes no arguments", false);
    return run_self_check() ? 0 : 1;
  }
  const auto* command = find(name);
  if (command == nullptr) {
    if (name.starts_with("-")) {
      return usageError("unknown option " + clean(name, 64), wantsJson(argc, argv));
    }
    return usageError("there is no command \"" + clean(name, 64) + "\"", wantsJson(argc, argv));
  }
  return runCommand(*command, rest);
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (...) {
    // Last resort for a fault of orvane itself; what was thrown may carry input and is not shown.
    return Output(wantsJson(argc, argv))
        .fail(
            "the command stopped on an internal fault of orvane; see `orvane status` for the "
            "tunnel's state, and report the fault if it happens again");
  }
}
