/*
 * Holds the value side of single sign-on: error texts, provider settings taken over from a
 * protobuf message, and claims read out of tokens. An AuthError pairs a kind with the payload that
 * kind needs; the factories set both together and the text methods read the payload back by kind,
 * so the pairing must hold. The settings conversions test the required fields before they move
 * anything out. The token functions share one path: cut out the payload, decode base64url, parse
 * JSON, look up a claim.
 */
#include "core/mgmt_client/auth/auth.h"

#include <stdexcept>

#include "core/mgmt_client/auth/json_reader.h"

namespace orvane::mgmt_client::auth {

std::string_view to_string(AuthFlowKind kind) {
  return kind == AuthFlowKind::Device ? "device authorization flow" : "PKCE authorization flow";
}

// These phrases are placed in the middle of AuthError messages, between "IdP" and the rest of the
// sentence, so they have to read as noun phrases.
std::string_view to_string(IdpStage stage) {
  switch (stage) {
    case IdpStage::DeviceCode:
      return "device-code request";
    case IdpStage::DeviceToken:
      return "device token request";
    case IdpStage::PkceToken:
      return "PKCE token request";
    case IdpStage::Refresh:
      return "refresh-token request";
  }
  return {};
}

std::string_view to_string(CallbackRejection rejection) {
  switch (rejection) {
    case CallbackRejection::ProviderError:
      return "provider error";
    case CallbackRejection::InvalidState:
      return "invalid state";
    case CallbackRejection::MissingCode:
      return "missing code";
    case CallbackRejection::MalformedRequest:
      return "malformed request";
  }
  return {};
}

std::string_view to_string(JwtValidationError error) {
  switch (error) {
    case JwtValidationError::Empty:
      return "selected SSO token is empty";
    case JwtValidationError::InvalidPayload:
      return "selected SSO token is not a valid JWT payload";
    case JwtValidationError::MissingAudience:
      return "selected SSO token has no audience claim";
    case JwtValidationError::AudienceMismatch:
      return "selected SSO token has an invalid audience";
  }
  return {};
}

// ---- AuthError ----

AuthError AuthError::of(Kind kind) {
  // Lists the kinds that are complete without further data. The others throw, because message()
  // would later look for a payload, flow or stage that was not supplied. A new kind without data
  // must be added here before of() can build it.
  switch (kind) {
    case Kind::InvalidManagementEndpoint:
    case Kind::ManagementDns:
    case Kind::DelegateFailed:
    case Kind::MissingVerificationUrl:
    case Kind::MissingDeviceCode:
    case Kind::AccessDenied:
    case Kind::DeviceCodeExpired:
    case Kind::FlowExpired:
    case Kind::Rejected:
    case Kind::EmptyRefreshCredential:
    case Kind::NoRedirectAvailable:
    case Kind::InvalidRedirect:
    case Kind::InvalidAuthorizationEndpoint:
    case Kind::CallbackWorkerFailed:
      return {kind, std::monostate{}};
    default:
      throw std::invalid_argument("AuthError kind needs a payload");
  }
}

AuthError AuthError::envelope(encryption::EnvelopeError error) { return {Kind::Envelope, error}; }

// The flow sits in its own member beside the payload, because InvalidConfigResponse needs both a
// flow and a decode error.
AuthError AuthError::missing_provider_config(AuthFlowKind flow) {
  AuthError e{Kind::MissingProviderConfig, std::monostate{}};
  e.flow_ = flow;
  return e;
}

AuthError AuthError::invalid_config_response(AuthFlowKind flow, proto::DecodeError error) {
  AuthError e{Kind::InvalidConfigResponse, std::move(error)};
  e.flow_ = flow;
  return e;
}

// The item is the field label that ends up in the text: "Client ID" in the PKCE flow reads
// "invalid PKCE authorization flow provider configuration: Client ID is empty".
AuthError AuthError::incomplete_provider_config(AuthFlowKind flow, std::string item) {
  AuthError e{Kind::IncompleteProviderConfig, std::monostate{}};
  e.flow_ = flow;
  e.item_ = std::move(item);
  return e;
}

AuthError AuthError::http(IdpHttpError error) { return {Kind::Http, error}; }

// Stage and status are both kept outside the payload. DeviceToken with 503 reads "IdP device token
// request returned HTTP status 503".
AuthError AuthError::http_status(IdpStage stage, std::uint16_t status) {
  AuthError e{Kind::HttpStatus, std::monostate{}};
  e.stage_ = stage;
  e.status_ = status;
  return e;
}

AuthError AuthError::invalid_json(IdpStage stage, JsonError error) {
  AuthError e{Kind::InvalidJson, std::move(error)};
  e.stage_ = stage;
  return e;
}

AuthError AuthError::jwt(JwtValidationError error) { return {Kind::Jwt, error}; }

AuthError AuthError::callback_failed(std::error_code error) {
  return {Kind::CallbackFailed, error};
}

AuthError AuthError::callback_rejected(CallbackRejection rejection) {
  return {Kind::CallbackRejected, rejection};
}

AuthError AuthError::redirect_port_held(HeldRedirectPort held) {
  return {Kind::RedirectPortHeld, std::move(held)};
}

// Asks the payload's type, not the kind, so it returns nullopt instead of throwing when the error
// is of another sort.
std::optional<JwtValidationError> AuthError::jwt_error() const {
  if (auto* e = std::get_if<JwtValidationError>(&payload_)) return *e;
  return std::nullopt;
}

std::optional<CallbackRejection> AuthError::rejection() const {
  if (auto* r = std::get_if<CallbackRejection>(&payload_)) return *r;
  return std::nullopt;
}

// Each std::get here throws std::bad_variant_access if the payload does not fit the kind, so a new
// kind with a payload needs a factory that stores exactly the type read here.
std::string AuthError::message() const {
  switch (kind_) {
    case Kind::InvalidManagementEndpoint:
      return "invalid management HTTPS endpoint";
    case Kind::ManagementDns:
      return "protected management DNS failed";
    case Kind::Management:
      return std::get<ClientError>(payload_).message();
    case Kind::Envelope:
      return std::get<encryption::EnvelopeError>(payload_).message();
    case Kind::MissingProviderConfig:
      return "management " + std::string(to_string(flow_)) +
             " response omitted provider configuration";
    case Kind::InvalidConfigResponse:
      return "invalid encrypted " + std::string(to_string(flow_)) +
             " response protobuf: " + std::get<proto::DecodeError>(payload_).text();
    case Kind::IncompleteProviderConfig:
      return "invalid " + std::string(to_string(flow_)) + " provider configuration: " + item_ +
             " is empty";
    case Kind::DelegateFailed:
      return "authorization URL delegate failed";
    case Kind::Http:
      return std::string(std::get<IdpHttpError>(payload_).message());
    case Kind::HttpStatus:
      return "IdP " + std::string(to_string(stage_)) + " returned HTTP status " +
             std::to_string(status_);
    case Kind::InvalidJson:
      return "invalid IdP " + std::string(to_string(stage_)) +
             " JSON response: " + std::get<JsonError>(payload_).message;
    case Kind::MissingVerificationUrl:
      return "IdP device authorization response omitted a verification URL";
    case Kind::MissingDeviceCode:
      return "IdP device authorization response omitted its device code";
    case Kind::AccessDenied:
      return "IdP authorization was denied";
    case Kind::DeviceCodeExpired:
      return "IdP device authorization code expired";
    case Kind::FlowExpired:
      return "SSO authorization flow expired";
    case Kind::Rejected:
      return "IdP rejected authorization";
    case Kind::EmptyRefreshCredential:
      return "refresh credential is empty";
    case Kind::Jwt:
      return std::string(to_string(std::get<JwtValidationError>(payload_)));
    case Kind::NoRedirectAvailable:
      return "no configured PKCE redirect address is available";
    case Kind::InvalidRedirect:
      return "invalid PKCE redirect URL";
    case Kind::InvalidAuthorizationEndpoint:
      return "invalid PKCE authorization endpoint";
    case Kind::CallbackFailed:
      return "PKCE loopback callback failed: " + std::get<std::error_code>(payload_).message();
    case Kind::CallbackWorkerFailed:
      return "PKCE loopback callback worker failed";
    case Kind::CallbackRejected:
      return "PKCE callback was rejected: " +
             std::string(to_string(std::get<CallbackRejection>(payload_)));
    case Kind::RedirectPortHeld: {
      const auto& held = std::get<HeldRedirectPort>(payload_);
      // A colon occurs in IPv6 addresses but not in IPv4 ones. The brackets keep "::1" readable
      // inside the sentence, as "port 8080 on [::1]".
      const bool v6 = held.address.find(':') != std::string::npos;
      const std::string where = v6 ? "[" + held.address + "]" : held.address;
      std::string who;
      // Without a known holder this part stays empty and the sentence names just the port and
      // address.
      if (held.holder) {
        who = " (uid " + std::to_string(held.holder->uid);
        // A pid above zero means the program was identified. Otherwise only the uid is given, for
        // example " (uid 0; its program is not shown to the sign-in)", and the program field is
        // not used.
        if (held.holder->pid > 0)
          who += ", program \"" + held.holder->program + "\", pid " +
                 std::to_string(held.holder->pid) + ")";
        else
          who += "; its program is not shown to the sign-in)";
      }
      const std::string_view refused =
          held.other_port_refused
              ? ", and the identity provider refuses the answer on any other port"
              : "";
      return "another program holds port " + std::to_string(held.port) + " on " + where + who +
             ", where the browser sign-in receives its answer (the organization's redirect "
             "address)" +
             std::string(refused) + "; close that program, then sign in again";
    }
  }
  return {};
}

// Replaces details that come from decoders, parsers or the system with fixed text. Kinds not
// listed fall through to the full message, so a new kind whose message carries outside text needs
// its own case here.
std::string AuthError::redacted() const {
  switch (kind_) {
    case Kind::Management:
      return std::get<ClientError>(payload_).redacted();
    case Kind::Envelope:
      return "management authorization envelope failed";
    case Kind::InvalidConfigResponse:
      return "invalid encrypted " + std::string(to_string(flow_)) + " response";
    case Kind::InvalidJson:
      return "invalid IdP " + std::string(to_string(stage_)) + " JSON response";
    case Kind::CallbackFailed:
      return "PKCE loopback callback failed";
    default:
      return message();
  }
}

// The returned cause points into this error's own payload, so it must not be used after the
// AuthError is destroyed or assigned to.
std::optional<AuthError::Cause> AuthError::source() const {
  switch (kind_) {
    case Kind::InvalidConfigResponse:
      return Cause(&std::get<proto::DecodeError>(payload_));
    case Kind::InvalidJson:
      return Cause(&std::get<JsonError>(payload_));
    case Kind::CallbackFailed:
      return Cause(&std::get<std::error_code>(payload_));
    case Kind::Management:
      // The client error's text already is this error's message, so the chain goes on with its
      // cause; returning the client error itself would show the same text twice.
      if (auto inner = std::get<ClientError>(payload_).source()) return Cause(*inner);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// InvalidGrant has a fixed text and does not touch error. For any other kind error must be set,
// since it is dereferenced without a test.
std::string RefreshError::message() const {
  if (kind == Kind::InvalidGrant) return "IdP rejected the refresh credential";
  return error->message();
}

std::string RefreshError::redacted() const {
  if (kind == Kind::InvalidGrant) return message();
  return error->redacted();
}

// ---- configurations ----

namespace {

// Copies the text into a secret string, then overwrites the protobuf field's bytes. The wipe has
// to come before clear(), which only resets the length: afterwards size() would be 0 and the
// characters would stay in the buffer.
secret::String take_secret(std::string* from) {
  secret::String out(*from);
  secret::wipe(from->data(), from->size());
  from->clear();
  return out;
}

const char* yes_no(bool b) { return b ? "true" : "false"; }

}  // namespace

// Reports the first empty required field in the order tested, and leaves the message untouched in
// that case because nothing is moved before the last test passes. The client secret and the
// audience may be empty here.
tl::expected<PkceProviderConfig, AuthError> PkceProviderConfig::try_from(
    orvane::control::v1::IdpClientSettings&& s) {
  const auto flow = AuthFlowKind::Pkce;
  auto incomplete = [&](const char* item) {
    return tl::unexpected(AuthError::incomplete_provider_config(flow, item));
  };
  if (s.oauth_client_id().empty()) return incomplete("Client ID");
  if (s.token_url().empty()) return incomplete("Token Endpoint");
  if (s.authorize_url().empty()) return incomplete("Authorization Endpoint");
  if (s.requested_scopes().empty()) return incomplete("PKCE Auth Scopes");
  if (s.callback_urls().empty()) return incomplete("PKCE Redirect URLs");
  PkceProviderConfig out;
  out.client_id = take_secret(s.mutable_oauth_client_id());
  out.client_secret = take_secret(s.mutable_oauth_client_secret());
  out.audience = std::move(*s.mutable_token_audience());
  out.token_endpoint = std::move(*s.mutable_token_url());
  out.authorization_endpoint = std::move(*s.mutable_authorize_url());
  out.scope = std::move(*s.mutable_requested_scopes());
  // Keeps the order in which the message lists the URLs.
  for (auto& url : *s.mutable_callback_urls()) out.redirect_urls.push_back(std::move(url));
  out.use_id_token = s.prefer_id_token();
  out.disable_prompt_login = s.skip_login_prompt();
  out.login_flag = s.prompt_options();
  return out;
}

// Works like the PKCE conversion, but requires the audience and the device endpoint, and ignores
// the authorization and redirect URLs. An empty client secret is accepted here too.
tl::expected<DeviceProviderConfig, AuthError> DeviceProviderConfig::try_from(
    orvane::control::v1::IdpClientSettings&& s) {
  const auto flow = AuthFlowKind::Device;
  auto incomplete = [&](const char* item) {
    return tl::unexpected(AuthError::incomplete_provider_config(flow, item));
  };
  if (s.token_audience().empty()) return incomplete("Audience");
  if (s.oauth_client_id().empty()) return incomplete("Client ID");
  if (s.token_url().empty()) return incomplete("Token Endpoint");
  if (s.device_code_url().empty()) return incomplete("Device Auth Endpoint");
  if (s.requested_scopes().empty()) return incomplete("Device Auth Scopes");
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

// Compares whole words, so "offline_access_x" does not count. For "openid offline_access" the
// first word spans 0 to 6 and differs; the next search starts at 6, finds 7 to 21, and matches.
bool PkceProviderConfig::has_offline_access_scope() const {
  // The vertical tab is not a separator here.
  constexpr std::string_view separators = " \t\n\f\r";
  std::size_t i = 0;
  while (i < scope.size()) {
    const auto start = scope.find_first_not_of(separators, i);
    // Only separators are left, as after a trailing space, so there is no further word.
    if (start == std::string::npos) break;
    auto end = scope.find_first_of(separators, start);
    if (end == std::string::npos) end = scope.size();
    if (std::string_view(scope).substr(start, end - start) == "offline_access") return true;
    i = end;
  }
  return false;
}

// The redacted fields print the same text even when empty, so the output does not reveal whether a
// client secret is set. Redirect URLs appear only as a count.
std::string PkceProviderConfig::debug() const {
  return std::string(
             "PkceProviderConfig { client_id: \"[redacted]\", client_secret: \"[redacted]\", "
             "audience: \"[redacted]\", token_endpoint: \"[redacted]\", "
             "authorization_endpoint: \"[redacted]\", scope: \"[redacted]\", redirect_urls: ") +
         std::to_string(redirect_urls.size()) + ", use_id_token: " + yes_no(use_id_token) +
         ", disable_prompt_login: " + yes_no(disable_prompt_login) +
         ", login_flag: " + std::to_string(login_flag) + " }";
}

std::string DeviceProviderConfig::debug() const {
  return std::string(
             "DeviceProviderConfig { client_id: \"[redacted]\", client_secret: \"[redacted]\", "
             "domain: \"[redacted]\", audience: \"[redacted]\", "
             "device_auth_endpoint: \"[redacted]\", token_endpoint: \"[redacted]\", "
             "scope: \"[redacted]\", use_id_token: ") +
         yes_no(use_id_token) + " }";
}

// ---- JWT payloads ----

namespace {

// Returns -1 for anything outside the URL-safe alphabet, which includes '=' padding and the '+'
// and '/' of ordinary base64.
int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Unpadded base64url; any other character, a length of 1 modulo 4 or non-zero left-over bits
// make it unreadable.
std::optional<secret::Bytes> base64url_decode(std::string_view text) {
  // A single left-over character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  secret::Bytes out;
  // For the lengths that pass the test above this is the exact byte count: 2 characters give 1
  // byte, 3 give 2 and 4 give 3. The writes below therefore stay inside the buffer.
  out.resize(text.size() * 3 / 4);
  std::size_t n = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = base64url_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // Emits the top 8 bits and keeps the rest for the next turn. For "TQ" the values are 19 and
    // 16: acc becomes 1232 with 12 bits, 1232 >> 4 writes 77, and the 4 bits left are 0.
    if (bits >= 8) {
      bits -= 8;
      out.data()[n++] = static_cast<std::uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  // "TR" would decode to the same byte as "TQ" but leaves 1 over. Refusing it gives each byte
  // sequence a single accepted spelling.
  if (acc != 0) return std::nullopt;
  out.resize(n);
  return out;
}

// Takes the text between the first and second dot, so "h.p.s" yields "p"; with no second dot it
// takes all that follows the first. The parts around the payload are not decoded. A missing dot,
// bad base64url and bad JSON all end in nullopt.
std::optional<json::Document> read_payload(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto rest = token.substr(first + 1);
  auto payload = rest.substr(0, rest.find('.'));
  auto bytes = base64url_decode(payload);
  if (!bytes) return std::nullopt;
  auto document = json::parse(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!document) return std::nullopt;
  return std::move(*document);
}

// The last occurrence wins, as in a decoded map.
const json::Value* claim(const json::Document& document, std::string_view name) {
  // A payload that is valid JSON but no object, such as an array, has no claims. validate_jwt then
  // reports a missing audience, not an invalid payload.
  if (document.type != json::Value::Type::Object) return nullptr;
  const json::Value* found = nullptr;
  for (const auto& member : document.members)
    if (member.name == name) found = &member.value;
  return found;
}

}  // namespace

// The checks run from the outside in, so the error names the first stage that failed. Success
// means that the payload was readable and names the expected audience; other claims, such as
// expiry, are not looked at.
tl::expected<void, JwtValidationError> validate_jwt(std::string_view token,
                                                    std::string_view expected_audience) {
  if (token.empty()) return tl::unexpected(JwtValidationError::Empty);
  auto document = read_payload(token);
  if (!document) return tl::unexpected(JwtValidationError::InvalidPayload);
  const auto* aud = claim(*document, "aud");
  if (!aud) return tl::unexpected(JwtValidationError::MissingAudience);
  // The claim may be one string or a list, and one exact, case-sensitive match is enough. A claim
  // of any other type, such as a number, falls through to the mismatch error.
  if (aud->type == json::Value::Type::String) {
    if (aud->text.reveal() == expected_audience) return {};
  } else if (aud->type == json::Value::Type::Array) {
    // Entries that hold no text are skipped and do not make the token invalid.
    for (const auto& element : aud->elements)
      if (element && element->reveal() == expected_audience) return {};
  }
  return tl::unexpected(JwtValidationError::AudienceMismatch);
}

// An unreadable token, an absent claim and a claim of another type all give nullopt, so callers
// cannot tell them apart. An empty string claim is returned as an empty string.
std::optional<std::string> string_claim_from_jwt(std::string_view token, std::string_view name) {
  auto document = read_payload(token);
  if (!document) return std::nullopt;
  const auto* value = claim(*document, name);
  if (!value || value->type != json::Value::Type::String) return std::nullopt;
  return std::string(value->text.reveal());
}

// A number written in quotes is a string to the parser, so it gives nullopt as well.
std::optional<std::uint64_t> numeric_claim_from_jwt(std::string_view token,
                                                    std::string_view name) {
  auto document = read_payload(token);
  if (!document) return std::nullopt;
  const auto* value = claim(*document, name);
  // Only integers written without fraction or exponent arrive as unsigned.
  if (!value || value->type != json::Value::Type::Unsigned) return std::nullopt;
  return value->unsigned_;
}

// ---- TokenInfo ----

bool TokenInfo::id_token_has_sid() const {
  auto sid = string_claim_from_jwt(id_token.reveal(), "sid");
  return sid && !sid->empty();
}

// Uses the token's own two times and not the local clock, so a wrong clock does not change the
// result: iat 1000 and exp 4600 give 3600 seconds.
std::optional<std::chrono::seconds> TokenInfo::id_token_lifetime() const {
  auto exp = numeric_claim_from_jwt(id_token.reveal(), "exp");
  auto iat = numeric_claim_from_jwt(id_token.reveal(), "iat");
  // The subtraction below is unsigned, so exp below iat would wrap to a huge lifetime; equal times
  // are treated as no lifetime.
  if (!exp || !iat || *exp <= *iat) return std::nullopt;
  const auto seconds = *exp - *iat;
  // The claims are 64-bit unsigned but the duration counts in a signed type, so a larger
  // difference is capped to keep the cast from turning negative.
  if (seconds > static_cast<std::uint64_t>(std::chrono::seconds::max().count()))
    return std::chrono::seconds::max();
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

bool TokenInfo::id_token_sid_matches(const TokenInfo& other) const {
  auto mine = string_claim_from_jwt(id_token.reveal(), "sid");
  auto theirs = string_claim_from_jwt(other.id_token.reveal(), "sid");
  // Two tokens without a sid do not match, nor do two empty ones. Testing one side for emptiness
  // is enough, because the comparison then covers the other.
  return mine && theirs && !mine->empty() && *mine == *theirs;
}

std::optional<std::string> TokenInfo::issuer() const {
  return string_claim_from_jwt(id_token.reveal(), "iss");
}

// Shows whether an email is present without its text. The token type is printed as it stands.
std::string TokenInfo::debug() const {
  return std::string(
             "TokenInfo { access_token: \"[redacted]\", refresh_token: \"[redacted]\", "
             "id_token: \"[redacted]\", token_type: \"") +
         std::string(token_type.reveal()) + "\", expires_in: " + std::to_string(expires_in) +
         ", use_id_token: " + yes_no(use_id_token) +
         ", email: " + (email ? "Some(\"[redacted]\")" : "None") + " }";
}

}  // namespace orvane::mgmt_client::auth
