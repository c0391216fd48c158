// The authentication facade: the object through which the platform layer registers the device,
// signs the user in by setup key or single sign-on, lists, stages, selects and reactivates
// tenants, and exports and restores a sign-in resume credential. It owns no durable state: the
// device identity and management endpoint come from the profile's configuration file, tenant
// records live in the tenant store, and the SSO session lives in memory and dies with the object.
//
// One operation at a time: the operations that send requests claim the facade's operation flag
// by compare-and-exchange and fail at once with Busy when it is taken; the claim is released
// when the operation ends in any way, abort included. Every file or store call of an operation
// runs as a blocking-pool job that holds the claim until it ends, so an abort never frees the
// flag in the middle of a write. No facade lock is held across a network request.
//
// For the second-factor step-up: `step_up_context`, `begin_step_up_operation`, the session
// cell's hold methods (session_state.h) and the free functions of register_flow.h
// (`dispatch_register`, `commit_pending_identity`, `evaluate_profile_owner`,
// `reinstate_step_up_if_current`, `probe_register_denial_memberships`) are what finishing or
// settling a held sign-in uses.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/auth/errors.h"
#include "core/auth/resume.h"
#include "core/auth/session_state.h"
#include "core/base/api_types.h"
#include "core/base/client_config.h"
#include "core/base/host_callbacks.h"
#include "core/grpc_transport/protected_dns.h"
#include "core/grpc_transport/socket_protector.h"
#include "core/mgmt_client/auth/auth.h"
#include "core/mgmt_client/auth/idp_http.h"
#include "core/mgmt_client/login.h"
#include "core/mgmt_client/system_info.h"
#include "core/profile/orvane_profile.h"
#include "lib/async/clock.h"

namespace orvane::store {
class TenantStore;
}

namespace orvane::auth {

template <typename T>
using Task = boost::asio::awaitable<T>;
template <typename T>
using Result = tl::expected<T, OrvaneError>;

using ProfilePtr = std::shared_ptr<profile::OrvaneProfile>;
using StorePtr = std::shared_ptr<store::TenantStore>;
using SystemInfoPtr = std::shared_ptr<const mgmt_client::system_info::SystemInfoProvider>;

// What tests may set; the product uses the defaults.
struct AuthClientOptions {
  std::shared_ptr<async::Clock> clock = async::SystemClock::shared();
  // PEM roots added for the management service and the identity provider.
  std::optional<std::string> extra_roots_pem;
  // Where the system resolver configuration is read when no host DNS server is given.
  std::optional<std::string> system_resolver_config;
};

// ---- host hooks ----

class ForeignSocketProtector final : public grpc_transport::SocketProtector {
 public:
  explicit ForeignSocketProtector(std::shared_ptr<Platform> platform)
      : platform_(std::move(platform)) {}
  tl::expected<void, grpc_transport::ProtectError> protect(int descriptor) override;

 private:
  std::shared_ptr<Platform> platform_;
};

class CallbackDelegate final : public mgmt_client::auth::AuthDelegate {
 public:
  explicit CallbackDelegate(std::shared_ptr<AuthCallbacks> callbacks)
      : callbacks_(std::move(callbacks)) {}
  Task<tl::expected<void, mgmt_client::auth::AuthDelegateError>> open_url(std::string url) override;

 private:
  std::shared_ptr<AuthCallbacks> callbacks_;
};

// The host's own metadata record, for registration.
class ForeignSystemInfo final : public mgmt_client::system_info::SystemInfoProvider {
 public:
  explicit ForeignSystemInfo(types::SystemInfo info) : info_(std::move(info)) {}
  mgmt_client::system_info::DeviceInfo collect() const override;

 private:
  types::SystemInfo info_;
};

// This device's metadata with the host name replaced, for setup-key login.
class HostSystemInfoWithHostname final : public mgmt_client::system_info::SystemInfoProvider {
 public:
  explicit HostSystemInfoWithHostname(std::string hostname) : hostname_(std::move(hostname)) {}
  mgmt_client::system_info::DeviceInfo collect() const override;

