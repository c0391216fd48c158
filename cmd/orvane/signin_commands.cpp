// `orvane sign-in [--tenant ACCOUNT] [--json]`, `orvane sign-out [--json]` and
// `orvane second-factor status|prove --code-file F|cancel [--json]`: a thin driver of the
// application's sign-in machinery against the tunnel provider.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "app/auth_session/auth_session_coordinator.h"
#include "app/config/tenant_config.h"
#include "app/runtime/continuous_clock.h"
#include "app/signin/sso_attempt.h"
#include "app/runtime/completion.h"
#include "app/vpn/tunnel_core_client.h"
#include "contract/fence_record.h"
#include "host/notify/notifier.h"
#include "host/storage/host_roots.h"
#include "host/vpn/linux_vpn_service.h"
#include "cmd/orvane/provider_paths.h"

namespace orvane::cmd {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using app::AppError;
using contract::ProviderResponse;

struct Options {
  bool json = false;
  std::optional<std::string> tenant;
};

std::optional<Options> parse(int argc, char** argv, bool allowTenant) {
  Options o;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--json") {
      o.json = true;
    } else if (allowTenant && arg == "--tenant" && i + 1 < argc) {
      o.tenant = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  return o;
}

std::string randomUuidText() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return contract::Uuid(bytes).text();
}

void print(const Options& o, const nlohmann::ordered_json& json, const std::string& text,
           bool toError = false) {
  if (o.json) {
    std::printf("%s\n", json.dump().c_str());
  } else {
    std::fprintf(toError ? stderr : stdout, "%s\n", text.c_str());
  }
  std::fflush(stdout);
}

int fail(const Options& o, const std::string& text) {
  print(o, {{"ok", false}, {"error", text}}, "orvane: " + text, true);
  return 1;
}

class SignInSession {
 public:
  explicit SignInSession(app::TenantConfig config) : config_(std::move(config)) {
    auto roots = host::HostRoots::from_environment();
    host::vpn::LinuxVpnServiceOptions options;
    options.providers = provider_commands(config_);
    service_ = std::make_shared<host::vpn::LinuxVpnService>(
        roots, std::move(options), std::make_shared<host::notify::FileNotifier>(roots));
    manager_ = app::VPNManager::create(io_.get_executor(), service_, app::ContinuousClock::shared(),
                                       config_);
    client_ = std::make_shared<app::TunnelCoreClient>(manager_);
    auto defaults = host::storage::UserDefaults::standard(roots, ::getuid(), config_.bundleIDBase);
    if (defaults) {
      // One second between the attempts of a sign-out's On-Demand switch-off.
      coordinator_ = app::AuthSessionCoordinator::make(io_.get_executor(), *defaults,
                                                       std::chrono::seconds(1));
      coordinator_->setVpnManager(manager_);
      manager_->setSessionValidator(coordinator_);
    }
  }
  ~SignInSession() {
    client_.reset();
    manager_.reset();
    io_.restart();
    io_.poll();
  }

