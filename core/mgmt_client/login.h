// One open connection to the management service with what every exchange over it needs: the
// device key, the device-description provider and the time limit of each call. Nothing is cached
// between exchanges; each asks for the server key again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/encryption/keys.h"
#include "core/grpc_transport/grpc_channel.h"
#include "core/mgmt_client/client_error.h"
#include "core/mgmt_client/control_service.h"
#include "core/mgmt_client/auth/auth.h"
#include "core/mgmt_client/auth/device.h"
#include "core/mgmt_client/auth/pkce.h"
#include "core/mgmt_client/system_info.h"
#include "lib/async/clock.h"
#include "lib/secret/secret.h"
#include "proto/control/control.pb.h"

namespace orvane::mgmt_client::sync {
class SyncSession;
}

namespace orvane::mgmt_client::login {

namespace pb = orvane::control::v1;
using encryption::PrivateKey;
using encryption::PublicKey;
using proto::SealedEnvelope;
using proto::Task;

inline constexpr std::chrono::seconds IDP_CONFIG_TIMEOUT{2};
inline constexpr std::size_t kMaxPrincipalBytes = 1024;

struct LoginParameters {
  secret::String setup_key;
  secret::String jwt_token;
  std::string account_id;
  std::string public_ssh_key_bytes;
  std::vector<std::string> dns_labels;
  // Never shows the setup key, the token or the account.
  std::string debug() const;
};

using LoginResponse = pb::AuthenticateResponse;
// Presence flags, counts and "[redacted]" for the principal.
std::string debug(const LoginResponse& response);
std::string debug(const pb::AuthenticateRequest& request);

struct LoginOutcome {
  enum class Kind : std::uint8_t { LoggedIn = 0, Registered = 1 };
  Kind kind = Kind::LoggedIn;
  LoginResponse response;
  // "LoggedIn(LoginResponse([redacted]))" or "Registered(LoginResponse([redacted]))".
  std::string debug() const;
};

// A sealed request and the identity token that travels beside it as metadata.
struct RegisterEnvelope {
  SealedEnvelope message;
  secret::String id_token;
  static RegisterEnvelope make(SealedEnvelope message, std::optional<std::string_view> id_token);
  std::string debug() const;
};
using StepUpEnvelope = RegisterEnvelope;

// A setup key's canonical UUID text (lower case, hyphenated) from the common text forms.
tl::expected<std::string, UuidError> canonical_uuid(std::string_view text);
inline constexpr std::string_view kNilUuid = "00000000-0000-0000-0000-000000000000";

// ---- tenant listing and second factors ----

enum class SecondFactorMethod : std::int32_t {
  Unspecified = 0,
  Totp = 1,
  OtpEmail = 2,
  SecurityKey = 3
};

inline constexpr std::size_t MAX_LIST_RESPONSE_BYTES = 262'144;
inline constexpr std::size_t MAX_TENANTS = 256;
inline constexpr std::size_t MAX_TENANT_TEXT_BYTES = 131'072;
inline constexpr std::size_t MAX_TEXT_FIELD_BYTES = 1'024;
inline constexpr std::size_t MAX_SECOND_FACTOR_RESPONSE_BYTES = 131'072;
inline constexpr std::size_t MAX_WEBAUTHN_OPTIONS_BYTES = 65'536;

struct MyTenant {
  std::string tenant_id;
  std::string name;
};
struct MyTenantsListing {
  std::vector<MyTenant> tenants;
  std::string user_principal_id;
};

struct SecurityKeyChallenge {
  std::string request_options;
  std::string relying_party_id;
  std::string debug() const;
};

struct SecurityKeyRegistration {
  secret::String registration_id;
  secret::String credential;
  secret::String key_name;
  std::vector<std::string> transports;
  std::string debug() const;
};

struct TotpEnrolment {
  secret::String uri;
  secret::String secret;
};
struct SecurityKeyEnrolment {
  std::string registration_id;
  std::string creation_options;
  std::string relying_party_id;
};
struct EmailEnrolment {
  std::vector<SecondFactorMethod> factors;
};
using SecondFactorEnrolment = std::variant<TotpEnrolment, SecurityKeyEnrolment, EmailEnrolment>;
std::string debug(const SecondFactorEnrolment& enrolment);

struct SecondFactorList {
  std::vector<SecondFactorMethod> factors;
  std::vector<SecondFactorMethod> allowed_methods;
};

// Known methods only, each once, in order of first appearance.
std::vector<SecondFactorMethod> known_methods(const google::protobuf::RepeatedField<int>& values);
// The options as text when 1 to 65,536 bytes of valid UTF-8; otherwise none.
std::optional<std::string> webauthn_options(std::string&& bytes);
tl::expected<MyTenantsListing, ClientError> decode_list_response(
    std::span<const std::uint8_t> plaintext);

using Sealed = tl::expected<SealedEnvelope, ClientError>;
Sealed encrypt_list_second_factors_request(const PublicKey& server, const PrivateKey& key,
                                           secret::String token);
inline Sealed encrypt_challenge_security_key_request(const PublicKey& s, const PrivateKey& k,
                                                     secret::String t) {
  return encrypt_list_second_factors_request(s, k, std::move(t));
}
inline Sealed encrypt_send_verification_email_request(const PublicKey& s, const PrivateKey& k,
                                                      secret::String t) {
  return encrypt_list_second_factors_request(s, k, std::move(t));
}
Sealed encrypt_send_second_factor_code_request(const PublicKey& server, const PrivateKey& key,
                                               secret::String token);
Sealed encrypt_start_second_factor_enrolment_request(const PublicKey& server, const PrivateKey& key,
                                                     secret::String token,
                                                     SecondFactorMethod method);
Sealed encrypt_prove_second_factor_request(const PublicKey& server, const PrivateKey& key,
                                           secret::String token, SecondFactorMethod method,
                                           secret::String code);
Sealed encrypt_prove_security_key_request(const PublicKey& server, const PrivateKey& key,
                                          secret::String token, secret::String assertion);
Sealed encrypt_confirm_totp_enrolment_request(const PublicKey& server, const PrivateKey& key,
                                              secret::String token, secret::String code);
Sealed encrypt_confirm_security_key_enrolment_request(const PublicKey& server,
                                                      const PrivateKey& key, secret::String token,
                                                      SecurityKeyRegistration registration);
Sealed encrypt_list_my_tenants_request(const PublicKey& server, const PrivateKey& key,
                                       secret::String token);

// The held sign-in's two tokens for one step-up request: the selected token sealed inside, the
// ID token sent beside it as metadata. Both are wiped when released.
struct StepUpTokens {
  secret::String token;
  secret::String id_token;
};
// Called once the server key is known; none when the sign-in it leases from is gone, and then
// nothing is sent (the exchange fails with the request-building error).
using StepUpLease = std::function<std::optional<StepUpTokens>()>;

// ---- the client ----

class Client {
 public:
  template <typename T>
  using Result = tl::expected<T, ClientError>;
  using RegisterBuilder = std::function<Result<RegisterEnvelope>(const Client&, const PublicKey&)>;
  using ListSealer = std::function<Sealed(const PublicKey&)>;

