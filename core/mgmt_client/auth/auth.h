// Shared vocabulary of the identity-provider sign-in: the provider configurations converted from
// management's settings, the token set a sign-in produces with its claim readers, and the one
// error type of every sign-in operation. No signature of any token is verified here: tokens come
// straight from the provider's token endpoint over TLS, and only the audience is checked.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/encryption/sealed_box.h"
#include "core/mgmt_client/auth/idp_http.h"
#include "core/mgmt_client/client_error.h"
#include "core/mgmt_client/wire_check.h"
#include "lib/secret/secret.h"
#include "proto/control/control.pb.h"

namespace orvane::mgmt_client::auth {

enum class AuthFlowKind : std::uint8_t { Device = 0, Pkce = 1 };
enum class IdpStage : std::uint8_t { DeviceCode = 0, DeviceToken = 1, PkceToken = 2, Refresh = 3 };
enum class CallbackRejection : std::uint8_t {
  ProviderError = 0,
  InvalidState = 1,
  MissingCode = 2,
  MalformedRequest = 3,
};
enum class JwtValidationError : std::uint8_t {
  Empty = 0,
  InvalidPayload = 1,
  MissingAudience = 2,
  AudienceMismatch = 3,
};

std::string_view to_string(AuthFlowKind kind);
std::string_view to_string(IdpStage stage);
std::string_view to_string(CallbackRejection rejection);
std::string_view to_string(JwtValidationError error);

// A reply body that is not the expected JSON. The text is ours (what was wrong and the byte
// offset), never bytes of the body: bodies hold tokens.
struct JsonError {
  std::string message;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// Who holds a TCP port, as the kernel shows it: the socket's owner, and the program that has it
// open where this process may see it (empty program and pid 0 where it may not).
struct PortHolder {
  std::uint32_t uid = 0;
  std::string program;  // the command name, printable ASCII only
  std::int32_t pid = 0;
  friend bool operator==(const PortHolder&, const PortHolder&) = default;
};

// A loopback redirect port that another program holds: the address the sign-in tried to listen
// on ("127.0.0.1" or "::1"), the port, and its holder when one was found.
struct HeldRedirectPort {
  std::string address;
  std::uint16_t port = 0;
  std::optional<PortHolder> holder;
  // The identity provider refused the sign-in's answer on the free port used in its place.
  bool other_port_refused = false;
  friend bool operator==(const HeldRedirectPort&, const HeldRedirectPort&) = default;
};

class AuthError {
 public:
  enum class Kind : std::uint8_t {
    InvalidManagementEndpoint = 0,
    ManagementDns = 1,
    Management = 2,
    Envelope = 3,
    MissingProviderConfig = 4,
    InvalidConfigResponse = 5,
    IncompleteProviderConfig = 6,
    DelegateFailed = 7,
    Http = 8,
    HttpStatus = 9,
    InvalidJson = 10,
    MissingVerificationUrl = 11,
    MissingDeviceCode = 12,
    AccessDenied = 13,
    DeviceCodeExpired = 14,
    FlowExpired = 15,
    Rejected = 16,
    EmptyRefreshCredential = 17,
    Jwt = 18,
    NoRedirectAvailable = 19,
    InvalidRedirect = 20,
    InvalidAuthorizationEndpoint = 21,
    CallbackFailed = 22,
    CallbackWorkerFailed = 23,
    CallbackRejected = 24,
    // The configured redirect's port is held by another program: the browser's answer could go
    // to it.
    RedirectPortHeld = 25,
  };

  // The cause of the kinds that carry one.
  using Cause = std::variant<const proto::DecodeError*, const JsonError*, const std::error_code*,
                             ErrorCause>;

  AuthError(ClientError error)  // NOLINT: every failed management call of a sign-in
      : kind_(Kind::Management), payload_(std::move(error)) {}
  // A kind without payload; a programming fault (std::invalid_argument) for any other kind.
  static AuthError of(Kind kind);
  static AuthError envelope(encryption::EnvelopeError error);
  static AuthError missing_provider_config(AuthFlowKind flow);
  static AuthError invalid_config_response(AuthFlowKind flow, proto::DecodeError error);
  static AuthError incomplete_provider_config(AuthFlowKind flow, std::string item);
  static AuthError http(IdpHttpError error);
  static AuthError http_status(IdpStage stage, std::uint16_t status);
  static AuthError invalid_json(IdpStage stage, JsonError error);
  static AuthError jwt(JwtValidationError error);
  static AuthError callback_failed(std::error_code error);
  static AuthError callback_rejected(CallbackRejection rejection);
  static AuthError redirect_port_held(HeldRedirectPort held);

