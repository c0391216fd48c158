/*
 * Turns the server's identity-provider settings into a sign-in configuration for the PKCE or the
 * device flow, and words the errors met on the way. Both conversions check the required fields
 * first and stop at the first empty one, naming it in the error; then they take what they need out
 * of the message. Client ID and client secret leave it through a wiping copy, the other strings by
 * move.
 */
#include "core/mgmt_client/idp_config.h"

#include <sodium.h>

namespace orvane::mgmt_client::idp {
namespace {

// Copies first and wipes second: a plain move could leave the characters behind in the message's
// buffer. The wipe has to precede clear(), which sets the size to 0 and would leave nothing to
// overwrite.
secret::String take_secret(std::string* from) {
  secret::String out(*from);
  sodium_memzero(from->data(), from->size());
  from->clear();
  return out;
}

}  // namespace

std::string_view name(AuthFlowKind kind) {
  return kind == AuthFlowKind::Device ? "device authorization flow" : "PKCE authorization flow";
}

// std::get throws when the variant holds another type, so these branches rely on the constructor
// or factory having stored the payload that belongs to the kind.
std::string AuthError::message() const {
  switch (kind_) {
    case Kind::Management:
      return std::get<ClientError>(payload_).message();
    case Kind::Envelope:
      return std::get<encryption::EnvelopeError>(payload_).message();
    case Kind::MissingConfig:
      return "management " + std::string(name(flow_)) + " response omitted provider configuration";
    case Kind::Decode:
      return "invalid encrypted " + std::string(name(flow_)) +
             " response protobuf: " + std::get<proto::DecodeError>(payload_).text();
    case Kind::IncompleteConfig:
      return "invalid " + std::string(name(flow_)) + " provider configuration: " + item_ +
             " is empty";
  }
  return {};
}

// A management error has a redacted text of its own; the other kinds give the same text as
// message().
std::string AuthError::redacted() const {
  if (kind_ == Kind::Management) return std::get<ClientError>(payload_).redacted();
  return message();
}

// Nothing is moved until the checks have passed, so a refused message keeps its fields. An empty
// client secret or audience is accepted.
tl::expected<PkceProviderConfig, AuthError> PkceProviderConfig::try_from(
    orvane::control::v1::IdpClientSettings&& s) {
  const auto flow = AuthFlowKind::Pkce;
  if (s.oauth_client_id().empty()) return tl::unexpected(AuthError::incomplete(flow, "Client ID"));
  if (s.token_url().empty()) return tl::unexpected(AuthError::incomplete(flow, "Token Endpoint"));
  if (s.authorize_url().empty())
    return tl::unexpected(AuthError::incomplete(flow, "Authorization Endpoint"));
  if (s.requested_scopes().empty())
    return tl::unexpected(AuthError::incomplete(flow, "PKCE Auth Scopes"));
  if (s.callback_urls().empty())
    return tl::unexpected(AuthError::incomplete(flow, "PKCE Redirect URLs"));
  PkceProviderConfig out;
  out.client_id = take_secret(s.mutable_oauth_client_id());
  out.client_secret = take_secret(s.mutable_oauth_client_secret());
  out.audience = std::move(*s.mutable_token_audience());
  out.token_endpoint = std::move(*s.mutable_token_url());
  out.authorization_endpoint = std::move(*s.mutable_authorize_url());
  out.scope = std::move(*s.mutable_requested_scopes());
  for (auto& url : *s.mutable_callback_urls()) out.redirect_urls.push_back(std::move(url));
  out.use_id_token = s.prefer_id_token();
  out.disable_prompt_login = s.skip_login_prompt();
  out.login_flag = s.prompt_options();
  return out;
}

tl::expected<DeviceProviderConfig, AuthError> DeviceProviderConfig::try_from(
    orvane::control::v1::IdpClientSettings&& s) {
  const auto flow = AuthFlowKind::Device;
  // The audience is required here, unlike in the PKCE conversion, while the domain and the client
  // secret may stay empty.
  if (s.token_audience().empty()) return tl::unexpected(AuthError::incomplete(flow, "Audience"));
  if (s.oauth_client_id().empty()) return tl::unexpected(AuthError::incomplete(flow, "Client ID"));
  if (s.token_url().empty()) return tl::unexpected(AuthError::incomplete(flow, "Token Endpoint"));
  if (s.device_code_url().empty())
    return tl::unexpected(AuthError::incomplete(flow, "Device Auth Endpoint"));
  if (s.requested_scopes().empty())
    return tl::unexpected(AuthError::incomplete(flow, "Device Auth Scopes"));
  DeviceProviderConfig out;
  out.client_id = take_secret(s.mutable_oauth_client_id());
  out.client_secret = take_secret(s.mutable_oauth_client_secret());
  out.domain = std::move(*s.mutable_idp_domain());
  out.audience = std::move(*s.mutable_token_audience());
  out.device_auth_endpoint = std::move(*s.mutable_device_code_url());
  out.token_endpoint = std::move(*s.mutable_token_url());
  out.scope = std::move(*s.mutable_requested_scopes());
  out.use_id_token = s.prefer_id_token();
  return out;
}

}  // namespace orvane::mgmt_client::idp
