/*
 * Logs a device in to the management service, registers it when the server demands that, fetches
 * the sign-in configurations, and runs the tenant listing and second-factor exchanges. The common
 * path is to fetch the server's public key, seal a protobuf request for it, call the service under
 * a time limit, open the reply with the same key and check it before handing it on. The key is
 * fetched once per operation and passed along its steps. Identity tokens travel inside the sealed
 * message, in the call metadata, or in both.
 */
#include "core/mgmt_client/login.h"

#include <cctype>

#include <sodium.h>

#include "core/mgmt_client/text_form.h"
#include "core/mgmt_client/wire_check.h"
#include "lib/async/time.h"

namespace orvane::mgmt_client::login {
namespace {

template <typename T>
using Result = tl::expected<T, ClientError>;

// Borrows the bytes without copying, so the buffer must outlive the view.
std::string_view view(const secret::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Races one call against its limit: none when the call timed out. A limit that takes the
// deadline past the clock's range means no deadline at all.
template <typename T>
Task<std::optional<proto::RpcResult<T>>> bounded(const async::Clock& clock,
                                                 std::chrono::nanoseconds limit,
                                                 Task<proto::RpcResult<T>> call) {
  // Compares with the time left instead of adding the limit to now, because that sum could
  // overflow. With 5 s left on the clock and a limit of 10 s, the call is awaited without a
  // timeout.
  if (limit > async::SteadyTime::max() - clock.now()) co_return co_await std::move(call);
  auto outcome = co_await async::with_timeout(clock, limit, std::move(call));
  if (!outcome) co_return std::nullopt;
  co_return std::move(*outcome);
}

// A bounded call whose error status becomes a tenant block or Rpc.
template <typename T>
Task<Result<T>> timed(const async::Clock& clock, std::chrono::nanoseconds limit,
                      RpcOperation operation, Task<proto::RpcResult<T>> call) {
  // The result has two layers: the optional tells whether the call ended in time, the expected
  // inside it whether its status was OK. The checks must keep this order, since *outcome may be
  // read only when the optional is filled.
  auto outcome = co_await bounded(clock, limit, std::move(call));
  if (!outcome) co_return tl::unexpected(ClientError::timeout(operation, limit));
  if (!*outcome) co_return tl::unexpected(ClientError::from_status(std::move(outcome->error())));
  co_return std::move(**outcome);
}

// Encodes into a wiping buffer, seals, and leaves nothing of the plaintext behind.
Result<SealedEnvelope> seal_zeroizing(const google::protobuf::MessageLite& message,
                                      const PublicKey& server, const PrivateKey& key) {
  // ByteSizeLong() also caches the sizes that SerializeWithCachedSizesToArray() depends on, so it
  // must run first and the message must not change between the two calls.
  secret::Bytes plaintext(message.ByteSizeLong());
  message.SerializeWithCachedSizesToArray(plaintext.data());
  auto sealed = proto::seal(view(plaintext), server, key);
  if (!sealed) return tl::unexpected(ClientError::envelope(sealed.error()));
  return std::move(*sealed);
}

void wipe(std::string* text) {
  sodium_memzero(text->data(), text->size());
  text->clear();
}

// Works by reflection, so it needs no list of fields for the request type passed in. Top-level
// string and bytes fields are covered, both being CPPTYPE_STRING in protobuf; nested messages are
// skipped, so a secret has to sit at the top level to be wiped.
void wipe_strings(google::protobuf::Message& message) {
  const auto* d = message.GetDescriptor();
  const auto* r = message.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    if (f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_STRING) continue;
    if (f->is_repeated()) {
      // The elements are overwritten before ClearField, because afterwards they can no longer be
      // reached.
      for (int k = 0; k < r->FieldSize(message, f); ++k) {
        std::string scratch;
        auto& text =
            const_cast<std::string&>(r->GetRepeatedStringReference(message, f, k, &scratch));
        sodium_memzero(text.data(), text.size());
      }
      r->ClearField(&message, f);
    } else {
      std::string scratch;
      // The reference is the field's own storage for plain string fields.
      auto& text = const_cast<std::string&>(r->GetStringReference(message, f, &scratch));
      sodium_memzero(text.data(), text.size());
      r->SetString(&message, f, std::string());
    }
  }
}

// Last step of building a request. The strings are wiped whether or not sealing worked, so the
// caller's message is used up and cannot be sealed again with its contents.
Result<SealedEnvelope> seal_request(google::protobuf::Message& request, const PublicKey& server,
                                    const PrivateKey& key) {
  auto sealed = seal_zeroizing(request, server, key);
  wipe_strings(request);
  return sealed;
}

// Common answer of the encrypt_ functions for input that cannot make a request, such as an empty
// token.
Result<SealedEnvelope> refuse() {
  return tl::unexpected(ClientError::plain(ClientError::Kind::RequestBuild));
}

// The cast is needed because isxdigit is undefined for negative values, which a plain char above
// 0x7F can have.
bool hex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Both bounds are inclusive and count bytes, not characters: with a maximum of 4, "é€" fails, as
// it takes 2 + 3 = 5 bytes in UTF-8.
std::size_t text_bytes_ok(const std::string& s, std::size_t min, std::size_t max) {
  return s.size() >= min && s.size() <= max;
}

}  // namespace

// ---- records ----

std::string LoginParameters::debug() const {
  // Builds a quoted list: labels a and b give "a", "b", since the comma is added only once the
  // string has content.
  std::string labels;
  for (const auto& l : dns_labels) labels += (labels.empty() ? "\"" : ", \"") + l + "\"";
  return "LoginParameters { setup_key: [redacted], jwt_token: [redacted], account_id: " +
         std::string(account_id.empty() ? "<empty>" : "[redacted]") +
         ", public_ssh_key_bytes: " + std::to_string(public_ssh_key_bytes.size()) +
         " bytes, dns_labels: [" + labels + "] }";
}

std::string debug(const LoginResponse& r) {
  return std::string("LoginResponse { service_endpoints_present: ") +
         (r.has_service_endpoints() ? "true" : "false") +
         ", device_config_present: " + (r.has_device_config() ? "true" : "false") +
         ", device_requirements: " + std::to_string(r.device_requirements_size()) +
         ", user_principal_id: [redacted] }";
}

std::string debug(const pb::AuthenticateRequest& r) {
  return std::string("AuthenticateRequest { enrollment_key: [redacted], device_info_present: ") +
         (r.has_device_info() ? "true" : "false") +
         ", identity_token: [redacted], device_keys_present: " +
         (r.has_device_keys() ? "true" : "false") +
         ", dns_aliases: " + std::to_string(r.dns_aliases_size()) + " }";
}

std::string LoginOutcome::debug() const {
  return kind == Kind::LoggedIn ? "LoggedIn(LoginResponse([redacted]))"
                                : "Registered(LoginResponse([redacted]))";
}

// No token and an empty token become the same empty string, which login_or_register_with_builder
// later reads as no token.
RegisterEnvelope RegisterEnvelope::make(SealedEnvelope message,
                                        std::optional<std::string_view> id_token) {
  return {std::move(message), secret::String(id_token.value_or(std::string_view{}))};
}

// The message printed here is the sealed envelope, not the login request inside it; of the token,
// only its presence shows.
std::string RegisterEnvelope::debug() const {
  return "RegisterEnvelope { message: " + proto::text_form(message) +
         ", carries_id_token: " + (id_token.empty() ? "false" : "true") + " }";
}

std::string SecurityKeyChallenge::debug() const {
  return "SecurityKeyChallenge { request_options_bytes: " + std::to_string(request_options.size()) +
         ", relying_party_id: \"" + relying_party_id + "\" }";
}

std::string SecurityKeyRegistration::debug() const {
  return std::string("SecurityKeyRegistration { registration_id_present: ") +
         (registration_id.empty() ? "false" : "true") +
         ", credential: [redacted], key_name_present: " + (key_name.empty() ? "false" : "true") +
         ", transports: " + std::to_string(transports.size()) + " }";
}

std::string debug(const SecondFactorEnrolment& enrolment) {
  if (std::holds_alternative<TotpEnrolment>(enrolment))
    return "Totp { uri: [redacted], secret: [redacted] }";
  if (const auto* key = std::get_if<SecurityKeyEnrolment>(&enrolment)) {
    return std::string("SecurityKey { registration_id_present: ") +
           (key->registration_id.empty() ? "false" : "true") +
           ", creation_options_bytes: " + std::to_string(key->creation_options.size()) +
           ", relying_party_id: \"" + key->relying_party_id + "\" }";
  }
  return "OtpEmail { factors: " +
         std::to_string(std::get<EmailEnrolment>(enrolment).factors.size()) + " }";
}

// Accepts 32 hex digits or the dashed 8-4-4-4-12 form, the latter also in braces, and returns
// lower case with dashes. A "urn:uuid:" prefix is taken off before the braces, so both together
// pass. Positions in errors count from 1 in the text that is left after stripping.
tl::expected<std::string, UuidError> canonical_uuid(std::string_view text) {
  if (text.size() > 9 && text.substr(0, 9) == "urn:uuid:") text.remove_prefix(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash) {
        if (text[i] != '-') return tl::unexpected(UuidError{"invalid group structure"});
        continue;
      }
      if (!hex(text[i]))
        return tl::unexpected(UuidError{"invalid character at position " + std::to_string(i + 1)});
      digits += text[i];
    }
  } else if (text.size() == 32) {
    for (std::size_t i = 0; i < 32; ++i) {
      if (!hex(text[i]))
        return tl::unexpected(UuidError{"invalid character at position " + std::to_string(i + 1)});
    }
    digits = std::string(text);
  } else {
    // The length reported is also the stripped one: "urn:uuid:abc" gives 3.
    return tl::unexpected(UuidError{"invalid length: expected 32 or 36 characters, found " +
                                    std::to_string(text.size())});
  }
  std::string out;
  for (std::size_t i = 0; i < 32; ++i) {
    // Here i counts digits, not text positions, so the dashes go before digits 8, 12, 16 and 20
    // instead of sitting at 8, 13, 18 and 23. The digits 0123456789ABCDEF0123456789ABCDEF give
    // 01234567-89ab-cdef-0123-456789abcdef.
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(digits[i])));
  }
  return out;
}

