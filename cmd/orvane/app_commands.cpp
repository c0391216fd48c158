// The tunnel's commands: status, up, down, the organisations of the account, and the saved
// configurations. A setup key is read from a file (never from the command line, where every
// user's `ps` shows it) and handed to the provider in the start options only.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "app/core_client/core_client_protocol.h"
#include "app/vpn/tunnel_start_errors.h"
#include "cmd/orvane/commands.h"
#include "cmd/orvane/fence_writer.h"
#include "cmd/orvane/leftovers.h"
#include "cmd/orvane/sign_in_need.h"
#include "cmd/orvane/status_view.h"
#include "cmd/orvane/tunnel_restart.h"
#include "lib/files/files.h"
#include "lib/secret/secret.h"
#include "lib/utf8/utf8.h"

namespace orvane::cmd {

namespace {

using contract::TunnelState;

StartContext contextOf(CommandSession& s, bool setupKey = false) {
  StartContext c;
  c.setupKey = setupKey;
  c.managementUrl = s.config().defaultMgmtURL;
  if (const auto& installed = s.manager().installedConfiguration()) {
    if (const auto* protocol = installed->providerProtocol(); protocol && protocol->serverAddress) {
      c.managementUrl = *protocol->serverAddress;
    }
  }
  c.providerLog = (s.roots().state / "log" / "provider.log").string();
  return c;
}

bool running(const TunnelState& state) {
  return !std::holds_alternative<TunnelState::Disconnected>(state.value());
}

// The setup key file: small, regular, not empty once trimmed; the sentence of its fault.
std::optional<secret::String> readSetupKey(const std::string& path, std::string& fault) {
  auto bytes = files::read_capped(path, 4096);
  if (!bytes) {
    using Kind = files::Error::Kind;
    switch (bytes.error().kind) {
      case Kind::NotFound:
        fault = "there is no such file";
        break;
      case Kind::NotRegularFile:
        fault = "it is not a regular file";
        break;
      case Kind::TooLarge:
        fault = "it is larger than a setup key (4 KiB)";
        break;
      case Kind::PermissionDenied:
        fault = "this user may not read it";
        break;
      default:
        fault = bytes.error().message();
        break;
    }
    return std::nullopt;
  }
  std::string_view key(*bytes);
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r' || key.back() == ' ')) {
    key.remove_suffix(1);
  }
  secret::String out(key);
  const bool text = utf8::is_valid(key);
  std::fill(bytes->begin(), bytes->end(), '\0');
  if (out.empty()) {
    fault = "it is empty";
    return std::nullopt;
  }
  // A setup key is text; other bytes are a wrong file, and could not be sent to the provider.
  if (!text) {
    fault = "it is not UTF-8 text (a setup key is a line of text)";
    return std::nullopt;
  }
  return out;
}

// Whether `key` has a setup key's form (a UUID as the management client reads one: 36 characters
// with hyphens or 32 hex digits, optionally braced or "urn:uuid:" prefixed). The service logs a
// device it knows in with its own key before it looks at any setup key, so a start that connected
// with a key of another form cannot have used it.
bool setupKeyForm(std::string_view key) {
  while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.remove_prefix(1);
  while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
  if (key.starts_with("urn:uuid:")) key.remove_prefix(9);
  if (key.size() == 38 && key.front() == '{' && key.back() == '}') key = key.substr(1, 36);
  const bool hyphenated = key.size() == 36;
  if (!hyphenated && key.size() != 32) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (key[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(key[i]))) {
      return false;
    }
  }
  return true;
}

std::string hostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "linux";
  return name;
}

bool connected(const TunnelState& state) {
  return std::holds_alternative<TunnelState::Connected>(state.value()) ||
         std::holds_alternative<TunnelState::RoutesChanged>(state.value());
}

