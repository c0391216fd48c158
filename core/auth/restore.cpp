// Restoring a sign-on session from a resume credential by one refresh-token grant, in two
// phases so the host never loses the only valid refresh token: the refreshed session is held
// back until the host stored the replacement credential, then committed (or aborted).
#include "core/auth/blocking.h"
#include "core/auth/register_flow.h"
#include "core/mgmt_client/auth/pkce.h"

namespace orvane {
template <>
const ObjectKind& object_kind<auth::PreparedSsoRestore>() {
  static const ObjectKind kind{"PreparedSsoRestore"};
  return kind;
}
}  // namespace orvane

namespace orvane::auth {

// What the refresh produced, withheld until commit: the credential for the session and the
// material for the resume cell.
struct PreparedSsoRestore::Token {
  SsoCredential credential;
  SsoResumeMaterial material;
};

namespace {

using C = OrvaneError::Case;
using mgmt_client::auth::AuthError;
using mgmt_client::auth::PkceAuthorization;
using mgmt_client::auth::RefreshError;

constexpr std::chrono::seconds kRefreshTimeout{10};

OrvaneError mismatch() {
  return OrvaneError(C::SsoResumeBindingMismatch);
}
OrvaneError not_submitted() {
  return OrvaneError(C::SsoResumeNotSubmitted);
}
OrvaneError possibly_submitted() {
  return OrvaneError(C::SsoResumePossiblySubmitted);
}

// For failures before the credential is marked: a binding mismatch keeps its meaning and
// everything else becomes not submitted.
OrvaneError map_restore_pre_dispatch_error(const OrvaneError& error) {
  return error.kind() == C::SsoResumeBindingMismatch ? mismatch() : not_submitted();
}

OrvaneError map_restore_pre_dispatch_auth_error(const AuthError& error) {
  return error.kind() == AuthError::Kind::IncompleteProviderConfig ? mismatch() : not_submitted();
}

// The order of the tests matters. A rejected grant and an uncertain outcome pass unchanged; after
// that the submitted flag outranks the error, so a Panic after marking becomes possibly submitted,
// while the same Panic before marking becomes not submitted. Mapping a mapped error again under
// the same flag changes nothing, which lets guarded_restore and boundary both apply it.
OrvaneError map_restore_operation_error(const OrvaneError& error, bool submitted) {
  if (error.kind() == C::SsoResumeInvalidGrant || error.kind() == C::SsoResumePossiblySubmitted)
    return error;
  if (submitted) return possibly_submitted();
  if (error.kind() == C::SsoResumeBindingMismatch) return error;
  return not_submitted();
}

// The outcome of the refresh request: a rejection, or a failure that may or may not have left
// the device.
struct RefreshFailure {
  bool rejected = false;
  // Starts at the cautious answer, so a failure counts as sent unless the caller states otherwise.
  bool possibly_sent = true;
};

// Only the last outcome clears the submitted mark and lets the same object be tried again: {false,
// false} resets it, whereas {true, true} gives an invalid grant and {false, true} an uncertain
// outcome, both with the mark left set.
OrvaneError settle_restore_refresh_error(RefreshFailure failure, SsoResumeCredential& credential) {
  if (failure.rejected) return OrvaneError(C::SsoResumeInvalidGrant);
  if (failure.possibly_sent) return possibly_submitted();
  credential.reset_submitted();
  return not_submitted();
}

struct Validated {
  SsoResumeEnvelope envelope;
  Generation generation = 0;
  std::string authority;
  OperationClaim claim;
};

bool same_text(std::string_view a, std::string_view b) {
  return a == b;
}

// Runs the local checks before any connection is made. Its early returns all come before
// mark_submitted, so a refused credential stays unmarked.
Task<Result<Validated>> validate(std::shared_ptr<AuthClient> self,
                                 ObjectRef<SsoResumeCredential> credential) {
  auto claimed = self->authentication_operation();
  if (!claimed) co_return tl::unexpected(not_submitted());
  const OperationClaim claim = std::move(*claimed);
  // Read before the refresh starts; commit hands it to install_sso_credential_if_current as the
  // session this restore was prepared for.
  auto g = self->authentication_generation();
  if (!g) co_return tl::unexpected(map_restore_pre_dispatch_error(g.error()));
  const ProfilePtr profile = self->profile();
  if (!profile) co_return tl::unexpected(mismatch());
  auto authority = self->operation_authority();
  if (!authority) co_return tl::unexpected(map_restore_pre_dispatch_error(authority.error()));
  const auto& bytes = credential->bytes();
  if (bytes.empty() || bytes.size() > kMaxResumeCredentialBytes) co_return tl::unexpected(mismatch());
  auto envelope = read_resume_envelope(bytes.span());
  if (!envelope || envelope->version != 1 || envelope->management_authority.empty() ||
      envelope->client_id.empty() || envelope->token_endpoint.empty() ||
      envelope->issuer.empty() || envelope->owner_digest.empty() ||
      envelope->refresh_token.empty()) {
    co_return tl::unexpected(mismatch());
  }
  auto awaited_1 = blocking(claim, [profile] { return profile->read_owner_binding(); });
  auto binding = co_await std::move(awaited_1);
  if (!binding || !*binding) co_return tl::unexpected(mismatch());
  const auto& bound = **binding;
  // The envelope and the profile's binding must each name the server this client uses now, and the
  // owner digests must agree, so a credential of another server or owner stops here.
  if (!same_text(envelope->management_authority, *authority) ||
      !same_text(bound.management_authority, *authority) ||
      !same_text(envelope->owner_digest, bound.owner_principal_digest)) {
    co_return tl::unexpected(mismatch());
  }
  co_return Validated{std::move(*envelope), *g, std::move(*authority), claim};
}

Task<Result<ObjectRef<PreparedSsoRestore>>> prepare_body(std::shared_ptr<AuthClient> self,
                                                         ObjectRef<SsoResumeCredential> credential) {
  auto awaited_2 = validate(self, credential);
  auto validated = co_await std::move(awaited_2);
  if (!validated) co_return tl::unexpected(validated.error());
  const auto& envelope = validated->envelope;
  auto context = self->operation_context();
  if (!context) co_return tl::unexpected(map_restore_pre_dispatch_error(context.error()));
  auto awaited_3 = context->connect();
  auto client = co_await std::move(awaited_3);
  if (!client) co_return tl::unexpected(map_restore_pre_dispatch_error(client.error()));
  const ProfilePtr profile = self->profile();
  if (!profile) co_return tl::unexpected(mismatch());
  auto http = context->idp_http();
  auto awaited_4 = client->pkce_authorization(http);
  auto authorization = co_await std::move(awaited_4);
  if (!authorization) co_return tl::unexpected(map_restore_pre_dispatch_auth_error(authorization.error()));
  authorization->clock = self->options().clock;
  const auto& config = authorization->config;
  // Compared before the token is sent: it was issued to one client at one endpoint, and a changed
  // provider configuration would otherwise send it elsewhere.
  if (config.client_id.reveal() != envelope.client_id || config.audience != envelope.audience ||
      config.token_endpoint != envelope.token_endpoint || !config.has_offline_access_scope()) {
    co_return tl::unexpected(mismatch());
  }
  // Set before the request, so an exception from here on is mapped to possibly submitted. The flag
  // is exchanged atomically, so of two concurrent restores of one object only one goes on to send.
  if (!credential->mark_submitted()) co_return tl::unexpected(possibly_submitted());
  if (envelope.refresh_token.empty())
    co_return tl::unexpected(settle_restore_refresh_error({false, false}, *credential));

  mgmt_client::auth::IdpRequest request;
  request.endpoint.assign(envelope.token_endpoint);
  request.add_field("grant_type", "refresh_token");
  request.add_field("refresh_token", envelope.refresh_token.reveal());
  // A client with a secret authenticates by basic authentication, with id and secret escaped
  // first; a client without one names itself in the form body instead.
  if (!config.client_secret.empty()) {
    request = std::move(request).with_basic_auth(
        mgmt_client::auth::pkce::query_escape(config.client_id.reveal()),
        mgmt_client::auth::pkce::query_escape(config.client_secret.reveal()));
  } else {
    request.add_field("client_id", config.client_id.reveal());
  }
  auto post = authorization->post_form_with_timeout(std::move(request), kRefreshTimeout);
  auto reply = co_await std::move(post);
  if (!reply)
    co_return tl::unexpected(
        settle_restore_refresh_error({false, reply.error().possibly_submitted}, *credential));
  auto wire = PkceAuthorization::decode_refresh_response(std::move(*reply));
  if (!wire) {
    // Only an invalid grant counts as a refusal. After any other decoding failure the provider may
    // already have replaced the refresh token.
    const bool rejected = wire.error().kind == RefreshError::Kind::InvalidGrant;
    co_return tl::unexpected(settle_restore_refresh_error({rejected, true}, *credential));
  }
  auto tokens = authorization->finish_token(std::move(*wire));
  if (!tokens) co_return tl::unexpected(settle_restore_refresh_error({false, true}, *credential));
  const auto received = self->options().clock->now();
  const auto issuer = tokens->issuer();
  // The provider has already answered, so a wrong issuer is reported as possibly submitted and not
  // as a mismatch.
  if (!issuer || *issuer != envelope.issuer) co_return tl::unexpected(possibly_submitted());

  auto token = std::make_shared<PreparedSsoRestore::Token>();
  token->credential = SsoCredential::from_token_info(*tokens, received);
  token->material.management_authority = validated->authority;
  token->material.client_id.assign(config.client_id.reveal());
  token->material.audience = config.audience;
  token->material.token_endpoint = config.token_endpoint;
  token->material.issuer = *issuer;
  // A provider may answer without a new refresh token; the old one then stays in use and is
  // carried over.
  token->material.refresh_token =
      tokens->refresh_token.empty() ? envelope.refresh_token : tokens->refresh_token;
  // The lambda takes its own copy of the material, because the token keeps the original for
  // commit.
  auto awaited_5 = blocking(validated->claim, [profile, material = token->material] {
    return encode_resume_credential(material, profile.get());
  });
  auto replacement = co_await std::move(awaited_5);
  if (!replacement) co_return tl::unexpected(possibly_submitted());
  co_return make_object<PreparedSsoRestore>(std::move(token), validated->generation,
                                            self->session(), self->resume_cell(),
                                            std::move(*replacement));
}

// Maps first and reports afterwards, so the callbacks see the same error as the host, not the
// internal one.
Task<Result<ObjectRef<PreparedSsoRestore>>> guarded_restore(
    std::shared_ptr<AuthClient> self, ObjectRef<SsoResumeCredential> credential) {
  auto awaited_6 = contained(prepare_body(self, credential));
  auto outcome = co_await std::move(awaited_6);
  if (!outcome) {
    outcome = tl::unexpected(map_restore_operation_error(outcome.error(), credential->submitted()));
    report_error(*self->callbacks(), outcome.error());
  }
  co_return outcome;
}

// The second containment catches what the mapping and reporting in guarded_restore throw
// themselves, such as a failing callback, and maps that by the submitted flag too.
Task<Result<ObjectRef<PreparedSsoRestore>>> boundary(std::shared_ptr<AuthClient> self,
                                                     ObjectRef<SsoResumeCredential> credential) {
  auto awaited_7 = contained(guarded_restore(self, credential));
  auto outcome = co_await std::move(awaited_7);
  if (!outcome)
    co_return tl::unexpected(map_restore_operation_error(outcome.error(), credential->submitted()));
  co_return outcome;
}

}  // namespace

Task<Result<ObjectRef<PreparedSsoRestore>>> AuthClient::prepare_sso_restore(
    ObjectRef<SsoResumeCredential> credential) {
  return boundary(shared_from_this(), std::move(credential));
}

PreparedSsoRestore::PreparedSsoRestore(std::shared_ptr<Token> token, Generation generation,
                                       SharedSession session, SharedResume resume,
                                       ObjectRef<SsoResumeCredential> replacement)
    : generation_(generation),
      session_(std::move(session)),
      resume_(std::move(resume)),
      replacement_(std::move(replacement)) {
  auto guard = token_.lock();
  *guard = std::move(token);
}

PreparedSsoRestore::~PreparedSsoRestore() {
  // A result that was never committed drops its tokens with the object; after a commit the slot is
  // already empty.
  abort();
}

Result<void> PreparedSsoRestore::commit() {
  // Locked before the session cell is used, the order clear_sso_session_and_step_up_state follows
  // too, and held to the end so that the cell cannot change between the install and the write
  // below.
  auto resume = try_lock(*resume_);
  if (!resume) return tl::unexpected(possibly_submitted());
  auto slot = try_lock(token_);
  if (!slot) return tl::unexpected(possibly_submitted());
  // Moving the pointer out makes commit a single attempt: even if the install fails, a second call
  // finds the slot empty and returns a mismatch, as it does after abort.
  std::shared_ptr<Token> token = std::move(**slot);
  if (!token) return tl::unexpected(mismatch());
  auto installed = install_sso_credential_if_current(
      *session_, generation_, token->credential, {SsoPath::Kind::Restore, SsoFlow::Pkce});
  if (!installed) return tl::unexpected(possibly_submitted());
  **resume = std::move(token->material);
  return {};
}

void PreparedSsoRestore::abort() {
  auto slot = try_lock(token_);
  if (slot) (*slot)->reset();
}

}  // namespace orvane::auth