// ---- client ----

Client::Client(std::shared_ptr<proto::ControlService> control_service, PrivateKey private_key,
               std::shared_ptr<async::Clock> clock)
    : control_service_(std::move(control_service)),
      system_info_(std::make_shared<system_info::HostSystemInfo>()),
      private_key_(std::move(private_key)),
      clock_(std::move(clock)) {}

Task<Client::Result<Client>> Client::connect_resolved(
    std::string endpoint, std::vector<grpc_transport::Endpoint> addresses,
    grpc_transport::SharedProtector protector, PrivateKey private_key,
    grpc_transport::ChannelSettings settings) {
  // Copied out first because settings is moved into the connect call below, and the client needs
  // the same clock for its own time limits.
  auto clock = settings.clock;
  auto channel = co_await grpc_transport::connect_https_resolved(
      endpoint, std::move(addresses), std::move(protector), std::move(settings));
  if (!channel) co_return tl::unexpected(ClientError::transport(std::move(channel.error())));
  co_return Client(std::make_shared<proto::ControlServiceClient>(std::move(*channel)),
                   std::move(private_key), std::move(clock));
}

// Asks the server on each call and stores nothing. Callers hold on to the returned key for the
// whole exchange, because the reply is opened with the key the request was sealed for.
Task<Client::Result<PublicKey>> Client::get_server_public_key() const {
  auto reply = co_await timed(*clock_, public_key_timeout, RpcOperation::GetPublicKey,
                              control_service_->get_server_key());
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  auto key = PublicKey::from_str(reply->server_key());
  if (!key) co_return tl::unexpected(ClientError::invalid_server_key(key.error()));
  co_return *key;
}

