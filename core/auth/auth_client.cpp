/*
 * Builds the authentication object from a profile, adapts host callbacks to the client's
 * interfaces, and guards the sign-in session held in memory. Construction settles the device key,
 * endpoint and DNS source before the object exists. An operation then claims one shared flag,
 * copies the configuration into a context and connects with that copy. Methods that look at the
 * session use try_lock and report a held lock instead of waiting. A generation number ties steps
 * together: installing a credential needs the generation the caller expects and moves the session
 * to the next one.
 */
#include "core/auth/auth_client.h"

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "core/auth/register_flow.h"
#include "core/base/text_form.h"
#include "core/profile/config_schema.h"
#include "core/profile/endpoint.h"
#include "lib/log/log.h"
#include "lib/url/url.h"

namespace orvane::auth {
namespace {

using mgmt_client::auth::AuthError;
using C = OrvaneError::Case;
namespace keys = profile::keys;

constexpr std::size_t kMaxHostDnsEntries = 64;

OrvaneError fixed(std::string_view text) {
  return configuration_error(text);
}

// Strips ASCII white space from both ends. The result is a view into the argument, so it lives no
// longer than the text passed in.
std::string_view trim(std::string_view text) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Host DNS entries as the core client checks them: at most 64 literals, each exactly as given.
Result<std::vector<boost::asio::ip::address>> parse_dns_servers(
    const std::vector<std::string>& entries) {
  // Exactly 64 entries pass and 65 fail, before one of them is parsed.
  if (entries.size() > kMaxHostDnsEntries)
    return tl::unexpected(fixed("host DNS input exceeds the accepted bound"));
  std::vector<boost::asio::ip::address> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(entry, ec);
    // Boost accepts a scoped IPv6 literal such as `fe80::1%eth0`, so the percent sign has to be
    // refused separately.
    if (ec || entry.find('%') != std::string::npos)
      return tl::unexpected(fixed("host DNS entries must be IP addresses"));
    out.push_back(address);
  }
  return out;
}

// Whatever made the decoding fail, the caller gets the one fixed encoding text and no detail from
// the decoder.
Result<secret::Array<32>> decode_identity(std::string_view text) {
  auto key = encryption::decode_key(text);
  if (!key) return tl::unexpected(fixed(profile::texts::kIdentityEncoding));
  return secret::Array<32>(std::span<const std::uint8_t, 32>(*key));
}

// Reads the file anew on each call. Success can still hold an empty optional, meaning there is no
// document, so callers test both levels.
Result<std::optional<mgmt_client::config::OpaqueConfig>> read_document(
    const profile::OrvaneProfile& profile) {
  auto read = profile.preferences()->exact_file().read();
  if (!read) return tl::unexpected(from_profile_error(profile::read_error(read.error())));
  return std::move(*read);
}

bool is_https_with_authority(std::string_view text) {
  if (text.substr(0, 8) != "https://") return false;
  auto parsed = url::Url::parse(text);
  return parsed && parsed->scheme() == "https" && !parsed->hostname().empty();
}

}  // namespace

// ---- host hooks ----

tl::expected<void, grpc_transport::ProtectError> ForeignSocketProtector::protect(int descriptor) {
  bool accepted = false;
  // An exception from the host counts as a refusal, so it does not unwind into the networking code
  // that asked for protection.
  try {
    accepted = platform_->protect_socket(descriptor);
  } catch (...) {
    accepted = false;
  }
  if (!accepted) return tl::unexpected(grpc_transport::ProtectError{"platform refused socket protection"});
  return {};
}

Task<tl::expected<void, mgmt_client::auth::AuthDelegateError>> CallbackDelegate::open_url(
    std::string url) {
  // The outcome is dropped and success reported, so the sign-in flow goes on whether or not the
  // host managed to open a page.
  auto opened = auth::open_url(*callbacks_, url);
  (void)opened;
  co_return tl::expected<void, mgmt_client::auth::AuthDelegateError>{};
}

