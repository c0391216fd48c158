// Tenant operations: the membership listing, the tenant Register, staged enrolment, the legacy
// selection and the reactivation.
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <limits>

#include "core/auth/blocking.h"
#include "core/auth/register_flow.h"
#include "core/profile/endpoint.h"
#include "core/store/tenant_store.h"
#include "lib/log/log.h"

namespace orvane::auth {
namespace {

using C = OrvaneError::Case;
using E = TenantListError;
using store::EnrolmentPhase;
using store::OperationLookup;
using store::PendingEnrolment;
using store::TenantStoreError;

// Result type of the steps in this file. They keep the TenantListError enum so that callers can
// branch on a precise value, as stage_body does with the second-factor errors, and the value
// becomes an OrvaneError only at the public edge.
template <typename T>
using Tenant = tl::expected<T, TenantListError>;

std::shared_ptr<spdlog::logger> tenants_log() {
  return logging::logger("Core");
}

// Runs an inner task and translates only its error, so a body can go on returning enum values
// while the public method hands out Result. The task is taken by value and so lives in this
// coroutine's frame until it has finished.
template <typename T>
Task<Result<T>> lowered(Task<Tenant<T>> body) {
  auto outcome = co_await std::move(body);
  if (!outcome) co_return tl::unexpected(to_orvane_error(outcome.error()));
  co_return std::move(*outcome);
}

// Only two store errors keep their meaning here, because a caller can act on them: the account is
// already enrolled, or another operation is in the way. Everything else folds into StoreFailure,
// so a new store error that needs its own answer must be added above the last line.
TenantListError store_rule(TenantStoreError error) {
  if (error == TenantStoreError::AlreadyEnrolled) return E::AlreadyEnrolled;
  if (error == TenantStoreError::TenantOperationConflict) return E::TenantOperationConflict;
  return E::StoreFailure;
}

std::string_view block_reason(const mgmt_client::refusal::TenantBlock& block) {
  return mgmt_client::refusal::display(block.reason);
}

// NoActivePlan is the one reason told apart. Any other block reason, including one added later, is
// reported as TenantSuspended.
TenantListError block_kind(const mgmt_client::refusal::TenantBlock& block) {
  return block.reason == mgmt_client::refusal::TenantBlockReason::NoActivePlan
             ? E::TenantNoActivePlan
             : E::TenantSuspended;
}

// Gives a hint only when the error carries the tenant second-factor reason. The Transition kind
// set here matters later: attach_held_transition_target writes the target account only onto a hold
// of that kind.
std::optional<StepUpKindHint> transition_hint(const ClientError& error) {
  if (!error.carries_tenant_mfa_reason()) return std::nullopt;
  StepUpKindHint hint;
  hint.kind = StepUpOrigin::Kind::Transition;
  hint.take_cell_material = true;
  return hint;
}

// The canonical authority is what the owner digest and the authority digest are computed from, so
// both must come through here to be comparable with the stored ones. An endpoint that cannot be
// parsed and one with no canonical form both come back as StoreFailure.
Tenant<std::string> authority_of(const std::string& endpoint) {
  auto value = profile::url_object_value(endpoint);
  if (!value) return tl::unexpected(E::StoreFailure);
  auto authority = profile::canonical_authority(&*value);
  if (!authority) return tl::unexpected(E::StoreFailure);
  return std::move(*authority);
}

bool session_lapsed(TenantSessionState& state, Generation g) {
  return state.generation() != g || state.live.is_expired(state.now());
}

}  // namespace

// ---- the membership listing ----

namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// Last part of the listing, run through blocking because it reads and writes the store. The
// session lock taken below is held until the return, so the generation that was checked is still
// the current one when the rows are published. The owner check stands before the first store
// write, so a listing from the wrong principal changes no stored names.
Tenant<tenant_list::TenantChoices> finish_list(AuthClient& self, const StorePtr& store,
                                               Generation g,
                                               mgmt_client::login::MyTenantsListing listing) {
  auto endpoint = self.current_management_endpoint();
  Tenant<std::string> authority =
      endpoint ? authority_of(*endpoint) : Tenant<std::string>(tl::unexpected(endpoint.error()));
  auto guard = try_lock(*self.session());
  if (!guard) return tl::unexpected(E::StateUnavailable);
  auto& state = **guard;
  // A different generation means the state now belongs to another sign-in, so it is left
  // untouched. An expired session of the same generation is ours to clear.
  if (state.generation() != g) return tl::unexpected(E::SessionExpired);
  if (state.live.is_expired(state.now())) {
    state.clear();
    return tl::unexpected(E::SessionExpired);
  }
  // An account with no memberships is a valid answer and is published as an empty choice. It needs
  // no server authority, which is why an authority error found earlier is reported only after this
  // line.
  if (listing.tenants.empty()) return state.publish(g, {}, {}, {}, std::nullopt);
  if (!authority) return tl::unexpected(authority.error());

  std::optional<std::string> bound;
  try {
    auto read = store->bound_owner_digest_for(*authority);
    if (!read) return tl::unexpected(E::StoreFailure);
    bound = std::move(*read);
  } catch (...) {
    return tl::unexpected(E::StoreFailure);
  }
  const auto& principal = listing.user_principal_id;
  // Only Owned lets the listing go on. Every other decision clears the session, and just a
  // Mismatch is named as such; the remaining ones become PrincipalUnavailable.
  const OwnerDecision decision = principal::evaluate_owner(bound, *authority, principal);
  log_owner_guard_reject(*authority, bound, decision);
  if (decision != OwnerDecision::Owned) {
    state.clear();
    return tl::unexpected(decision == OwnerDecision::Mismatch ? E::PrincipalMismatch
                                                              : E::PrincipalUnavailable);
  }
  // Stamping is best effort. A returned error, a partial failure and an exception each end in a
  // warning, and the listing still goes through, since ownership was already decided above.
  try {
    auto stamped = store->stamp_legacy_owner(*authority, principal);
    if (!stamped) {
      tenants_log()->warn(
          "legacy owner stamp failed; server stays unguarded until the next re-auth");
    } else if (stamped->failed > 0) {
      tenants_log()->warn(
          "legacy owner stamp partially failed; server stays unguarded until the next "
          "re-auth stamped={} skipped={} failed={}",
          stamped->stamped, stamped->skipped, stamped->failed);
    }
  } catch (...) {
    tenants_log()->warn("legacy owner stamp failed; server stays unguarded until the next re-auth");
  }
  auto digest = principal::owner_digest(*authority, principal);
  std::filesystem::path identity;
  try {
    identity = store->canonical_root();
  } catch (...) {
    return tl::unexpected(E::StoreFailure);
  }
  // The root path becomes the identity of the published selection, and staging and reactivation
  // later pass the store's root back to validate_selection. An empty path could not tell one store
  // from another.
  if (identity.empty()) return tl::unexpected(E::StoreFailure);
  std::vector<store::Membership> memberships;
  Rows rows;
  memberships.reserve(listing.tenants.size());
  rows.reserve(listing.tenants.size());
  // The copy into memberships must come before the move into rows. In the other order the merge
  // below would receive moved-from ids and names.
  for (auto& row : listing.tenants) {
    memberships.push_back({row.tenant_id, row.name});
    rows.emplace_back(std::move(row.tenant_id), std::move(row.name));
  }
  std::vector<bool> enrolled;
  try {
    auto merged = store->merge_membership_names(memberships);
    if (!merged) return tl::unexpected(E::RetriableListFailure);
    enrolled = std::move(merged->enrolled);
  } catch (...) {
    return tl::unexpected(E::StoreFailure);
  }
  // The flags match the rows by position. With 3 rows and 2 flags there would be no telling which
  // tenant lacks one, so any difference in size refuses the listing as retriable.
  if (enrolled.size() != rows.size()) return tl::unexpected(E::RetriableListFailure);
  return state.publish(g, std::move(identity), rows, enrolled, std::move(digest));
}

// Connects, asks for the memberships with a request sealed under the session's token, then hands
// the rows to finish_list. The shared pointer to the client and the claim sit in the coroutine
// frame, so both outlast every suspension. Generation g was read before the start, and each later
// look at the session is compared with it.
Task<Tenant<tenant_list::TenantChoices>> list_body(std::shared_ptr<AuthClient> self,
                                                   OperationClaim claim, StorePtr store,
                                                   Generation g) {
  auto context = self->operation_context();
  if (!context) co_return tl::unexpected(E::RetriableListFailure);
  auto awaited_1 = context->connect();
  auto client = co_await std::move(awaited_1);
  if (!client) co_return tl::unexpected(E::RetriableListFailure);
  SharedSession session = self->session();
  const encryption::PrivateKey& key = client->private_key();
  // Builds the request once the server's public key is known. The session lock covers only the
  // leasing and is released before the encryption. The lambda captures by reference, which holds
  // because the session, key and generation live in this frame until the awaited call is done.
  auto seal = [&](const encryption::PublicKey& server) -> mgmt_client::login::Sealed {
    std::optional<TokenLease> lease;
    {
      auto guard = try_lock(*session);
      if (!guard) return tl::unexpected(ClientError::plain(ClientError::Kind::RequestBuild));
      auto leased = (*guard)->lease(g);
      if (!leased) return tl::unexpected(ClientError::plain(ClientError::Kind::RequestBuild));
      lease = std::move(*leased);
    }
    return encrypted_list_request(*lease, server, key);
  };
  auto awaited_2 = client->list_my_tenants_with(seal);
  auto listing = co_await std::move(awaited_2);
  if (!listing) {
    auto guard = try_lock(*session);
    if (!guard) co_return tl::unexpected(E::StateUnavailable);
    auto& state = **guard;
    // The sealing step reports a failed lease only as a RequestBuild error, so the session is
    // examined first. A session that ran out is then reported as SessionExpired and not as a
    // failed call.
    if (session_lapsed(state, g)) {
      state.clear();
      co_return tl::unexpected(E::SessionExpired);
    }
    // These two codes mean the server did not accept the sign-in itself, so the session is dropped
    // and the user must sign in again. Other failures keep the session, which lets the same
    // sign-in try the listing again.
    const auto kind = listing.error().list_error();
    if (kind == mgmt_client::ListRpcError::InvalidArgument ||
        kind == mgmt_client::ListRpcError::Unauthenticated) {
      state.clear();
      co_return tl::unexpected(E::SsoRejected);
    }
    co_return tl::unexpected(E::RetriableListFailure);
  }
  auto awaited_3 = blocking(claim, [self, store, g, rows = std::move(*listing)]() mutable {
    return finish_list(*self, store, g, std::move(rows));
  });
  auto finished = co_await std::move(awaited_3);
  co_return finished;
}

}  // namespace

