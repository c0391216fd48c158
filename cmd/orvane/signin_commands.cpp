// `orvane sign-in [--tenant ACCOUNT]`, `orvane sign-out` and `orvane second-factor
// status|prove --code-file F|cancel`: a thin driver of the application's sign-in machinery
// against the tunnel provider.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>

#include "app/core_client/core_client_protocol.h"
#include "app/runtime/completion.h"
#include "app/signin/sso_attempt.h"
#include "cmd/orvane/commands.h"
#include "cmd/orvane/fence_writer.h"
#include "cmd/orvane/sign_in_need.h"
#include "cmd/orvane/tunnel_restart.h"

namespace orvane::cmd {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using app::AppError;
using contract::ProviderResponse;

std::string randomUuidText() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return contract::Uuid(bytes).text();
}

// The provider's words in a reply are cleaned before they reach a terminal.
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
    if (auto* url =
            std::get_if<contract::BeginSsoAuthResult::AuthorizationUrl>(&started->value())) {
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

// Whether the provider is up and waits for a sign-in (as after one that failed).
bool waitsForSignIn(CommandSession& s) {
  if (!std::holds_alternative<contract::TunnelState::Connected>(
          s.manager().osTunnelState().value()))
    return false;
  auto live = s.run(s.client()->status());
  return live && std::holds_alternative<contract::TunnelState::SignInRequired>(live->value());
}

// The provider started in sign-in mode: a start that is not taken, or after which the provider
// does not wait for a sign-in, is tried again.
std::optional<std::string> startForSignIn(CommandSession& s) {
  return restartTunnel(
      s,
      [] {
        return app::VPNManager::EnrolmentStartOptions{
            app::VPNManager::EnrolmentStartOptions::AuthMode{}};
      },
      [&s] { return waitsForSignIn(s); });
}

// The attempt withdrawn, here and at the provider, once the command's limit has passed: the
// withdrawal gets a moment of its own (the session's watchdog allows a few seconds more).
void withdrawAfterLimit(CommandSession& s, std::shared_ptr<app::SSOAttemptAdmission> admission,
                        app::SSOAttemptRef attempt, const std::string& attemptId) {
  auto done = std::make_shared<bool>(false);
  auto client = s.client();
  asio::co_spawn(
      s.io(),
      [admission, attempt, client, attemptId, done]() -> asio::awaitable<void> {
        auto cancel = admission->cancelAndClear(attempt);
        co_await std::move(cancel);
        auto withdraw = client->cancelSso(attemptId);
        co_await std::move(withdraw);
        auto end = admission->endLiveIfAny();
        co_await std::move(end);
        *done = true;
      },
      asio::detached);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!*done && std::chrono::steady_clock::now() < until) {
    s.io().restart();
    s.io().run_one_until(until);
  }
}

}  // namespace

