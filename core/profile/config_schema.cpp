/*
 * Turns a stored configuration document into one the core can use and reads single values from it
 * under strict type rules. load_config fills in missing endpoints, then migrates the legacy port,
 * and reports whether anything differs from the stored file. Both steps store URL objects built by
 * url_object_value, so whatever they write has passed the runtime endpoint rule. The other
 * functions keep no state and turn failures into fixed texts.
 */
#include "core/profile/config_schema.h"

#include <nlohmann/json.hpp>

#include "core/profile/endpoint.h"
#include "lib/secret/encoding.h"

namespace orvane::profile {
namespace {

tl::unexpected<OrvaneError> fail(std::string_view text) {
  return tl::unexpected(OrvaneError::configuration(text));
}

bool is_missing(const Json* value) {
  return value == nullptr || value->is_null();
}

// The legacy management port of the default service moves to 443; anything else stays.
tl::expected<bool, OrvaneError> migrate_legacy_port(OpaqueConfig& config) {
  const Json* stored = config.get(keys::kManagementUrl);
  // A value that is not an object or does not read as a URL is left untouched and is no error
  // here, so loading does not fail on it.
  if (stored == nullptr || !stored->is_object()) return false;
  auto url = UrlObject::from_fields(*stored);
  if (!url) return false;
  auto fallback = go_profile_url(kDefaultManagementUrl);
  if (!fallback) return tl::unexpected(fallback.error());
  const std::string default_host = go_hostname(fallback->host);
  // Scheme, host and port must all match. The host is compared with the built-in default's, so
  // another server on the same port keeps its setting.
  if (go_hostname(url->host) != default_host || url->scheme != "https" ||
      go_port(url->host) != kLegacyManagementPort) {
    return false;
  }
  // Built from scheme and host alone, so a path or query in the old value is not carried over.
  auto migrated = url_object_value(url->scheme + "://" + default_host + ":443");
  if (!migrated) return tl::unexpected(migrated.error());
  config.set(keys::kManagementUrl, std::move(*migrated));
  return true;
}

// Returns true when it wrote the default. A present value of any type is kept without validation;
// only an absent key or a JSON null is replaced.
tl::expected<bool, OrvaneError> supply_default(OpaqueConfig& config, std::string_view key,
                                               std::string_view url_text) {
  if (!is_missing(config.get(key))) return false;
  auto value = url_object_value(url_text);
  if (!value) return tl::unexpected(value.error());
  config.set(key, std::move(*value));
  return true;
}

}  // namespace

tl::expected<LoadedConfig, OrvaneError> load_config(std::optional<OpaqueConfig> document) {
  const bool missing = !document.has_value();
  if (missing) {
    auto empty = OpaqueConfig::from_snapshot_slice("{}");
    if (!empty) return fail(texts::kMalformed);
    document.emplace(std::move(*empty));
  }
  // Each step returns an error or whether it changed the document, and the first error discards
  // the document. A default supplied here already uses port 443, so the migration below leaves it
  // alone.
  auto management = supply_default(*document, keys::kManagementUrl, kDefaultManagementUrl);
  if (!management) return tl::unexpected(management.error());
  auto admin = supply_default(*document, keys::kAdminUrl, kDefaultAdminUrl);
  if (!admin) return tl::unexpected(admin.error());
  auto ported = migrate_legacy_port(*document);
  if (!ported) return tl::unexpected(ported.error());
  return LoadedConfig{std::move(*document), missing || *management || *admin || *ported};
}

tl::expected<IdentityState, OrvaneError> identity_state(const OpaqueConfig* document) {
  const Json* key = document == nullptr ? nullptr : document->get(keys::kPrivateKey);
  // Only an absent key or empty text means no identity. A JSON null is not a string and fails
  // below, unlike in read_text.
  if (key == nullptr) return IdentityState::Absent;
  if (!key->is_string()) return fail(texts::kIdentityEncoding);
  const auto& text = key->get_ref<const std::string&>();
  if (text.empty()) return IdentityState::Absent;
  // The decoded key is dropped, as only its validity matters. The error is replaced because
  // decode_wireguard_key words its own for the pre-shared key.
  if (!decode_wireguard_key(text)) return fail(texts::kIdentityEncoding);
  return IdentityState::Present;
}

// Decodes straight into the secret array, so no plain copy of the key is made here. A caller
// decoding another kind of key must substitute its own error text.
tl::expected<secret::Array<32>, OrvaneError> decode_wireguard_key(std::string_view text) {
  secret::Array<32> key;
  if (!secret::base64_decode_exact(text, key.mutable_span())) {
    return fail(texts::kPreSharedKeyEncoding);
  }
  return key;
}

// Keeps only the kind of the failure; its details do not reach the returned error. The return
// after the switch covers a value outside the enumerators.
OrvaneError read_error(const ConfigError& error) {
  switch (error.kind()) {
    case ConfigError::Kind::Json:
    case ConfigError::Kind::RootNotObject:
      return OrvaneError::configuration(texts::kMalformed);
    case ConfigError::Kind::InvalidName:
      return OrvaneError::configuration(texts::kInvalid);
    case ConfigError::Kind::Io:
      return OrvaneError::configuration(texts::kUnreadable);
  }
  return OrvaneError::configuration(texts::kUnreadable);
}

// Same kinds as read_error, but worded for saving: a JSON failure means the document could not be
// encoded, not that the file is malformed.
OrvaneError write_error(const ConfigError& error) {
  switch (error.kind()) {
    case ConfigError::Kind::Json:
    case ConfigError::Kind::RootNotObject:
      return OrvaneError::configuration(texts::kUnencodable);
    case ConfigError::Kind::InvalidName:
      return OrvaneError::configuration(texts::kInvalid);
    case ConfigError::Kind::Io:
      return OrvaneError::configuration(texts::kUnwritable);
  }
  return OrvaneError::configuration(texts::kUnwritable);
}

// Nothing is converted: a stored number 5 is an error, not the text "5".
tl::expected<std::string, OrvaneError> read_text(const Json* value) {
  if (is_missing(value)) return std::string();
  if (!value->is_string()) return fail(texts::kInvalidType);
  return value->get<std::string>();
}

// Strict like read_text: 1 or "true" is an error, not true.
tl::expected<bool, OrvaneError> read_bool(const Json* value) {
  if (is_missing(value)) return false;
  if (!value->is_boolean()) return fail(texts::kInvalidType);
  return value->get<bool>();
}

}  // namespace orvane::profile
