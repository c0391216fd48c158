// URL values as the configuration file stores them: an eleven-member object in the layout of the
// other client of the file, the parser of URL texts that client applies, and its printing rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/mgmt_client/config/json_text.h"
#include "core/profile/orvane_error.h"

namespace orvane::profile {

using Json = mgmt_client::config::Json;

struct UrlObject {
  std::string scheme;
  std::string opaque;
  bool user = false;  // user information was present; its content is not kept
  std::string host;   // decoded, with ":port" when present
  std::string path;
  std::string raw_path;
  bool omit_host = false;
  bool force_query = false;
  std::string raw_query;
  std::string fragment;
  std::string raw_fragment;

  // Reads the members of a stored object; other members are ignored.
  static tl::expected<UrlObject, OrvaneError> from_fields(const Json& object);
  // The eleven members in the file's order.
  Json to_json() const;
  std::string to_go_string() const;
  // https, explicit non-zero port, no user information, a host the TLS layer accepts.
  tl::expected<void, OrvaneError> require_runtime_endpoint() const;

  friend bool operator==(const UrlObject&, const UrlObject&) = default;
};

enum class EscapeMode { Path, Fragment, Host, Zone };

OrvaneError endpoint_error();

// Parses an http or https URL text; a missing port gets the scheme's default.
tl::expected<UrlObject, OrvaneError> go_profile_url(std::string_view text);

// Text form of a stored value: missing or null give the empty text; no endpoint check.
tl::expected<std::string, OrvaneError> get_url_value(const Json* value);

std::string go_hostname(std::string_view host);
std::string go_port(std::string_view host);

std::string url_escape(std::string_view text, EscapeMode mode);
std::string escaped_component(std::string_view value, std::string_view raw, EscapeMode mode);
std::optional<std::string> percent_decode(std::string_view text);
std::optional<std::string> unescape_host(std::string_view text, EscapeMode mode);

}  // namespace orvane::profile
