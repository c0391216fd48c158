/*
 * Answers the management calls of the local kit: device login, organisation listing, second
 * factor, sign-in settings and the device map feed. install registers the handlers; each parses
 * its request from the exchange and replies through it or returns a refusal. An SSO login is
 * checked by admit_sso, which rewrites the request into a setup-key login, so organisation_ enrols
 * both kinds the same way. prove_second_factor records account and session in proven_, under
 * proven_lock_, and admit_sso looks them up there, so a held account proves its code first and
 * then logs in again.
 */
#include "cmd/devnet/management_handlers.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <map>

#include <spdlog/spdlog.h>

#include "tests/support/mgmt/totp.h"

namespace orvane::devnet {
namespace {

// An account or device name as it may appear in a message: a label, else a placeholder.
std::string shown(const std::string& text) {
  // Keeps spaces, line breaks and unbounded text from a token out of log lines and replies:
  // "ann-1" is shown as it is, "Ann" or "a@b" becomes "(unnamed)".
  const bool plain =
      !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      });
  return plain ? text : "(unnamed)";
}

// The device an SSO sign-in of `account` into `organisation` registers: the one this key already
// holds, else the account's device there named like the request, else its first one not yet
// registered, else its first. Null when the account has none there (or the key belongs to
// another account's device, or to one of another organisation).
const Device* device_for_account(const Config& config, const std::string& account,
                                 const std::string& organisation,
                                 const pb::AuthenticateRequest& request,
                                 const std::optional<std::string>& held,
                                 const std::map<std::string, std::string>& registered) {
  // A key that already holds a device gets that one or nothing; there is no fallback to another
  // device of the account, so a sign-in cannot move a key between accounts or organisations.
  if (held) {
    const auto* d = config.device(*held);
    return d && d->user == account && d->organisation == organisation ? d : nullptr;
  }
  // One pass collects all three candidates. If an account owns a and b, a is registered and the
  // request names neither, b is chosen; once both are registered, a is. The result points into
  // config.devices, so the caller must keep config alive while using it.
  const Device* named = nullptr;
  const Device* first_free = nullptr;
  const Device* first = nullptr;
  for (const auto& d : config.devices) {
    // Devices without a user belong to no account and can be enrolled only with a setup key.
    if (d.user.empty() || d.user != account || d.organisation != organisation) continue;
    if (!first) first = &d;
    if (!first_free && !registered.count(d.name)) first_free = &d;
    const auto& aliases = request.dns_aliases();
    if (d.name == request.device_info().device_name() ||
        std::find(aliases.begin(), aliases.end(), d.name) != aliases.end()) {
      // The scan goes on after a match, so if the name and the aliases fit several devices, the
      // last in configuration order wins.
      named = &d;
    }
  }
  return named ? named : first_free ? first_free : first;
}

}  // namespace

// The handlers capture this, so this object must outlive the calls mgmt makes to them.
void ManagementHandlers::install(mgmt_test::FakeManagement& mgmt) {
  mgmt.on("Authenticate", [this](mgmt_test::Exchange& exchange) { return authenticate(exchange); });
  // The organisations a signed-in account may choose from: the first is open to every account
  // of its identity provider (a device is still needed to register), a further one to the
  // accounts with a device there.
  mgmt.on("ListTenants", [this](mgmt_test::Exchange& exchange) { return list_tenants(exchange); });
  // The second factor: an account the organisation demands one of lists its authenticator
  // app and proves it with the current code, for the sign-in session of its token.
  mgmt.on("ListSecondFactors",
          [this](mgmt_test::Exchange& exchange) { return list_second_factors(exchange); });
  mgmt.on("ProveSecondFactor",
          [this](mgmt_test::Exchange& exchange) { return prove_second_factor(exchange); });
  // idp_settings fills the reply in place; when it returns false the reply is dropped and the
  // caller learns that this flow is not offered.
  mgmt.on("GetBrowserLoginConfig", [this](mgmt_test::Exchange& exchange) {
    pb::BrowserLoginConfig reply;
    if (!idp_settings(SsoFlow::pkce, *reply.mutable_client_settings())) {
      return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no browser sign-in here");
    }
    exchange.reply(reply);
    return grpc::Status::OK;
  });
  mgmt.on("GetDeviceCodeConfig", [this](mgmt_test::Exchange& exchange) {
    pb::DeviceCodeConfig reply;
    if (!idp_settings(SsoFlow::device, *reply.mutable_client_settings())) {
      return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no device sign-in here");
    }
    exchange.reply(reply);
    return grpc::Status::OK;
  });
  // The callback returns only when feed_map does, so it lasts as long as the device's
  // subscription.
  mgmt.set_subscribe_feed(
      [this](const mgmt_test::Exchange& request, const auto& send, const auto& cancelled) {
        return feed_map(request, send, cancelled);
      });
}