  Kind kind() const { return kind_; }
  AuthFlowKind flow() const { return flow_; }
  IdpStage stage() const { return stage_; }
  std::uint16_t status() const { return status_; }
  const ClientError* client_error() const { return std::get_if<ClientError>(&payload_); }
  const IdpHttpError* http_error() const { return std::get_if<IdpHttpError>(&payload_); }
  std::optional<JwtValidationError> jwt_error() const;
  std::optional<CallbackRejection> rejection() const;
  const HeldRedirectPort* held_port() const { return std::get_if<HeldRedirectPort>(&payload_); }
  const std::string& item() const { return item_; }

  // May echo outside text (a server's message, a parser's description): never for logs.
  std::string message() const;
  // For logs: fixed texts in place of envelope, decode, JSON and I/O details.
  std::string redacted() const;
  std::optional<Cause> source() const;

 private:
  using Payload = std::variant<std::monostate, ClientError, encryption::EnvelopeError,
                               proto::DecodeError, IdpHttpError, JsonError, JwtValidationError,
                               std::error_code, CallbackRejection, HeldRedirectPort>;
  AuthError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  Payload payload_;
  AuthFlowKind flow_ = AuthFlowKind::Device;
  IdpStage stage_ = IdpStage::DeviceCode;
  std::uint16_t status_ = 0;
  std::string item_;
};

struct PkceProviderConfig {
  secret::String client_id;
  secret::String client_secret;
  std::string audience;
  std::string token_endpoint;
  std::string authorization_endpoint;
  std::string scope;
  std::vector<std::string> redirect_urls;
  bool use_id_token = false;
  bool disable_prompt_login = false;
  std::uint32_t login_flag = 0;

  static tl::expected<PkceProviderConfig, AuthError> try_from(
      orvane::control::v1::IdpClientSettings&& s);
  // True when one of the scope's words is exactly "offline_access".
  bool has_offline_access_scope() const;
  // Every text as "[redacted]", the list as its length.
  std::string debug() const;
};

struct DeviceProviderConfig {
  secret::String client_id;
  secret::String client_secret;
  std::string domain;
  std::string audience;
  std::string device_auth_endpoint;
  std::string token_endpoint;
  std::string scope;
  bool use_id_token = false;

  static tl::expected<DeviceProviderConfig, AuthError> try_from(
      orvane::control::v1::IdpClientSettings&& s);
  std::string debug() const;
};

// The token set of one sign-in or refresh. Every text is wiped when released.
struct TokenInfo {
  secret::String access_token;
  secret::String refresh_token;
  secret::String id_token;
  secret::String token_type;
  std::int64_t expires_in = 0;
  bool use_id_token = false;
  std::optional<secret::String> email;

  // The ID token when use_id_token is set, else the access token.
  const secret::String& selected_sso_token() const {
    return use_id_token ? id_token : access_token;
  }
  bool id_token_has_sid() const;
  std::optional<std::chrono::seconds> id_token_lifetime() const;
  bool id_token_sid_matches(const TokenInfo& other) const;
  std::optional<std::string> issuer() const;
  std::string debug() const;
};

tl::expected<void, JwtValidationError> validate_jwt(std::string_view token,
                                                    std::string_view expected_audience);
std::optional<std::string> string_claim_from_jwt(std::string_view token, std::string_view claim);
std::optional<std::uint64_t> numeric_claim_from_jwt(std::string_view token,
                                                    std::string_view claim);

struct AuthDelegateError {
  std::string_view message() const { return "authorization URL delegate failed"; }
};

// Hands the authorization URL to the host.
class AuthDelegate {
 public:
  virtual ~AuthDelegate() = default;
  virtual boost::asio::awaitable<tl::expected<void, AuthDelegateError>> open_url(
      std::string url) = 0;
};

// The failure of a refresh-token grant.
struct RefreshError {
  enum class Kind : std::uint8_t { InvalidGrant = 0, Auth = 1 };
  Kind kind = Kind::InvalidGrant;
  bool possibly_submitted = false;  // Auth
  std::optional<AuthError> error;   // Auth

  static RefreshError invalid_grant() { return {}; }
  static RefreshError auth(bool possibly_submitted, AuthError error) {
    return {Kind::Auth, possibly_submitted, std::move(error)};
  }
  std::string message() const;
  std::string redacted() const;
};

}  // namespace orvane::mgmt_client::auth