  template <typename T>
  T run(asio::awaitable<T> operation) {
    std::optional<T> out;
    asio::co_spawn(
        io_,
        [&out, op = std::move(operation)]() mutable -> asio::awaitable<void> {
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
  void runUntil(const std::function<bool()>& done) {
    while (!done()) {
      io_.restart();
      io_.run_one();
    }
  }

  asio::io_context& io() { return io_; }
  host::vpn::LinuxVpnService& service() { return *service_; }
  app::VPNManager& manager() { return *manager_; }
  std::shared_ptr<app::TunnelCoreClient> client() { return client_; }
  app::AuthSessionCoordinator* coordinator() { return coordinator_.get(); }

 private:
  app::TenantConfig config_;
  asio::io_context io_;
  std::shared_ptr<host::vpn::LinuxVpnService> service_;
  std::shared_ptr<app::VPNManager> manager_;
  std::shared_ptr<app::TunnelCoreClient> client_;
  std::shared_ptr<app::AuthSessionCoordinator> coordinator_;
};

ProviderResponse errorResponse(const AppError& error) {
  return contract::reply::Error{"SignInFailed", app::describe(error)};
}

// The attempt's body: starts the sign-in at the provider and hands the URL and the completion to
// the bridge.
app::SSOAttemptAdmission::Body signInBody(std::shared_ptr<app::TunnelCoreClient> client,
                                          std::string attemptId) {
  return [client, attemptId](app::SSOAttemptRef attempt) -> asio::awaitable<void> {
    auto begin = client->beginSsoAuth(attemptId, contract::SsoStartIntent::profileRegistration);
    auto started = co_await std::move(begin);
    if (!started) {
      attempt->deliverResult(errorResponse(started.error()));
      co_return;
    }
    std::optional<contract::SsoAuthCompletionDTO> completion;
    if (auto* url = std::get_if<contract::BeginSsoAuthResult::AuthorizationUrl>(&started->value())) {
      attempt->recordAndDeliverAuthorizationUrl(url->url);
      auto wait = client->awaitSsoResult(attemptId);
      auto result = co_await std::move(wait);
      if (!result) {
        attempt->deliverResult(errorResponse(result.error()));
        co_return;
      }
      completion = *result;
    } else {
      completion = std::get<contract::BeginSsoAuthResult::Completed>(started->value()).completion;
    }
    if (attempt->claimSuccess(completion->retainsTenantSession())) {
      attempt->deliverClaimedResult(*completion);
    }
  };
}

std::optional<std::string> ensureInstallationFence(SignInSession& s);

// Whether the provider is up and waits for a sign-in (as after one that failed).
bool waitsForSignIn(SignInSession& s) {
  if (!std::holds_alternative<contract::TunnelState::Connected>(s.manager().osTunnelState().value()))
    return false;
  auto live = s.run(s.client()->status());
  return live && std::holds_alternative<contract::TunnelState::SignInRequired>(live->value());
}

// Stops the provider and starts it in sign-in mode; answers the failure's text, if any. A
// stopped provider ends, and its channel may still be closing when the start is sent; or another
// start (an automatic one, after the provider ended) may take the tunnel first, so the sign-in's
// own start is not taken and the provider, not in sign-in mode, would refuse the sign-in. A start
// that fails, or after which the provider does not wait for a sign-in, is tried again, a few times.
std::optional<std::string> startForSignIn(SignInSession& s) {
  constexpr int kStartAttempts = 4;
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt == kStartAttempts;
    auto stopped = s.run(s.manager().stopFirstIfNeeded());
    if (!stopped) return app::describe(stopped.error());
    auto started = s.run(s.manager().startEnrolmentTunnel(
        {app::VPNManager::EnrolmentStartOptions::AuthMode{}}));
    if (!started && last) return app::describe(started.error());
    if (started) {
      auto settled = s.run(s.manager().waitForOSSettled(app::TunnelStartTiming::appSettleTimeout));
      if (!settled) return app::describe(settled.error());
      if (last || waitsForSignIn(s)) return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500 * attempt));
  }
}

int signIn(SignInSession& s, const Options& o) {
  auto loaded = s.run(s.manager().loadTunnelPreference());
  if (!loaded) return fail(o, app::describe(loaded.error()));
  if (auto failed = ensureInstallationFence(s)) return fail(o, *failed);
  // A provider that already waits for a sign-in takes the next as it is: stopping it would end
  // its process for nothing. When the one taken so turns out to have no sign-in to begin (its
  // session ended instead), it is started in sign-in mode once more.
  bool reused = waitsForSignIn(s);
  std::optional<ProviderResponse> outcome;
  bool interrupted = false;
  for (bool start = !reused; !outcome; start = true) {
    if (start) {
      if (auto failed = startForSignIn(s)) return fail(o, *failed);
    }

    auto bridge = app::AuthHoldBridge::make();
    auto admission = app::SSOAttemptAdmission::make(s.io().get_executor(), bridge,
                                                    std::make_shared<app::LiveSSOAttemptMirror>());
    const std::string attemptId = randomUuidText();
    auto begun = s.run(admission->beginResult(attemptId, signInBody(s.client(), attemptId)));
    if (begun.kind != app::SSOAttemptAdmission::BeginResult::Kind::started)
      return fail(o, "a sign-in is already in progress");
    auto attempt = begun.attempt;

    // Ctrl-C withdraws the attempt here and at the provider.
    asio::signal_set signals(s.io(), SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      interrupted = true;
      auto client = s.client();
      asio::co_spawn(
          s.io(),
          [admission, attempt, client, attemptId]() -> asio::awaitable<void> {
            auto cancel = admission->cancelAndClear(attempt);
            co_await std::move(cancel);
            auto withdraw = client->cancelSso(attemptId);
            co_await std::move(withdraw);
          },
          asio::detached);
    });

    ProviderResponse first = s.run(bridge->awaitAuthorizationUrl(
        attempt->id, app::authipc::authorizationUrlTimeoutNanoseconds, {}));
    ProviderResponse result = first;
    if (auto* url = std::get_if<contract::reply::AuthorizationUrl>(&first.value())) {
      print(o, {{"authorizationUrl", url->url}}, "Open this address to sign in: " + url->url);
      result = s.run(bridge->awaitResult(attempt->id, app::authipc::ssoResultTimeoutNanoseconds, {}));
    }
    signals.cancel();
    s.run([](std::shared_ptr<app::SSOAttemptAdmission> a) -> asio::awaitable<bool> {
      auto end = a->endLiveIfAny();
      co_await std::move(end);
      co_return true;
    }(admission));
    const auto* refused = std::get_if<contract::reply::Error>(&result.value());
    if (reused && !interrupted && refused != nullptr &&
        refused->message.find("NoActiveSession") != std::string::npos) {
      reused = false;
      continue;
    }
    outcome = std::move(result);
  }
  const ProviderResponse& result = *outcome;
  if (auto* error = std::get_if<contract::reply::Error>(&result.value())) {
    if (interrupted) return fail(o, "sign-in cancelled");
    return fail(o, error->message);
  }
  const auto* completion = std::get_if<contract::SsoAuthCompletionDTO>(&result.value());
  if (completion == nullptr) return fail(o, "unexpected sign-in result");
  if (completion->kind == contract::SsoAuthCompletionKind::tenantSelectionRequired) {
    auto choices = s.run(s.client()->listMyTenants());
    if (!choices) return fail(o, app::describe(choices.error()));
    const contract::TenantInfoDTO* chosen = nullptr;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    std::string text = "Choose an organisation (orvane sign-in --tenant ACCOUNT):";
    for (const auto& t : choices->tenants) {
      list.push_back({{"accountId", t.accountId}, {"name", t.slug}});
      text += "\n  " + t.accountId + "  " + t.slug;
      if (o.tenant && t.accountId == *o.tenant) chosen = &t;
    }
    // An account with a single organisation has nothing to choose.
    if (!o.tenant && choices->tenants.size() == 1) chosen = &choices->tenants.front();
    if (chosen == nullptr) {
      if (o.tenant) return fail(o, "the account has no organisation " + *o.tenant);
      print(o, {{"ok", false}, {"tenantSelectionRequired", true}, {"tenants", list}}, text);
      return 1;
    }
    // An organisation enrolled on this device signs in again with its stored key; any other is
    // enrolled from the listing.
    auto selected = chosen->enrolled
                        ? s.run(s.client()->reactivateTenant(choices->selectionId, chosen->accountId))
                        : s.run(s.client()->selectTenant(choices->selectionId, chosen->accountId));
    if (!selected) return fail(o, app::describe(selected.error()));
  }
  if (s.coordinator()) s.coordinator()->markAuthenticated();
  print(o, {{"ok", true}}, "signed in");
  return 0;
}

