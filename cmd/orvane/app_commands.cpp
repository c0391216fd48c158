// The application's commands of the command line: a thin driver of the application library
// (VPN manager and provider-backed core client) for end-to-end tests and demonstrations.
//
//   orvane status [--json]
//   orvane up [--setup-key-file PATH] [--device-name NAME] [--json]
//   orvane down [--json]
//   orvane tenant list [--json]
//   orvane tenant switch ACCOUNT_ID [--json]
//
// A setup key is read from a file (never from the command line, where every user's `ps` shows
// it) and handed to the provider in the start options only.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "app/config/tenant_config.h"
#include "app/runtime/continuous_clock.h"
#include "app/vpn/tunnel_core_client.h"
#include "app/vpn/tunnel_start_errors.h"
#include "host/notify/notifier.h"
#include "host/storage/host_roots.h"
#include "host/vpn/linux_vpn_service.h"
#include "lib/files/files.h"
#include "lib/secret/secret.h"
#include "cmd/orvane/provider_paths.h"

namespace orvane::cmd {

namespace {

using app::AppError;
using app::Result;
using contract::TunnelState;
namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: orvane status|up|down|tenant list|tenant switch ACCOUNT_ID [options] [--json]\n"
    "  status                        the tunnel's state\n"
    "  up [--setup-key-file PATH] [--device-name NAME]\n"
    "                                start the tunnel (enrol with the setup key in PATH)\n"
    "  down                          stop the tunnel\n"
    "  tenant list                   the organisations of the signed-in account\n"
    "  tenant switch ACCOUNT_ID      make another organisation the active one\n";

struct Options {
  bool json = false;
  std::optional<std::string> setupKeyFile;
  std::optional<std::string> deviceName;
  std::vector<std::string> positional;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--json") {
      o.json = true;
    } else if (arg == "--setup-key-file" && i + 1 < argc) {
      o.setupKeyFile = argv[++i];
    } else if (arg == "--device-name" && i + 1 < argc) {
      o.deviceName = argv[++i];
    } else if (arg.starts_with("--")) {
      return std::nullopt;
    } else {
      o.positional.push_back(arg);
    }
  }
  return o;
}

std::string stateName(const TunnelState& state) { return state.logLabel(); }

class Session {
 public:
  explicit Session(app::TenantConfig config) : config_(std::move(config)) {
    auto roots = host::HostRoots::from_environment();
    host::vpn::LinuxVpnServiceOptions options;
    options.providers = provider_commands(config_);
    service_ = std::make_shared<host::vpn::LinuxVpnService>(
        roots, std::move(options), std::make_shared<host::notify::FileNotifier>(roots));
    manager_ = app::VPNManager::create(io_.get_executor(), service_, app::ContinuousClock::shared(),
                                       config_);
    client_ = std::make_shared<app::TunnelCoreClient>(manager_);
  }
  ~Session() {
    client_.reset();
    manager_.reset();
    io_.restart();
    io_.poll();
  }

  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    std::optional<T> out;
    boost::asio::co_spawn(
        io_, [&out, op = std::move(operation)]() mutable -> boost::asio::awaitable<void> {
          out.emplace(co_await std::move(op));
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    while (!out) {
      io_.restart();
      io_.run_one();
    }
    return std::move(*out);
  }

  app::VPNManager& manager() { return *manager_; }
  app::TunnelCoreClient& client() { return *client_; }

 private:
  app::TenantConfig config_;
  boost::asio::io_context io_;
  std::shared_ptr<host::vpn::LinuxVpnService> service_;
  std::shared_ptr<app::VPNManager> manager_;
  std::shared_ptr<app::TunnelCoreClient> client_;
};

int report(const Options& o, nlohmann::ordered_json json, const std::string& text) {
  if (o.json) {
    std::printf("%s\n", json.dump().c_str());
  } else {
    std::printf("%s\n", text.c_str());
  }
  return 0;
}

int failure(const Options& o, const AppError& error) {
  auto text = app::describe(error);
  if (o.json) {
    nlohmann::ordered_json json{{"ok", false}, {"error", text}};
    std::printf("%s\n", json.dump().c_str());
  } else {
    std::fprintf(stderr, "orvane: %s\n", text.c_str());
  }
  return 1;
}

int status(Session& s, const Options& o) {
  auto loaded = s.run(s.manager().loadExistingTunnelPreference());
  if (!loaded) return failure(o, loaded.error());
  auto state = s.manager().osTunnelState();
  if (*loaded) {
    // The provider's richer state, when its tunnel runs.
    if (auto live = s.run(s.client().status())) state = *live;
  }
  return report(o, {{"ok", true}, {"configured", *loaded}, {"state", stateName(state)}},
                (*loaded ? "" : "not configured; ") + stateName(state));
}

std::optional<secret::String> readSetupKey(const std::string& path) {
  auto bytes = files::read_capped(path, 4096);
  if (!bytes) return std::nullopt;
  std::string_view key(*bytes);
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r' || key.back() == ' ')) {
    key.remove_suffix(1);
  }
  secret::String out(key);
  std::fill(bytes->begin(), bytes->end(), '\0');
  if (out.empty()) return std::nullopt;
  return out;
}

