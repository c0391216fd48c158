// Sign-in: the setup-key login, the SSO availability probe, the interactive sign-in, the
// registration flow and the Register dispatch with the identity commit behind them.
#include <limits>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/auth/blocking.h"
#include "core/auth/register_flow.h"
#include "core/encryption/sealed_box.h"
#include "core/mgmt_client/auth/device.h"
#include "core/mgmt_client/auth/pkce.h"
#include "core/profile/config_schema.h"
#include "core/store/tenant_store.h"
#include "lib/log/log.h"

namespace orvane::auth {
namespace {

using mgmt_client::auth::AuthError;
using mgmt_client::auth::DeviceAuthorization;
using mgmt_client::auth::PkceProviderConfig;
using mgmt_client::auth::PreparedPkceAuthorization;
using mgmt_client::auth::TokenInfo;
using C = OrvaneError::Case;
namespace keys = profile::keys;

std::shared_ptr<spdlog::logger> log() {
  return logging::logger("Core");
}

// A setup key made of nothing but Unicode white space counts as no key, so complete_register sends
// such input down the path without a setup key instead of treating it as a key login.
bool blank(std::string_view text) {
  return mgmt_client::system_info::trim_unicode_space_view(text).empty();
}

// True when the server answered NotFound or Unimplemented, which probe_sso reads as "this sign-in
// kind is not offered". An error without a client error or without a status, such as a purely
// local failure, gives false and so is reported as a failure rather than read as an answer.
bool unsupported(const AuthError& error) {
  const auto* inner = error.client_error();
  if (inner == nullptr || inner->status() == nullptr) return false;
  const auto code = inner->status()->code;
  return code == rpc::StatusCode::NotFound || code == rpc::StatusCode::Unimplemented;
}

bool permission_denied(const ClientError& error) {
  return error.kind() == ClientError::Kind::Rpc && error.status() != nullptr &&
         error.status()->code == rpc::StatusCode::PermissionDenied;
}

// Meant for a decision already known not to be Owned: Mismatch maps to its own error and every
// other value, Owned included, falls to PrincipalUnavailable.
OrvaneError owner_error(OwnerDecision decision) {
  return OrvaneError(decision == OwnerDecision::Mismatch ? C::PrincipalMismatch
                                                         : C::PrincipalUnavailable);
}

// The chosen interactive flow; the browser configuration is kept whenever it was fetched.
struct PreparedFlow {
  // run_interactive_flow moves the browser alternative out of this variant, so a PreparedFlow can
  // be run once.
  std::variant<PreparedPkceAuthorization, DeviceAuthorization> flow;
  // Stays readable after the flow has run, since the callers hand it to capture_resume_material
  // afterwards. It may be set beside a device flow, when the browser configuration was fetched but
  // its preparation failed, and is empty when the configuration could not be fetched.
  std::optional<PkceProviderConfig> pkce_config;
};

// Tries the browser sign-in first and falls back to the device sign-in on a failure of either
// browser step, fetching the configuration or preparing it. The client is taken by reference and
// must outlive the task, while the HTTP client and the clock are held in the coroutine's own
// frame.
Task<Result<PreparedFlow>> prepare_interactive_flow(const Client& client,
                                                     mgmt_client::auth::SharedIdpHttpClient http,
                                                     std::shared_ptr<async::Clock> clock) {
  std::optional<PkceProviderConfig> kept;
  std::optional<AuthError> held;
  auto awaited_1 = client.pkce_authorization(http);
  auto pkce = co_await std::move(awaited_1);
  if (pkce) {
    kept = pkce->config;
    pkce->clock = clock;
    auto awaited_2 = pkce->prepare();
    auto prepared = co_await std::move(awaited_2);
    if (prepared) co_return PreparedFlow{std::move(*prepared), std::move(kept)};
    if (prepared.error().kind() == AuthError::Kind::RedirectPortHeld) {
      log()->warn("browser sign-in unavailable ({}); trying the device sign-in instead",
                  prepared.error().redacted());
      // Set for a held redirect port alone. After another preparation failure this stays empty,
      // and if the device sign-in fails too, it is the device error that the caller gets.
      held = std::move(prepared.error());
    }
  }
  auto awaited_3 = client.device_authorization(http);
  auto device = co_await std::move(awaited_3);
  // The organization offers the browser sign-in and another program holds its port: that is the
  // failure to report, not that of a device sign-in the organization may not offer.
  if (!device && held) co_return tl::unexpected(map_auth_error(std::move(*held)));
  if (!device) co_return tl::unexpected(map_auth_error(std::move(device.error())));
  device->clock = clock;
  co_return PreparedFlow{std::move(*device), std::move(kept)};
}

// Runs the prepared flow with the host's help and gives the token set.
Task<Result<std::pair<TokenInfo, SsoFlow>>> run_interactive_flow(
    PreparedFlow& prepared, std::shared_ptr<AuthCallbacks> callbacks) {
  if (auto* pkce = std::get_if<PreparedPkceAuthorization>(&prepared.flow)) {
    auto delegate = std::make_shared<CallbackDelegate>(callbacks);
    // The authorization is moved into the call, which leaves a moved-from object in the variant.
    // pkce_config is a separate member and is not touched by this.
    auto task = PreparedPkceAuthorization::authorize(std::move(*pkce), delegate);
    auto tokens = co_await std::move(task);
    if (!tokens) co_return tl::unexpected(map_auth_error(std::move(tokens.error())));
    co_return std::make_pair(std::move(*tokens), SsoFlow::Pkce);
  }
  auto& device = std::get<DeviceAuthorization>(prepared.flow);
  auto awaited_4 = device.request_authorization();
  auto info = co_await std::move(awaited_4);
  if (!info) co_return tl::unexpected(map_auth_error(std::move(info.error())));
  // The code must reach the user before the wait below begins, because the wait ends successfully
  // only after the user has entered or confirmed it. The complete address is optional in the
  // device flow, so it is opened only when the server sent one.
  show_device_code(*callbacks, std::string(info->verification_uri.reveal()),
                   std::string(info->user_code.reveal()));
  if (!info->verification_uri_complete.empty())
    open_url(*callbacks, std::string(info->verification_uri_complete.reveal()));
  auto awaited_5 = device.wait_for_token(*info);
  auto tokens = co_await std::move(awaited_5);
  if (!tokens) co_return tl::unexpected(map_auth_error(std::move(tokens.error())));
  co_return std::make_pair(std::move(*tokens), SsoFlow::DeviceCode);
}

}  // namespace

// ---- Register dispatch ----

tl::expected<RegisterLease, ClientError> lease_register_token(SessionCell& session,
                                                              RegisterTokenSource source) {
  // Every refusal has the kind RequestBuild, whatever the cause: a poisoned lock, a replaced
  // session, an expired token or another hold. register_build_session_expiry looks for exactly
  // this kind and then reads the session state to tell an expired session from other build
  // failures.
  const auto refused = [] { return tl::unexpected(ClientError::plain(ClientError::Kind::RequestBuild)); };
  auto guard = try_lock(session);
  if (!guard) return refused();
  auto& state = **guard;
  if (source.kind == RegisterTokenSource::Kind::StepUp) {
    // The hold must be the very one the operation began with. If it has been replaced by a newer
    // one, its id differs and the lease is refused, so a held token is not sent on behalf of an
    // earlier step-up.
    auto leased = state.step_up_lease(state.now());
    if (!leased || leased->second != source.hold_id) return refused();
    // A step-up lease reports no sid and no flow. Should such a Register be refused for a second
    // factor, tenant_register_mfa_refusal would therefore classify it as TenantMfaRequired and
    // drop the hint, so no further hold is made from it.
    return RegisterLease{std::move(leased->first), false, sso_flow::kNone};
  }
  // The generation check, the lease and the reading of the sid and flow facts happen under one
  // lock, so the facts belong to the token that is returned with them.
  if (state.generation() != source.generation) return refused();
  auto leased = state.lease(source.generation);
  if (!leased) return refused();
  return RegisterLease{std::move(*leased), state.id_token_sid_present, state.sso_flow};
}

// The caller passes a source, not a token; the token is leased from the session when the client
// runs the builder with the server's key. The client is a reference and must stay alive until the
// task ends. The other arguments are copied into the coroutine frame, where the builder, which
// captures by reference, can reach them during the await.
Task<tl::expected<LoginResponse, ClientError>> dispatch_register(RegisterTokenSource source,
                                                                 const Client& client,
                                                                 LoginParameters parameters,
                                                                 SharedSession session,
                                                                 std::shared_ptr<FactsCell> facts) {
  auto builder = [&](const Client& c, const encryption::PublicKey& server)
      -> tl::expected<mgmt_client::login::RegisterEnvelope, ClientError> {
    auto lease = lease_register_token(*session, source);
    if (!lease) return tl::unexpected(std::move(lease.error()));
    auto request = c.token_free_sso_register_request(parameters, "");
    auto sealed = c.encrypt_sso_register_request(server, std::move(request), lease->lease.token.reveal());
    if (!sealed) return tl::unexpected(std::move(sealed.error()));
    const bool id_token = !lease->lease.id_token.empty();
    auto envelope = mgmt_client::login::RegisterEnvelope::make(
        std::move(*sealed),
        id_token ? std::optional<std::string_view>(lease->lease.id_token.reveal()) : std::nullopt);
    // Recorded last, once the envelope exists. A failure earlier in the builder leaves the facts
    // unrecorded, which captured_dispatch_facts reports in the log. The values come from the same
    // lease as the token sent, so a later refusal is judged by what the server received and not by
    // the session's state at that time.
    facts->record({id_token, lease->sid_present, lease->flow});
    return envelope;
  };
  auto awaited_6 = client.login_or_register_with_builder(parameters, builder);
  auto outcome = co_await std::move(awaited_6);
  if (!outcome) co_return tl::unexpected(std::move(outcome.error()));
  co_return std::move(outcome->response);
}

RegisterDispatchFacts captured_dispatch_facts(const FactsCell& facts) {
  if (facts.recorded()) return *facts.recorded();
  log()->warn("register: failed before a Register was built; no dispatch facts");
  return {};
}

// Tells whether a Register that could not be built failed because the session ended. Gives none
// for other error kinds and for a build failure in a session that is still current; a poisoned
// lock counts as expired.
std::optional<TenantListError> register_build_session_expiry(const ClientError& error,
                                                             SessionCell& session, Generation g) {
  if (error.kind() != ClientError::Kind::RequestBuild) return std::nullopt;
  auto guard = try_lock(session);
  if (!guard) return TenantListError::SessionExpired;
  auto& state = **guard;
  // Reads and resets the flag in one step, so one expiry is reported once and does not colour a
  // later build failure. This happens before the generation check, which means the flag is
  // consumed even when the generation differs as well.
  const bool marker = std::exchange(state.lease_expired, false);
  if (marker || state.generation() != g) return TenantListError::SessionExpired;
  return std::nullopt;
}

// ---- the identity commit ----

Result<void> commit_pending_identity(const std::optional<PendingIdentity>& pending,
                                     const std::optional<std::string>& owner_digest) {
  // With nothing pending there is nothing to write, and success is returned without opening the
  // profile. Callers may therefore pass their pending identity on unconditionally.
  if (!pending || !pending->profile) return {};
  auto preferences = pending->profile->preferences();
  std::optional<profile::ConnectionDigest> fingerprint;
  if (auto current = preferences->connection_fingerprint()) fingerprint = *current;
  // Failures from here on leave through this helper. It compares against the fingerprint taken
  // before the write, because a write that reports an error may still have changed the file;
  // sessions running on the former inputs must then be stopped although the commit failed.
  const auto fail = [&](OrvaneError error) -> Result<void> {
    preferences->stop_sessions_if_failed_commit_became_visible(fingerprint);
    return tl::unexpected(std::move(error));
  };
  const auto encoding = [] { return configuration_error(profile::texts::kIdentityEncoding); };
  auto pending_key = encryption::decode_key(pending->private_key.reveal());
  if (!pending_key) return fail(encoding());

  profile::ConnectionDigest before{}, after{};
  {
    // Reading, checking and writing share one transaction, so the decision to write the key rests
    // on the same contents that the write replaces. The block ends before the sessions are
    // stopped, which releases the transaction first.
    auto transaction = preferences->exact_file().transaction();
    auto read = transaction.read();
    if (!read) return fail(from_profile_error(profile::read_error(read.error())));
    // The loaded view (defaults filled in) is for checks and digests; the write merges only the
    // keys set here into the file as read, so every other member stays as it is.
    auto loaded = profile::load_config(*read);
    if (!loaded) return fail(from_profile_error(loaded.error()));
    // The file contents are moved out here, after load_config has used them. A profile without a
    // file starts from an empty object, so the write creates one holding just the keys set below.
    auto document = *read ? std::move(**read)
                          : *mgmt_client::config::OpaqueConfig::from_snapshot_slice("{}");
    auto& view = loaded->config;
    if (const auto* ssh = view.get(keys::kSshKey); ssh != nullptr && !ssh->is_string())
      return fail(configuration_error("profile SSH identity has an invalid encoding"));
    bool write_key = false;
    // Three outcomes: an absent or empty stored key is filled with the pending one; an equal key
    // is left alone; a different key fails the commit, since the server has just accepted the
    // pending key and the profile would otherwise keep an identity that did not take part in the
    // login. The comparison is made on decoded keys, not on their text.
    if (const auto* stored = view.get(keys::kPrivateKey);
        stored == nullptr || (stored->is_string() && stored->get_ref<const std::string&>().empty())) {
      write_key = true;
    } else if (!stored->is_string()) {
      return fail(encoding());
    } else {
      auto stored_key = encryption::decode_key(stored->get_ref<const std::string&>());
      if (!stored_key) return fail(encoding());
      if (!secret::equal(*stored_key, *pending_key))
        return fail(configuration_error("profile device identity changed during authentication"));
    }
    // Must be taken before the view is changed below; otherwise both digests would be equal and no
    // session would be seen as affected by the commit.
    auto digest_before = profile::config_connection_digest(view);
    if (!digest_before) return fail(from_profile_error(digest_before.error()));
    before = *digest_before;
    bool changed = false;
    if (write_key) {
      const profile::Json value(std::string(pending->private_key.reveal()));
      // Each new value goes into both copies: the view, so that the second digest reflects it, and
      // the document, which is what gets written. Setting only one would make the digest and the
      // file disagree.
      view.set(keys::kPrivateKey, value);
      document.set(keys::kPrivateKey, value);
      changed = true;
    }
    if (owner_digest) {
      view.set(keys::kOwnerPrincipalDigest, profile::Json(*owner_digest));
      document.set(keys::kOwnerPrincipalDigest, profile::Json(*owner_digest));
      changed = true;
    }
    auto digest_after = profile::config_connection_digest(view);
    if (!digest_after) return fail(from_profile_error(digest_after.error()));
    after = *digest_after;
    // When the key was already stored and no owner digest was given, the file is not rewritten and
    // both digests are equal.
    if (changed) {
      auto written = transaction.write(document);
      if (!written) return fail(from_profile_error(profile::write_error(written.error())));
    }
  }
  preferences->stop_sessions_for_changed_inputs(before, after);
  return {};
}

// Keeps the session lock for the whole commit, file access included. The generation can therefore
// not change between the check and the write, and an identity obtained in a replaced session is
// not stored. Since it may block for as long as the write takes, complete_register runs it through
// blocking().
Result<void> commit_pending_identity_if_current(SessionCell& session, Generation g,
                                                const std::optional<PendingIdentity>& pending,
                                                const std::optional<std::string>& owner_digest) {
  auto guard = try_lock(session);
  if (!guard)
    return tl::unexpected(OrvaneError::Authentication(std::string(texts::kSessionStateUnavailable)));
  if ((*guard)->generation() != g) return tl::unexpected(authentication_session_expired());
  return commit_pending_identity(pending, owner_digest);
}

// ---- refused Registers ----

tl::expected<mgmt_client::proto::SealedEnvelope, ClientError> encrypted_list_request(
    const TokenLease& lease, const encryption::PublicKey& server,
    const encryption::PrivateKey& key) {
  return mgmt_client::login::encrypt_list_my_tenants_request(server, key, lease.token);
}

// True means the denial stands. It does so when the listing failed or holds fewer than two
// tenants: with 0 or 1 there is no choice to offer, so the refusal is final, whereas 2 tenants
// give false and the user can be asked to pick one.
bool classify_register_denial_probe(
    const tl::expected<mgmt_client::login::MyTenantsListing, ClientError>& listing) {
  return !listing || listing->tenants.size() < 2;
}

// Lists the user's tenants with the same token source the refused Register used. If the session
// was replaced in between, the lease inside the seal is refused, the request cannot be built and
// the denial stands.
Task<bool> probe_register_denial_memberships(const Client& client, SharedSession session,
                                             RegisterTokenSource source) {
  auto seal = [&](const encryption::PublicKey& server) -> mgmt_client::login::Sealed {
    auto lease = lease_register_token(*session, source);
    if (!lease) return tl::unexpected(std::move(lease.error()));
    return encrypted_list_request(lease->lease, server, client.private_key());
  };
  auto awaited_7 = client.list_my_tenants_with(seal);
  auto listing = co_await std::move(awaited_7);
  co_return classify_register_denial_probe(listing);
}

// Settles the session after a second-factor refusal and returns how to report it. Depending on the
// state, the live session becomes a step-up hold, is cleared, or is left alone because a newer one
// has taken its place. The caller must not drop the session again afterwards.
TenantListError tenant_register_mfa_refusal(SessionCell& session, ResumeCell& resume,
                                            Generation captured, RegisterDispatchFacts facts,
                                            std::optional<StepUpKindHint> hint) {
  TenantListError kind = TenantListError::TenantMfaRequired;
  if (!facts.id_token_sent) {
    log()->warn("register: tenant requires a second factor but no ID token was available; "
                "classified TenantMfaRequired");
  } else if (!facts.sid_present) {
    log()->warn("register: tenant requires a second factor but the ID token carries no sid; "
                "classified TenantMfaRequired");
  } else if (facts.flow == sso_flow::kPkce) {
    kind = TenantListError::TenantMfaSetupRequired;
  }
  // A hold is made only for a browser sign-in whose ID token was sent and carried a sid. A
  // device-code sign-in with both still ends as TenantMfaRequired, and without a hint the session
  // is cleared below.
  if (kind != TenantListError::TenantMfaSetupRequired) hint.reset();

  auto resume_guard = try_lock(resume);
  auto session_guard = try_lock(session);
  if (!resume_guard || !session_guard) {
    // Degrade to clearing the session, over the poisoned locks.
    auto r = resume.lock_ignoring_poison();
    auto s = session.lock_ignoring_poison();
    s->clear();
    r->reset();
    return kind;
  }
  auto& state = **session_guard;
  if (state.generation() != captured) {
    log()->info("register: tenant second-factor refusal arrived after the session was replaced; "
                "kept the newer session");
    return kind;
  }
  if (hint) {
    // The material comes from the hint when it has not been published yet, as in
    // complete_register, or is taken out of the shared cell on request. If no hold results, it is
    // destroyed with this block.
    std::optional<SsoResumeMaterial> material = std::move(hint->material);
    if (hint->take_cell_material) material = std::exchange(**resume_guard, std::nullopt);
    // One reading serves every check and both new deadlines, so the lifetime is computed from the
    // same instant at which the tokens were found valid.
    const Moment now = state.now();
    if (state.hold && state.hold->lapsed(now)) state.hold.reset();
    auto& live = state.live;
    const auto remaining = live.remaining_seconds_at(now);
    const bool id_ahead = live.id_token_wall_deadline && live.id_token_monotonic_deadline &&
                          now.wall < *live.id_token_wall_deadline &&
                          now.mono < *live.id_token_monotonic_deadline;
    bool held = false;
    // A hold needs the captured session still live, both tokens present and both ahead on both
    // clocks. A session that was itself reinstated from a hold is excluded, so a repeated refusal
    // after a step-up ends in clearing instead of another hold.
    if (state.generation_value == captured && !state.reinstated && !live.token.empty() &&
        !live.id_token.empty() && remaining && !live.is_expired(now) && id_ahead) {
      // The shorter of the two clocks counts, cut to whole seconds. With 600.7 s left on the wall
      // clock and 610 s on the monotonic clock, the result is 600. If the access token has 480 s
      // left, the lifetime becomes 480; with 3600 s left on both tokens, the cap of 900 decides.
      // Less than one whole second gives 0 and no hold.
      const auto id_left = std::min(
          std::chrono::duration_cast<std::chrono::seconds>(*live.id_token_wall_deadline - now.wall),
          std::chrono::duration_cast<std::chrono::seconds>(*live.id_token_monotonic_deadline - now.mono));
      std::uint64_t lifetime = std::min<std::uint64_t>(
          static_cast<std::uint64_t>(std::max<std::int64_t>(id_left.count(), 0)), 4294967295ULL);
      lifetime = std::min<std::uint64_t>(lifetime, *remaining);
      lifetime = std::min<std::uint64_t>(lifetime, 900);
      // Both counters are raised below. At their maximum they would wrap to zero and an old hold
      // id or generation could match again, so in that case no hold is made and the session is
      // cleared.
      const bool counters_ok = state.last_hold_id != std::numeric_limits<std::uint64_t>::max() &&
                               state.generation_value != kMaxGeneration;
      if (lifetime > 0 && counters_ok) {
        StepUpHold hold;
        hold.origin.kind = hint->kind;
        hold.origin.system_info = std::move(hint->system_info);
        hold.origin.store = std::move(hint->store);
        hold.origin.resume = std::move(material);
        hold.wall_deadline = now.wall + std::chrono::seconds(lifetime);
        hold.monotonic_deadline = now.mono + std::chrono::seconds(lifetime);
        hold.id = state.last_hold_id + 1;
        hold.held = std::move(live);
        // Moving from an std::optional leaves it engaged, so the old deadlines would stay behind
        // in the live cell. Assigning a fresh cell removes them and leaves the session empty.
        live = SsoTokenCell();
        hold.id_token_sid_present = state.id_token_sid_present;
        hold.sso_flow = state.sso_flow;
        // Operations that began with the former session now fail their generation check. The
        // tenant selection and the facts about the live token are reset with it, since they
        // described a session that now exists only inside the hold.
        ++state.generation_value;
        state.last_hold_id = hold.id;
        state.selection.reset();
        state.lease_expired = false;
        state.id_token_sid_present = false;
        state.sso_flow = sso_flow::kNone;
        // Replaces a previous hold, if one is still there. Its id is lower than the new one, so a
        // step-up working on it is refused from now on.
        state.hold = std::move(hold);
        (*resume_guard)->reset();
        log()->info("register: tenant second-factor refusal; kept the session for a step-up");
        held = true;
      }
    }
    if (held) return kind;
  }
  // Reached without a hint or when the session did not qualify for a hold. Clearing raises the
  // generation, so work still under way with the refused token is turned away as well.
  state.clear();
  (*resume_guard)->reset();
  return kind;
}

// ---- setup-key login ----

Task<Result<void>> AuthClient::login_setup_key(std::string setup_key, std::string device) {
  auto claim = authentication_operation();
  if (!claim) return ready<void>(tl::unexpected(claim.error()));
  auto context = operation_context();
  if (!context) return ready<void>(tl::unexpected(context.error()));
  auto authority = operation_authority();
  if (!authority) return ready<void>(tl::unexpected(authority.error()));
  // The body is a lambda without captures and takes its state as parameters. Parameters are moved
  // into the coroutine frame and last until it ends, whereas captures would live in the lambda
  // object, which is gone when this method returns the task. The claim lives in that frame too,
  // and so spans the whole login.
  auto body = [](OperationClaim claim, AuthOperationContext context, std::string authority,
                 ProfilePtr profile, std::optional<PendingIdentity> pending, std::string setup_key,
                 std::string device) -> Task<Result<void>> {
    // The profile's owner is checked before connecting, so a profile that may not be used for this
    // authority does not consume the setup key.
    auto awaited_8 = blocking(claim, [profile, authority] {
      return evaluate_profile_owner(profile.get(), authority, "");
    });
    auto decision = co_await std::move(awaited_8);
    if (decision != OwnerDecision::Owned)
      co_return tl::unexpected(OrvaneError(C::PrincipalUnavailable));
    auto provider = std::make_shared<HostSystemInfoWithHostname>(device);
    auto awaited_9 = context.connect_with_provider(provider);
    auto client = co_await std::move(awaited_9);
    if (!client) co_return tl::unexpected(client.error());
    LoginParameters parameters;
    parameters.setup_key.assign(setup_key);
    auto awaited_10 = client->login_or_register(parameters);
    auto outcome = co_await std::move(awaited_10);
    if (!outcome) co_return tl::unexpected(map_client_error(std::move(outcome.error())));
    // The identity is stored only after the server has accepted the login; a refused key leaves
    // the profile as it was.
    auto awaited_11 = blocking(claim, [pending] {
      return commit_pending_identity(pending, std::nullopt);
    });
    auto committed = co_await std::move(awaited_11);
    co_return committed;
  };
  return guarded<void>(callbacks_,
                       body(std::move(*claim), std::move(*context), std::move(*authority), profile_,
                            pending_identity(), std::move(setup_key), std::move(device)));
}

// ---- SSO availability and the interactive sign-in ----

Task<Result<bool>> AuthClient::probe_sso() {
  // Takes no operation claim and does not touch the session, as it reads configuration only.
  // NotFound for the browser sign-in followed by Unimplemented for the device sign-in gives false.
  // Another error on the first request is returned at once, without asking for the second.
  auto context = operation_context();
  if (!context) return ready<bool>(tl::unexpected(context.error()));
  auto body = [](AuthOperationContext context) -> Task<Result<bool>> {
    auto awaited_12 = context.connect();
    auto client = co_await std::move(awaited_12);
    if (!client) co_return tl::unexpected(client.error());
    auto awaited_13 = client->get_pkce_authorization_config();
    auto pkce = co_await std::move(awaited_13);
    if (pkce) co_return true;
    if (!unsupported(pkce.error())) co_return tl::unexpected(map_auth_error(std::move(pkce.error())));
    auto awaited_14 = client->get_device_authorization_config();
    auto device = co_await std::move(awaited_14);
    if (device) co_return true;
    if (unsupported(device.error())) co_return false;
    co_return tl::unexpected(map_auth_error(std::move(device.error())));
  };
  return guarded<bool>(callbacks_, body(std::move(*context)));
}

Task<Result<tenant_list::SsoIdentity>> AuthClient::authenticate_sso() {
  using Identity = tenant_list::SsoIdentity;
  auto claim = authentication_operation();
  if (!claim) return ready<Identity>(tl::unexpected(claim.error()));
  // Captured before the user interaction, which can take minutes. If the session is replaced
  // meanwhile, install_sso_credential_if_current refuses the late credential instead of
  // overwriting the newer session.
  auto generation = authentication_generation();
  if (!generation) return ready<Identity>(tl::unexpected(generation.error()));
  auto context = operation_context();
  if (!context) return ready<Identity>(tl::unexpected(context.error()));
  auto authority = operation_authority();
  if (!authority) return ready<Identity>(tl::unexpected(authority.error()));
  auto body = [](std::shared_ptr<AuthClient> self, OperationClaim claim, Generation generation,
                 AuthOperationContext context, std::string authority) -> Task<Result<Identity>> {
    auto awaited_15 = context.connect();
    auto client = co_await std::move(awaited_15);
    if (!client) co_return tl::unexpected(client.error());
    // Stays armed across the early returns below and is disarmed after both the credential and its
    // resume material are in place, so a half-finished sign-in does not count as a success.
    SsoTokenDropGuard drop(self->session());
    auto awaited_16 = prepare_interactive_flow(*client, context.idp_http(), self->options().clock);
    auto prepared = co_await std::move(awaited_16);
    if (!prepared) co_return tl::unexpected(prepared.error());
    auto awaited_17 = run_interactive_flow(*prepared, self->callbacks());
    auto tokens = co_await std::move(awaited_17);
    if (!tokens) co_return tl::unexpected(tokens.error());
    // Read as soon as the tokens arrive, because the credential's deadlines are derived from this
    // moment; a later reading would make the tokens seem to last longer than they do.
    const auto issued = self->options().clock->now();
    Identity identity;
    if (tokens->first.email) identity.email.assign(tokens->first.email->reveal());
    const auto credential = SsoCredential::from_token_info(tokens->first, issued);
    const SsoPath path{SsoPath::Kind::Picker, tokens->second};
    auto installed = install_sso_credential_if_current(*self->session(), generation, credential, path);
    if (!installed) co_return tl::unexpected(installed.error());
    auto material = capture_resume_material(
        tokens->first, prepared->pkce_config ? &*prepared->pkce_config : nullptr, authority,
        self->scope_switch(), self->refresh_switch());
    auto published = publish_resume_material(*self->resume_cell(), std::move(material));
    if (!published) co_return tl::unexpected(published.error());
    drop.disarm();
    (void)claim;
    co_return identity;
  };
  return guarded<Identity>(callbacks_, body(shared_from_this(), std::move(*claim), *generation,
                                            std::move(*context), std::move(*authority)));
}

// ---- registration ----

namespace {

// Filled by position in register_flow, so the order of these members must match the initialiser
// there.
struct RegisterInputs {
  std::shared_ptr<AuthClient> self;
  OperationClaim claim;
  Generation generation = 0;
  AuthOperationContext context;
  std::string authority;
  std::optional<PendingIdentity> pending;
  std::string setup_key;
  SystemInfoPtr system_info;
  StorePtr store;
};

// Takes the first path that applies: a login with the setup key, a login of a device the server
// already knows, or an interactive sign-in followed by a Register with its token. The first two
// store the pending identity without an owner digest; the third adds the digest of the signed-in
// principal. The inputs, the claim among them, live in the frame until the end.
Task<Result<RegisterOutcome>> complete_register(RegisterInputs in) {
  auto awaited_18 = in.context.connect_with_provider(in.system_info);
  auto client = co_await std::move(awaited_18);
  if (!client) co_return tl::unexpected(client.error());
  const ProfilePtr profile = in.self->profile();
  LoginParameters parameters;
  parameters.setup_key.assign(in.setup_key);

  if (!blank(in.setup_key)) {
    auto awaited_19 = blocking(in.claim, [profile, authority = in.authority] {
      return evaluate_profile_owner(profile.get(), authority, "");
    });
    auto decision = co_await std::move(awaited_19);
    if (decision != OwnerDecision::Owned) co_return tl::unexpected(owner_error(decision));
    auto awaited_20 = client->login_or_register(parameters);
    auto outcome = co_await std::move(awaited_20);
    if (!outcome) co_return tl::unexpected(map_client_error(std::move(outcome.error())));
    auto awaited_21 = blocking(in.claim, [pending = in.pending] {
      return commit_pending_identity(pending, std::nullopt);
    });
    auto committed = co_await std::move(awaited_21);
    if (!committed) co_return tl::unexpected(committed.error());
    co_return RegisterOutcome::OrdinaryLogin;
  }

  // An attempt without user interaction. RegistrationRequired is the one error that leads on to
  // the interactive path; a network failure, for example, is reported without opening a browser.
  auto awaited_22 = client->login_or_register(parameters);
  auto login = co_await std::move(awaited_22);
  if (login) {
    if (in.pending) {
      auto awaited_23 = blocking(in.claim, [profile, authority = in.authority] {
        return evaluate_profile_owner(profile.get(), authority, "");
      });
      auto decision = co_await std::move(awaited_23);
      if (decision != OwnerDecision::Owned)
        co_return tl::unexpected(OrvaneError(C::PrincipalUnavailable));
    }
    auto awaited_24 = blocking(in.claim, [pending = in.pending] {
      return commit_pending_identity(pending, std::nullopt);
    });
    auto committed = co_await std::move(awaited_24);
    if (!committed) co_return tl::unexpected(committed.error());
    co_return RegisterOutcome::OrdinaryLogin;
  }
  if (login.error().kind() != ClientError::Kind::RegistrationRequired)
    co_return tl::unexpected(map_client_error(std::move(login.error())));

  // Interactive path.
  if (in.store) {
    // Asked before the interactive flow, so a store that already has an enrolled slot for this
    // authority is refused without bothering the user to sign in. Callers that pass no store skip
    // this check.
    auto awaited_25 = blocking(in.claim, [store = in.store, authority = in.authority] {
      return store->has_enrolled_slot_for_authority(authority);
    });
    auto slot = co_await std::move(awaited_25);
    if (!slot) co_return tl::unexpected(store::to_orvane_error(slot.error()));
    if (*slot) co_return tl::unexpected(OrvaneError(C::RegistrationRequired));
  }
  auto awaited_26 = prepare_interactive_flow(*client, in.context.idp_http(),
                                                    in.self->options().clock);
  auto prepared = co_await std::move(awaited_26);
  if (!prepared) co_return tl::unexpected(prepared.error());
  auto awaited_27 = run_interactive_flow(*prepared, in.self->callbacks());
  auto tokens = co_await std::move(awaited_27);
  if (!tokens) co_return tl::unexpected(tokens.error());
  const auto issued = in.self->options().clock->now();
  SsoTokenDropGuard drop(in.self->session());
  const auto credential = SsoCredential::from_token_info(tokens->first, issued);
  auto installed = install_sso_credential_if_current(
      *in.self->session(), in.generation, credential, {SsoPath::Kind::Interactive, tokens->second});
  if (!installed) co_return tl::unexpected(installed.error());
  // Installing the credential gives the generation to use from here on; in.generation belongs to
  // the session before the sign-in and would no longer match.
  const Generation current = *installed;
  auto material = capture_resume_material(
      tokens->first, prepared->pkce_config ? &*prepared->pkce_config : nullptr, in.authority,
      in.self->scope_switch(), in.self->refresh_switch());
  if (auto ensured = ensure_auth_generation(*in.self->session(), current); !ensured)
    co_return tl::unexpected(ensured.error());

  LoginParameters register_parameters;
  // Names the session by generation and carries no token. Both the Register and the later
  // membership probe lease from it, and both are refused once the session has been replaced.
  const auto source = RegisterTokenSource::of_generation(current);
  auto facts = std::make_shared<FactsCell>();
  auto awaited_28 = dispatch_register(source, *client, register_parameters,
                                               in.self->session(), facts);
  auto registered = co_await std::move(awaited_28);
  if (registered) {
    const std::string principal = registered->user_principal_id();
    auto awaited_29 = blocking(in.claim, [profile, authority = in.authority, principal] {
      // The principal is known only from the server's reply, so ownership is checked now and
      // before the commit, which keeps another user's identity out of this profile.
      return evaluate_profile_owner(profile.get(), authority, principal);
    });
    auto decision = co_await std::move(awaited_29);
    if (decision != OwnerDecision::Owned) co_return tl::unexpected(owner_error(decision));
    const auto digest = principal::owner_digest(in.authority, principal);
    auto awaited_30 = blocking(
        in.claim, [session = in.self->session(), current, pending = in.pending, digest] {
          return commit_pending_identity_if_current(*session, current, pending, digest);
        });
    auto committed = co_await std::move(awaited_30);
    if (!committed) co_return tl::unexpected(committed.error());
    // Published after the commit, so the shared cell does not hold resume material for a
    // registration whose identity was not stored.
    auto published = publish_resume_material(*in.self->resume_cell(), std::move(material));
    if (!published) co_return tl::unexpected(published.error());
    drop.disarm();
    co_return RegisterOutcome::InteractiveRegistration;
  }
  const ClientError& refusal = registered.error();
  if (refusal.is_tenant_mfa_required()) {
    std::optional<StepUpKindHint> hint;
    // The hint, and with it the chance of a step-up hold, requires the refusal to carry the
    // tenant's reason. Without it the session is cleared. The material travels in the hint because
    // it has not been published to the shared cell at this point.
    if (refusal.carries_tenant_mfa_reason()) {
      StepUpKindHint h;
      h.material = std::move(material);
      h.system_info = in.system_info;
      h.store = in.store;
      hint = std::move(h);
    }
    const TenantListError kind =
        tenant_register_mfa_refusal(*in.self->session(), *in.self->resume_cell(), current,
                                    captured_dispatch_facts(*facts), std::move(hint));
    // The call above has already decided what becomes of the session, so the guard must not act on
    // it again.
    drop.disarm();
    log()->warn("interactive register: tenant requires a second factor mapped={}", name(kind));
    co_return tl::unexpected(to_orvane_error(kind));
  }
  if (permission_denied(refusal)) {
    // A denial may mean that the user belongs to several tenants and has not chosen one. With two
    // or more memberships the session and its resume material are kept for the selection;
    // otherwise the guard stays armed and the original denial is returned below.
    auto awaited_31 = probe_register_denial_memberships(*client, in.self->session(), source);
    const bool keep = !co_await std::move(awaited_31);
    if (keep) {
      drop.disarm();
      auto published = publish_resume_material(*in.self->resume_cell(), std::move(material));
      if (!published) co_return tl::unexpected(published.error());
      co_return RegisterOutcome::TenantSelectionRequired;
    }
  }
  co_return tl::unexpected(map_client_error(std::move(registered.error())));
}

}  // namespace

// Collects the claim, the generation, the context and the authority before the coroutine is
// created, so the operation is bound to the session that existed at the time of the call. The
// first failure is returned as a finished task.
Task<Result<RegisterOutcome>> register_flow(std::shared_ptr<AuthClient> self, StorePtr store,
                                            std::string setup_key, types::SystemInfo system_info) {
  auto claim = self->authentication_operation();
  if (!claim) return ready<RegisterOutcome>(tl::unexpected(claim.error()));
  auto generation = self->authentication_generation();
  if (!generation) return ready<RegisterOutcome>(tl::unexpected(generation.error()));
  auto context = self->operation_context();
  if (!context) return ready<RegisterOutcome>(tl::unexpected(context.error()));
  auto authority = self->operation_authority();
  if (!authority) return ready<RegisterOutcome>(tl::unexpected(authority.error()));
  RegisterInputs inputs{self,
                        std::move(*claim),
                        *generation,
                        std::move(*context),
                        std::move(*authority),
                        self->pending_identity(),
                        std::move(setup_key),
                        std::make_shared<ForeignSystemInfo>(std::move(system_info)),
                        std::move(store)};
  return guarded<RegisterOutcome>(self->callbacks(), complete_register(std::move(inputs)));
}

namespace {
// `register` reports a tenant selection as its error, to the host's callback as well.
Task<Result<void>> legacy_result(std::shared_ptr<AuthCallbacks> callbacks,
                                 Task<Result<RegisterOutcome>> flow) {
  auto outcome = co_await std::move(flow);
  if (!outcome) co_return tl::unexpected(outcome.error());
  // A needed tenant selection is a success value in register_flow, and callers of the older
  // interface have no such value, so it is turned into an error here.
  if (*outcome == RegisterOutcome::TenantSelectionRequired) {
    const OrvaneError error(C::TenantSelectionRequired);
    report_error(*callbacks, error);
    co_return tl::unexpected(error);
  }
  co_return Result<void>{};
}
}  // namespace

Task<Result<void>> AuthClient::register_device(std::string setup_key, types::SystemInfo system_info) {
  return legacy_result(callbacks_, register_flow(shared_from_this(), nullptr, std::move(setup_key),
                                                 std::move(system_info)));
}

Task<Result<RegisterOutcome>> AuthClient::register_with_outcome(std::string setup_key,
                                                                types::SystemInfo system_info) {
  return register_flow(shared_from_this(), nullptr, std::move(setup_key), std::move(system_info));
}

// The one entry point that passes a store, which turns on the enrolled-slot check and lets a
// step-up hold remember where the registration is to be finished.
Task<Result<RegisterOutcome>> AuthClient::register_with_store(StorePtr store, std::string setup_key,
                                                              types::SystemInfo system_info) {
  return register_flow(shared_from_this(), std::move(store), std::move(setup_key),
                       std::move(system_info));
}

}  // namespace orvane::auth