// Saves the provider configuration as it now stands; false when the host refuses it.
bool saveConfiguration(SignInSession& s, host::vpn::Configuration configuration) {
  auto& service = s.service();
  auto saved = s.run(app::awaitCallback<tl::expected<host::vpn::Configuration, host::vpn::Error>>(
      [&service, configuration = std::move(configuration)](auto done) mutable {
        service.save(std::move(configuration), std::move(done));
      }));
  return saved.has_value();
}

// Leaves the sign-out tombstone in the provider configuration's fence record, so the provider's
// start gate does not start on the old session. Nothing to do without a saved configuration.
std::optional<std::string> writeSignOutFence(SignInSession& s) {
  auto configuration = s.manager().installedConfiguration();
  if (!configuration || !configuration->protocol) return std::nullopt;
  auto* protocol = std::get_if<host::vpn::TunnelProviderProtocol>(&*configuration->protocol);
  if (protocol == nullptr) return std::nullopt;
  auto& values = protocol->providerConfiguration;
  if (!values) values.emplace();
  contract::FenceRecord fence;
  auto key = std::string(contract::kFenceConfigurationKey);
  if (auto it = values->find(key); it != values->end()) {
    if (const auto* data = it->second.get<host::Data>()) {
      std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data->bytes.data()),
                                          data->bytes.size());
      // An undecodable record is replaced; the provider refuses it anyway.
      if (auto previous = contract::FenceRecord::decode(bytes)) fence = *previous;
    }
  }
  fence.authLogoutGeneration += 1;
  fence.activeAuthEpoch = fence.authLogoutGeneration;
  if (RAND_bytes(fence.operationId.data(), static_cast<int>(fence.operationId.size())) != 1)
    std::abort();
  fence.tombstoneKind = contract::TombstoneKind::signOut;
  fence.pendingBits.insert(contract::FencePendingBits::signOutCleanup());
  auto encoded = fence.encode();
  (*values)[key] = host::Data{std::string(encoded.begin(), encoded.end())};
  if (!saveConfiguration(s, *configuration)) return "the sign-out could not be recorded for the tunnel";
  return std::nullopt;
}