std::string hostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "linux";
  return name;
}

int up(Session& s, const Options& o) {
  auto loaded = s.run(s.manager().loadTunnelPreference());
  if (!loaded) return failure(o, loaded.error());
  Result<void> started;
  if (o.setupKeyFile) {
    auto key = readSetupKey(*o.setupKeyFile);
    if (!key) {
      std::fputs("orvane: the setup key file cannot be read or is empty\n", stderr);
      return 2;
    }
    auto stopped = s.run(s.manager().stopFirstIfNeeded());
    if (!stopped) return failure(o, stopped.error());
    app::VPNManager::EnrolmentStartOptions options{app::VPNManager::EnrolmentStartOptions::SetupKey{
        std::move(*key), o.deviceName.value_or(hostName())}};
    started = s.run(s.manager().startEnrolmentTunnel(std::move(options)));
  } else {
    // The command line runs without the sign-in coordinator: every session passes.
    started = s.run(s.manager().startTunnelRecovering(app::AuthenticatedSession{}));
  }
  if (!started) return failure(o, started.error());
  auto settled = s.run(s.manager().waitForOSSettled(app::TunnelStartTiming::appSettleTimeout));
  if (!settled) return failure(o, settled.error());
  auto state = s.manager().osTunnelState();
  if (std::holds_alternative<TunnelState::Disconnected>(state.value())) {
    auto error = s.run(s.manager().fetchLastDisconnectError());
    state = app::TunnelStartErrors::liveState(error, app::TunnelStartErrors::DisconnectContext::startAttempt);
  }
  bool connected = std::holds_alternative<TunnelState::Connected>(state.value());
  if (connected) {
    report(o, {{"ok", true}, {"state", stateName(state)}}, stateName(state));
    return 0;
  }
  // Why the tunnel did not come up, in words: the state's label alone names only a category.
  std::string why;
  if (const auto* failed = std::get_if<TunnelState::Failed>(&state.value())) {
    if (const auto* engine = std::get_if<TunnelState::FailureReason::Engine>(&failed->reason.value())) {
      why = engine->message.empty() ? engine->code : engine->message;
      // An enrolment offers the setup key as its only credential: a refused sign-in refused it.
      if (o.setupKeyFile && engine->code == "Authentication") why = "the setup key was refused (" + why + ")";
    } else {
      why = failed->reason.logLabel();
    }
  }
  nlohmann::ordered_json json{{"ok", false}, {"state", stateName(state)}};
  if (!why.empty()) json["error"] = why;
  if (o.json) {
    std::printf("%s\n", json.dump().c_str());
  } else {
    std::printf("%s\n", stateName(state).c_str());
    if (!why.empty()) std::fprintf(stderr, "orvane: %s\n", why.c_str());
  }
  return 1;
}