Task<Result<tenant_list::TenantChoices>> AuthClient::list_my_tenants(StorePtr store) {
  using Choices = tenant_list::TenantChoices;
  // The claim and the session are checked before the coroutine is created, so a refusal comes back
  // as an already finished task. The claim is then moved into list_body, which holds it for the
  // whole listing.
  auto claim = begin_tenant_operation();
  if (!claim) return ready<Choices>(tl::unexpected(to_orvane_error(claim.error())));
  auto g = require_current_session();
  if (!g) return ready<Choices>(tl::unexpected(to_orvane_error(g.error())));
  return contained(lowered(list_body(shared_from_this(), std::move(*claim), std::move(store), *g)));
}

// ---- the tenant Register ----

tl::expected<secret::Array<32>, TenantListError> decode_pending_private_key(std::string_view text) {
  auto key = encryption::decode_key(text);
  if (!key) {
    tenants_log()->warn("select register: device key decode failed error={}",
                        configuration_error(profile::texts::kIdentityEncoding).display());
    return tl::unexpected(E::RegisterFailure);
  }
  return secret::Array<32>(std::span<const std::uint8_t, 32>(*key));
}

// Records which account a waiting second-factor step is for. It does nothing if the lock is busy,
// if no step is pending or if the hold has another origin, so a hold of the Register kind never
// gets a transition target.
void attach_held_transition_target(SessionCell& session, const std::string& account_id) {
  auto guard = try_lock(session);
  if (!guard) return;
  auto& state = **guard;
  auto view = state.step_up_status(state.now());
  if (!view) return;
  auto* hold = state.current_hold_mut(view->id);
  if (hold == nullptr || hold->origin.kind != StepUpOrigin::Kind::Transition) return;
  hold->origin.target = account_id;
}

// Error mapper for staged enrolment, handed to dispatch_tenant_register_with as a function
// pointer. The order decides the result: session expiry first, then a block, then the second
// factor. A plain PermissionDenied is not told apart here and becomes RegisterFailure; stage_body
// learns of it through the separate refused flag.
TenantListError map_select_register_error(const ClientError& error, SessionCell& session,
                                          ResumeCell& resume, Generation g,
                                          RegisterDispatchFacts facts) {
  if (auto expired = register_build_session_expiry(error, session, g)) return *expired;
  if (const auto* block = error.block(); block && error.kind() == ClientError::Kind::TenantBlocked) {
    tenants_log()->warn(
        "select register: tenant is blocked; classified as the typed tenant refusal "
        "reason={}",
        block_reason(*block));
    return block_kind(*block);
  }
  if (error.is_tenant_mfa_required()) {
    const auto mapped = tenant_register_mfa_refusal(session, resume, g, facts, transition_hint(error));
    tenants_log()->warn("select register: tenant requires a second factor mapped={}", name(mapped));
    return mapped;
  }
  tenants_log()->warn("select register: register RPC failed; classified RegisterFailure error={}",
                      error.redacted());
  return E::RegisterFailure;
}