int signIn(CommandSession& s, const Args& args, const Output& out) {
  if (!args.positional.empty())
    return out.fail("`orvane sign-in` takes no arguments", {}, kWrongUsage);
  const auto tenant = args.value("--tenant");
  if (auto unreachable = providerUnreachable(s)) return out.fail(*unreachable);
  if (auto failed = loadEnsuring(s)) return out.fail(*failed);
  if (auto failed = ensureInstallationFence(s)) return out.fail(*failed);
  // A sign-in the user asked for is the way back in after a sign-out.
  if (auto failed = admitSignInAfterSignOut(s)) return out.fail(*failed);
  // A provider that already waits for a sign-in takes the next as it is: stopping it would end
  // its process for nothing. When the one taken so turns out to have no sign-in to begin (its
  // session ended instead), it is started in sign-in mode once more.
  bool reused = waitsForSignIn(s);
  std::optional<ProviderResponse> outcome;
  bool interrupted = false;
  std::string attemptId;
  for (bool start = !reused; !outcome; start = true) {
    if (start) {
      if (auto failed = startForSignIn(s)) return out.fail(*failed);
    }

    auto bridge = app::AuthHoldBridge::make();
    auto admission = app::SSOAttemptAdmission::make(s.io().get_executor(), bridge,
                                                    std::make_shared<app::LiveSSOAttemptMirror>());
    attemptId = randomUuidText();
    auto begun = s.run(admission->beginResult(attemptId, signInBody(s.client(), attemptId)));
    if (begun.kind != app::SSOAttemptAdmission::BeginResult::Kind::started)
      return out.fail("a sign-in is already in progress");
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

    // The command's limit may pass while the provider works on the sign-in or the browser step
    // waits for the person: that is said as it is, and the attempt is withdrawn.
    bool addressShown = false;
    std::optional<ProviderResponse> answered;
    try {
      ProviderResponse first = s.run(bridge->awaitAuthorizationUrl(
          attempt->id, app::authipc::authorizationUrlTimeoutNanoseconds, {}));
      answered = first;
      if (auto* url = std::get_if<contract::reply::AuthorizationUrl>(&first.value())) {
        const std::string address = clean(url->url, 4096);
        if (out.json()) {
          out.done({{"authorizationUrl", address}}, "");
        } else {
          std::printf("Open this address to sign in: %s\n", address.c_str());
          std::fflush(stdout);
        }
        addressShown = true;
        answered =
            s.run(bridge->awaitResult(attempt->id, app::authipc::ssoResultTimeoutNanoseconds, {}));
      }
    } catch (const TimedOut& timedOut) {
      signals.cancel();
      withdrawAfterLimit(s, admission, attempt, attemptId);
      const std::string within = std::to_string(timedOut.limit.count()) + " s";
      if (addressShown) {
        return out.fail("the browser step was not finished within " + within +
                            ", and the sign-in was withdrawn: run `orvane sign-in` again and "
                            "finish it in the browser, or give more time with --timeout SECONDS",
                        {{"state", "browserStepNotFinished"}});
      }
      return out.fail("the provider gave no address to sign in at within " + within +
                          " (it may not reach the management service; see its log " +
                          (s.roots().state / "log" / "provider.log").string() +
                          "), and the sign-in was withdrawn: try again, or give more time with "
                          "--timeout SECONDS",
                      {{"state", "noSignInAddress"}});
    }
    ProviderResponse result = *answered;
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
    if (interrupted) return out.fail("sign-in cancelled");
    return out.fail("the sign-in did not complete: " + plainWords(clean(error->message, 1000)));
  }
  // A completed sign-in this command ends without choosing its organisation can never be stored:
  // it is withdrawn at the provider, where it would otherwise hold every other user out until it
  // lapses.
  struct Withdrawal {
    CommandSession& s;
    const std::string& attemptId;
    bool kept = false;
    ~Withdrawal() {
      if (!kept) s.run(s.client()->cancelSso(attemptId));
    }
  } withdrawal{s, attemptId};
  const auto* completion = std::get_if<contract::SsoAuthCompletionDTO>(&result.value());
  if (completion == nullptr) return out.fail("the provider gave no sign-in result");
  if (completion->kind == contract::SsoAuthCompletionKind::tenantSelectionRequired) {
    auto choices = s.run(s.client()->listMyTenants());
    if (!choices) return out.fail(explain(s, choices.error()));
    const contract::TenantInfoDTO* chosen = nullptr;
    Json list = Json::array();
    std::string text = "Choose an organisation (orvane sign-in --tenant ACCOUNT):";
    for (const auto& t : choices->tenants) {
      list.push_back({{"accountId", clean(t.accountId, 200)}, {"name", clean(t.slug, 200)}});
      text += "\n  " + clean(t.accountId, 200) + "  " + clean(t.slug, 200);
      if (tenant && t.accountId == *tenant) chosen = &t;
    }
    // An account with a single organisation has nothing to choose.
    if (!tenant && choices->tenants.size() == 1) chosen = &choices->tenants.front();
    if (chosen == nullptr) {
      if (tenant) return out.fail("the account has no organisation " + clean(*tenant, 200));
      if (out.json()) {
        out.done({{"ok", false}, {"tenantSelectionRequired", true}, {"tenants", list}}, "");
      } else {
        std::printf("%s\n", text.c_str());
      }
      return kFailed;
    }
    // From here the provider says what becomes of the sign-in: a refused move ends it there, and
    // one held for a second factor waits for `orvane second-factor`.
    withdrawal.kept = true;
    // An organisation enrolled on this device signs in again with its stored key; any other is
    // enrolled from the listing.
    auto selected =
        chosen->enrolled
            ? s.run(s.client()->reactivateTenant(choices->selectionId, chosen->accountId))
            : s.run(s.client()->selectTenant(choices->selectionId, chosen->accountId));
    if (!selected) return out.fail(explain(s, selected.error()));
  }
  withdrawal.kept = true;
  if (s.coordinator()) s.coordinator()->markAuthenticated();
  // Signed in: a sign-out recorded before no longer holds the tunnel back.
  if (auto failed = clearSignOutFence(s)) return out.fail(*failed);
  return out.done({{"ok", true}}, "signed in");
}