 private:
  std::string hostname_;
};

// Hands copies of the texts to the host inside the core's panic guard.
Result<void> open_url(AuthCallbacks& callbacks, const std::string& url);
Result<void> show_device_code(AuthCallbacks& callbacks, const std::string& url,
                              const std::string& code);
// A copy of the error to `on_error`; a throwing host callback is contained.
void report_error(AuthCallbacks& callbacks, const OrvaneError& error);
Result<encryption::PrivateKey> private_key(std::span<const std::uint8_t> bytes);

// ---- guards and the operation context ----

// Holds the facade's operation flag; dropping it frees the flag.
class TenantOperationGuard {
 public:
  explicit TenantOperationGuard(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  TenantOperationGuard(const TenantOperationGuard&) = delete;
  TenantOperationGuard& operator=(const TenantOperationGuard&) = delete;
  ~TenantOperationGuard() { flag_->store(false); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};
// Shared by the operation's task and the blocking jobs it starts.
using OperationClaim = std::shared_ptr<TenantOperationGuard>;

struct AuthOperationContext {
  ClientConfig config;
  grpc_transport::SharedProtector protector;
  grpc_transport::ProtectedDnsSource dns_source;
  AuthClientOptions options;

  Task<Result<mgmt_client::login::Client>> connect() const;
  Task<Result<mgmt_client::login::Client>> connect_with_provider(SystemInfoPtr provider) const;
  // The identity-provider client over the same protected DNS and sockets.
  mgmt_client::auth::SharedIdpHttpClient idp_http() const;
};

struct PendingIdentity {
  ProfilePtr profile;
  secret::String private_key;  // standard base64
};

// What a second-factor call of the step-up needs of the facade.
struct HeldRegisterContext {
  SharedSession session;
  SharedResume resume;
  ProfilePtr profile;
  std::optional<PendingIdentity> pending;
  std::string authority;
  AuthOperationContext context;
};

class PreparedSsoRestore;

class AuthClient : public std::enable_shared_from_this<AuthClient> {
 public:
  static Result<std::shared_ptr<AuthClient>> from_profile(ProfilePtr profile,
                                                          std::vector<std::string> dns_servers,
                                                          std::shared_ptr<Platform> platform,
                                                          std::shared_ptr<AuthCallbacks> callbacks,
                                                          AuthClientOptions options = {});
  ~AuthClient();
  AuthClient(const AuthClient&) = delete;
  AuthClient& operator=(const AuthClient&) = delete;

  Result<void> on_updated_host_dns(const std::vector<std::string>& dns);
  std::optional<PendingIdentity> pending_identity() const;
  // "AuthClient { config: ClientConfig {..}, protector: SocketProtector(..), callbacks: .. }".
  std::string debug() const;

  // ---- guards and context ----
  tl::expected<OperationClaim, TenantListError> begin_tenant_operation();
  Result<OperationClaim> begin_step_up_operation();
  Result<OperationClaim> authentication_operation();
  tl::expected<bool, TenantListError> generation_is_current(Generation g);
  Result<Generation> authentication_generation();
  tl::expected<Generation, TenantListError> require_current_session();
  Result<AuthOperationContext> operation_context() const;
  Result<std::string> operation_authority() const;
  tl::expected<std::string, TenantListError> current_management_endpoint() const;
  Result<HeldRegisterContext> step_up_context() const;

  // ---- sign-in ----
  Task<Result<void>> login_setup_key(std::string setup_key, std::string device);
  Task<Result<bool>> probe_sso();
  Task<Result<tenant_list::SsoIdentity>> authenticate_sso();
  Result<void> clear_sso_session();
  std::optional<std::uint32_t> sso_session_remaining_seconds() const;
  SsoResumeCapability sso_resume_capability() const;
  Result<std::optional<ObjectRef<SsoResumeCredential>>> export_sso_resume_credential(
      const ProfilePtr& profile);
  Task<Result<ObjectRef<PreparedSsoRestore>>> prepare_sso_restore(
      ObjectRef<SsoResumeCredential> credential);

  // `register` in the host's interface.
  Task<Result<void>> register_device(std::string setup_key, types::SystemInfo system_info);
  Task<Result<RegisterOutcome>> register_with_outcome(std::string setup_key,
                                                      types::SystemInfo system_info);
  Task<Result<RegisterOutcome>> register_with_store(StorePtr store, std::string setup_key,
                                                    types::SystemInfo system_info);

  // ---- tenants ----
  Task<Result<tenant_list::TenantChoices>> list_my_tenants(StorePtr store);
  Task<Result<ProfilePtr>> stage_tenant_enrolment(StorePtr store, TenantEnrolmentRequest request);
  Task<Result<ProfilePtr>> stage_tenant_enrolment_with_origin(StorePtr store,
                                                              TenantEnrolmentRequest request,
                                                              bool legacy_origin);
  Task<Result<ProfilePtr>> select_tenant(StorePtr store, std::uint64_t selection_id,
                                         std::string account_id);
  Task<Result<ProfilePtr>> reactivate_tenant(StorePtr store, std::uint64_t selection_id,
                                             std::string account_id);

  // ---- second-factor step-up (step_up_ops.cpp) ----
  // The view, cancel and release never take the operation flag and never fail with Busy.
  std::optional<step_up::PendingSecondFactor> pending_second_factor() const;
  void cancel_second_factor();
  step_up::SecondFactorReleaseOutcome release_second_factor();
  Task<Result<step_up::SecondFactorOutcome>> prove_second_factor(step_up::SecondFactorMethod method,
                                                                 std::string code);
  Task<Result<step_up::SecondFactorOutcome>> retry_second_factor_enrolment();
  Task<Result<step_up::SecondFactorListOutcome>> list_second_factors();
  Task<Result<step_up::SecondFactorCodeOutcome>> send_second_factor_code();
  Task<Result<step_up::VerificationEmailOutcome>> send_verification_email();
  Task<Result<step_up::SecondFactorEnrolmentOutcome>> start_second_factor_enrolment(
      step_up::SecondFactorMethod method);
  Task<Result<step_up::SecondFactorConfirmOutcome>> confirm_second_factor_enrolment(
      step_up::SecondFactorConfirmation confirmation);
  Task<Result<step_up::SecurityKeyChallengeOutcome>> challenge_security_key();

  // ---- shared parts ----
  const SharedSession& session() const { return session_; }
  const SharedResume& resume_cell() const { return resume_material_; }
  const ProfilePtr& profile() const { return profile_; }
  const std::shared_ptr<AuthCallbacks>& callbacks() const { return callbacks_; }
  const AuthClientOptions& options() const { return options_; }
  std::atomic<bool>& scope_switch() { return *scope_switch_; }
  std::atomic<bool>& refresh_switch() { return *refresh_switch_; }
  // The id of the legacy select operation held for retries, if any.
  std::optional<std::string> legacy_select_operation_for_tests() const;

  struct LegacySelectOperation {
    Generation generation = 0;
    std::string account_id;
    std::string operation_id;
    std::uint64_t selection_id = 0;
  };
  Result<std::string> legacy_select_operation_id(const StorePtr& store, std::uint64_t selection_id,
                                                 const std::string& account_id);
  void clear_legacy_select_operation(const std::string& operation_id);

  struct StageSelection {
    Generation generation = 0;
    std::string display_name;
    std::string owner_digest;
  };
  tl::expected<StageSelection, TenantListError> current_stage_selection(
      const std::filesystem::path& store_identity, std::uint64_t selection_id,
      const std::string& target);
  tl::expected<void, TenantListError> ensure_stage_authorization_current(Generation g);

 private:
  AuthClient(AuthClientOptions options, ProfilePtr profile, ClientConfig config,
             grpc_transport::ProtectedDnsSource dns, std::shared_ptr<Platform> platform,
             std::shared_ptr<AuthCallbacks> callbacks, std::optional<secret::String> pending);

  AuthClientOptions options_;
  async::Mutex<std::optional<LegacySelectOperation>> legacy_select_{"legacy tenant operation"};
  grpc_transport::SharedProtector protector_;
  std::shared_ptr<AuthCallbacks> callbacks_;
  ProfilePtr profile_;
  std::shared_ptr<async::Mutex<ClientConfig>> config_;
  grpc_transport::ProtectedDnsSource dns_source_;
  SharedSession session_;
  SharedResume resume_material_;
  std::shared_ptr<std::atomic<bool>> scope_switch_;
  std::shared_ptr<std::atomic<bool>> refresh_switch_;
  std::shared_ptr<std::atomic<bool>> operation_flag_;
  std::optional<secret::String> pending_identity_;
};

// A refreshed SSO session held back until the host stored its replacement credential.
class PreparedSsoRestore {
 public:
  struct Token;
  PreparedSsoRestore(std::shared_ptr<Token> token, Generation generation, SharedSession session,
                     SharedResume resume, ObjectRef<SsoResumeCredential> replacement);
  ~PreparedSsoRestore();

  ObjectRef<SsoResumeCredential> replacement_credential() const { return replacement_; }
  Result<void> commit();
  void abort();
  std::string debug() const { return "PreparedSsoRestore([redacted])"; }

 private:
  async::Mutex<std::shared_ptr<Token>> token_{"prepared restore token"};
  Generation generation_;
  SharedSession session_;
  SharedResume resume_;
  ObjectRef<SsoResumeCredential> replacement_;
};

}  // namespace orvane::auth

namespace orvane {
template <>
const ObjectKind& object_kind<auth::PreparedSsoRestore>();
}