// Maps the host's record onto the client's fields, whose names differ in places: `platform` fills
// the architecture and `core` the release fallback.
mgmt_client::system_info::DeviceInfo ForeignSystemInfo::collect() const {
  mgmt_client::system_info::DeviceInfo info;
  info.set_device_name(info_.hostname);
  info.set_os_family(info_.os_type);
  info.set_kernel_name(info_.kernel);
  info.set_os_release_fallback(info_.core);
  info.set_architecture(info_.platform);
  info.set_os_name(info_.os);
  // The agent release comes from the client library, not from the host's record.
  info.set_agent_release(mgmt_client::system_info::agent_display_version());
  info.set_desktop_release(info_.ui_version);
  info.set_kernel_release(info_.kernel_version);
  info.set_os_release(info_.os_version);
  info.set_serial_number(info_.system_serial_number);
  info.set_product_name(info_.system_product_name);
  info.set_manufacturer(info_.system_manufacturer);
  return info;
}

mgmt_client::system_info::DeviceInfo HostSystemInfoWithHostname::collect() const {
  auto info = mgmt_client::system_info::HostSystemInfo().collect();
  // Set after collection, so the given name replaces the one that was found.
  info.set_device_name(hostname_);
  return info;
}

Result<void> open_url(AuthCallbacks& callbacks, const std::string& url) {
  try {
    callbacks.open_url(std::string(url));
  } catch (...) {
    // A host callback cannot fail; a fault inside it is contained here.
  }
  return {};
}

// Returns success even when the host throws, so a caller cannot learn from the result whether the
// code was displayed.
Result<void> show_device_code(AuthCallbacks& callbacks, const std::string& url,
                              const std::string& code) {
  try {
    callbacks.show_device_code(std::string(url), std::string(code));
  } catch (...) {
  }
  return {};
}

void report_error(AuthCallbacks& callbacks, const OrvaneError& error) {
  try {
    // The copy is made inside the try block, so a throw while copying is contained as well.
    const OrvaneError copy = error;
    callbacks.on_error(copy);
  } catch (...) {
  }
}

Result<encryption::PrivateKey> private_key(std::span<const std::uint8_t> bytes) {
  // The length must be checked first, because taking the first 32 bytes of a shorter span is
  // undefined behaviour.
  if (bytes.size() != encryption::kKeySize)
    return tl::unexpected(fixed("WireGuard private key must contain exactly 32 bytes"));
  return encryption::PrivateKey::from_bytes(bytes.first<encryption::kKeySize>());
}

// ---- the operation context ----

Task<Result<Client>> AuthOperationContext::connect() const {
  // The key and the URL are checked before the first lookup, so a bad configuration fails without
  // touching the network.
  auto key = private_key(config.private_key.span());
  if (!key) co_return tl::unexpected(key.error());
  auto parsed = url::Url::parse(config.management_url);
  if (!parsed || parsed->scheme() != "https" || !parsed->username().empty() ||
      !parsed->password().empty() || parsed->hostname().empty()) {
    co_return tl::unexpected(map_auth_error(AuthError::of(AuthError::Kind::InvalidManagementEndpoint)));
  }
  const std::uint16_t port = parsed->port().value_or(443);
  std::string host = parsed->hostname();
  // An IPv6 host loses its brackets for the resolver: `[::1]` becomes `::1`. The length test
  // leaves a bare `[]` as it is.
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  auto awaited_1 = dns_source.resolve(host, port, protector);
  auto resolved = co_await std::move(awaited_1);
  if (!resolved || resolved->empty())
    co_return tl::unexpected(map_auth_error(AuthError::of(AuthError::Kind::ManagementDns)));
  grpc_transport::ChannelSettings settings;
  if (options.extra_roots_pem) settings.extra_roots_pem = options.extra_roots_pem;
  settings.clock = options.clock;
  std::vector<grpc_transport::Endpoint> addresses = std::move(*resolved);
  // The addresses found above are passed together with the unchanged URL. The key is moved out
  // here and must not be read afterwards.
  auto awaited_2 = Client::connect_resolved(config.management_url, std::move(addresses),
                                                  protector, std::move(*key), settings);
  auto client = co_await std::move(awaited_2);
  if (!client) co_return tl::unexpected(map_auth_error(AuthError(std::move(client.error()))));
  co_return std::move(*client);
}

Task<Result<Client>> AuthOperationContext::connect_with_provider(SystemInfoPtr provider) const {
  auto awaited_3 = connect();
  auto client = co_await std::move(awaited_3);
  // The provider is attached only to a connected client; an error from connect passes through
  // unchanged.
  if (client) client->set_system_info(std::move(provider));
  co_return client;
}