// Serves both the plain login, where setup key, token and account are empty, and the registration,
// where they are filled in. The tunnel key is derived from private_key_, so the request names the
// same key pair that seals it.
pb::AuthenticateRequest Client::build_login_request(const LoginParameters& parameters,
                                                    std::string_view setup_key_text,
                                                    std::string_view identity_token,
                                                    std::string_view account) const {
  pb::AuthenticateRequest request;
  request.set_enrollment_key(std::string(setup_key_text));
  *request.mutable_device_info() = system_info_->collect();
  request.set_identity_token(std::string(identity_token));
  auto* keys = request.mutable_device_keys();
  keys->set_ssh_key(parameters.public_ssh_key_bytes);
  keys->set_tunnel_key(private_key_.public_key().to_base64());
  for (const auto& label : parameters.dns_labels) request.add_dns_aliases(label);
  request.set_account_id(std::string(account));
  return request;
}

// Takes the request by value because sealing wipes its strings. No token goes into the metadata on
// this path; an identity token, if there is one, is inside the sealed message.
Task<Client::Result<LoginResponse>> Client::send_login(PublicKey server,
                                                       pb::AuthenticateRequest request) const {
  auto sealed = seal_request(request, server, private_key_);
  if (!sealed) co_return tl::unexpected(std::move(sealed.error()));
  co_return co_await send_encrypted_login(std::move(*sealed), server, std::nullopt);
}

// `server` must be the key the envelope was sealed for, as the reply is opened with it.
Task<Client::Result<LoginResponse>> Client::send_encrypted_login(
    SealedEnvelope envelope, PublicKey server, std::optional<std::string> id_token) const {
  auto prepared = proto::request_with_id_token(std::move(envelope), id_token);
  // This copy is wiped before the network wait and before the error check, so it neither stays in
  // the coroutine frame for the length of the call nor survives a refused token.
  if (id_token) wipe(&*id_token);
  if (!prepared) co_return tl::unexpected(std::move(prepared.error()));
  auto reply = co_await timed(*clock_, authenticate_timeout, RpcOperation::Authenticate,
                              control_service_->login(std::move(*prepared)));
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  auto plaintext = proto::open(*reply, server, private_key_);
  if (!plaintext) co_return tl::unexpected(ClientError::envelope(plaintext.error()));
  auto response = proto::decode<LoginResponse>(view(*plaintext));
  if (!response) co_return tl::unexpected(ClientError::login_decode(std::move(response.error())));
  // A principal ID of exactly kMaxPrincipalBytes still passes.
  if (response->user_principal_id().size() > kMaxPrincipalBytes) {
    co_return tl::unexpected(ClientError::plain(ClientError::Kind::InvalidLoginResponse));
  }
  co_return std::move(*response);
}

// Tries a login without credentials first and registers only if the server answers
// PermissionDenied. The coroutine keeps a reference to `parameters` and views into its strings, so
// the caller has to keep the object alive and unchanged until the task has finished.
Task<Client::Result<std::pair<PublicKey, LoginOutcome>>> Client::login_or_register_with_server_key(
    const LoginParameters& parameters) const {
  auto server = co_await get_server_public_key();
  if (!server) co_return tl::unexpected(std::move(server.error()));
  auto plain = co_await send_login(*server, build_login_request(parameters, "", "", ""));
  if (plain)
    co_return std::pair{*server, LoginOutcome{LoginOutcome::Kind::LoggedIn, std::move(*plain)}};
  const auto* status = plain.error().status();
  // Errors without an RPC status, and statuses other than PermissionDenied, are returned
  // unchanged, so a passing network failure does not start a registration.
  if (status == nullptr || status->code != rpc::StatusCode::PermissionDenied) {
    co_return tl::unexpected(std::move(plain.error()));
  }
  const auto setup_key = system_info::trim_unicode_space_view(parameters.setup_key.reveal());
  const auto token = system_info::trim_unicode_space_view(parameters.jwt_token.reveal());
  // Both were trimmed above, so a credential made of white space counts as absent.
  if (setup_key.empty() && token.empty()) {
    co_return tl::unexpected(ClientError::plain(ClientError::Kind::RegistrationRequired));
  }
  secret::String key_text;
  // A setup key that parses is sent in canonical form, with or without a token. One that does not
  // parse is an error when no token came with it. With a token present, an empty or unparsable key
  // gives way to kNilUuid and the token carries the registration.
  if (auto uuid = canonical_uuid(setup_key)) {
    key_text.assign(*uuid);
    // The parsed copy is an ordinary string, so it is wiped by hand once key_text holds the value.
    wipe(&*uuid);
  } else if (token.empty()) {
    co_return tl::unexpected(ClientError::invalid_setup_key(std::move(uuid.error())));
  } else {
    key_text.assign(kNilUuid);
  }
  const auto account = system_info::trim_unicode_space_view(parameters.account_id);
  auto registered = co_await send_login(
      *server, build_login_request(parameters, key_text.reveal(), token, account));
  if (!registered) co_return tl::unexpected(std::move(registered.error()));
  co_return std::pair{*server,
                      LoginOutcome{LoginOutcome::Kind::Registered, std::move(*registered)}};
}

Task<Client::Result<LoginOutcome>> Client::login_or_register(
    const LoginParameters& parameters) const {
  auto outcome = co_await login_or_register_with_server_key(parameters);
  if (!outcome) co_return tl::unexpected(std::move(outcome.error()));
  co_return std::move(outcome->second);
}