// Counterpart of map_select_register_error for a tenant that is already enrolled. It tests the
// second factor before the block, and it has one more outcome, AccessDenied.
TenantListError map_reactivate_register_error(const ClientError& error, SessionCell& session,
                                              ResumeCell& resume, Generation g,
                                              RegisterDispatchFacts facts) {
  if (auto expired = register_build_session_expiry(error, session, g)) return *expired;
  if (error.is_tenant_mfa_required()) {
    const auto mapped = tenant_register_mfa_refusal(session, resume, g, facts, transition_hint(error));
    tenants_log()->warn("reactivate: tenant requires a second factor mapped={}", name(mapped));
    return mapped;
  }
  if (const auto* block = error.block(); block && error.kind() == ClientError::Kind::TenantBlocked) {
    tenants_log()->warn(
        "reactivate: tenant is blocked; classified as the typed tenant refusal reason={}",
        block_reason(*block));
    return block_kind(*block);
  }
  // This test comes after the second-factor and block tests, so an error that also carries one of
  // those reasons keeps the more precise answer. The status pointer must be tested before its code
  // is read, because not every error has a status.
  if (error.kind() == ClientError::Kind::Rpc && error.status() &&
      error.status()->code == rpc::StatusCode::PermissionDenied) {
    tenants_log()->warn(
        "reactivate: register RPC denied by server authorization; classified AccessDenied");
    return E::AccessDenied;
  }
  tenants_log()->warn("reactivate: register RPC failed; classified RegisterFailure error={}",
                      error.redacted());
  return E::RegisterFailure;
}

// Tells whether the server has given a final no, which is the condition for stage_body to delete
// the enrolment record. A second-factor demand is not final, since the operation can continue once
// it is met. An error without a status, such as a lost connection, leaves the outcome unknown and
// so counts as not final. Unavailable yields false; NotFound yields true.
bool is_definitive_register_refusal(const ClientError& error) {
  if (error.is_tenant_mfa_required() || error.carries_tenant_mfa_reason()) return false;
  const auto* status = error.status();
  if (status == nullptr) return false;
  return status->code == rpc::StatusCode::PermissionDenied || status->code == rpc::StatusCode::NotFound;
}

// Sends one tenant Register under the given device key and returns the principal id the server
// reports, which the callers compare with the expected owner. Staging and reactivation share it
// and differ in the mapper they pass. The refused pointer may be null and is written only when the
// Register call itself fails, so a caller must set it to false beforehand.
Task<tl::expected<std::string, TenantListError>> dispatch_tenant_register_with(
    std::shared_ptr<AuthClient> self, secret::String device_key, std::string target, Generation g,
    RegisterErrorMapper mapper, bool* refused) {
  auto key = decode_pending_private_key(device_key.reveal());
  if (!key) co_return tl::unexpected(key.error());
  auto context = self->operation_context();
  if (!context) {
    tenants_log()->warn("select register: config lock poisoned");
    co_return tl::unexpected(E::RegisterFailure);
  }
  // The key has to be in place before connect(), so that the client is built with the tenant's
  // device key and not with the one the context came with.
  context->config.private_key = *key;
  auto awaited_4 = context->connect();
  auto client = co_await std::move(awaited_4);
  if (!client) {
    tenants_log()->warn("select register: management connect failed error={}",
                        client.error().display());
    co_return tl::unexpected(E::RegisterFailure);
  }
  SharedSession session = self->session();
  FactsCell facts;
  // Called with the server's key when the request is to be sealed. The session lock stays held
  // from the generation check to the recording of the facts, so the token, the id token and the
  // recorded flow all belong to one session. Any suspension before this point may have changed the
  // session, which is why the generation is compared again.
  auto builder = [&](const Client& c, const encryption::PublicKey& server)
      -> tl::expected<mgmt_client::login::RegisterEnvelope, ClientError> {
    const auto refused = [] { return tl::unexpected(ClientError::plain(ClientError::Kind::RequestBuild)); };
    LoginParameters empty;
    auto request = c.token_free_sso_register_request(empty, target);
    auto guard = try_lock(*session);
    if (!guard) return refused();
    auto& state = **guard;
    // Reset on each build, so that an expiry noted by an earlier attempt does not stick. It
    // becomes true only when the generation matches and the lease fails; a replaced session leaves
    // it false.
    state.lease_expired = false;
    if (state.generation() != g) return refused();
    auto lease = state.live.lease(state.now());
    if (!lease) {
      state.lease_expired = true;
      return refused();
    }
    auto sealed = c.encrypt_sso_register_request(server, std::move(request), lease->token.reveal());
    if (!sealed) return tl::unexpected(std::move(sealed.error()));
    // The id token is optional. An empty one is sent as absent and not as an empty string, and the
    // same flag goes into the facts that the error mapper receives.
    const bool id_token = !lease->id_token.empty();
    auto envelope = mgmt_client::login::RegisterEnvelope::make(
        std::move(*sealed),
        id_token ? std::optional<std::string_view>(lease->id_token.reveal()) : std::nullopt);
    facts.record({id_token, state.id_token_sid_present, state.sso_flow});
    return envelope;
  };
  LoginParameters parameters;
  auto awaited_5 = client->login_or_register_with_builder(parameters, builder);
  auto outcome = co_await std::move(awaited_5);
  if (!outcome) {
    // Worked out from the raw error before it is mapped, because the mapped value has lost the
    // status. With the select mapper, a plain PermissionDenied and an Unavailable both end as
    // RegisterFailure, yet only the first is a final refusal.
    if (refused != nullptr) *refused = is_definitive_register_refusal(outcome.error());
    const auto captured = captured_dispatch_facts(facts);
    const TenantListError mapped =
        mapper(outcome.error(), *session, *self->resume_cell(), g, captured);
    // The mapper is not told the target account, so the account id is added to the pending step
    // here, after the mapper has run.
    if (mapped == E::TenantMfaSetupRequired) attach_held_transition_target(*session, target);
    co_return tl::unexpected(mapped);
  }
  // The session may have been replaced while the call was under way. A LoggedIn answer counts only
  // if generation g is still current; a busy lock is treated the same way and reported as
  // SessionExpired.
  if (outcome->kind == mgmt_client::login::LoginOutcome::Kind::LoggedIn) {
    auto guard = try_lock(*session);
    if (!guard || (*guard)->generation() != g) co_return tl::unexpected(E::SessionExpired);
  }
  co_return outcome->response.user_principal_id();
}