mgmt_client::auth::SharedIdpHttpClient AuthOperationContext::idp_http() const {
  mgmt_client::auth::ProtectedIdpHttpOptions http;
  http.extra_roots_pem = options.extra_roots_pem;
  http.clock = options.clock;
  // Each call builds a new HTTP client from this context's DNS source, socket protector, clock and
  // extra roots.
  return std::make_shared<mgmt_client::auth::ProtectedIdpHttpClient>(dns_source, protector, http);
}

// ---- construction ----

AuthClient::AuthClient(AuthClientOptions options, ProfilePtr profile, ClientConfig config,
                       grpc_transport::ProtectedDnsSource dns, std::shared_ptr<Platform> platform,
                       std::shared_ptr<AuthCallbacks> callbacks,
                       std::optional<secret::String> pending)
    : options_(std::move(options)),
      protector_(std::make_shared<ForeignSocketProtector>(std::move(platform))),
      callbacks_(std::move(callbacks)),
      profile_(std::move(profile)),
      config_(std::make_shared<async::Mutex<ClientConfig>>("authentication configuration",
                                                           std::move(config))),
      dns_source_(std::move(dns)),
      session_(std::make_shared<SessionCell>("tenant session state", options_.clock)),
      resume_material_(std::make_shared<ResumeCell>("SSO resume material")),
      scope_switch_(std::make_shared<std::atomic<bool>>(false)),
      refresh_switch_(std::make_shared<std::atomic<bool>>(false)),
      operation_flag_(std::make_shared<std::atomic<bool>>(false)),
      pending_identity_(std::move(pending)) {}

// Checks all inputs before creating the object, so a failure returns an error and no half-built
// client. A newly generated key is not stored by this function but kept as the pending identity.
// The try block around the whole body turns an exception into a Panic error.
Result<std::shared_ptr<AuthClient>> AuthClient::from_profile(
    ProfilePtr profile, std::vector<std::string> dns_servers, std::shared_ptr<Platform> platform,
    std::shared_ptr<AuthCallbacks> callbacks, AuthClientOptions options) try {
  if (!profile) return tl::unexpected(fixed(profile::texts::kIdentityMissing));
  auto document = read_document(*profile);
  if (!document) return tl::unexpected(document.error());
  auto state = profile::identity_state(*document ? &**document : nullptr);
  if (!state) return tl::unexpected(from_profile_error(state.error()));

  secret::Array<32> device_key;
  std::optional<secret::String> pending;
  if (*state == profile::IdentityState::Present) {
    // The file is read again and may have changed since the state was determined. Hence a missing
    // document, a missing value, a value of another type and an empty string are each tested again
    // and reported as a missing identity.
    auto again = read_document(*profile);
    if (!again) return tl::unexpected(again.error());
    if (!*again) return tl::unexpected(fixed(profile::texts::kIdentityMissing));
    const auto* value = (*again)->get(keys::kPrivateKey);
    if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty())
      return tl::unexpected(fixed(profile::texts::kIdentityMissing));
    auto decoded = decode_identity(value->get_ref<const std::string&>());
    if (!decoded) return tl::unexpected(decoded.error());
    device_key = *decoded;
  } else {
    // A generated key goes through the same decoder as a stored one, so both branches leave the
    // raw 32 bytes in device_key.
    secret::String generated = profile::generate_device_private_key();
    auto decoded = decode_identity(generated.reveal());
    if (!decoded) return tl::unexpected(decoded.error());
    device_key = *decoded;
    // Moved only after decoding, which reads the same string. The encoded form is what
    // pending_identity hands out later.
    pending = std::move(generated);
  }

  // The endpoint, the pre-shared key and the lazy setting come from this read, not from the one
  // that supplied the private key.
  auto third = read_document(*profile);
  if (!third) return tl::unexpected(third.error());
  auto loaded = profile::load_config(std::move(*third));
  if (!loaded) return tl::unexpected(from_profile_error(loaded.error()));
  const auto& config = loaded->config;

  auto endpoint = profile::durable_endpoint(config.get(keys::kManagementUrl));
  if (!endpoint) return tl::unexpected(from_profile_error(endpoint.error()));
  if (endpoint->empty()) return tl::unexpected(fixed(profile::texts::kManagementMissing));

  std::optional<secret::Array<32>> pre_shared_key;
  // An absent value, null and an empty string all mean that there is no pre-shared key; a value of
  // another type is an error.
  if (const auto* psk = config.get(keys::kPreSharedKey); psk != nullptr && !psk->is_null()) {
    if (!psk->is_string()) return tl::unexpected(fixed(profile::texts::kInvalidType));
    const auto& text = psk->get_ref<const std::string&>();
    if (!text.empty()) {
      auto key = profile::decode_wireguard_key(text);
      if (!key) return tl::unexpected(from_profile_error(key.error()));
      pre_shared_key = *key;
    }
  }

  bool lazy = false;
  if (const auto* value = config.get(keys::kLazyConnectionEnabled);
      value != nullptr && !value->is_null()) {
    // Only a real boolean counts: the string `"true"` is an error, while an absent or null value
    // leaves the setting false.
    if (!value->is_boolean()) return tl::unexpected(fixed(profile::texts::kInvalidType));
    lazy = value->get<bool>();
  }

  // This is a view into *endpoint, so its last use must come before that string is moved into the
  // client configuration.
  const std::string_view trimmed = trim(*endpoint);
  if (trimmed.empty()) return tl::unexpected(fixed("management HTTPS endpoint is required"));
  if (!is_https_with_authority(trimmed))
    return tl::unexpected(fixed("management endpoint must be a valid HTTPS URL"));

  // Has to run before dns_servers is moved into the configuration below.
  auto dns = grpc_transport::ProtectedDnsSource::create(dns_servers);
  if (!dns) return tl::unexpected(fixed("DNS servers must be numeric IP addresses"));
  if (options.system_resolver_config) dns->set_system_config_path(*options.system_resolver_config);

  ClientConfig client_config;
  client_config.management_url = std::move(*endpoint);
  client_config.private_key = device_key;
  // Binds to all IPv4 interfaces, with port 0 leaving the choice of port to the operating system.
  client_config.udp_bind = "0.0.0.0:0";
  client_config.pre_shared_key = pre_shared_key;
  client_config.local_lazy_connection_enabled = lazy;
  client_config.dns_servers = std::move(dns_servers);

  // The constructor is private, so std::make_shared cannot reach it. The object still needs a
  // shared_ptr owner for shared_from_this to work.
  return std::shared_ptr<AuthClient>(new AuthClient(
      std::move(options), std::move(profile), std::move(client_config), std::move(*dns),
      std::move(platform), std::move(callbacks), std::move(pending)));
} catch (...) {
  return tl::unexpected(OrvaneError::Panic());
}