tl::expected<VerifiedIdentity, std::string> ManagementHandlers::check_token(
    const std::string& token) const {
  // Without a verifier each token is refused with a reason, so the callers handle a missing
  // provider just like a bad token.
  if (!verifier_) return tl::unexpected(std::string("this organisation has no identity provider"));
  return verifier_->verify(token, std::chrono::system_clock::now());
}

grpc::Status ManagementHandlers::authenticate(mgmt_test::Exchange& exchange) {
  control::v1::AuthenticateRequest request;
  if (!request.ParseFromString(exchange.plaintext)) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "request does not parse");
  }
  control::v1::AuthenticateResponse reply;
  // A sign-in by SSO registers only with a token the identity provider really issued; the
  // device it registers is the account's, enrolled with that device's setup key.
  std::string account;
  // Noted before admit_sso runs, because that call clears the token from the request.
  const bool by_sso = !request.identity_token().empty();
  if (by_sso) {
    // On admission the request carries the chosen device's setup key and name, and account is
    // filled in. A refusal ends the login before organisation_ sees it.
    if (auto refused = admit_sso(request, exchange, account)) return *refused;
  }
  auto refused = organisation_.authenticate(request, exchange.sender_key, reply);
  // Done before looking at the outcome, so the key is wiped after a refusal too, whether the
  // client sent it or admit_sso put it there.
  if (!request.enrollment_key().empty()) {
    sodium_memzero(request.mutable_enrollment_key()->data(), request.enrollment_key().size());
  }
  if (!refused) {
    // A device that signs in by SSO is its account's: every login says whose.
    const auto config = organisation_.config();
    const auto name = organisation_.device_of(exchange.sender_key);
    const auto* device = name ? config->device(*name) : nullptr;
    // A setup-key login leaves account empty, so the owner comes from the configuration. If the
    // device has no user either, the reply names no principal.
    if (account.empty() && device) account = device->user;
    if (!account.empty()) reply.set_user_principal_id(account);
    if (by_sso && device) {
      spdlog::info("devnet: {} signed in by SSO as {}", device->name, shown(account));
    }
  }
  if (refused) {
    spdlog::info("devnet: login refused: {}", refused->message);
    return mgmt_test::refusal(grpc::StatusCode::PERMISSION_DENIED, refused->message,
                              refused->reason, "devnet.orvane");
  }
  spdlog::info("devnet: {} logged in", organisation_.device_of(exchange.sender_key).value_or("?"));
  exchange.reply(reply);
  return grpc::Status::OK;
}

// Returns nullopt when the sign-in may go on, else the refusal to send. The checks run in order:
// token, organisation, device, second factor. account, the setup key and the device name are
// written only after all have passed, so a refused request is left without them.
std::optional<grpc::Status> ManagementHandlers::admit_sso(pb::AuthenticateRequest& request,
                                                          const mgmt_test::Exchange& exchange,
                                                          std::string& account) {
  // identity holds its own strings, so the token can be wiped right after the check, before either
  // outcome is handled.
  auto identity = check_token(request.identity_token());
  sodium_memzero(request.mutable_identity_token()->data(), request.identity_token().size());
  request.clear_identity_token();
  if (!identity) {
    spdlog::info("devnet: SSO sign-in refused: {}", identity.error());
    return mgmt_test::refusal(grpc::StatusCode::PERMISSION_DENIED,
                              "the sign-in token is not valid: " + identity.error(),
                              "TOKEN_INVALID", "devnet.orvane");
  }
  const auto config = organisation_.config();
  // The organisation the sign-in is for; a request that names none means the first.
  const std::string tenant =
      request.account_id().empty() ? std::string(kFirstOrganisationId) : request.account_id();
  const auto* tenant_name = config->organisation_name(tenant);
  if (tenant_name == nullptr) {
    spdlog::info("devnet: SSO sign-in of account {} refused: no such organisation",
                 shown(identity->subject));
    return mgmt_test::refusal(
        grpc::StatusCode::PERMISSION_DENIED,
        "the account " + shown(identity->subject) + " has no such organisation", "TENANT_NOT_FOUND",
        "devnet.orvane");
  }
  // The device must be found before the second factor is asked for, so an account with no device
  // here is told that and not sent to prove a code first.
  const auto* device =
      device_for_account(*config, identity->subject, tenant, request,
                         organisation_.device_of(exchange.sender_key), organisation_.registered());
  if (device == nullptr) {
    spdlog::info("devnet: SSO sign-in of account {} refused: no device of its own",
                 shown(identity->subject));
    return mgmt_test::refusal(
        grpc::StatusCode::PERMISSION_DENIED,
        "the account " + shown(identity->subject) + " has no device in " + *tenant_name,
        "USER_NOT_ALLOWED", "devnet.orvane");
  }
  // Only accounts with a TOTP seed in the configuration are held; the others go straight through.
  if (config->identity_provider && config->identity_provider->totp_of(identity->subject)) {
    std::lock_guard lock(proven_lock_);
    // The key must be built exactly as in prove_second_factor. Account "ann" in session "s1" gives
    // "ann", a line break, "s1"; signing in again under session "s2" finds no entry and needs a
    // new proof.
    if (!proven_.count(identity->subject + "\n" + identity->session)) {
      spdlog::info("devnet: SSO sign-in of account {} held for its second factor",
                   shown(identity->subject));
      return mgmt_test::refusal(grpc::StatusCode::PERMISSION_DENIED,
                                "this organisation requires a second factor", "TENANT_MFA_REQUIRED",
                                "control.orvane.net");
    }
  }
  account = identity->subject;
  // Replaces any key the client sent. The lookup is dereferenced directly, so the device's
  // setup_key must name a key that the configuration holds.
  request.set_enrollment_key(std::string(config->setup_key(device->setup_key)->key.reveal()));
  // The client's own device name gives way to the configured one, so enrolment uses the device
  // picked above even when the request named another.
  request.mutable_device_info()->set_device_name(device->name);
  return std::nullopt;
}

