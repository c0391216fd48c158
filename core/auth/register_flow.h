// The steps the facade's flows share, and that the second-factor step-up calls to finish or
// settle a held sign-in: installing a sign-on credential for the current generation only, the
// Register dispatch with its facts, the identity commit, the classification of a refused
// Register, the tenant Register of staging and reactivation, and the reinstatement of a hold.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/auth/auth_client.h"
#include "core/auth/principal.h"

namespace orvane::auth {

// ---- the sign-on credential ----

struct SsoCredential {
  async::SteadyTime issued_at;
  std::optional<std::chrono::seconds> id_token_lifetime;
  secret::String token;
  secret::String id_token;
  std::int64_t expires_in = 0;
  bool id_token_has_sid = false;

  static SsoCredential from_token_info(const mgmt_client::auth::TokenInfo& info,
                                       async::SteadyTime issued_at);
};

enum class SsoFlow : std::uint8_t { Pkce = 0, DeviceCode = 1 };
struct SsoPath {
  enum class Kind : std::uint8_t { Interactive, Picker, Restore };
  Kind kind = Kind::Restore;
  SsoFlow flow = SsoFlow::Pkce;
};

// Installs when the generation still equals `expected`; returns the new generation.
Result<Generation> install_sso_credential_if_current(SessionCell& session, Generation expected,
                                                     const SsoCredential& credential, SsoPath path);

// Clears the session when dropped while armed.
class SsoTokenDropGuard {
 public:
  explicit SsoTokenDropGuard(SharedSession session) : session_(std::move(session)) {}
  SsoTokenDropGuard(const SsoTokenDropGuard&) = delete;
  SsoTokenDropGuard& operator=(const SsoTokenDropGuard&) = delete;
  ~SsoTokenDropGuard();
  void disarm() { armed_ = false; }
  bool armed() const { return armed_; }

 private:
  SharedSession session_;
  bool armed_ = true;
};

// ---- Register dispatch and identity commit ----

struct RegisterTokenSource {
  enum class Kind : std::uint8_t { Generation, StepUp };
  Kind kind = Kind::Generation;
  Generation generation = 0;
  std::uint64_t hold_id = 0;
  static RegisterTokenSource of_generation(Generation g) { return {Kind::Generation, g, 0}; }
  static RegisterTokenSource of_hold(std::uint64_t id) { return {Kind::StepUp, 0, id}; }
};

struct RegisterLease {
  TokenLease lease;
  bool sid_present = false;
  std::uint8_t flow = sso_flow::kNone;
};

struct RegisterDispatchFacts {
  bool id_token_sent = false;
  bool sid_present = false;
  std::uint8_t flow = sso_flow::kNone;
};

// Written once per dispatch; the first recording wins.
class FactsCell {
 public:
  void record(RegisterDispatchFacts facts) {
    if (!facts_) facts_ = facts;
  }
  const std::optional<RegisterDispatchFacts>& recorded() const { return facts_; }