AuthClient::~AuthClient() {
  // Both cells are shared and may outlive this object through a HeldRegisterContext, so they are
  // cleared explicitly instead of just being released.
  clear_sso_session_and_step_up_state(*resume_material_, *session_);
  // The slot is a member and dies with the object anyway, so a held lock is passed over rather
  // than waited for.
  if (auto slot = try_lock(legacy_select_)) (*slot)->reset();
}

Result<void> AuthClient::on_updated_host_dns(const std::vector<std::string>& dns) try {
  // The whole list is parsed before the source is updated, so one bad entry leaves the present
  // servers in place.
  auto parsed = parse_dns_servers(dns);
  if (!parsed) return tl::unexpected(parsed.error());
  if (!dns_source_.update_name_servers(std::move(*parsed)))
    return tl::unexpected(fixed("authentication DNS update could not be applied"));
  return {};
} catch (...) {
  return tl::unexpected(OrvaneError::Panic());
}

std::optional<PendingIdentity> AuthClient::pending_identity() const {
  // Holds a value only when construction generated the key. The caller gets a copy and the member
  // stays set.
  if (!profile_ || !pending_identity_) return std::nullopt;
  return PendingIdentity{profile_, *pending_identity_};
}

std::string AuthClient::debug() const {
  std::string config = "ClientConfig(..)";
  // When the configuration is locked, the placeholder text stays, so printing the object does not
  // wait for an operation.
  if (auto guard = try_lock(*config_)) config = (*guard)->debug_text();
  return TextForm("AuthClient")
      .raw("config", config)
      .raw("protector", "SocketProtector(..)")
      .raw("callbacks", "AuthCallbacks(..)")
      .finish();
}

std::optional<std::string> AuthClient::legacy_select_operation_for_tests() const {
  // Locking needs a mutable mutex even in a const method; the slot itself is only read.
  auto& slot = const_cast<async::Mutex<std::optional<LegacySelectOperation>>&>(legacy_select_);
  auto guard = try_lock(slot);
  if (!guard || !**guard) return std::nullopt;
  return (**guard)->operation_id;
}