  Client(std::shared_ptr<proto::ControlService> control_service, PrivateKey private_key,
         std::shared_ptr<async::Clock> clock = async::SystemClock::shared());

  static Task<Result<Client>> connect_resolved(std::string endpoint,
                                               std::vector<grpc_transport::Endpoint> addresses,
                                               grpc_transport::SharedProtector protector,
                                               PrivateKey private_key,
                                               grpc_transport::ChannelSettings settings = {});

  Task<Result<PublicKey>> get_server_public_key() const;
  Task<Result<LoginOutcome>> login_or_register(const LoginParameters& parameters) const;
  Task<Result<std::pair<PublicKey, LoginOutcome>>> login_or_register_with_server_key(
      const LoginParameters& parameters) const;
  Task<Result<LoginOutcome>> login_or_register_with_builder(const LoginParameters& parameters,
                                                            RegisterBuilder builder) const;
  pb::AuthenticateRequest build_login_request(const LoginParameters& parameters,
                                              std::string_view setup_key_text,
                                              std::string_view identity_token,
                                              std::string_view account) const;
  Task<Result<LoginResponse>> send_login(PublicKey server, pb::AuthenticateRequest request) const;
  Task<Result<LoginResponse>> send_encrypted_login(SealedEnvelope envelope, PublicKey server,
                                                   std::optional<std::string> id_token) const;
  pb::AuthenticateRequest token_free_sso_register_request(const LoginParameters& parameters,
                                                          std::string_view account) const;
  Result<SealedEnvelope> encrypt_sso_register_request(const PublicKey& server,
                                                      pb::AuthenticateRequest request,
                                                      std::string_view token) const;

  Task<tl::expected<auth::PkceProviderConfig, auth::AuthError>> get_pkce_authorization_config() const;
  Task<tl::expected<auth::DeviceProviderConfig, auth::AuthError>> get_device_authorization_config()
      const;
  Task<tl::expected<auth::PkceAuthorization, auth::AuthError>> pkce_authorization(
      auth::SharedIdpHttpClient http) const;
  Task<tl::expected<auth::DeviceAuthorization, auth::AuthError>> device_authorization(
      auth::SharedIdpHttpClient http) const;