// The state after a start has settled: the start's failure, or the provider's own. The
// channel's word that the tunnel runs is not the provider's that it is connected (a provider in
// sign-in mode runs one that carries nothing): while the provider says it connects, it is asked
// again until the command's limit.
TunnelState settledState(CommandSession& s) {
  auto state = s.manager().osTunnelState();
  if (std::holds_alternative<TunnelState::Disconnected>(state.value())) {
    auto error = s.run(s.manager().fetchLastDisconnectError());
    return app::TunnelStartErrors::liveState(
        error, app::TunnelStartErrors::DisconnectContext::startAttempt);
  }
  for (;;) {
    auto live = s.run(s.client()->status());
    if (!live) {
      // A provider that ended under the question: its start's failure, if it recorded one.
      if (std::holds_alternative<TunnelState::Disconnected>(s.manager().osTunnelState().value())) {
        auto error = s.run(s.manager().fetchLastDisconnectError());
        return app::TunnelStartErrors::liveState(
            error, app::TunnelStartErrors::DisconnectContext::startAttempt);
      }
      return TunnelState::connecting();
    }
    if (!std::holds_alternative<TunnelState::Connecting>(live->value())) return *live;
    s.checkDeadline();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

int answerStart(CommandSession& s, const Output& out, const StartContext& context,
                const std::string& keyNote) {
  auto state = settledState(s);
  if (std::holds_alternative<TunnelState::SignInRequired>(state.value())) {
    if (auto need = signInNeed(s)) return out.fail(need->sentence, {{"state", need->label()}});
  }
  const std::string sentence = stateSentence(state, context);
  if (connected(state)) {
    Json document{{"ok", true}, {"state", clean(state.logLabel(), 200)}};
    if (!keyNote.empty()) document["setupKey"] = keyNote;
    return out.done(document, keyNote.empty() ? sentence : sentence + "; " + keyNote);
  }
  return out.fail(sentence, {{"state", clean(state.logLabel(), 300)}});
}

}  // namespace

int status(CommandSession& s, const Args& args, const Output& out) {
  if (!args.positional.empty())
    return out.fail("`orvane status` takes no arguments", {}, kWrongUsage);
  std::string unreachableState;
  if (auto unreachable = providerUnreachable(s, &unreachableState)) {
    return out.fail(*unreachable, {{"state", unreachableState}});
  }
  StatusView view;
  if (auto failed = loadExisting(s, view.configured)) return out.fail(*failed);
  const auto context = contextOf(s);
  view.managementUrl = context.managementUrl;
  view.state = s.manager().osTunnelState();
  if (view.configured && running(view.state)) {
    // The provider's richer state and its peers, while its tunnel runs.
    if (auto session = s.run(s.client()->peerSessionSnapshot())) {
      view.state = session->tunnelState;
      view.peers = session->peerSnapshot;
      // The management and rendezvous connections; a provider that does not report them
      // leaves them unknown, never connected.
      auto diagnostics = s.run(s.client()->diagnostics());
      view.connections = diagnostics ? diagnostics->controlPlane : contract::ControlPlaneDiag{};
    } else if (auto live = s.run(s.client()->status())) {
      view.state = *live;
    }
    if (std::holds_alternative<TunnelState::SignInRequired>(view.state.value())) {
      if (auto need = signInNeed(s)) view.signIn.emplace(need->label(), need->sentence);
    }
    if (auto preferences = s.run(s.client()->getPreferences());
        preferences && !preferences->managementUrl.empty()) {
      view.managementUrl = preferences->managementUrl;
    }
  }
  return out.done(statusJson(view, context), statusText(view, context));
}

int up(CommandSession& s, const Args& args, const Output& out) {
  if (!args.positional.empty()) return out.fail("`orvane up` takes no arguments", {}, kWrongUsage);
  const auto keyFile = args.value("--setup-key-file");
  std::optional<secret::String> key;
  if (keyFile) {
    std::string fault;
    key = readSetupKey(*keyFile, fault);
    if (!key)
      return out.fail("cannot use the setup key file " + clean(*keyFile, 300) + ": " + fault, {},
                      kWrongUsage);
  }
  if (auto unreachable = providerUnreachable(s)) return out.fail(*unreachable);
  if (auto failed = loadEnsuring(s)) return out.fail(*failed);
  auto context = contextOf(s, key.has_value());
  if (!key) {
    // A signed-out device is not started on its old session: the way back in is named.
    if (auto fence = installedFence(s);
        fence && fence->tombstoneKind != contract::TombstoneKind::none) {
      return out.fail(
          fence->tombstoneKind == contract::TombstoneKind::signOut
              ? "this device is signed out: run `orvane sign-in`, or `orvane up "
                "--setup-key-file FILE` to enrol it again with a setup key"
              : "this device waits for a sign-in after its sign-out: run `orvane sign-in`",
          {{"state", "signedOut"}});
    }
    // A provider in sign-in mode runs a tunnel that carries nothing: it is neither connected nor
    // restarted over a sign-in that may be under way; what it needs is said.
    if (auto need = signInNeed(s)) return out.fail(need->sentence, {{"state", need->label()}});
    // The command line runs without the sign-in coordinator: every session passes.
    auto started = s.run(s.manager().startTunnelRecovering(app::AuthenticatedSession{}));
    if (!started) return out.fail(explain(s, started.error()));
    auto settled = s.run(s.manager().waitForOSSettled(app::TunnelStartTiming::appSettleTimeout));
    if (!settled) return out.fail(explain(s, settled.error()));
    return answerStart(s, out, context, "");
  }
  // A fresh enrolment the user asked for: a sign-out no longer holds the device back. The
  // provider owes the sign-out's clean-up (the old session's resume credential) at its next
  // start under the tombstone; that start is made first, and refused as it should be.
  if (auto fence = installedFence(s);
      fence && fence->tombstoneKind == contract::TombstoneKind::signOut &&
      fence->pendingBits.contains(contract::FencePendingBits::signOutCleanup())) {
    if (s.run(s.manager().startTunnelRecovering(app::AuthenticatedSession{}))) {
      (void)s.run(s.manager().waitForOSSettled(app::TunnelStartTiming::appSettleTimeout));
    }
  }
  if (auto failed = clearSignOutFence(s)) return out.fail(*failed);
  // The management service signs in a device it knows with that device's own key.
  const bool enrolled =
      std::holds_alternative<TunnelState::Connected>(s.manager().osTunnelState().value());
  const std::string deviceName = args.value("--device-name").value_or(hostName());
  // A start was taken when the tunnel runs, or when it failed with an error of its own (not one
  // recorded before, nor the channel closing under an old provider that was ending).
  const auto before = s.run(s.manager().fetchLastDisconnectError());
  auto failed = restartTunnel(
      s,
      [&] {
        return app::VPNManager::EnrolmentStartOptions{
            app::VPNManager::EnrolmentStartOptions::SetupKey{*key, deviceName}};
      },
      [&] {
        if (running(s.manager().osTunnelState())) return true;
        auto last = s.run(s.manager().fetchLastDisconnectError());
        return last && last != before && last->domain != host::ipc::kDomain;
      });
  if (failed) return out.fail(*failed);
  const bool unused = enrolled || !setupKeyForm(key->reveal());
  return answerStart(s, out, context,
                     unused ? "the setup key was not used: this device was already enrolled" : "");
}

int down(CommandSession& s, const Args& args, const Output& out) {
  if (!args.positional.empty())
    return out.fail("`orvane down` takes no arguments", {}, kWrongUsage);
  if (auto unreachable = providerUnreachable(s)) return out.fail(*unreachable);
  bool configured = false;
  if (auto failed = loadExisting(s, configured)) return out.fail(*failed);
  if (!configured) {
    // No configuration to stop through; a provider that still runs a tunnel is not "disconnected".
    auto probe = s.service().probe();
    if (probe.kind == host::vpn::ProviderProbe::Kind::answering &&
        probe.status != host::vpn::Status::disconnected) {
      return out.fail(
          "a provider runs a tunnel but no VPN configuration is saved; stop it with "
          "`orvane provider stop`");
    }
  }
  auto stopped = s.run(s.manager().stopFirstIfNeeded());
  if (!stopped) return out.fail(explain(s, stopped.error()));
  // A provider whose tunnel stopped ends, holding its channel without answering while it does:
  // it is given a moment. One that took the stop but still holds it after that has not stopped.
  if (s.service().probe().kind == host::vpn::ProviderProbe::Kind::notAnswering) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        s.deadline() - std::chrono::steady_clock::now());
    (void)s.service().wait_provider_gone(std::clamp<std::chrono::milliseconds>(
        left, std::chrono::milliseconds(0), std::chrono::seconds(5)));
  }
  // The provider took the stop. A lock this user may not read says nothing against it: the
  // stop is reported as done (a service manager starts the next provider when one is asked for).
  std::string after;
  if (auto unreachable = providerUnreachable(s, &after)) {
    if (after != "permissionDenied" || unreachable->find("provider's lock") == std::string::npos)
      return out.fail(*unreachable);
    return out.done({{"ok", true}, {"state", "disconnected"}},
                    "disconnected (the provider took the stop; `orvane status` shows the state)");
  }
  // A provider killed outright left its settings on the host, and none runs to remove them.
  const auto left =
      cleanUpAfterEndedProvider(s.roots(), host::vpn::provider_lock_of(s.service().socket()));
  using Left = LeftoverCleanUp::Outcome;
  switch (left.outcome) {
    case Left::nothing:
      break;
    case Left::removed:
      return out.done({{"ok", true}, {"state", "disconnected"}, {"removed", left.detail}},
                      "disconnected; removed " + left.detail +
                          ", left by a provider that ended without clearing them");
    case Left::needsRoot:
      return out.fail("the tunnel's resolver file " + left.detail +
                          " is still in place, and only root may restore it (a provider that "
                          "ended without clearing it left it there): run `orvane down` as root",
                      {{"state", "permissionDenied"}});
    case Left::namespaceOwned: {
      // Another installation's provider runs in this network namespace: its rule and resolver
      // file are its own, whatever an ended provider of this channel left.
      Json json{{"ok", true}, {"state", "disconnected"}};
      std::string owner = "another provider";
      if (left.owner) {
        json["namespaceOwner"] = *left.owner;
        owner = "provider process " + std::to_string(*left.owner);
      }
      return out.done(json, "disconnected; left the network namespace's settings alone: " + owner +
                                " owns them");
    }
    case Left::failed:
      return out.fail("disconnected, but the settings a provider that ended without clearing "
                          "them left were not all removed (" +
                          left.detail + "); the next provider start removes them",
                      {{"state", "disconnected"}});
  }
  return out.done({{"ok", true}, {"state", "disconnected"}}, "disconnected");
}