// A first sign-in leaves the installation's fence record (an installation of its own, active,
// nothing pending) in the provider configuration: without one the provider cannot tell which
// installation a sign-in belongs to and refuses the organisation listing that follows it.
std::optional<std::string> ensureInstallationFence(SignInSession& s) {
  auto configuration = s.manager().installedConfiguration();
  if (!configuration || !configuration->protocol) return std::nullopt;
  auto* protocol = std::get_if<host::vpn::TunnelProviderProtocol>(&*configuration->protocol);
  if (protocol == nullptr) return std::nullopt;
  auto& values = protocol->providerConfiguration;
  if (!values) values.emplace();
  const auto key = std::string(contract::kFenceConfigurationKey);
  if (values->find(key) != values->end()) return std::nullopt;
  contract::FenceRecord fence;
  if (RAND_bytes(fence.installationId.data(), static_cast<int>(fence.installationId.size())) != 1)
    std::abort();
  fence.installationState = contract::InstallationState::active;
  auto encoded = fence.encode();
  (*values)[key] = host::Data{std::string(encoded.begin(), encoded.end())};
  if (!saveConfiguration(s, *configuration)) return "the installation could not be recorded for the tunnel";
  auto reloaded = s.run(s.manager().loadTunnelPreference());
  if (!reloaded) return app::describe(reloaded.error());
  return std::nullopt;
}

int signOut(SignInSession& s, const Options& o) {
  auto loaded = s.run(s.manager().loadExistingTunnelPreference());
  if (!loaded) return fail(o, app::describe(loaded.error()));
  if (auto* coordinator = s.coordinator()) {
    coordinator->revokeAuthentication();
    // Let the On-Demand switch-off run its course before stopping.
    s.runUntil([coordinator] { return !coordinator->isTeardownRunning(); });
  }
  auto reload = s.run(s.manager().loadExistingTunnelPreference());
  if (!reload) return fail(o, app::describe(reload.error()));
  if (auto failed = writeSignOutFence(s)) return fail(o, *failed);
  auto stopped = s.run(s.manager().stopFirstIfNeeded());
  if (!stopped) return fail(o, app::describe(stopped.error()));
  print(o, {{"ok", true}}, "signed out");
  return 0;
}