grpc::Status ManagementHandlers::list_tenants(mgmt_test::Exchange& exchange) {
  pb::ListMyTenantsRequest request;
  if (!request.ParseFromString(exchange.plaintext)) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "request does not parse");
  }
  // The listing takes any valid token and does not look at the second factor, so an account can
  // see its organisations before proving one.
  auto identity = check_token(request.identity_token());
  sodium_memzero(request.mutable_identity_token()->data(), request.identity_token().size());
  if (!identity) {
    spdlog::info("devnet: organisation listing refused: {}", identity.error());
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                        "the sign-in token is not valid: " + identity.error());
  }
  pb::ListMyTenantsResponse reply;
  const auto config = organisation_.config();
  // Added without a membership test, so the reply has at least one entry, and the first
  // organisation comes first.
  auto* tenant = reply.add_tenants();
  tenant->set_tenant_id(std::string(kFirstOrganisationId));
  tenant->set_name(config->organisation);
  // A further organisation is listed to the accounts with a device there.
  for (const auto& other : config->other_organisations) {
    // With further organisations B and C and a device of the account only in B, the reply holds
    // the first organisation and B.
    const bool member =
        std::any_of(config->devices.begin(), config->devices.end(), [&](const Device& d) {
          return d.organisation == other.id && !d.user.empty() && d.user == identity->subject;
        });
    if (!member) continue;
    auto* more = reply.add_tenants();
    more->set_tenant_id(other.id);
    more->set_name(other.name);
  }
  reply.set_user_principal_id(identity->subject);
  exchange.reply(reply);
  return grpc::Status::OK;
}

grpc::Status ManagementHandlers::list_second_factors(mgmt_test::Exchange& exchange) {
  pb::ListSecondFactorsRequest request;
  if (!request.ParseFromString(exchange.plaintext)) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "request does not parse");
  }
  auto identity = check_token(request.identity_token());
  sodium_memzero(request.mutable_identity_token()->data(), request.identity_token().size());
  if (!identity) {
    return mgmt_test::refusal(grpc::StatusCode::UNAUTHENTICATED, "the sign-in token is not valid",
                              "SECOND_FACTOR_SESSION_INVALID", "control.orvane.net");
  }
  pb::ListSecondFactorsResponse reply;
  const auto config = organisation_.config();
  // Both lists stay empty for an account without a seed, which tells the client there is nothing
  // to prove. The reply does not say whether this session has already proved its factor.
  if (config->identity_provider && config->identity_provider->totp_of(identity->subject)) {
    reply.add_factors(pb::SECOND_FACTOR_METHOD_TOTP);
    reply.add_allowed_methods(pb::SECOND_FACTOR_METHOD_TOTP);
  }
  exchange.reply(reply);
  return grpc::Status::OK;
}