namespace {

Json tenantJson(const contract::TenantInfoDTO& t) {
  return {{"accountId", clean(t.accountId, 200)},
          {"name", clean(t.slug, 200)},
          {"enrolled", t.enrolled}};
}

int tenantList(CommandSession& s, const Output& out) {
  auto choices = s.run(s.client()->listMyTenants());
  if (!choices) return out.fail(explain(s, choices.error()));
  // The provider's listing names no current organisation: the active one is asked for apart.
  // A provider that cannot say still gets its listing shown, unmarked.
  if (!choices->currentTenant) {
    if (auto current = s.run(s.client()->currentTenant())) choices->currentTenant = *current;
  }
  Json list = Json::array();
  std::string text;
  for (const auto& t : choices->tenants) {
    list.push_back(tenantJson(t));
    bool current = choices->currentTenant && choices->currentTenant->accountId == t.accountId;
    text += (current ? "* " : "  ") + clean(t.accountId, 200) + "  " + clean(t.slug, 200) +
            (t.enrolled ? "" : "  (not joined)") + "\n";
  }
  if (text.empty()) text = "(no organisations)\n";
  text.pop_back();
  Json json{{"ok", true}, {"selectionId", clean(choices->selectionId, 200)}, {"tenants", list}};
  if (choices->currentTenant) json["currentTenant"] = tenantJson(*choices->currentTenant);
  return out.done(json, text);
}

// An enrolled organisation is activated as it stands; any other the listing offers is enrolled
// through the provider, which stops the old datapath and starts the new one.
int tenantSwitch(CommandSession& s, const Output& out, const std::string& accountId) {
  auto choices = s.run(s.client()->listMyTenants());
  if (!choices) return out.fail(explain(s, choices.error()));
  const contract::TenantInfoDTO* target = nullptr;
  for (const auto& t : choices->tenants) {
    if (t.accountId == accountId) target = &t;
  }
  if (target == nullptr) {
    return out.fail("the account has no organisation " + clean(accountId, 200) +
                    ": see `orvane tenant list`");
  }
  const bool enrolled = target->enrolled;
  auto moved = enrolled ? s.run(s.client()->switchTenant(accountId))
                        : s.run(s.client()->selectTenant(choices->selectionId, accountId));
  if (!moved) return out.fail(explain(s, moved.error()));
  std::string how = enrolled ? "switched" : "enrolled";
  return out.done({{"ok", true}, {"accountId", clean(accountId, 200)}, {"outcome", how}},
                  how + " to " + clean(accountId, 200));
}

}  // namespace