int signOut(CommandSession& s, const Args& args, const Output& out) {
  if (!args.positional.empty())
    return out.fail("`orvane sign-out` takes no arguments", {}, kWrongUsage);
  if (auto unreachable = providerUnreachable(s)) return out.fail(*unreachable);
  bool configured = false;
  if (auto failed = loadExisting(s, configured)) return out.fail(*failed);
  if (!configured) {
    // Nothing to sign out, and revoking the session here would save a configuration, setting the
    // device up with the default management service. A provider that still runs a tunnel is not
    // signed out.
    auto probe = s.service().probe();
    if (probe.kind == host::vpn::ProviderProbe::Kind::answering &&
        probe.status != host::vpn::Status::disconnected) {
      return out.fail(
          "a provider runs a tunnel but no VPN configuration is saved; stop it with "
          "`orvane provider stop`");
    }
    return out.done({{"ok", true}, {"configured", false}},
                    "this device has no VPN configuration, so nothing to sign out: `orvane "
                    "sign-in` or `orvane up --setup-key-file FILE` sets it up");
  }
  if (auto* coordinator = s.coordinator()) {
    coordinator->revokeAuthentication();
    // Let the On-Demand switch-off run its course before stopping.
    s.runUntil([coordinator] { return !coordinator->isTeardownRunning(); });
  }
  if (auto failed = loadExisting(s, configured)) return out.fail(*failed);
  if (auto failed = writeSignOutFence(s)) return out.fail(*failed);
  auto stopped = s.run(s.manager().stopFirstIfNeeded());
  if (!stopped) return out.fail(explain(s, stopped.error()));
  return out.done({{"ok", true}},
                  "signed out; `orvane sign-in` or `orvane up --setup-key-file FILE` brings this "
                  "device back");
}