// `orvane second-factor status|prove --code-file F|cancel [--json]`: the second factor a held
// sign-in waits for. The code is read from a file (never the command line, never logged).
int secondFactor(SignInSession& s, const std::vector<std::string>& args) {
  Options o;
  std::string action;
  std::optional<std::string> codeFile;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--json") {
      o.json = true;
    } else if (args[i] == "--code-file" && i + 1 < args.size()) {
      codeFile = args[++i];
    } else if (action.empty() && (args[i] == "status" || args[i] == "prove" || args[i] == "cancel")) {
      action = args[i];
    } else {
      action.clear();
      break;
    }
  }
  if (action.empty() || (action == "prove") != codeFile.has_value()) {
    std::fputs("usage: orvane second-factor status|prove --code-file FILE|cancel [--json]\n", stderr);
    return 2;
  }
  auto loaded = s.run(s.manager().loadExistingTunnelPreference());
  if (!loaded) return fail(o, app::describe(loaded.error()));
  auto held = s.run(s.client()->secondFactorStepUp());
  if (!held) return fail(o, app::describe(held.error()));
  if (action == "status") {
    nlohmann::ordered_json out = {{"ok", true}, {"pending", held->pending}};
    if (held->accountId) out["accountId"] = *held->accountId;
    if (held->expiresInSeconds) out["expiresInSeconds"] = *held->expiresInSeconds;
    if (held->origin) out["origin"] = std::string(contract::rawValue(*held->origin));
    print(o, out, held->pending ? "a sign-in waits for its second factor" : "no sign-in waits for a second factor");
    return 0;
  }
  if (!held->pending || !held->stepUpId) return fail(o, "no sign-in waits for a second factor");
  const auto stepUpId = *held->stepUpId;
  if (action == "cancel") {
    auto cancelled = s.run(s.client()->cancelSecondFactor(stepUpId));
    if (!cancelled) return fail(o, app::describe(cancelled.error()));
    print(o, {{"ok", true}}, "the held sign-in was cancelled");
    return 0;
  }
  // The code file: small, a regular file; digits only once trimmed.
  std::string text;
  {
    std::error_code ec;
    if (!fs::is_regular_file(*codeFile, ec) || fs::file_size(*codeFile, ec) > 256 || ec) {
      return fail(o, "the code file is not a small regular file");
    }
    std::FILE* f = std::fopen(codeFile->c_str(), "rb");
    if (f == nullptr) return fail(o, "the code file cannot be read");
    char buffer[257];
    const auto n = std::fread(buffer, 1, 256, f);
    std::fclose(f);
    text.assign(buffer, n);
    OPENSSL_cleanse(buffer, sizeof buffer);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  auto code = digits ? contract::SecondFactorCodeDTO::make(text) : std::nullopt;
  OPENSSL_cleanse(text.data(), text.size());
  if (!code) return fail(o, "the code file does not hold a code of digits");
  const std::string attemptId = randomUuidText();
  auto proving = s.run(s.client()->proveSecondFactor(stepUpId, attemptId,
                                                     contract::SecondFactorMethodDTO::totp, *code));
  if (!proving) return fail(o, app::describe(proving.error()));
  // The outcome arrives with the held sign-in's state.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    auto now = s.run(s.client()->secondFactorStepUp());
    if (!now) return fail(o, app::describe(now.error()));
    if (now->attempt && now->attempt->attemptId == attemptId && now->attempt->finished) {
      const auto outcome = now->attempt->outcome.value_or(contract::SecondFactorOutcomeDTO::unknown);
      const std::string word(contract::rawValue(outcome));
      if (outcome == contract::SecondFactorOutcomeDTO::registered) {
        print(o, {{"ok", true}, {"outcome", word}}, "second factor " + word);
        return 0;
      }
      if (outcome == contract::SecondFactorOutcomeDTO::proved) {
        // Proved but not yet registered: the held organisation is selected again, as the
        // sign-in would have done.
        auto choices = s.run(s.client()->listMyTenants());
        if (!choices) return fail(o, app::describe(choices.error()));
        const contract::TenantInfoDTO* chosen = nullptr;
        for (const auto& t : choices->tenants) {
          if (held->accountId ? t.accountId == *held->accountId : choices->tenants.size() == 1) chosen = &t;
        }
        if (chosen == nullptr) return fail(o, "the held organisation is no longer listed");
        auto selected = chosen->enrolled
                            ? s.run(s.client()->reactivateTenant(choices->selectionId, chosen->accountId))
                            : s.run(s.client()->selectTenant(choices->selectionId, chosen->accountId));
        if (!selected) return fail(o, app::describe(selected.error()));
        if (s.coordinator()) s.coordinator()->markAuthenticated();
        print(o, {{"ok", true}, {"outcome", word}}, "second factor " + word + "; signed in");
        return 0;
      }
      print(o, {{"ok", false}, {"outcome", word}, {"error", "the second factor was refused: " + word}},
            "orvane: the second factor was refused: " + word, true);
      return 1;
    }
    if (!now->pending && !now->attempt) {
      return fail(o, "the held sign-in ended before the second factor was proved");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return fail(o, "no answer to the second factor in time");
}

}  // namespace

// -1 when the command is none of `sign-in`, `sign-out`, `second-factor`.
int run_signin_command(int argc, char** argv) {
  if (argc < 2) return -1;
  std::string command = argv[1];
  if (command == "second-factor") {
    auto config = app::TenantConfig::fromMainBundle();
    if (!config) {
      std::fprintf(stderr, "orvane: %s\n", config.error().description().c_str());
      return 1;
    }
    SignInSession session(*config);
    return secondFactor(session, std::vector<std::string>(argv + 2, argv + argc));
  }
  if (command != "sign-in" && command != "sign-out") return -1;
  auto options = parse(argc - 2, argv + 2, command == "sign-in");
  if (!options) {
    std::fputs("usage: orvane sign-in [--tenant ACCOUNT] [--json] | orvane sign-out [--json]\n",
               stderr);
    return 2;
  }
  auto config = app::TenantConfig::fromMainBundle();
  if (!config) {
    std::fprintf(stderr, "orvane: %s\n", config.error().description().c_str());
    return 1;
  }
  SignInSession session(*config);
  return command == "sign-in" ? signIn(session, *options) : signOut(session, *options);
}

}  // namespace orvane::cmd