int tenant(CommandSession& s, const Args& args, const Output& out) {
  const auto& p = args.positional;
  const bool list = p.size() == 1 && p[0] == "list";
  const bool change = p.size() == 2 && p[0] == "switch";
  if (!list && !change) {
    return out.fail("use `orvane tenant list` or `orvane tenant switch ACCOUNT_ID`", {},
                    kWrongUsage);
  }
  if (auto unreachable = providerUnreachable(s)) return out.fail(*unreachable);
  bool configured = false;
  if (auto failed = loadExisting(s, configured)) return out.fail(*failed);
  return list ? tenantList(s, out) : tenantSwitch(s, out, p[1]);
}

int config(CommandSession& s, const Args& args, const Output& out) {
  const auto& p = args.positional;
  if (p.size() == 2 && p[0] == "remove") {
    auto removed = s.service().remove_configuration(p[1]);
    if (!removed) return out.fail(lowerFirst(clean(removed.error().description, 600)));
    const auto path = clean(removed->string(), 600);
    return out.done({{"ok", true}, {"removed", path}}, "removed " + path);
  }
  if (p.size() != 1 || p[0] != "list") {
    return out.fail("use `orvane config list` or `orvane config remove ID`", {}, kWrongUsage);
  }
  auto files = s.service().configuration_files();
  if (!files) return out.fail(lowerFirst(clean(files.error().description, 600)));
  Json list = Json::array();
  std::string text;
  for (const auto& file : *files) {
    using State = host::vpn::ConfigurationFile::State;
    const char* state = file.state == State::ok          ? "ok"
                        : file.state == State::unsafe    ? "refused"
                        : file.state == State::forbidden ? "not permitted"
                                                         : "damaged";
    // A file's name is anyone's who may write the folder: it reaches no terminal as it stands.
    const auto path = clean(file.path.string(), 600);
    Json entry{{"id", clean(file.name, 200)}, {"path", path}, {"state", state}};
    std::string detail = file.problem;
    if (file.configuration) {
      const auto* protocol = file.configuration->providerProtocol();
      const bool ours =
          protocol && protocol->providerBundleIdentifier == s.manager().providerBundleIdentifier();
      entry["provider"] = protocol && protocol->providerBundleIdentifier
                              ? Json(clean(*protocol->providerBundleIdentifier, 200))
                              : Json(nullptr);
      entry["enabled"] = file.configuration->isEnabled;
      detail = ours ? "this application's" : "another application's";
    } else {
      entry["problem"] = file.problem;
    }
    list.push_back(std::move(entry));
    text += clean(file.name, 64) + "  " + state + "  " + detail + "  " + path + "\n";
  }
  if (text.empty())
    text = "(no configurations in " + s.service().configurations_folder().string() + ")\n";
  text.pop_back();
  return out.done({{"ok", true},
                   {"folder", s.service().configurations_folder().string()},
                   {"configurations", list}},
                  text);
}

}  // namespace orvane::cmd