std::optional<Generation> reinstate_step_up_if_current(ResumeCell& resume, SessionCell& session,
                                                       std::uint64_t hold_id, bool register_origin) {
  // Puts a held second-factor step back in force and returns the new generation, or nullopt if
  // anything no longer fits. The resume cell is locked before the session, and both locks stay
  // held to the end, so the two are replaced together. Code that needs both locks should keep this
  // order.
  auto resume_guard = try_lock(resume);
  if (!resume_guard) return std::nullopt;
  auto session_guard = try_lock(session);
  if (!session_guard) return std::nullopt;
  auto& state = **session_guard;
  const auto wanted = register_origin ? StepUpOrigin::Kind::Register : StepUpOrigin::Kind::Transition;
  auto view = state.step_up_status(state.now());
  // The hold must still be pending, have the expected id and come from the expected origin. All of
  // this is checked before take_hold, so a stale id leaves the current hold where it is.
  if (!view || view->id != hold_id || view->origin.kind != wanted) return std::nullopt;
  auto held = state.take_hold(hold_id, wanted);
  if (!held) return std::nullopt;
  // The resume material has to be taken out first, because the next line moves the whole hold into
  // the session.
  auto resume_material = std::move(held->resume);
  const Generation g = state.install_reinstated(std::move(*held));
  (*resume_guard)->reset();
  **resume_guard = std::move(resume_material);
  return g;
}

// ---- staged enrolment ----