int down(Session& s, const Options& o) {
  auto loaded = s.run(s.manager().loadExistingTunnelPreference());
  if (!loaded) return failure(o, loaded.error());
  auto stopped = s.run(s.manager().stopFirstIfNeeded());
  if (!stopped) return failure(o, stopped.error());
  return report(o, {{"ok", true}, {"state", "disconnected"}}, "disconnected");
}

nlohmann::ordered_json tenantJson(const contract::TenantInfoDTO& t) {
  return {{"accountId", t.accountId}, {"name", t.slug}, {"enrolled", t.enrolled}};
}

int tenantList(Session& s, const Options& o) {
  auto loaded = s.run(s.manager().loadExistingTunnelPreference());
  if (!loaded) return failure(o, loaded.error());
  auto choices = s.run(s.client().listMyTenants());
  if (!choices) return failure(o, choices.error());
  // The provider's listing names no current organisation: the active one is asked for apart.
  // A provider that cannot say still gets its listing shown, unmarked.
  if (!choices->currentTenant) {
    if (auto current = s.run(s.client().currentTenant())) choices->currentTenant = *current;
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  std::string text;
  for (const auto& t : choices->tenants) {
    list.push_back(tenantJson(t));
    bool current = choices->currentTenant && choices->currentTenant->accountId == t.accountId;
    text += (current ? "* " : "  ") + t.accountId + "  " + t.slug + (t.enrolled ? "" : "  (not joined)") + "\n";
  }
  if (!text.empty()) text.pop_back();
  nlohmann::ordered_json json{{"ok", true}, {"selectionId", choices->selectionId}, {"tenants", list}};
  if (choices->currentTenant) json["currentTenant"] = tenantJson(*choices->currentTenant);
  return report(o, json, text);
}

// An enrolled organisation is activated as it stands; any other the listing offers is enrolled
// through the provider, which stops the old datapath and starts the new one.
int tenantSwitch(Session& s, const Options& o, const std::string& accountId) {
  auto loaded = s.run(s.manager().loadExistingTunnelPreference());
  if (!loaded) return failure(o, loaded.error());
  auto choices = s.run(s.client().listMyTenants());
  if (!choices) return failure(o, choices.error());
  const contract::TenantInfoDTO* target = nullptr;
  for (const auto& t : choices->tenants) {
    if (t.accountId == accountId) target = &t;
  }
  if (target == nullptr) return failure(o, app::CoreClientError(app::CoreClientError::Case::notEnrolled));
  const bool enrolled = target->enrolled;
  auto moved = enrolled ? s.run(s.client().switchTenant(accountId))
                        : s.run(s.client().selectTenant(choices->selectionId, accountId));
  if (!moved) return failure(o, moved.error());
  std::string how = enrolled ? "switched" : "enrolled";
  return report(o, {{"ok", true}, {"accountId", accountId}, {"outcome", how}},
                how + " to " + accountId);
}

}  // namespace

// -1 when `command` is none of the application's commands.
int run_app_command(int argc, char** argv) {
  if (argc < 2) return -1;
  std::string command = argv[1];
  if (command != "status" && command != "up" && command != "down" && command != "tenant") return -1;
  auto options = parse(argc - 2, argv + 2);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto config = app::TenantConfig::fromMainBundle();
  if (!config) {
    std::fprintf(stderr, "orvane: %s\n", config.error().description().c_str());
    return 1;
  }
  Session session(*config);
  if (command == "status" && options->positional.empty()) return status(session, *options);
  if (command == "up" && options->positional.empty()) return up(session, *options);
  if (command == "down" && options->positional.empty()) return down(session, *options);
  if (command == "tenant" && options->positional.size() == 1 && options->positional[0] == "list") {
    return tenantList(session, *options);
  }
  if (command == "tenant" && options->positional.size() == 2 && options->positional[0] == "switch") {
    return tenantSwitch(session, *options, options->positional[1]);
  }
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace orvane::cmd