// The same two steps, except that `builder` supplies the registration envelope already sealed and
// runs only after PermissionDenied. A token in `parameters` is refused before any network traffic,
// since on this path the token comes with the envelope.
Task<Client::Result<LoginOutcome>> Client::login_or_register_with_builder(
    const LoginParameters& parameters, RegisterBuilder builder) const {
  if (!parameters.jwt_token.empty()) {
    co_return tl::unexpected(ClientError::plain(ClientError::Kind::RequestBuild));
  }
  auto server = co_await get_server_public_key();
  if (!server) co_return tl::unexpected(std::move(server.error()));
  auto plain = co_await send_login(*server, build_login_request(parameters, "", "", ""));
  if (plain) co_return LoginOutcome{LoginOutcome::Kind::LoggedIn, std::move(*plain)};
  const auto* status = plain.error().status();
  if (status == nullptr || status->code != rpc::StatusCode::PermissionDenied) {
    co_return tl::unexpected(std::move(plain.error()));
  }
  // The builder is given the key just used for the login and has to seal for it, because
  // send_encrypted_login opens the reply with that same key.
  auto envelope = builder(*this, *server);
  if (!envelope) co_return tl::unexpected(std::move(envelope.error()));
  std::optional<std::string> token;
  if (!envelope->id_token.empty()) token = std::string(envelope->id_token.reveal());
  auto registered =
      co_await send_encrypted_login(std::move(envelope->message), *server, std::move(token));
  if (!registered) co_return tl::unexpected(std::move(registered.error()));
  co_return LoginOutcome{LoginOutcome::Kind::Registered, std::move(*registered)};
}

// First half of an SSO registration: the request without its token, with kNilUuid in place of a
// setup key. encrypt_sso_register_request adds the token later.
pb::AuthenticateRequest Client::token_free_sso_register_request(const LoginParameters& parameters,
                                                                std::string_view account) const {
  return build_login_request(parameters, kNilUuid, "",
                             system_info::trim_unicode_space_view(account));
}

// Second half of an SSO registration. The token is put in just before sealing, and the request is
// taken by value, so seal_request wipes the copy that held it. An empty token gives
// RegistrationRequired here, not the RequestBuild of the encrypt_ functions.
Client::Result<SealedEnvelope> Client::encrypt_sso_register_request(const PublicKey& server,
                                                                    pb::AuthenticateRequest request,
                                                                    std::string_view token) const {
  if (token.empty())
    return tl::unexpected(ClientError::plain(ClientError::Kind::RegistrationRequired));
  request.set_identity_token(std::string(token));
  return seal_request(request, server, private_key_);
}

// Shared by both flows: `pkce` picks the RPC, the operation named in a timeout and the reply type,
// and Config has to match it. Two limits apply one after the other, public_key_timeout for the key
// and IDP_CONFIG_TIMEOUT for the configuration, so the whole can take as long as their sum.
template <typename Config>
Task<tl::expected<Config, auth::AuthError>> Client::idp_config(bool pkce) const {
  const auto flow = pkce ? auth::AuthFlowKind::Pkce : auth::AuthFlowKind::Device;
  auto server = co_await get_server_public_key();
  if (!server) co_return tl::unexpected(auth::AuthError(std::move(server.error())));
  auto sealed = proto::seal("", *server, private_key_);
  if (!sealed) co_return tl::unexpected(auth::AuthError::envelope(sealed.error()));
  // An asio awaitable does not run until it is awaited, so the call begins inside timed() and its
  // whole length falls under the limit.
  auto call = pkce ? control_service_->get_pkce_authorization_flow(std::move(*sealed))
                   : control_service_->get_device_authorization_flow(std::move(*sealed));
  auto reply =
      co_await timed(*clock_, IDP_CONFIG_TIMEOUT,
                     pkce ? RpcOperation::GetBrowserLoginConfig : RpcOperation::GetDeviceCodeConfig,
                     std::move(call));
  if (!reply) co_return tl::unexpected(auth::AuthError(std::move(reply.error())));
  auto plaintext = proto::open(*reply, *server, private_key_);
  if (!plaintext) co_return tl::unexpected(auth::AuthError::envelope(plaintext.error()));
  pb::IdpClientSettings settings;
  if (pkce) {
    auto decoded = proto::decode<pb::BrowserLoginConfig>(view(*plaintext));
    if (!decoded)
      co_return tl::unexpected(auth::AuthError::invalid_config_response(flow, std::move(decoded.error())));
    // Absent settings are told apart from settings with empty fields: the first end here, the
    // second are judged by Config::try_from.
    if (!decoded->has_client_settings()) co_return tl::unexpected(auth::AuthError::missing_provider_config(flow));
    settings = std::move(*decoded->mutable_client_settings());
  } else {
    auto decoded = proto::decode<pb::DeviceCodeConfig>(view(*plaintext));
    if (!decoded)
      co_return tl::unexpected(auth::AuthError::invalid_config_response(flow, std::move(decoded.error())));
    if (!decoded->has_client_settings()) co_return tl::unexpected(auth::AuthError::missing_provider_config(flow));
    settings = std::move(*decoded->mutable_client_settings());
    // The default belongs to the device flow; the PKCE branch hands an empty scope on to try_from
    // as it is.
    if (settings.requested_scopes().empty()) settings.set_requested_scopes("openid");
  }
  co_return Config::try_from(std::move(settings));
}

Task<tl::expected<auth::PkceProviderConfig, auth::AuthError>> Client::get_pkce_authorization_config()
    const {
  return idp_config<auth::PkceProviderConfig>(true);
}

Task<tl::expected<auth::DeviceProviderConfig, auth::AuthError>>
Client::get_device_authorization_config() const {
  return idp_config<auth::DeviceProviderConfig>(false);
}