 private:
  std::optional<RegisterDispatchFacts> facts_;
};

using mgmt_client::ClientError;
using mgmt_client::login::Client;
using mgmt_client::login::LoginParameters;
using mgmt_client::login::LoginResponse;

tl::expected<RegisterLease, ClientError> lease_register_token(SessionCell& session,
                                                              RegisterTokenSource source);
// A plain Login first; only a Login refused with PermissionDenied leads to the SSO Register.
Task<tl::expected<LoginResponse, ClientError>> dispatch_register(RegisterTokenSource source,
                                                                 const Client& client,
                                                                 LoginParameters parameters,
                                                                 SharedSession session,
                                                                 std::shared_ptr<FactsCell> facts);
RegisterDispatchFacts captured_dispatch_facts(const FactsCell& facts);
std::optional<TenantListError> register_build_session_expiry(const ClientError& error,
                                                             SessionCell& session, Generation g);
// Writes only "PrivateKey" (when the profile has none) and "OwnerPrincipalDigest". Blocking:
// run it on the blocking pool.
Result<void> commit_pending_identity(const std::optional<PendingIdentity>& pending,
                                     const std::optional<std::string>& owner_digest);
Result<void> commit_pending_identity_if_current(SessionCell& session, Generation g,
                                                const std::optional<PendingIdentity>& pending,
                                                const std::optional<std::string>& owner_digest);

// ---- refused Registers ----

// The hold's context when a Register refused for a second factor may be held.
struct StepUpKindHint {
  std::optional<SsoResumeMaterial> material;
  bool take_cell_material = false;  // the material now in the resume cell is meant
  SystemInfoPtr system_info;
  StorePtr store;
  StepUpOrigin::Kind kind = StepUpOrigin::Kind::Register;
};

// The sealed ListTenants request for a leased token.
tl::expected<mgmt_client::proto::SealedEnvelope, ClientError> encrypted_list_request(
    const TokenLease& lease, const encryption::PublicKey& server,
    const encryption::PrivateKey& key);
// True to keep the refusal; false when two or more memberships ask for a tenant selection.
bool classify_register_denial_probe(
    const tl::expected<mgmt_client::login::MyTenantsListing, ClientError>& listing);
Task<bool> probe_register_denial_memberships(const Client& client, SharedSession session,
                                             RegisterTokenSource source);
TenantListError tenant_register_mfa_refusal(SessionCell& session, ResumeCell& resume,
                                            Generation captured, RegisterDispatchFacts facts,
                                            std::optional<StepUpKindHint> hint);

// ---- tenant Register ----

using RegisterErrorMapper = TenantListError (*)(const ClientError&, SessionCell&, ResumeCell&,
                                                Generation, RegisterDispatchFacts);
TenantListError map_select_register_error(const ClientError& error, SessionCell& session,
                                          ResumeCell& resume, Generation g,
                                          RegisterDispatchFacts facts);
TenantListError map_reactivate_register_error(const ClientError& error, SessionCell& session,
                                              ResumeCell& resume, Generation g,
                                              RegisterDispatchFacts facts);
tl::expected<secret::Array<32>, TenantListError> decode_pending_private_key(std::string_view text);
void attach_held_transition_target(SessionCell& session, const std::string& account_id);
// Returns the user principal the server named. `refused`, when given, is set when management
// answered the Register with a definitive refusal (denied, or no such organisation; not a second
// factor): nothing was registered, so a retry with the same key gains nothing.
Task<tl::expected<std::string, TenantListError>> dispatch_tenant_register_with(
    std::shared_ptr<AuthClient> client, secret::String device_key, std::string target,
    Generation g, RegisterErrorMapper mapper, bool* refused = nullptr);
// Whether `error` is management's own definitive refusal of a Register (see above).
bool is_definitive_register_refusal(const ClientError& error);
// Gives a held sign-in back as the live session; the new generation, or none.
std::optional<Generation> reinstate_step_up_if_current(ResumeCell& resume, SessionCell& session,
                                                       std::uint64_t hold_id, bool register_origin);

// ---- staging ----

Result<void> validate_enrolment_request_checked(const TenantEnrolmentRequest& request);
tl::expected<void, TenantListError> validate_enrolment_request(const TenantEnrolmentRequest& r);
bool is_canonical_uuid(std::string_view text);
std::string fresh_operation_id();
std::string request_fingerprint(const TenantEnrolmentRequest& request,
                                std::string_view authority_digest, std::string_view owner_digest);

// ---- helpers of the flows ----

// A finished value, for an operation that failed its synchronous checks.
template <typename T>
Task<Result<T>> ready(Result<T> value) {
  co_return value;
}
// Reports a failure to `on_error` before returning it; a throw becomes Panic. An abort is not
// a failure of the operation and is passed on.
template <typename T>
Task<Result<T>> guarded(std::shared_ptr<AuthCallbacks> callbacks, Task<Result<T>> body);
// A throw becomes Panic.
template <typename T>
Task<Result<T>> contained(Task<Result<T>> body);

}  // namespace orvane::auth

#include "core/auth/register_flow_inl.h"