bool is_canonical_uuid(std::string_view text) {
  // Accepts only the 36-character form with dashes at positions 8, 13, 18 and 23 and lowercase hex
  // elsewhere. Uppercase is refused, so one id has a single spelling and can be compared as plain
  // text. Version and variant digits are not examined.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Makes a random version 4 UUID in the form that is_canonical_uuid accepts. It throws if the
// random source fails, so no predictable id is ever handed out.
std::string fresh_operation_id() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw std::runtime_error("secure random source failed");
  // Sets the version and variant bits that a version 4 UUID requires. A byte 6 of 0xAB becomes
  // 0x4B, so the third group starts with 4; a byte 8 of 0xFF becomes 0xBF, so the fourth starts
  // with 8, 9, a or b.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A dash goes in before bytes 4, 6, 8 and 10, giving groups of 8, 4, 4, 4 and 12 digits. That
    // is 32 digits and 4 dashes, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

namespace {

// These strings are hashed into the request fingerprint, which is kept in enrolment records and
// receipts. Changing one would make a repeated request differ from its own stored record and end
// in TenantOperationConflict.
std::string_view provenance_text(TenantTransitionProvenance p) {
  switch (p) {
    case TenantTransitionProvenance::InAppSwitch: return "inAppSwitch";
    case TenantTransitionProvenance::SilentJoin: return "silentJoin";
    case TenantTransitionProvenance::AcceptedCaseC: return "acceptedCaseC";
    case TenantTransitionProvenance::InitialSignIn: return "initialSignIn";
  }
  return "";
}

// Appends one value so that the joined input can be read in only one way. An absent value is a
// single 0 byte; a present one is a 1 byte, its length as 8 big-endian bytes, then the text. "ab"
// takes 11 bytes: 01, seven zeros, 02, 61, 62. Without the length, "ab" and "c" would hash like
// "a" and "bc"; without the marker, an absent value could not be told from an empty one by its
// tag.
void field(std::string& out, const std::optional<std::string_view>& value) {
  if (!value) {
    out.push_back('\0');
    return;
  }
  out.push_back('\x01');
  const std::uint64_t n = value->size();
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  out.append(*value);
}

}  // namespace

std::string request_fingerprint(const TenantEnrolmentRequest& request,
                                std::string_view authority_digest, std::string_view owner_digest) {
  // The order of the fields is part of the format, so reordering or adding one changes every
  // fingerprint. The selection id is left out on purpose of the input: a repeat after a new
  // listing carries another selection id and must still match its record.
  std::string input;
  field(input, std::string_view(request.operation_id));
  field(input, request.source_account_id ? std::optional<std::string_view>(*request.source_account_id)
                                         : std::nullopt);
  field(input, std::string_view(request.target_account_id));
  field(input, provenance_text(request.provenance));
  field(input, request.handoff_id ? std::optional<std::string_view>(*request.handoff_id) : std::nullopt);
  field(input, authority_digest);
  field(input, owner_digest);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  std::array<std::uint8_t, 32> bytes{};
  std::copy(std::begin(digest), std::end(digest), bytes.begin());
  return store::pending_enrolment::bytes_hex(bytes);
}

tl::expected<void, TenantListError> validate_enrolment_request(const TenantEnrolmentRequest& r) {
  const auto stale = tl::unexpected(E::StaleTenantSelection);
  // Every rule broken in this function gives the same StaleTenantSelection. A selection id of 0
  // counts as no selection, and the operation id must have one fixed spelling because it is the
  // key for finding the record again.
  if (r.selection_id == 0 || !is_canonical_uuid(r.operation_id)) return stale;
  if (r.target_account_id.empty() || r.target_account_id.size() > 1024) return stale;
  // The source account is optional, but when given it obeys the same 1 to 1024 byte limit as the
  // target and must be another account. A move from a tenant to itself is refused.
  if (r.source_account_id && (r.source_account_id->empty() || r.source_account_id->size() > 1024 ||
                              *r.source_account_id == r.target_account_id)) {
    return stale;
  }
  const bool case_c = r.provenance == TenantTransitionProvenance::AcceptedCaseC;
  // A handoff id must be present exactly when the provenance is AcceptedCaseC. SilentJoin with a
  // handoff id is refused, and so is AcceptedCaseC without one.
  if (case_c != r.handoff_id.has_value()) return stale;
  if (r.handoff_id && !is_canonical_uuid(*r.handoff_id)) return stale;
  return {};
}

// Proves that the chosen account belongs to the listing published by the current session for this
// store, and returns the generation, display name and owner digest that go into the record.
// SessionExpired is renamed to AuthorizationExpiredBeforeConsumed, the name staging uses for a
// sign-in that ran out before the enrolment was completed.
tl::expected<AuthClient::StageSelection, TenantListError> AuthClient::current_stage_selection(
    const std::filesystem::path& store_identity, std::uint64_t selection_id,
    const std::string& target) {
  auto g = require_current_session();
  if (!g) {
    return tl::unexpected(g.error() == E::SessionExpired ? E::AuthorizationExpiredBeforeConsumed
                                                         : g.error());
  }
  auto guard = try_lock(*session_);
  if (!guard) return tl::unexpected(E::StateUnavailable);
  auto& state = **guard;
  // The generation was read before this lock was taken, so it is compared again under the lock
  // together with the expiry.
  if (session_lapsed(state, *g)) {
    state.clear();
    return tl::unexpected(E::AuthorizationExpiredBeforeConsumed);
  }
  auto name = state.validate_selection(store_identity, selection_id, target);
  if (!name) return tl::unexpected(name.error());
  // The selection is read only after validate_selection has succeeded. An owner digest is required
  // because the record is tied to it and the Register answer is later compared with it.
  if (!state.selection->owner_digest) return tl::unexpected(E::PrincipalUnavailable);
  return StageSelection{*g, std::move(*name), *state.selection->owner_digest};
}

// Rechecks the session against a generation kept in a record. stage_body calls it just before the
// Register is marked as dispatched, and again after a failure to tell a lapsed sign-in from a
// refused call.
tl::expected<void, TenantListError> AuthClient::ensure_stage_authorization_current(Generation g) {
  auto guard = try_lock(*session_);
  if (!guard) return tl::unexpected(E::StateUnavailable);
  auto& state = **guard;
  if (session_lapsed(state, g)) {
    state.clear();
    return tl::unexpected(E::AuthorizationExpiredBeforeConsumed);
  }
  return {};
}

namespace {

// Everything stage_body needs, owned by value. The coroutine takes this struct as its parameter,
// so the references it makes into the request stay valid across suspensions.
struct StageInputs {
  std::shared_ptr<AuthClient> self;
  StorePtr store;
  TenantEnrolmentRequest request;
  bool legacy = false;
};

// What a store answer means for the working record.
struct Answer {
  // Callers look at done first and return it if set; the record is used only when done is null.
  std::optional<PendingEnrolment> record;  // continue with it
  ProfilePtr done;                          // the operation was already published
};

Task<Tenant<ProfilePtr>> open_profile(OperationClaim claim, StorePtr store, std::string account) {
  auto awaited_6 = blocking(claim, [store, account] {
    return store->open_tenant_profile_inner(account);
  });
  auto opened = co_await std::move(awaited_6);
  if (!opened) co_return tl::unexpected(store_rule(opened.error()));
  co_return std::move(*opened);
}

// Pending means the operation goes on with the store's copy of the record. A receipt means it was
// already published, and the profile is opened if fingerprint and origin both match. Anything
// else, a missing operation included, is a conflict. The working record is taken by reference, so
// the caller must keep it alive until this task has ended.
Task<Tenant<Answer>> answer_rule(OperationClaim claim, StorePtr store,
                                 tl::expected<OperationLookup, TenantStoreError> lookup,
                                 const PendingEnrolment& working) {
  if (!lookup) co_return tl::unexpected(store_rule(lookup.error()));
  if (lookup->kind == OperationLookup::Kind::Pending) co_return Answer{std::move(lookup->pending), {}};
  if (lookup->kind == OperationLookup::Kind::Receipt &&
      lookup->receipt->fingerprint == working.fingerprint &&
      lookup->receipt->legacy_origin == working.legacy_origin) {
    auto awaited_7 = open_profile(claim, store, working.target_account_id);
    auto opened = co_await std::move(awaited_7);
    if (!opened) co_return tl::unexpected(opened.error());
    co_return Answer{std::nullopt, std::move(*opened)};
  }
  co_return tl::unexpected(E::TenantOperationConflict);
}

// Writes the record and continues with what the store answers, which need not be what was sent.
// The lambda copies the record, so this frame's own copy is still there for answer_rule to compare
// and refer to.
Task<Tenant<Answer>> update_record(OperationClaim claim, StorePtr store, PendingEnrolment record) {
  auto awaited_8 = blocking(claim, [store, record] {
    return store->update_pending_enrolment(record);
  });
  auto lookup = co_await std::move(awaited_8);
  auto awaited_9 = answer_rule(claim, store, std::move(lookup), record);
  co_return co_await std::move(awaited_9);
}

// Renews the selection proof of a record when the request carries a newer one.
Task<Tenant<Answer>> renew(OperationClaim claim, StorePtr store, PendingEnrolment record,
                           std::uint64_t selection_id, Generation generation) {
  // With an unchanged proof nothing is written. A record with selection 7 of generation 3 that is
  // repeated under generation 4 is rewritten. Its fingerprint stays valid, since it covers neither
  // value.
  if (record.selection_id == selection_id && record.selection_generation == generation)
    co_return Answer{std::move(record), {}};
  record.selection_id = selection_id;
  record.selection_generation = generation;
  auto awaited_10 = update_record(claim, store, std::move(record));
  co_return co_await std::move(awaited_10);
}

// Takes an enrolment through PreparedBeforeRegister, RegisterDispatched and
// OwnerVerifiedRegisterSucceeded to the published profile. Each phase is stored before the next
// step starts, so a repeat with the same operation id picks up where the last attempt stopped and
// uses the same device key. Any new step must keep that order of storing first and acting second.
Task<Tenant<ProfilePtr>> stage_body(StageInputs in) {
  const auto& request = in.request;
  if (auto valid = validate_enrolment_request(request); !valid) co_return tl::unexpected(valid.error());
  auto endpoint = in.self->current_management_endpoint();
  if (!endpoint) co_return tl::unexpected(endpoint.error());
  auto authority = authority_of(*endpoint);
  if (!authority) co_return tl::unexpected(authority.error());
  const std::string authority_digest = store::pending_enrolment::authority_digest(*authority);
  const std::filesystem::path identity = in.store->canonical_root();
  auto claimed = in.self->begin_tenant_operation();
  if (!claimed) co_return tl::unexpected(claimed.error());
  const OperationClaim claim = std::move(*claimed);
  const StorePtr store = in.store;

  // The store is asked before the session. A repeat of an operation that is already published, or
  // already verified, can therefore finish without a live selection.
  auto awaited_11 = blocking(claim, [store, id = request.operation_id] {
    return store->enrolment_operation(id);
  });
  auto lookup = co_await std::move(awaited_11);
  if (!lookup) co_return tl::unexpected(store_rule(lookup.error()));

  std::optional<PendingEnrolment> working;
  if (lookup->kind == OperationLookup::Kind::NotFound) {
    auto selection = in.self->current_stage_selection(identity, request.selection_id,
                                                      request.target_account_id);
    if (!selection) co_return tl::unexpected(selection.error());
    PendingEnrolment record;
    record.selection_generation = selection->generation;
    record.selection_id = request.selection_id;
    record.phase = EnrolmentPhase::PreparedBeforeRegister;
    record.operation_id = request.operation_id;
    // The fingerprint uses the owner from the live selection. Later repeats rebuild it with the
    // owner digest kept in the record or receipt, and so get the same value for the same request.
    record.fingerprint = request_fingerprint(request, authority_digest, selection->owner_digest);
    record.target_account_id = request.target_account_id;
    record.display_name = selection->display_name;
    record.authority_digest = authority_digest;
    record.owner_digest = selection->owner_digest;
    // The key is generated once and stored with the record before any Register is sent. A repeat
    // after a lost answer then registers the same device and not a second one.
    record.private_key = profile::generate_device_private_key();
    record.legacy_origin = in.legacy;
    auto awaited_12 = blocking(claim, [store, record] {
      return store->create_pending_enrolment(record);
    });
    auto created = co_await std::move(awaited_12);
    if (!created) co_return tl::unexpected(store_rule(created.error()));
    // The store may answer with an entry that already exists in place of the new one. A receipt is
    // accepted only if fingerprint, account, owner and origin agree, and then the profile is
    // simply opened.
    if (created->kind == OperationLookup::Kind::Receipt) {
      const auto& receipt = *created->receipt;
      if (receipt.fingerprint != record.fingerprint ||
          receipt.target_account_id != record.target_account_id ||
          receipt.owner_digest != record.owner_digest || receipt.legacy_origin != record.legacy_origin)
        co_return tl::unexpected(E::TenantOperationConflict);
      auto awaited_13 = open_profile(claim, store, record.target_account_id);
      co_return co_await std::move(awaited_13);
    }
    if (created->kind != OperationLookup::Kind::Pending) co_return tl::unexpected(E::StoreFailure);
    PendingEnrolment existing = std::move(*created->pending);
    // The fingerprint is not compared here. If the returned record has another operation id but
    // the same owner, account, server and origin, the work goes on under that record and its
    // device key, and the key generated above is dropped.
    if (existing.owner_digest != record.owner_digest ||
        existing.target_account_id != record.target_account_id ||
        existing.authority_digest != record.authority_digest ||
        existing.legacy_origin != record.legacy_origin)
      co_return tl::unexpected(E::TenantOperationConflict);
    // The Register has already succeeded for this record, so its selection proof need not be
    // renewed and only publishing remains.
    if (existing.phase == EnrolmentPhase::OwnerVerifiedRegisterSucceeded) {
      working = std::move(existing);
    } else {
      auto awaited_14 = renew(claim, store, std::move(existing), request.selection_id,
                                    selection->generation);
      auto renewed = co_await std::move(awaited_14);
      if (!renewed) co_return tl::unexpected(renewed.error());
      if (renewed->done) co_return renewed->done;
      working = std::move(renewed->record);
    }
  } else if (lookup->kind == OperationLookup::Kind::Pending) {
    PendingEnrolment existing = std::move(*lookup->pending);
    // No selection has been checked yet at this point, so the owner digest comes from the record.
    // The live selection's owner is compared with it further down, before the record is renewed.
    const std::string fingerprint =
        request_fingerprint(request, authority_digest, existing.owner_digest);
    if (existing.target_account_id != request.target_account_id ||
        existing.authority_digest != authority_digest || existing.fingerprint != fingerprint ||
        existing.legacy_origin != in.legacy)
      co_return tl::unexpected(E::TenantOperationConflict);
    if (existing.phase == EnrolmentPhase::OwnerVerifiedRegisterSucceeded) {
      working = std::move(existing);
    } else {
      auto selection = in.self->current_stage_selection(identity, request.selection_id,
                                                        request.target_account_id);
      if (!selection) co_return tl::unexpected(selection.error());
      if (selection->owner_digest != existing.owner_digest)
        co_return tl::unexpected(E::TenantOperationConflict);
      auto awaited_15 = renew(claim, store, std::move(existing), request.selection_id,
                                    selection->generation);
      auto renewed = co_await std::move(awaited_15);
      if (!renewed) co_return tl::unexpected(renewed.error());
      if (renewed->done) co_return renewed->done;
      working = std::move(renewed->record);
    }
  } else {
    // The operation is finished. The same request gets its profile again without a session or a
    // Register, while a different request under the same id is a conflict.
    const auto& receipt = *lookup->receipt;
    const std::string fingerprint =
        request_fingerprint(request, authority_digest, receipt.owner_digest);
    if (receipt.target_account_id != request.target_account_id ||
        receipt.fingerprint != fingerprint || receipt.legacy_origin != in.legacy)
      co_return tl::unexpected(E::TenantOperationConflict);
    auto awaited_16 = open_profile(claim, store, request.target_account_id);
    co_return co_await std::move(awaited_16);
  }

  if (working->phase != EnrolmentPhase::OwnerVerifiedRegisterSucceeded) {
    if (auto current = in.self->ensure_stage_authorization_current(working->selection_generation);
        !current)
      co_return tl::unexpected(current.error());
    // Stored before the call goes out, so that an interruption during the Register leaves a record
    // saying it may have reached the server.
    working->phase = EnrolmentPhase::RegisterDispatched;
    auto awaited_17 = update_record(claim, store, *working);
    auto dispatched = co_await std::move(awaited_17);
    if (!dispatched) co_return tl::unexpected(dispatched.error());
    if (dispatched->done) co_return dispatched->done;
    working = std::move(dispatched->record);
  }
  // Tested a second time because the update replaced the working record with the store's answer.
  // If that one is already verified, the Register is skipped.
  if (working->phase != EnrolmentPhase::OwnerVerifiedRegisterSucceeded) {
    bool refused = false;
    auto awaited_18 = dispatch_tenant_register_with(
        in.self, working->private_key, working->target_account_id,
        working->selection_generation, &map_select_register_error, &refused);
    auto principal = co_await std::move(awaited_18);
    if (!principal) {
      const auto error = principal.error();
      // The record stays in the store on these two errors, so the same operation can go on after
      // the second factor. Returning here also skips the removal and the session checks below.
      if (error == E::TenantMfaRequired || error == E::TenantMfaSetupRequired)
        co_return tl::unexpected(error);
      // Management refused the Register outright: nothing was registered, so the operation ends
      // here and its record (with its device key) goes, leaving the store as it was before. A
      // record kept would bind this server to the refused account and refuse every other.
      if (refused) {
        auto awaited_discard = blocking(claim, [store, record = *working] {
          return store->discard_refused_enrolment(record);
        });
        // A failed removal is only logged. The caller still gets the reason for the refused
        // Register, not a store error.
        auto discarded = co_await std::move(awaited_discard);
        if (!discarded) {
          tenants_log()->warn(
              "select register: the refused operation's record could not be removed");
        }
      }
      if (error == E::SessionExpired) co_return tl::unexpected(E::AuthorizationExpiredBeforeConsumed);
      // Checked even when the error names something else. If the sign-in has lapsed meanwhile,
      // that is reported instead, because repeating the operation would first need a new sign-in.
      if (auto current = in.self->ensure_stage_authorization_current(working->selection_generation);
          !current)
        co_return tl::unexpected(current.error());
      co_return tl::unexpected(error);
    }
    const auto digest = principal::owner_digest(*authority, *principal);
    if (!digest) co_return tl::unexpected(E::PrincipalUnavailable);
    // The principal returned by the Register must give the same owner digest as the listing that
    // offered the tenant. On a difference the record stays at RegisterDispatched and nothing is
    // published.
    if (*digest != working->owner_digest) co_return tl::unexpected(E::PrincipalMismatch);
    working->phase = EnrolmentPhase::OwnerVerifiedRegisterSucceeded;
    // The verified phase is stored before publishing. If publishing then fails, a repeat goes
    // straight to that step and sends no second Register.
    auto awaited_19 = update_record(claim, store, *working);
    auto verified = co_await std::move(awaited_19);
    if (!verified) co_return tl::unexpected(verified.error());
    if (verified->done) co_return verified->done;
    working = std::move(verified->record);
  }
  auto awaited_20 = blocking(
      claim, [store, record = *working, endpoint = *endpoint, authority = *authority] {
        return store->publish_consumed_enrolment(record, endpoint, authority);
      });
  auto published = co_await std::move(awaited_20);
  if (!published) co_return tl::unexpected(store_rule(published.error()));
  co_return std::move(*published);
}

}  // namespace

Task<Result<ProfilePtr>> AuthClient::stage_tenant_enrolment(StorePtr store,
                                                            TenantEnrolmentRequest request) {
  // The false marks the operation as not legacy. The mark is stored with the record and compared
  // on each repeat, so an operation started through select_tenant cannot be continued through this
  // method, or the other way round.
  return stage_tenant_enrolment_with_origin(std::move(store), std::move(request), false);
}

Task<Result<ProfilePtr>> AuthClient::stage_tenant_enrolment_with_origin(
    StorePtr store, TenantEnrolmentRequest request, bool legacy_origin) {
  StageInputs inputs{shared_from_this(), std::move(store), std::move(request), legacy_origin};
  return contained(lowered(stage_body(std::move(inputs))));
}

// ---- the legacy selection ----

namespace {

OrvaneError store_error(TenantStoreError error) {
  return store::to_orvane_error(error);
}

// The legacy records of this account and server, and of this owner when one is given.
tl::expected<std::vector<std::string>, TenantStoreError> legacy_matches(
    store::TenantStore& store, const std::string& account, const std::string& authority_digest,
    const std::optional<std::string>& owner) {
  // The lock must be held for the whole function, as migration, scan and enrolment check have to
  // see one state of the store. It is released on return, so the answer is only a snapshot.
  auto guard = store.lock_store();
  if (!guard) return tl::unexpected(guard.error());
  const auto dir = store.tenants_dir();
  const auto to_store = [](store::pending_enrolment::RecordError e) {
    return e == store::pending_enrolment::RecordError::Io ? TenantStoreError::Io
                                                          : TenantStoreError::PendingEnrolmentUnreadable;
  };
  // Migration comes before the scan, so that a record it moves is found by the scan as well.
  if (auto migrated = store::pending_enrolment::migrate_singleton_locked(dir); !migrated)
    return tl::unexpected(to_store(migrated.error()));
  auto records = store::pending_enrolment::scan_pending_records(dir);
  if (!records) return tl::unexpected(to_store(records.error()));
  std::vector<std::string> ids;
  for (const auto& [path, record] : *records) {
    if (record.legacy_origin && record.target_account_id == account &&
        record.authority_digest == authority_digest && (!owner || record.owner_digest == *owner)) {
      ids.push_back(record.operation_id);
    }
  }
  // Two or more matches leave no way to pick the right operation, so this is an error. On success
  // the list therefore has no entry or exactly one, and the caller may use front().
  if (ids.size() >= 2) return tl::unexpected(TenantStoreError::PendingEnrolmentUnreadable);
  // Enrolment is checked only when no record matches. An unfinished operation for the account
  // takes precedence and can still be continued.
  if (ids.empty()) {
    auto enrolled = store.is_enrolled_locked(account);
    if (!enrolled) return tl::unexpected(enrolled.error());
    if (*enrolled) return tl::unexpected(TenantStoreError::AlreadyEnrolled);
  }
  return ids;
}

}  // namespace

Result<std::string> AuthClient::legacy_select_operation_id(const StorePtr& store,
                                                           std::uint64_t selection_id,
                                                           const std::string& account_id) {
  auto endpoint = current_management_endpoint();
  if (!endpoint) return tl::unexpected(to_orvane_error(endpoint.error()));
  auto authority = authority_of(*endpoint);
  if (!authority) return tl::unexpected(configuration_error(text(E::StoreFailure)));
  const std::string digest = store::pending_enrolment::authority_digest(*authority);
  // The limit here is 64 bytes, tighter than the 1024 of validate_enrolment_request, so a legacy
  // id is stopped before the store is searched.
  if (account_id.empty() || account_id.size() > 64)
    return tl::unexpected(store_error(TenantStoreError::AccountIdInvalid));
  // This first search ignores the owner and needs no session. An account that is already enrolled,
  // or whose records are ambiguous, is thus reported even when no one is signed in.
  if (auto first = legacy_matches(*store, account_id, digest, std::nullopt); !first)
    return tl::unexpected(store_error(first.error()));
  auto g = require_current_session();
  if (!g) return tl::unexpected(to_orvane_error(g.error()));
  auto selection = current_stage_selection(store->canonical_root(), selection_id, account_id);
  if (!selection) return tl::unexpected(to_orvane_error(selection.error()));
  // Searched again now that the selection's owner is known. A record left by another owner no
  // longer matches and its operation id is not reused.
  auto second = legacy_matches(*store, account_id, digest, selection->owner_digest);
  if (!second) return tl::unexpected(store_error(second.error()));
  auto slot = try_lock(legacy_select_);
  if (!slot) return tl::unexpected(configuration_error("legacy tenant operation state is unavailable"));
  auto& held = **slot;
  // Calling again with the same session, selection and account returns the remembered id, even if
  // no record has been stored yet. Without this, two calls in a row would start two operations for
  // one choice.
  if (held && held->generation == *g && held->selection_id == selection_id &&
      held->account_id == account_id) {
    return held->operation_id;
  }
  // A stored operation is continued under its own id, and a new id is made only when there is
  // none. The slot holds one entry, so a different selection replaces the earlier one.
  std::string id = second->empty() ? fresh_operation_id() : second->front();
  held = LegacySelectOperation{*g, account_id, id, selection_id};
  return id;
}

void AuthClient::clear_legacy_select_operation(const std::string& operation_id) {
  auto slot = try_lock(legacy_select_);
  if (!slot) return;
  // The id is compared so that a late finish of one operation does not wipe the entry of a newer
  // selection. A busy lock just leaves the entry in place.
  if (**slot && (**slot)->operation_id == operation_id) (*slot)->reset();
}

Task<Result<ProfilePtr>> AuthClient::select_tenant(StorePtr store, std::uint64_t selection_id,
                                                   std::string account_id) {
  // The lambda captures nothing and takes its values as parameters. A coroutine copies its
  // parameters into its frame, whereas captures would live in this local lambda, which is gone
  // once select_tenant returns.
  auto body = [](std::shared_ptr<AuthClient> self, StorePtr store, std::uint64_t selection_id,
                 std::string account_id) -> Task<Result<ProfilePtr>> {
    // No claim is passed because none is held yet; stage_body takes its own when the enrolment
    // starts.
    auto awaited_21 = blocking(nullptr, [self, store, selection_id, account_id] {
      return self->legacy_select_operation_id(store, selection_id, account_id);
    });
    auto id = co_await std::move(awaited_21);
    if (!id) co_return tl::unexpected(id.error());
    TenantEnrolmentRequest request;
    request.operation_id = *id;
    request.selection_id = selection_id;
    request.target_account_id = account_id;
    // SilentJoin goes with no handoff id, as validate_enrolment_request demands, and the source
    // account is left unset.
    request.provenance = TenantTransitionProvenance::SilentJoin;
    auto awaited_22 = self->stage_tenant_enrolment_with_origin(store, request, true);
    auto staged = co_await std::move(awaited_22);
    // Forgotten only after success. After a failure the slot is kept, so choosing the same tenant
    // again in the same session repeats the operation under the same id.
    if (staged) self->clear_legacy_select_operation(*id);
    co_return staged;
  };
  return contained(body(shared_from_this(), std::move(store), selection_id, std::move(account_id)));
}

// ---- reactivation ----

namespace {

// Registers an enrolled tenant again with the device key from its own profile. No enrolment record
// is created, so there is nothing to resume and a failed attempt starts over from the beginning.
// The session can change at every co_await, which is why its generation is checked repeatedly on
// the way to the Register.
Task<Tenant<ProfilePtr>> reactivate_body(std::shared_ptr<AuthClient> self, StorePtr store,
                                         std::uint64_t selection_id, std::string account) {
  auto endpoint = self->current_management_endpoint();
  if (!endpoint) co_return tl::unexpected(endpoint.error());
  auto authority = authority_of(*endpoint);
  if (!authority) co_return tl::unexpected(authority.error());
  if (account.empty() || account.size() > 1024 || selection_id == 0)
    co_return tl::unexpected(E::StaleTenantSelection);
  const std::filesystem::path identity = store->canonical_root();
  if (identity.empty()) co_return tl::unexpected(E::StoreFailure);
  // This check runs without a claim, since the claim is taken only once the account and the
  // selection have proved valid.
  auto awaited_23 = blocking(nullptr, [store, account] { return store->is_enrolled(account); });
  auto enrolled = co_await std::move(awaited_23);
  if (!enrolled) co_return tl::unexpected(E::StoreFailure);
  if (!*enrolled) co_return tl::unexpected(E::NotEnrolled);
  auto g = self->require_current_session();
  if (!g) co_return tl::unexpected(g.error());
  {
    auto guard = try_lock(*self->session());
    if (!guard) co_return tl::unexpected(E::StateUnavailable);
    // The scope around this block releases the session lock before the next suspension. Only the
    // success of validate_selection matters here; the returned name is not used.
    if ((*guard)->generation() != *g) co_return tl::unexpected(E::SessionExpired);
    auto valid = (*guard)->validate_selection(identity, selection_id, account);
    if (!valid) co_return tl::unexpected(valid.error());
  }
  auto claimed = self->begin_tenant_operation();
  if (!claimed) co_return tl::unexpected(claimed.error());
  const OperationClaim claim = std::move(*claimed);
  // Exceptions are caught inside the blocking work, so a throwing store and a store that returns
  // an error both arrive as StoreFailure.
  auto awaited_24 = blocking(claim, [store, account]() -> Tenant<ProfilePtr> {
    try {
      auto opened = store->open_tenant_profile_inner(account);
      if (!opened) return tl::unexpected(E::StoreFailure);
      return std::move(*opened);
    } catch (...) {
      return tl::unexpected(E::StoreFailure);
    }
  });
  auto profile = co_await std::move(awaited_24);
  if (!profile) co_return tl::unexpected(profile.error());
  auto awaited_25 = blocking(claim, [profile = *profile] { return profile->device_private_key_b64(); });
  auto key = co_await std::move(awaited_25);
  if (!key) co_return tl::unexpected(E::StoreFailure);
  // Asks whether the generation read at the start is still the current one. A failed check keeps
  // its own error, and a replaced session becomes SessionExpired.
  const auto confirm = [&]() -> tl::expected<void, TenantListError> {
    auto current = self->generation_is_current(*g);
    if (!current) return tl::unexpected(current.error());
    if (!*current) return tl::unexpected(E::SessionExpired);
    return {};
  };
  if (auto ok = confirm(); !ok) co_return tl::unexpected(ok.error());
  {
    // The guard must be gone before the dispatch below, whose builder tries to take the same lock.
    // Expiry clears the state only after the generation has matched, so a newer session is not
    // touched.
    auto guard = try_lock(*self->session());
    if (!guard) co_return tl::unexpected(E::StateUnavailable);
    auto& state = **guard;
    if (state.generation() != *g) co_return tl::unexpected(E::SessionExpired);
    if (state.live.is_expired(state.now())) {
      state.clear();
      co_return tl::unexpected(E::SessionExpired);
    }
  }
  if (auto ok = confirm(); !ok) co_return tl::unexpected(ok.error());
  // The refused pointer is left at its default because there is no enrolment record to remove. The
  // key is moved, as it is not needed here again.
  auto awaited_26 = dispatch_tenant_register_with(self, std::move(*key), account, *g,
                                                          &map_reactivate_register_error);
  auto principal = co_await std::move(awaited_26);
  if (!principal) co_return tl::unexpected(principal.error());
  if (!principal->empty()) {
    auto awaited_27 = blocking(claim, [profile = *profile, authority = *authority,
                                              p = *principal] {
      return evaluate_profile_owner(profile.get(), authority, p);
    });
    auto decision = co_await std::move(awaited_27);
    // An owner mismatch withholds the profile even though the Register itself succeeded.
    if (decision == OwnerDecision::Mismatch) co_return tl::unexpected(E::PrincipalMismatch);
  }
  co_return std::move(*profile);
}

}  // namespace

Task<Result<ProfilePtr>> AuthClient::reactivate_tenant(StorePtr store, std::uint64_t selection_id,
                                                       std::string account_id) {
  return contained(lowered(
      reactivate_body(shared_from_this(), std::move(store), selection_id, std::move(account_id))));
}

}  // namespace orvane::auth