// `http` takes no part in the exchange; it is passed on into the result, and let go if the
// configuration fails.
Task<tl::expected<auth::PkceAuthorization, auth::AuthError>> Client::pkce_authorization(
    auth::SharedIdpHttpClient http) const {
  auto config = co_await get_pkce_authorization_config();
  if (!config) co_return tl::unexpected(std::move(config.error()));
  co_return auth::PkceAuthorization{std::move(*config), std::move(http)};
}

Task<tl::expected<auth::DeviceAuthorization, auth::AuthError>> Client::device_authorization(
    auth::SharedIdpHttpClient http) const {
  auto config = co_await get_device_authorization_config();
  if (!config) co_return tl::unexpected(std::move(config.error()));
  co_return auth::DeviceAuthorization{std::move(*config), std::move(http)};
}

// ---- tenant listing and second factors ----

std::vector<SecondFactorMethod> known_methods(const google::protobuf::RepeatedField<int>& values) {
  // Keeps the first occurrence of each value from 1 to 3 in the order received: 2, 0, 7, 2, 1
  // becomes 2, 1. Other values are dropped without an error, so a server that lists a method
  // unknown here does not break the call.
  std::vector<SecondFactorMethod> out;
  for (int v : values) {
    if (v < 1 || v > 3) continue;
    const auto method = static_cast<SecondFactorMethod>(v);
    if (std::find(out.begin(), out.end(), method) == out.end()) out.push_back(method);
  }
  return out;
}

// Gives nullopt for options that are empty, over the size limit, or changed by lossy_utf8, which
// means they were not valid UTF-8. The content itself is not parsed here.
std::optional<std::string> webauthn_options(std::string&& bytes) {
  std::string owned = std::move(bytes);
  if (owned.empty() || owned.size() > MAX_WEBAUTHN_OPTIONS_BYTES) return std::nullopt;
  if (system_info::lossy_utf8(owned) != owned) return std::nullopt;
  return owned;
}