  // Tenant listing with a request the caller seals for the fetched server key.
  Task<Result<MyTenantsListing>> list_my_tenants_with(ListSealer seal) const;
  Task<Result<SecondFactorList>> list_second_factors(secret::String token) const;
  Task<Result<SecurityKeyChallenge>> challenge_security_key(secret::String token) const;
  Task<Result<std::optional<std::uint32_t>>> send_second_factor_code(secret::String token) const;
  Task<Result<std::optional<std::string>>> send_verification_email(secret::String token) const;
  Task<Result<SecondFactorEnrolment>> start_second_factor_enrolment(
      secret::String token, SecondFactorMethod method) const;
  // Code for Totp and OtpEmail, the key's assertion for SecurityKey.
  Task<Result<void>> prove_second_factor_with(secret::String token, SecondFactorMethod method,
                                              secret::String code_or_assertion) const;
  // The registration's sealer for SecurityKey, the code's (as a TOTP confirmation) otherwise.
  Task<Result<std::vector<SecondFactorMethod>>> confirm_second_factor_enrolment_with(
      secret::String token, SecondFactorMethod method, secret::String code,
      SecurityKeyRegistration registration) const;
  Task<Result<std::vector<SecondFactorMethod>>> confirm_totp_enrolment(secret::String token,
                                                                       secret::String code) const;
  Task<Result<std::vector<SecondFactorMethod>>> confirm_security_key_enrolment(
      secret::String token, SecurityKeyRegistration registration) const;

  // The same calls with the tokens leased after the key fetch; an empty ID token fails the
  // exchange with the request-building error before anything is sent.
  Task<Result<SecondFactorList>> list_second_factors(StepUpLease lease) const;
  Task<Result<SecurityKeyChallenge>> challenge_security_key(StepUpLease lease) const;
  Task<Result<std::optional<std::uint32_t>>> send_second_factor_code(StepUpLease lease) const;
  Task<Result<std::optional<std::string>>> send_verification_email(StepUpLease lease) const;
  Task<Result<SecondFactorEnrolment>> start_second_factor_enrolment(
      StepUpLease lease, SecondFactorMethod method) const;
  Task<Result<void>> prove_second_factor_with(StepUpLease lease, SecondFactorMethod method,
                                              secret::String code_or_assertion) const;
  Task<Result<std::vector<SecondFactorMethod>>> confirm_second_factor_enrolment_with(
      StepUpLease lease, SecondFactorMethod method, secret::String code,
      SecurityKeyRegistration registration) const;

  // Hands the client over to the subscription session.
  sync::SyncSession into_sync(LoginParameters parameters) &&;

  proto::ControlService& control_service() const { return *control_service_; }
  const PrivateKey& private_key() const { return private_key_; }
  const async::Clock& clock() const { return *clock_; }
  std::shared_ptr<async::Clock> shared_clock() const { return clock_; }
  std::shared_ptr<const system_info::SystemInfoProvider> system_info() const {
    return system_info_;
  }
  void set_system_info(std::shared_ptr<const system_info::SystemInfoProvider> provider) {
    system_info_ = std::move(provider);
  }

  std::chrono::nanoseconds public_key_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds authenticate_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds list_tenants_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds second_factor_timeout = std::chrono::seconds(20);

 private:
  using StepUpCall =
      Task<proto::RpcResult<SealedEnvelope>> (proto::ManagementRpc::*)(proto::PreparedRequest);
  // Seals the request for the server key with the leased selected token.
  using StepUpSealer = std::function<Sealed(const PublicKey&, secret::String token)>;
  struct PreparedStepUp {
    PublicKey server;
    proto::PreparedRequest request;
  };
  // Server key, lease, sealing and the request with its "x-id-token" metadata.
  Task<Result<PreparedStepUp>> prepare_step_up(StepUpLease lease, StepUpSealer sealer) const;
  template <typename Reply>
  Task<Result<Reply>> exchange_step_up(RpcOperation operation, StepUpCall call, StepUpLease lease,
                                       StepUpSealer sealer) const;
  template <typename Config>
  Task<tl::expected<Config, auth::AuthError>> idp_config(bool pkce) const;

  std::shared_ptr<proto::ControlService> control_service_;
  std::shared_ptr<const system_info::SystemInfoProvider> system_info_;
  PrivateKey private_key_;
  std::shared_ptr<async::Clock> clock_;
};

}  // namespace orvane::mgmt_client::login