// The second factor a held sign-in waits for. The code is read from a file (never the command
// line, never logged).
int secondFactor(CommandSession& s, const Args& args, const Output& o) {
  const auto& p = args.positional;
  const std::string action = p.size() == 1 ? p[0] : "";
  const auto codeFile = args.value("--code-file");
  if ((action != "status" && action != "prove" && action != "cancel") ||
      (action == "prove") != codeFile.has_value()) {
    return o.fail("use `orvane second-factor status`, `prove --code-file FILE` or `cancel`", {},
                  kWrongUsage);
  }
  if (auto unreachable = providerUnreachable(s)) return o.fail(*unreachable);
  bool configured = false;
  if (auto failed = loadExisting(s, configured)) return o.fail(*failed);
  auto held = s.run(s.client()->secondFactorStepUp());
  if (!held) {
    // Another user's sign-in: whose it is and what it waits for, and nothing of it to act on.
    if (auto whose = anotherUsersSignIn(held.error())) {
      const bool pending = whose->find("held for its second factor") != std::string::npos;
      if (action == "status") {
        return o.done({{"ok", true}, {"pending", pending}, {"yours", false}, {"whose", *whose}},
                      *whose);
      }
      return o.fail(*whose, {{"state", "anotherUsersSignIn"}});
    }
    return o.fail(explain(s, held.error()));
  }
  if (action == "status") {
    Json doc = {{"ok", true}, {"pending", held->pending}};
    if (held->accountId) doc["accountId"] = clean(*held->accountId, 200);
    if (held->expiresInSeconds) doc["expiresInSeconds"] = *held->expiresInSeconds;
    if (held->origin) doc["origin"] = std::string(contract::rawValue(*held->origin));
    return o.done(doc, held->pending ? "a sign-in waits for its second factor"
                                     : "no sign-in waits for a second factor");
  }
  if (!held->pending || !held->stepUpId) return o.fail("no sign-in waits for a second factor");
  const auto stepUpId = *held->stepUpId;
  if (action == "cancel") {
    auto cancelled = s.run(s.client()->cancelSecondFactor(stepUpId));
    if (!cancelled) return o.fail(explain(s, cancelled.error()));
    return o.done({{"ok", true}}, "the held sign-in was cancelled");
  }
  // The code file: small, a regular file; digits only once trimmed.
  std::string text;
  {
    std::error_code ec;
    if (!fs::is_regular_file(*codeFile, ec) || fs::file_size(*codeFile, ec) > 256 || ec) {
      return o.fail("the code file " + clean(*codeFile, 300) + " is not a small regular file", {},
                    kWrongUsage);
    }
    std::FILE* f = std::fopen(codeFile->c_str(), "rb");
    if (f == nullptr)
      return o.fail("the code file " + clean(*codeFile, 300) + " cannot be read", {}, kWrongUsage);
    char buffer[257];
    const auto n = std::fread(buffer, 1, 256, f);
    std::fclose(f);
    text.assign(buffer, n);
    OPENSSL_cleanse(buffer, sizeof buffer);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  const bool digits = !text.empty() && std::all_of(text.begin(), text.end(),
                                                   [](char c) { return c >= '0' && c <= '9'; });
  auto code = digits ? contract::SecondFactorCodeDTO::make(text) : std::nullopt;
  OPENSSL_cleanse(text.data(), text.size());
  if (!code) return o.fail("the code file does not hold a code of digits", {}, kWrongUsage);
  const std::string attemptId = randomUuidText();
  auto proving = s.run(s.client()->proveSecondFactor(stepUpId, attemptId,
                                                     contract::SecondFactorMethodDTO::totp, *code));
  if (!proving) return o.fail(explain(s, proving.error()));
  // The outcome arrives with the held sign-in's state; the command's limit bounds the wait.
  for (;;) {
    auto now = s.run(s.client()->secondFactorStepUp());
    if (!now) return o.fail(explain(s, now.error()));
    if (now->attempt && now->attempt->attemptId == attemptId && now->attempt->finished) {
      const auto outcome =
          now->attempt->outcome.value_or(contract::SecondFactorOutcomeDTO::unknown);
      const std::string word(contract::rawValue(outcome));
      if (outcome == contract::SecondFactorOutcomeDTO::registered) {
        return o.done({{"ok", true}, {"outcome", word}}, "second factor " + word);
      }
      if (outcome == contract::SecondFactorOutcomeDTO::proved) {
        // Proved but not yet registered: the held organisation is selected again, as the
        // sign-in would have done.
        auto choices = s.run(s.client()->listMyTenants());
        if (!choices) return o.fail(explain(s, choices.error()));
        const contract::TenantInfoDTO* chosen = nullptr;
        for (const auto& t : choices->tenants) {
          if (held->accountId ? t.accountId == *held->accountId : choices->tenants.size() == 1)
            chosen = &t;
        }
        if (chosen == nullptr) return o.fail("the held organisation is no longer listed");
        auto selected =
            chosen->enrolled
                ? s.run(s.client()->reactivateTenant(choices->selectionId, chosen->accountId))
                : s.run(s.client()->selectTenant(choices->selectionId, chosen->accountId));
        if (!selected) return o.fail(explain(s, selected.error()));
        if (s.coordinator()) s.coordinator()->markAuthenticated();
        return o.done({{"ok", true}, {"outcome", word}}, "second factor " + word + "; signed in");
      }
      return o.fail("the second factor was refused: " + word, {{"outcome", word}});
    }
    if (!now->pending && !now->attempt) {
      return o.fail("the held sign-in ended before the second factor was proved");
    }
    s.checkDeadline();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace orvane::cmd