// ---- guards ----

namespace {
// Of several callers racing for a free flag, one succeeds. The strong form cannot fail spuriously,
// which would report Busy with no operation running.
bool claim(std::atomic<bool>& flag) {
  bool expected = false;
  return flag.compare_exchange_strong(expected, true);
}
}  // namespace

tl::expected<OperationClaim, TenantListError> AuthClient::begin_tenant_operation() {
  if (!claim(*operation_flag_)) return tl::unexpected(TenantListError::Busy);
  // The guard shares ownership of the flag, so it can outlive the client. The flag is freed when
  // the last copy of the claim is dropped.
  return std::make_shared<TenantOperationGuard>(operation_flag_);
}

Result<OperationClaim> AuthClient::begin_step_up_operation() {
  // This is the same flag that tenant operations claim, so the two kinds exclude each other; only
  // the error type differs.
  if (!claim(*operation_flag_)) return tl::unexpected(OrvaneError(C::Busy));
  return std::make_shared<TenantOperationGuard>(operation_flag_);
}

Result<OperationClaim> AuthClient::authentication_operation() {
  return begin_step_up_operation();
}

tl::expected<bool, TenantListError> AuthClient::generation_is_current(Generation g) {
  auto guard = try_lock(*session_);
  // A held lock is an error and not `false`, so a caller can tell an unknown answer from a
  // generation that has moved on.
  if (!guard) return tl::unexpected(TenantListError::StateUnavailable);
  return (*guard)->generation() == g;
}

Result<Generation> AuthClient::authentication_generation() {
  auto guard = try_lock(*session_);
  if (!guard)
    return tl::unexpected(OrvaneError::Authentication(std::string(texts::kSessionStateUnavailable)));
  return (*guard)->generation();
}

tl::expected<Generation, TenantListError> AuthClient::require_current_session() {
  auto guard = try_lock(*session_);
  if (!guard) return tl::unexpected(TenantListError::StateUnavailable);
  auto& state = **guard;
  // Expiry is tested and the generation read under one lock, so the returned number belongs to a
  // session that was live at that moment.
  if (!state.live.is_expired(state.now())) return state.generation();
  // An expired session is cleared on discovery, so this check can change state.
  state.clear();
  return tl::unexpected(TenantListError::SessionExpired);
}

Result<AuthOperationContext> AuthClient::operation_context() const {
  auto guard = try_lock(*config_);
  if (!guard) return tl::unexpected(fixed(texts::kConfigurationUnavailable));
  // The configuration is copied under the lock, which is released on return. Network work can then
  // use the context without holding it.
  return AuthOperationContext{**guard, protector_, dns_source_, options_};
}

Result<std::string> AuthClient::operation_authority() const {
  auto guard = try_lock(*config_);
  if (!guard) return tl::unexpected(fixed(texts::kConfigurationUnavailable));
  auto value = profile::url_object_value((*guard)->management_url);
  if (!value) return tl::unexpected(from_profile_error(value.error()));
  auto authority = profile::canonical_authority(&*value);
  if (!authority) return tl::unexpected(from_profile_error(authority.error()));
  return std::move(*authority);
}

// Derives the endpoint from the configured URL for tenant calls. A held lock becomes
// StateUnavailable, while a failed conversion becomes StoreFailure, since this error type has no
// room for the profile's own error.
tl::expected<std::string, TenantListError> AuthClient::current_management_endpoint() const {
  auto guard = try_lock(*config_);
  if (!guard) return tl::unexpected(TenantListError::StateUnavailable);
  auto value = profile::url_object_value((*guard)->management_url);
  if (!value) return tl::unexpected(TenantListError::StoreFailure);
  auto endpoint = profile::durable_endpoint(&*value);
  if (!endpoint) return tl::unexpected(TenantListError::StoreFailure);
  return std::move(*endpoint);
}

Result<HeldRegisterContext> AuthClient::step_up_context() const {
  auto authority = operation_authority();
  if (!authority) return tl::unexpected(authority.error());
  auto context = operation_context();
  if (!context) return tl::unexpected(context.error());
  // The session and resume cells are the client's own, so changes show on both sides. The
  // authority and configuration are copies taken now and do not follow later changes.
  return HeldRegisterContext{session_, resume_material_, profile_, pending_identity(),
                             std::move(*authority), std::move(*context)};
}

