// What the identity-provider sign-in needs from the management client: the two configuration
// exchanges' results, their conversion into sign-in configurations, and the sign-in error cases
// the management client produces.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "core/encryption/sealed_box.h"
#include "core/mgmt_client/client_error.h"
#include "core/mgmt_client/wire_check.h"
#include "lib/secret/secret.h"
#include "proto/control/control.pb.h"

namespace orvane::mgmt_client::idp {

enum class AuthFlowKind : std::uint8_t { Device = 0, Pkce = 1 };
// A kind other than Device is named as PKCE; the text goes into the middle of AuthError messages.
std::string_view name(AuthFlowKind kind);

// One error type for the whole configuration exchange. The kind fixes which payload is held:
// ClientError for Management, EnvelopeError for Envelope, DecodeError for Decode, none for the
// other two.
class AuthError {
 public:
  enum class Kind : std::uint8_t { Management, Envelope, MissingConfig, Decode, IncompleteConfig };

  // Implicit, so a ClientError can be returned where an AuthError is expected; flow_ keeps its
  // default.
  AuthError(ClientError error) : kind_(Kind::Management), payload_(std::move(error)) {}  // NOLINT
  static AuthError envelope(encryption::EnvelopeError error) {
    return {Kind::Envelope, error, {}, {}};
  }
  static AuthError missing(AuthFlowKind flow) {
    return {Kind::MissingConfig, std::monostate{}, flow, {}};
  }
  static AuthError decode(AuthFlowKind flow, proto::DecodeError error) {
    return {Kind::Decode, std::move(error), flow, {}};
  }
  static AuthError incomplete(AuthFlowKind flow, std::string item) {
    return {Kind::IncompleteConfig, std::monostate{}, flow, std::move(item)};
  }

  Kind kind() const { return kind_; }
  // Meaningful for MissingConfig, Decode and IncompleteConfig; the other kinds report Device
  // whichever flow was running.
  AuthFlowKind flow() const { return flow_; }
  // Null unless the kind is Management.
  const ClientError* client_error() const { return std::get_if<ClientError>(&payload_); }
  std::string message() const;
  std::string redacted() const;

 private:
  using Payload =
      std::variant<std::monostate, ClientError, encryption::EnvelopeError, proto::DecodeError>;
  AuthError(Kind kind, Payload payload, AuthFlowKind flow, std::string item)
      : kind_(kind), payload_(std::move(payload)), flow_(flow), item_(std::move(item)) {}
  Kind kind_;
  Payload payload_;
  AuthFlowKind flow_ = AuthFlowKind::Device;
  // Label of the empty field, such as "Token Endpoint"; set for IncompleteConfig alone.
  std::string item_;
};

// try_from fills this with a non-empty client ID, token and authorization endpoint and scope, and
// at least one redirect URL; client_secret and audience may be empty.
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

  // Takes the settings as an rvalue and strips them on success, so the caller should not read them
  // afterwards.
  static tl::expected<PkceProviderConfig, AuthError> try_from(
      orvane::control::v1::IdpClientSettings&& s);
};

// Needs an audience and a device endpoint but no redirect URL; domain and client_secret may be
// empty.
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
};

// The identity provider's HTTP client; subsystem of its own, only carried here.
class IdpHttpClient {
 public:
  virtual ~IdpHttpClient() = default;
};

struct PkceAuthorization {
  PkceProviderConfig config;
  std::shared_ptr<IdpHttpClient> http;
};

struct DeviceAuthorization {
  DeviceProviderConfig config;
  std::shared_ptr<IdpHttpClient> http;
};

}  // namespace orvane::mgmt_client::idp