grpc::Status ManagementHandlers::prove_second_factor(mgmt_test::Exchange& exchange) {
  pb::ProveSecondFactorRequest request;
  if (!request.ParseFromString(exchange.plaintext)) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "request does not parse");
  }
  auto identity = check_token(request.identity_token());
  // Copied out because the request's field is zeroed two lines down, while the comparison comes
  // later.
  std::string code = request.code();
  sodium_memzero(request.mutable_identity_token()->data(), request.identity_token().size());
  sodium_memzero(request.mutable_code()->data(), request.code().size());
  if (!identity) {
    return mgmt_test::refusal(grpc::StatusCode::UNAUTHENTICATED, "the sign-in token is not valid",
                              "SECOND_FACTOR_SESSION_INVALID", "control.orvane.net");
  }
  const auto config = organisation_.config();
  // Null in two cases, no identity provider or no seed for this account; both end in the same
  // refusal as an unsupported method.
  const auto* seed =
      config->identity_provider ? config->identity_provider->totp_of(identity->subject) : nullptr;
  if (!seed || request.method() != pb::SECOND_FACTOR_METHOD_TOTP) {
    return mgmt_test::refusal(grpc::StatusCode::FAILED_PRECONDITION,
                              "no such second factor for this account",
                              "SECOND_FACTOR_METHOD_UNAVAILABLE", "control.orvane.net");
  }
  // The length is tested first, so an overlong code is refused without being compared at all.
  const bool matches = code.size() <= 16 && mgmt_test::totp_matches(seed->reveal(), code);
  // Comes before the branch, so the copy is wiped whether or not the code matched.
  sodium_memzero(code.data(), code.size());
  if (!matches) {
    spdlog::info("devnet: second factor of account {} refused", shown(identity->subject));
    return mgmt_test::refusal(grpc::StatusCode::INVALID_ARGUMENT,
                              "the second factor code was not accepted",
                              "SECOND_FACTOR_CODE_INVALID", "control.orvane.net");
  }
  {
    // The block releases the lock before logging and replying. Proving again in the same session
    // is harmless, since admit_sso only asks whether the entry is there.
    std::lock_guard lock(proven_lock_);
    proven_.insert(identity->subject + "\n" + identity->session);
  }
  spdlog::info("devnet: account {} proved its second factor", shown(identity->subject));
  exchange.reply(pb::ProveSecondFactorResponse());
  return grpc::Status::OK;
}

// Fills s and returns true only if the provider is running, configured and offers this flow. The
// test comes before the first write, so s is untouched on false.
bool ManagementHandlers::idp_settings(SsoFlow flow, pb::IdpClientSettings& s) const {
  const auto config = organisation_.config();
  if (!idp_ || !config->identity_provider || !config->identity_provider->offers(flow)) return false;
  const auto& provider = *config->identity_provider;
  s.set_oauth_client_id(provider.client_id);
  // An OpenID Connect ID token names the client as its audience, so the client id serves for both
  // fields.
  s.set_token_audience(provider.client_id);
  s.set_token_url(idp_->token_endpoint());
  // The openid scope is what makes a provider issue an ID token; email asks for the address that
  // verify reads when present.
  s.set_requested_scopes("openid email");
  s.set_prefer_id_token(true);
  // The browser flow needs a page to open and a loopback address to return to, whose port is the
  // configured redirect_port. The device flow has no callback, only an endpoint that issues codes.
  if (flow == SsoFlow::pkce) {
    s.set_authorize_url(idp_->authorization_endpoint());
    s.add_callback_urls("http://127.0.0.1:" + std::to_string(provider.redirect_port) + "/callback");
  } else {
    s.set_device_code_url(idp_->device_endpoint());
  }
  return true;
}

grpc::Status ManagementHandlers::feed_map(
    const mgmt_test::Exchange& request,
    const std::function<bool(const pb::DeviceStateUpdate&)>& send,
    const std::function<bool()>& cancelled) {
  const auto name = organisation_.device_of(request.sender_key);
  if (!name) {
    return mgmt_test::refusal(grpc::StatusCode::PERMISSION_DENIED, "this device is not registered",
                              "DEVICE_NOT_REGISTERED", "devnet.orvane");
  }
  spdlog::info("devnet: {} subscribed", *name);
  // Set only after the registration check, and paired with the call after the loop, which each
  // break also reaches.
  organisation_.set_online(request.sender_key, true);
  std::uint64_t sent = 0;
  while (!cancelled() && !stop_.load() && !down_.load()) {
    // Read before the map is built. If revision 5 is read and a change makes it 6 while the map is
    // made, sent becomes 5 and the next pass sends again; reading it afterwards could skip that
    // change.
    const auto now = organisation_.revision();
    if (now != sent) {
      if (!organisation_.device_of(request.sender_key)) break;  // enrolled again, or removed
      if (!send(organisation_.map_for(*name))) break;
      sent = now;
    }
    // The short limit brings the loop back to its conditions even when nothing changes, so
    // cancellation, stop_ and down_ are noticed soon.
    organisation_.wait_change(sent, std::chrono::milliseconds(100));
  }
  organisation_.set_online(request.sender_key, false);
  spdlog::info("devnet: {} left", *name);
  // Shutdown or a management outage is reported as UNAVAILABLE, which gRPC clients treat as worth
  // retrying; a cancelled feed, a failed send or a lost registration ends with OK.
  return stop_.load() || down_.load() ? grpc::Status(grpc::StatusCode::UNAVAILABLE, "shutting down")
                                      : grpc::Status::OK;
}

}  // namespace orvane::devnet