// ---- the session ----

Result<void> AuthClient::clear_sso_session() {
  clear_sso_session_and_step_up_state(*resume_material_, *session_);
  if (auto slot = try_lock(legacy_select_)) (*slot)->reset();
  return {};
}

std::optional<std::uint32_t> AuthClient::sso_session_remaining_seconds() const {
  auto guard = try_lock(*session_);
  // A held lock also gives none, so none does not prove that the session has ended.
  if (!guard) return std::nullopt;
  return (*guard)->live.remaining_seconds_at((*guard)->now());
}

SsoResumeCapability AuthClient::sso_resume_capability() const {
  // The two switches are loaded one after the other, so the pair is not a single snapshot.
  return {scope_switch_->load(), refresh_switch_->load()};
}

Result<std::optional<ObjectRef<SsoResumeCredential>>> AuthClient::export_sso_resume_credential(
    const ProfilePtr& profile) {
  auto guard = try_lock(*resume_material_);
  if (!guard) return tl::unexpected(OrvaneError(C::SsoResumeNotSubmitted));
  // An empty cell is a success without a credential, unlike the held lock above, which is an
  // error.
  if (!**guard) return std::optional<ObjectRef<SsoResumeCredential>>();
  // Encoding happens while the guard is held, so the material cannot be replaced halfway through.
  auto encoded = encode_resume_credential(***guard, profile.get());
  if (!encoded) return tl::unexpected(encoded.error());
  return std::optional<ObjectRef<SsoResumeCredential>>(std::move(*encoded));
}

// ---- installing a credential ----

SsoCredential SsoCredential::from_token_info(const mgmt_client::auth::TokenInfo& info,
                                             async::SteadyTime issued_at) {
  SsoCredential credential;
  // A steady-clock time given by the caller; the install later deducts the time passed since then
  // from the ID token's lifetime.
  credential.issued_at = issued_at;
  credential.id_token_lifetime = info.id_token_lifetime();
  credential.token = info.selected_sso_token();
  credential.id_token = info.id_token;
  credential.expires_in = info.expires_in;
  credential.id_token_has_sid = info.id_token_has_sid();
  return credential;
}

namespace {

// Deadlines are set this much early, so a token is treated as expired shortly before its stated
// end.
constexpr std::chrono::seconds kDeadlineMargin{10};

template <typename TimePoint>
std::optional<TimePoint> add_checked(TimePoint at, std::chrono::seconds window) {
  using D = typename TimePoint::duration;
  // The room left is found by subtraction, because adding first could already overflow. With a
  // maximum of 100 s and a time of 90 s, a window of 10 s fits and one of 11 s gives none.
  const auto max_window = std::chrono::duration_cast<std::chrono::seconds>(
      TimePoint::max() - at);
  if (window > max_window) return std::nullopt;
  return at + std::chrono::duration_cast<D>(window);
}

std::string_view path_text(SsoPath path) {
  switch (path.kind) {
    case SsoPath::Kind::Interactive: return "interactive";
    case SsoPath::Kind::Picker: return "picker";
    case SsoPath::Kind::Restore: return "restore";
  }
  // Reached only when the kind holds a value outside the enumerators above.
  return "restore";
}

}  // namespace