// Checks while converting and refuses the whole listing at the first violation, so no partial list
// is returned. Tenant IDs must be non-empty and unique; names may be empty.
tl::expected<MyTenantsListing, ClientError> decode_list_response(
    std::span<const std::uint8_t> plaintext) {
  const auto invalid = [] {
    return tl::unexpected(ClientError::plain(ClientError::Kind::InvalidListResponse));
  };
  // Tested before decoding, so an oversized reply costs no parsing; it also has an error kind of
  // its own.
  if (plaintext.size() > MAX_LIST_RESPONSE_BYTES) {
    return tl::unexpected(ClientError::plain(ClientError::Kind::ListTooLarge));
  }
  auto decoded = proto::decode<pb::ListMyTenantsResponse>(
      std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
  if (!decoded) return invalid();
  if (static_cast<std::size_t>(decoded->tenants_size()) > MAX_TENANTS) return invalid();
  if (decoded->user_principal_id().size() > MAX_TEXT_FIELD_BYTES) return invalid();
  MyTenantsListing listing;
  listing.tenants.reserve(static_cast<std::size_t>(decoded->tenants_size()));
  // Sums ID and name bytes over the listing: IDs "a1" and "b2" with names "Lab" and "" give 2 + 3
  // + 2 + 0 = 7. It is compared after each addition, so the loop stops as soon as the budget is
  // passed.
  std::size_t total = 0;
  for (auto& tenant : *decoded->mutable_tenants()) {
    if (!text_bytes_ok(tenant.tenant_id(), 1, MAX_TEXT_FIELD_BYTES) ||
        tenant.name().size() > MAX_TEXT_FIELD_BYTES) {
      return invalid();
    }
    total += tenant.tenant_id().size() + tenant.name().size();
    if (total > MAX_TENANT_TEXT_BYTES) return invalid();
    // Compares with the tenants accepted so far. The scan is quadratic, but MAX_TENANTS bounds it.
    for (const auto& earlier : listing.tenants) {
      if (earlier.tenant_id == tenant.tenant_id()) return invalid();
    }
    // The move comes last because the checks above still read both strings.
    listing.tenants.push_back(
        {std::move(*tenant.mutable_tenant_id()), std::move(*tenant.mutable_name())});
  }
  listing.user_principal_id = std::move(*decoded->mutable_user_principal_id());
  return listing;
}

// Pattern of the encrypt_ functions below: refuse an empty token, put it into the message's
// identity_token, and let seal_request wipe the message. This is the token inside the sealed
// message; prepare_step_up handles the one in the metadata.
Sealed encrypt_list_second_factors_request(const PublicKey& server, const PrivateKey& key,
                                           secret::String token) {
  if (token.empty()) return refuse();
  pb::ListSecondFactorsRequest request;
  request.set_identity_token(std::string(token.reveal()));
  return seal_request(request, server, key);
}

Sealed encrypt_list_my_tenants_request(const PublicKey& server, const PrivateKey& key,
                                       secret::String token) {
  if (token.empty()) return refuse();
  pb::ListMyTenantsRequest request;
  request.set_identity_token(std::string(token.reveal()));
  return seal_request(request, server, key);
}

Sealed encrypt_send_second_factor_code_request(const PublicKey& server, const PrivateKey& key,
                                               secret::String token) {
  if (token.empty()) return refuse();
  pb::SendSecondFactorCodeRequest request;
  request.set_identity_token(std::string(token.reveal()));
  // Fixed because the caller passes no method: a code requested this way is an e-mail code.
  request.set_method(pb::SECOND_FACTOR_METHOD_OTP_EMAIL);
  return seal_request(request, server, key);
}

Sealed encrypt_start_second_factor_enrolment_request(const PublicKey& server, const PrivateKey& key,
                                                     secret::String token,
                                                     SecondFactorMethod method) {
  if (token.empty()) return refuse();
  pb::StartSecondFactorEnrolmentRequest request;
  request.set_identity_token(std::string(token.reveal()));
  // A plain numeric cast, so the values of SecondFactorMethod have to stay equal to those of the
  // protobuf enum.
  request.set_method(static_cast<pb::SecondFactorMethod>(method));
  return seal_request(request, server, key);
}

Sealed encrypt_prove_second_factor_request(const PublicKey& server, const PrivateKey& key,
                                           secret::String token, SecondFactorMethod method,
                                           secret::String code) {
  // A security key is proved with an assertion, not a code, and goes through
  // encrypt_prove_security_key_request. An empty code is not refused here.
  if (token.empty() || method == SecondFactorMethod::SecurityKey) return refuse();
  pb::ProveSecondFactorRequest request;
  request.set_identity_token(std::string(token.reveal()));
  request.set_method(static_cast<pb::SecondFactorMethod>(method));
  request.set_code(std::string(code.reveal()));
  return seal_request(request, server, key);
}

// Builds the same message type as the code variant, but fills the assertion field and leaves the
// code unset.
Sealed encrypt_prove_security_key_request(const PublicKey& server, const PrivateKey& key,
                                          secret::String token, secret::String assertion) {
  if (token.empty() || assertion.empty()) return refuse();
  pb::ProveSecondFactorRequest request;
  request.set_identity_token(std::string(token.reveal()));
  request.set_method(pb::SECOND_FACTOR_METHOD_SECURITY_KEY);
  request.set_security_key_assertion(std::string(assertion.reveal()));
  return seal_request(request, server, key);
}

Sealed encrypt_confirm_totp_enrolment_request(const PublicKey& server, const PrivateKey& key,
                                              secret::String token, secret::String code) {
  if (token.empty()) return refuse();
  pb::ConfirmSecondFactorEnrolmentRequest request;
  request.set_identity_token(std::string(token.reveal()));
  request.set_method(pb::SECOND_FACTOR_METHOD_TOTP);
  request.set_code(std::string(code.reveal()));
  return seal_request(request, server, key);
}

Sealed encrypt_confirm_security_key_enrolment_request(const PublicKey& server,
                                                      const PrivateKey& key, secret::String token,
                                                      SecurityKeyRegistration registration) {
  // Registration ID and credential are required; the key name may be empty and the transport list
  // may have no entries.
  if (token.empty() || registration.registration_id.empty() || registration.credential.empty())
    return refuse();
  pb::ConfirmSecondFactorEnrolmentRequest request;
  request.set_identity_token(std::string(token.reveal()));
  request.set_method(pb::SECOND_FACTOR_METHOD_SECURITY_KEY);
  request.set_registration_id(std::string(registration.registration_id.reveal()));
  request.set_credential(std::string(registration.credential.reveal()));
  request.set_key_name(std::string(registration.key_name.reveal()));
  for (const auto& t : registration.transports) request.add_transports(t);
  return seal_request(request, server, key);
}

// The sealer is called only once the server key is known. The call goes through bounded instead of
// timed so that an error status can be mapped by list_rpc_error, which is given the code alone;
// the server's status text is not carried over.
Task<Client::Result<MyTenantsListing>> Client::list_my_tenants_with(ListSealer seal) const {
  auto server = co_await get_server_public_key();
  if (!server) co_return tl::unexpected(std::move(server.error()));
  auto sealed = seal(*server);
  if (!sealed) co_return tl::unexpected(std::move(sealed.error()));
  auto outcome = co_await bounded(*clock_, list_tenants_timeout,
                                  control_service_->list_my_tenants(std::move(*sealed)));
  if (!outcome)
    co_return tl::unexpected(ClientError::timeout(RpcOperation::ListTenants, list_tenants_timeout));
  if (!*outcome)
    co_return tl::unexpected(ClientError::tenant_list(list_rpc_error(outcome->error().code)));
  auto plaintext = proto::open(**outcome, *server, private_key_);
  if (!plaintext) co_return tl::unexpected(ClientError::envelope(plaintext.error()));
  co_return decode_list_response(plaintext->span());
}

// Gathers what a step-up call sends, in an order that matters: the server key is fetched first and
// the lease is asked for tokens afterwards, so a failed fetch does not take tokens from it.
Task<Client::Result<Client::PreparedStepUp>> Client::prepare_step_up(StepUpLease lease,
                                                                     StepUpSealer sealer) const {
  const auto refused = [] { return ClientError::plain(ClientError::Kind::RequestBuild); };
  auto server = co_await get_server_public_key();
  if (!server) co_return tl::unexpected(std::move(server.error()));
  auto tokens = lease();
  if (!tokens) co_return tl::unexpected(refused());
  // Covers the metadata token; an empty `token` is left to the sealer, and the encrypt_ functions
  // refuse it.
  if (tokens->id_token.empty()) co_return tl::unexpected(refused());
  auto sealed = sealer(*server, std::move(tokens->token));
  if (!sealed) co_return tl::unexpected(std::move(sealed.error()));
  auto envelope = StepUpEnvelope::make(std::move(*sealed), tokens->id_token.reveal());
  // Drops this copy as soon as the envelope has its own, from which the metadata is filled.
  tokens->id_token = secret::String();
  auto prepared =
      proto::request_with_id_token(std::move(envelope.message), envelope.id_token.reveal());
  if (!prepared) co_return tl::unexpected(std::move(prepared.error()));
  co_return PreparedStepUp{*server, std::move(*prepared)};
}

// Runs one second-factor RPC up to the decoded reply; the public methods add the request, the
// member function to call and the checks on the reply. Their sealer lambdas capture locals of the
// calling coroutine by reference, which works because that coroutine awaits this task before its
// frame ends.
template <typename Reply>
Task<Client::Result<Reply>> Client::exchange_step_up(RpcOperation operation, StepUpCall call,
                                                     StepUpLease lease, StepUpSealer sealer) const {
  auto prepared = co_await prepare_step_up(std::move(lease), std::move(sealer));
  if (!prepared) co_return tl::unexpected(std::move(prepared.error()));
  // Stays valid after the call below, which moves `request` out and leaves `server` in place.
  const auto& server = prepared->server;
  auto reply = co_await timed(*clock_, second_factor_timeout, operation,
                              ((*control_service_).*call)(std::move(prepared->request)));
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  auto plaintext = proto::open(*reply, server, private_key_);
  if (!plaintext) co_return tl::unexpected(ClientError::envelope(plaintext.error()));
  // The limit applies to the opened plaintext and comes before decoding, so an oversized reply is
  // not parsed.
  if (plaintext->size() > MAX_SECOND_FACTOR_RESPONSE_BYTES) {
    co_return tl::unexpected(ClientError::plain(ClientError::Kind::InvalidSecondFactorResponse));
  }
  auto decoded = proto::decode<Reply>(view(*plaintext));
  if (!decoded) co_return tl::unexpected(ClientError::login_decode(std::move(decoded.error())));
  co_return std::move(*decoded);
}

namespace {
ClientError invalid_reply() {
  return ClientError::plain(ClientError::Kind::InvalidSecondFactorResponse);
}
// One token for both places, as the calls that take the token up front send it.
StepUpLease same_token(const secret::String& token) {
  // The closure owns a copy because the callers are plain functions that return a task at once; a
  // reference to their token parameter would dangle by the time the lease runs. Each call hands
  // out fresh copies, so the lease can be called more than once.
  return [copy = secret::String(token.reveal())]() -> std::optional<StepUpTokens> {
    return StepUpTokens{secret::String(copy.reveal()), secret::String(copy.reveal())};
  };
}
}  // namespace

// This and the token overloads that follow send one token in both places, sealed message and
// metadata, by way of the lease overload.
Task<Client::Result<SecondFactorList>> Client::list_second_factors(secret::String token) const {
  return list_second_factors(same_token(token));
}
Task<Client::Result<SecurityKeyChallenge>> Client::challenge_security_key(
    secret::String token) const {
  return challenge_security_key(same_token(token));
}
Task<Client::Result<std::optional<std::uint32_t>>> Client::send_second_factor_code(
    secret::String token) const {
  return send_second_factor_code(same_token(token));
}
Task<Client::Result<std::optional<std::string>>> Client::send_verification_email(
    secret::String token) const {
  return send_verification_email(same_token(token));
}
Task<Client::Result<SecondFactorEnrolment>> Client::start_second_factor_enrolment(
    secret::String token, SecondFactorMethod method) const {
  return start_second_factor_enrolment(same_token(token), method);
}
Task<Client::Result<void>> Client::prove_second_factor_with(
    secret::String token, SecondFactorMethod method, secret::String code_or_assertion) const {
  return prove_second_factor_with(same_token(token), method, std::move(code_or_assertion));
}
Task<Client::Result<std::vector<SecondFactorMethod>>> Client::confirm_second_factor_enrolment_with(
    secret::String token, SecondFactorMethod method, secret::String code,
    SecurityKeyRegistration registration) const {
  return confirm_second_factor_enrolment_with(same_token(token), method, std::move(code),
                                              std::move(registration));
}

Task<Client::Result<SecondFactorList>> Client::list_second_factors(StepUpLease lease) const {
  const auto& key = private_key_;
  auto reply = co_await exchange_step_up<pb::ListSecondFactorsResponse>(
      RpcOperation::ListSecondFactors, &proto::ManagementRpc::list_second_factors,
      std::move(lease), [&](const PublicKey& server, secret::String token) {
        return encrypt_list_second_factors_request(server, key, std::move(token));
      });
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  // Both lists are filtered, so either may come back empty without that being an error.
  co_return SecondFactorList{known_methods(reply->factors()),
                             known_methods(reply->allowed_methods())};
}

Task<Client::Result<SecurityKeyChallenge>> Client::challenge_security_key(StepUpLease lease) const {
  const auto& key = private_key_;
  auto reply = co_await exchange_step_up<pb::ChallengeSecurityKeyResponse>(
      RpcOperation::ChallengeSecurityKey, &proto::ManagementRpc::challenge_security_key,
      std::move(lease), [&](const PublicKey& server, secret::String token) {
        return encrypt_challenge_security_key_request(server, key, std::move(token));
      });
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  // The relying party ID is required; an empty one makes the challenge invalid before its options
  // are looked at.
  if (!text_bytes_ok(reply->relying_party_id(), 1, MAX_TEXT_FIELD_BYTES))
    co_return tl::unexpected(invalid_reply());
  auto options = webauthn_options(std::move(*reply->mutable_request_options()));
  if (!options) co_return tl::unexpected(invalid_reply());
  co_return SecurityKeyChallenge{std::move(*options),
                                 std::move(*reply->mutable_relying_party_id())};
}

Task<Client::Result<std::optional<std::uint32_t>>> Client::send_second_factor_code(
    StepUpLease lease) const {
  const auto& key = private_key_;
  auto reply = co_await exchange_step_up<pb::SendSecondFactorCodeResponse>(
      RpcOperation::SendSecondFactorCode, &proto::ManagementRpc::send_second_factor_code,
      std::move(lease), [&](const PublicKey& server, secret::String token) {
        return encrypt_send_second_factor_code_request(server, key, std::move(token));
      });
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  // Zero is the protobuf default for an unset number, so it is returned as no length; a value of 6
  // comes back as 6.
  if (reply->code_length() == 0) co_return std::optional<std::uint32_t>{};
  co_return std::optional<std::uint32_t>(reply->code_length());
}

Task<Client::Result<std::optional<std::string>>> Client::send_verification_email(
    StepUpLease lease) const {
  const auto& key = private_key_;
  auto reply = co_await exchange_step_up<pb::SendVerificationEmailResponse>(
      RpcOperation::SendVerificationEmail, &proto::ManagementRpc::send_verification_email,
      std::move(lease), [&](const PublicKey& server, secret::String token) {
        return encrypt_send_verification_email_request(server, key, std::move(token));
      });
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  // An overlong address is an error, while an empty one is a valid answer and becomes nullopt.
  if (reply->email().size() > MAX_TEXT_FIELD_BYTES) co_return tl::unexpected(invalid_reply());
  if (reply->email().empty()) co_return std::optional<std::string>{};
  co_return std::optional<std::string>(std::move(*reply->mutable_email()));
}

Task<Client::Result<SecondFactorEnrolment>> Client::start_second_factor_enrolment(
    StepUpLease lease, SecondFactorMethod method) const {
  const auto& key = private_key_;
  auto reply = co_await exchange_step_up<pb::StartSecondFactorEnrolmentResponse>(
      RpcOperation::StartSecondFactorEnrolment,
      &proto::ManagementRpc::start_second_factor_enrolment, std::move(lease),
      [&](const PublicKey& server, secret::String token) {
        return encrypt_start_second_factor_enrolment_request(server, key, std::move(token), method);
      });
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  // The variant set in the reply decides what is returned; it is not compared with the requested
  // `method`.
  switch (reply->enrolment_case()) {
    case pb::StartSecondFactorEnrolmentResponse::kTotp: {
      auto* totp = reply->mutable_totp();
      const bool ok = text_bytes_ok(totp->uri(), 10, MAX_TEXT_FIELD_BYTES) &&
                      totp->uri().rfind("otpauth://", 0) == 0 &&
                      text_bytes_ok(totp->secret(), 1, MAX_TEXT_FIELD_BYTES);
      SecondFactorEnrolment out =
          TotpEnrolment{secret::String(totp->uri()), secret::String(totp->secret())};
      // Wiped before the verdict is acted on, so a refused reply leaves no TOTP secret in the
      // message either.
      wipe(totp->mutable_uri());
      wipe(totp->mutable_secret());
      if (!ok) co_return tl::unexpected(invalid_reply());
      co_return out;
    }
    case pb::StartSecondFactorEnrolmentResponse::kSecurityKey: {
      auto* sk = reply->mutable_security_key();
      if (!text_bytes_ok(sk->registration_id(), 1, MAX_TEXT_FIELD_BYTES) ||
          !text_bytes_ok(sk->relying_party_id(), 1, MAX_TEXT_FIELD_BYTES)) {
        co_return tl::unexpected(invalid_reply());
      }
      auto options = webauthn_options(std::move(*sk->mutable_creation_options()));
      if (!options) co_return tl::unexpected(invalid_reply());
      co_return SecondFactorEnrolment(
          SecurityKeyEnrolment{std::move(*sk->mutable_registration_id()), std::move(*options),
                               std::move(*sk->mutable_relying_party_id())});
    }
    case pb::StartSecondFactorEnrolmentResponse::kOtpEmail:
      co_return SecondFactorEnrolment(EmailEnrolment{known_methods(reply->otp_email().factors())});
    // Reached when the reply sets none of the three variants.
    default:
      co_return tl::unexpected(invalid_reply());
  }
}

// `code_or_assertion` is read as an assertion for SecurityKey and as a code for the other methods.
// The sealer moves it out, so it can do its work once only; prepare_step_up calls it once.
Task<Client::Result<void>> Client::prove_second_factor_with(
    StepUpLease lease, SecondFactorMethod method, secret::String code_or_assertion) const {
  const auto& key = private_key_;
  auto reply = co_await exchange_step_up<pb::ProveSecondFactorResponse>(
      RpcOperation::ProveSecondFactor, &proto::ManagementRpc::prove_second_factor,
      std::move(lease), [&](const PublicKey& server, secret::String token) {
        if (method == SecondFactorMethod::SecurityKey) {
          return encrypt_prove_security_key_request(server, key, std::move(token),
                                                    std::move(code_or_assertion));
        }
        return encrypt_prove_second_factor_request(server, key, std::move(token), method,
                                                   std::move(code_or_assertion));
      });
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  // The reply has no field that is read here: an OK status and a decodable message count as
  // success.
  co_return Result<void>{};
}

Task<Client::Result<std::vector<SecondFactorMethod>>> Client::confirm_second_factor_enrolment_with(
    StepUpLease lease, SecondFactorMethod method, secret::String code,
    SecurityKeyRegistration registration) const {
  const auto& key = private_key_;
  auto reply = co_await exchange_step_up<pb::ConfirmSecondFactorEnrolmentResponse>(
      RpcOperation::ConfirmSecondFactorEnrolment,
      &proto::ManagementRpc::confirm_second_factor_enrolment, std::move(lease),
      [&](const PublicKey& server, secret::String token) {
        // SecurityKey uses `registration` and leaves `code` unread; the other branch does the
        // reverse.
        if (method == SecondFactorMethod::SecurityKey) {
          return encrypt_confirm_security_key_enrolment_request(server, key, std::move(token),
                                                                std::move(registration));
        }
        return encrypt_confirm_totp_enrolment_request(server, key, std::move(token),
                                                      std::move(code));
      });
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  co_return known_methods(reply->factors());
}

Task<Client::Result<std::vector<SecondFactorMethod>>> Client::confirm_totp_enrolment(
    secret::String token, secret::String code) const {
  return confirm_second_factor_enrolment_with(std::move(token), SecondFactorMethod::Totp,
                                              std::move(code), {});
}

Task<Client::Result<std::vector<SecondFactorMethod>>> Client::confirm_security_key_enrolment(
    secret::String token, SecurityKeyRegistration registration) const {
  // The empty code is not read, since SecurityKey selects the registration.
  return confirm_second_factor_enrolment_with(std::move(token), SecondFactorMethod::SecurityKey, {},
                                              std::move(registration));
}

}  // namespace orvane::mgmt_client::login