// Replaces the session's credential in one locked step if the generation still equals `expected`,
// and returns the new generation. Checks and deadline arithmetic come before the first write to
// `live`, so a refused credential leaves the previous one in place.
Result<Generation> install_sso_credential_if_current(SessionCell& session, Generation expected,
                                                     const SsoCredential& credential,
                                                     SsoPath path) {
  auto guard = try_lock(session);
  if (!guard)
    return tl::unexpected(OrvaneError::Authentication(std::string(texts::kSessionStateUnavailable)));
  auto& state = **guard;
  // A sign-in that began at generation 4 is refused once the session has reached 5, so a late
  // result cannot overwrite newer state.
  if (state.generation() != expected) return tl::unexpected(authentication_session_expired());
  // A restore gets its own fixed marker; the other kinds carry their flow in the path.
  const std::uint8_t marker = path.kind == SsoPath::Kind::Restore
                                  ? sso_flow::kRestored
                                  : static_cast<std::uint8_t>(path.flow);
  // The hold is dropped before the credential is examined, so it is gone even when one of the
  // checks below refuses the install.
  state.hold.reset();
  const auto invalid = [] {
    return tl::unexpected(OrvaneError::Authentication(std::string(texts::kDeadlineInvalid)));
  };
  // The last generation is refused rather than wrapped, because a reused number could match one
  // that an old operation still expects.
  if (state.generation_value == kMaxGeneration) return invalid();
  const Generation next = state.generation_value + 1;
  // Taken once, so both the wall and the monotonic deadlines start from the same reading.
  const Moment now = state.now();
  if (credential.token.empty() || credential.expires_in <= 0)
    return tl::unexpected(authentication_session_expired());

  // A token valid for 3600 s gets a window of 3590 s; one valid for 6 s gets 0 instead of a
  // negative window.
  const std::chrono::seconds token_window =
      credential.expires_in < kDeadlineMargin.count()
          ? std::chrono::seconds(0)
          : std::chrono::seconds(credential.expires_in) - kDeadlineMargin;
  const auto wall = add_checked(now.wall, token_window);
  const auto mono = add_checked(now.mono, token_window);
  if (!wall || !mono) return invalid();

  std::optional<std::pair<async::WallTime, async::SteadyTime>> id_deadlines;
  if (!credential.id_token.empty()) {
    std::chrono::seconds base = token_window;
    // The ID token's own lifetime is the base when known; otherwise the main token's window stands
    // in for it.
    if (credential.id_token_lifetime) {
      base = *credential.id_token_lifetime < kDeadlineMargin
                 ? std::chrono::seconds(0)
                 : *credential.id_token_lifetime - kDeadlineMargin;
    }
    // Rounded up so that the remaining time is not overstated: 2.1 s counts as 3 s. An issue time
    // later than now counts as no time passed.
    const auto elapsed = now.mono > credential.issued_at
                             ? std::chrono::ceil<std::chrono::seconds>(now.mono - credential.issued_at)
                             : std::chrono::seconds(0);
    const std::chrono::seconds remaining = elapsed > base ? std::chrono::seconds(0) : base - elapsed;
    // The ID token may not outlast the main token. With expires_in 3600, an ID lifetime of 300 and
    // 3 s elapsed, the base is 290, the remainder 287 and the window min(3590, 287) = 287 s.
    const std::chrono::seconds window = std::min(token_window, remaining);
    // A used-up ID token is left out, but the install goes on with the main token alone.
    if (window > std::chrono::seconds(0)) {
      const auto id_wall = add_checked(now.wall, window);
      const auto id_mono = add_checked(now.mono, window);
      if (!id_wall || !id_mono) return invalid();
      id_deadlines.emplace(*id_wall, *id_mono);
    }
  }

  // Cleared first, so that an earlier session's ID token does not stay beside the new token when
  // id_deadlines is empty.
  state.live.clear();
  state.live.token = credential.token;
  state.live.wall_deadline = *wall;
  state.live.monotonic_deadline = *mono;
  if (id_deadlines) {
    state.live.id_token = credential.id_token;
    state.live.id_token_wall_deadline = id_deadlines->first;
    state.live.id_token_monotonic_deadline = id_deadlines->second;
  }
  // From here on, holders of the old generation fail their comparison. The selection belonged to
  // the earlier session and is dropped with it.
  state.generation_value = next;
  state.selection.reset();
  state.sso_flow = marker;
  state.id_token_sid_present = credential.id_token_has_sid;
  state.reinstated = false;
  // Logs facts about the tokens, not their text. A lifetime of 0 can also mean unknown, and
  // id_token_present is true even when the ID token was too old to be kept.
  logging::logger("Core")->info(
      "sso: session credential installed sso_path={} id_token_present={} id_token_sid_present={} "
      "id_token_lifetime_seconds={}",
      path_text(path), !credential.id_token.empty(), credential.id_token_has_sid,
      credential.id_token_lifetime ? credential.id_token_lifetime->count() : 0);
  return next;
}

SsoTokenDropGuard::~SsoTokenDropGuard() {
  // A disarmed guard leaves the session as it is.
  if (!armed_) return;
  // Unlike the try_lock callers above, this does not give up on a held lock, since skipping the
  // clear would leave the token in the session.
  auto guard = session_->lock_ignoring_poison();
  guard->clear();
}

}  // namespace orvane::auth
