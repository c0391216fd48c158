/*
 * Turns endpoint text into a UrlObject, converts that object to and from JSON members, and writes
 * it back as text. Parsing takes off the scheme, then the query, then splits authority from path;
 * it accepts only http and https and fills in a default port. Objects read from JSON are checked
 * for member types alone, so what they print need not be a valid endpoint. Path and fragment are
 * held decoded, with an optional raw spelling beside them that is used for output only while it
 * still decodes to the same value. Nothing here keeps state between calls.
 */
#include "core/profile/url_object.h"

#include <nlohmann/json.hpp>

namespace orvane::profile {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_unreserved(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool in(std::string_view set, char c) {
  return set.find(c) != std::string_view::npos;
}

// Decides whether a byte may be written as it is. A '?' stays in a fragment but not in a path,
// where it would start the query: the decoded path "/a?b" is written "/a%3Fb".
bool leaves_unescaped(unsigned char c, EscapeMode mode) {
  if (c >= 0x80) return false;
  const char ch = static_cast<char>(c);
  if (is_unreserved(ch)) return true;
  switch (mode) {
    case EscapeMode::Path:
      return in("$&+,/:;=@", ch);
    case EscapeMode::Fragment:
      return in("!$&()*+,/:;=?@", ch);
    case EscapeMode::Host:
    case EscapeMode::Zone:
      return in("!\"$&'()*+,:;<=>[]", ch);
  }
  return false;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      cp = b0 & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    i += len;
  }
  return true;
}

// Empty text passes, so a colon with nothing after it counts as an empty port.
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// The user information is checked and decoded, then dropped: only its presence is stored.
bool check_user_info(std::string_view info) {
  // '%' passes this scan; whether it starts a proper escape is settled by the decoding below.
  for (char c : info) {
    if (!is_alpha(c) && !is_digit(c) && !in("!$%&'()*+,-.:;=@_~", c)) return false;
  }
  const std::size_t colon = info.find(':');
  const std::string_view name = info.substr(0, colon);
  const std::string_view password =
      colon == std::string_view::npos ? std::string_view{} : info.substr(colon + 1);
  return percent_decode(name).has_value() && percent_decode(password).has_value();
}

std::optional<std::string> parse_host(std::string_view part) {
  if (!part.empty() && part.front() == '[') {
    const std::size_t close = part.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view after = part.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !all_digits(after.substr(1)))) {
      return std::nullopt;
    }
    // A zone follows "%25" inside the brackets and has its own escape rules, so the three pieces
    // are decoded apart. "[fe80::1%25eth0]:8443" splits into "[fe80::1", "%25eth0" and "]:8443",
    // and the result is "[fe80::1%eth0]:8443".
    const std::size_t zone = part.substr(0, close).find("%25");
    if (zone == std::string_view::npos) return unescape_host(part, EscapeMode::Host);
    auto head = unescape_host(part.substr(0, zone), EscapeMode::Host);
    auto zone_text = unescape_host(part.substr(zone, close - zone), EscapeMode::Zone);
    auto tail = unescape_host(part.substr(close), EscapeMode::Host);
    if (!head || !zone_text || !tail) return std::nullopt;
    return *head + *zone_text + *tail;
  }
  const std::size_t colon = part.rfind(':');
  if (colon != std::string_view::npos && !all_digits(part.substr(colon + 1))) return std::nullopt;
  return unescape_host(part, EscapeMode::Host);
}

bool parse_authority(std::string_view authority, UrlObject& url) {
  std::string_view host_part = authority;
  // The last '@' ends the user information, which may itself contain one: "u@v@h" gives "u@v" and
  // host "h".
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (!check_user_info(authority.substr(0, at))) return false;
    url.user = true;
    host_part = authority.substr(at + 1);
  }
  auto host = parse_host(host_part);
  if (!host) return false;
  url.host = std::move(*host);
  return true;
}

// Splits off the scheme; an empty scheme means there is none.
bool split_scheme(std::string_view text, std::string& scheme, std::string_view& rest) {
  // A character that cannot belong to a scheme ends the search without an error, leaving the whole
  // text in rest. Text without "//" can still look like it has a scheme: "example.com:443" gives
  // scheme "example.com" and rest "443", which go_profile_url refuses later for its scheme.
  rest = text;
  if (text.empty()) return true;
  if (text.front() == ':') return false;
  if (!is_alpha(text.front())) return true;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') continue;
    if (c == ':') {
      for (char s : text.substr(0, i)) {
        scheme.push_back(static_cast<char>(s >= 'A' && s <= 'Z' ? s - 'A' + 'a' : s));
      }
      rest = text.substr(i + 1);
    }
    return true;
  }
  return true;
}

bool parse_shape(std::string_view rest, bool has_scheme, UrlObject& url, std::string_view& path) {
  if (rest.empty()) return has_scheme;
  if (rest.front() != '/') {
    if (!has_scheme) return false;
    url.opaque = std::string(rest);
    return true;
  }
  if (has_scheme && rest.substr(0, 2) == "//") {
    const std::string_view after = rest.substr(2);
    const std::size_t slash = after.find('/');
    const std::string_view authority = after.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : after.substr(slash);
    return parse_authority(authority, url);
  }
  // A single slash after the scheme, as in "x:/p", means that no authority was written. The flag
  // lets to_go_string leave out the "//" as long as the host is empty.
  if (has_scheme) url.omit_host = true;
  path = rest;
  return true;
}

// A missing or null member reads as empty text; a value of another type is an error, not a
// default.
tl::expected<std::string, OrvaneError> text_member(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::string();
  if (!found->is_string()) return tl::unexpected(OrvaneError::configuration(texts::kInvalidType));
  return found->get<std::string>();
}

tl::expected<bool, OrvaneError> flag_member(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return false;
  if (!found->is_boolean()) return tl::unexpected(OrvaneError::configuration(texts::kInvalidType));
  return found->get<bool>();
}

}  // namespace

OrvaneError endpoint_error() {
  return OrvaneError::configuration(texts::kInvalidEndpoint);
}

tl::expected<UrlObject, OrvaneError> UrlObject::from_fields(const Json& object) {
  if (!object.is_object()) return tl::unexpected(OrvaneError::configuration(texts::kInvalidType));
  UrlObject url;
  struct TextField {
    const char* key;
    std::string UrlObject::*field;
  };
  static constexpr TextField kTextFields[] = {
      {"Scheme", &UrlObject::scheme},     {"Opaque", &UrlObject::opaque},
      {"Host", &UrlObject::host},         {"Path", &UrlObject::path},
      {"RawPath", &UrlObject::raw_path},  {"RawQuery", &UrlObject::raw_query},
      {"Fragment", &UrlObject::fragment}, {"RawFragment", &UrlObject::raw_fragment},
  };
  for (const auto& field : kTextFields) {
    auto value = text_member(object, field.key);
    if (!value) return tl::unexpected(value.error());
    url.*field.field = std::move(*value);
  }
  auto user = object.find("User");
  // The object's own members are not read, since its presence is all that UrlObject keeps.
  if (user != object.end() && !user->is_null()) {
    if (!user->is_object()) return tl::unexpected(OrvaneError::configuration(texts::kInvalidType));
    url.user = true;
  }
  auto omit_host = flag_member(object, "OmitHost");
  if (!omit_host) return tl::unexpected(omit_host.error());
  auto force_query = flag_member(object, "ForceQuery");
  if (!force_query) return tl::unexpected(force_query.error());
  url.omit_host = *omit_host;
  url.force_query = *force_query;
  return url;
}

Json UrlObject::to_json() const {
  Json out = Json::object();
  out["Scheme"] = scheme;
  out["Opaque"] = opaque;
  // An empty object stands for user information that was present and null for none, which is how
  // from_fields tells the two apart.
  out["User"] = user ? Json::object() : Json(nullptr);
  out["Host"] = host;
  out["Path"] = path;
  out["RawPath"] = raw_path;
  out["OmitHost"] = omit_host;
  out["ForceQuery"] = force_query;
  out["RawQuery"] = raw_query;
  out["Fragment"] = fragment;
  out["RawFragment"] = raw_fragment;
  return out;
}

std::string UrlObject::to_go_string() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omit_host && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) out += "//";
        if (user) out += "@";
        if (!host.empty()) out += url_escape(host, EscapeMode::Host);
      }
    }
    const std::string path_text = escaped_component(path, raw_path, EscapeMode::Path);
    if (!path_text.empty() && path_text.front() != '/' && !host.empty()) out += "/";
    // With nothing written before it, a first segment containing a colon would read as a scheme,
    // so the path "a:b/c" is written "./a:b/c".
    if (out.empty()) {
      const std::string_view segment = std::string_view(path_text).substr(0, path_text.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += path_text;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty())
    out += "#" + escaped_component(fragment, raw_fragment, EscapeMode::Fragment);
  return out;
}

tl::expected<UrlObject, OrvaneError> go_profile_url(std::string_view text) {
  UrlObject url;
  std::string_view rest;
  if (!split_scheme(text, url.scheme, rest)) return tl::unexpected(endpoint_error());
  const bool has_scheme = !url.scheme.empty();
  const std::size_t question = rest.find('?');
  // A lone '?' at the very end leaves no query text to store, so the flag records it and
  // to_go_string can write it again. With "?a?" the first '?' is not the last character, and the
  // query is "a?".
  if (!rest.empty() && rest.back() == '?' && question == rest.size() - 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (question != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  // No fragment is split off: a '#' after the path begins stays in the path, so "/a#b" is later
  // written "/a%23b".
  std::string_view path_text;
  if (!parse_shape(rest, has_scheme, url, path_text)) return tl::unexpected(endpoint_error());
  auto path = percent_decode(path_text);
  if (!path) return tl::unexpected(endpoint_error());
  url.path = std::move(*path);
  // The raw spelling is stored only when escaping the decoded path would not reproduce it.
  // "/a%20b" decodes to "/a b" and escapes back unchanged, so nothing is stored; "/a%2Fb" decodes
  // to "/a/b", which would lose the escaped slash, so it is kept.
  if (url_escape(url.path, EscapeMode::Path) != path_text) url.raw_path = std::string(path_text);
  if (url.scheme != "https" && url.scheme != "http") return tl::unexpected(endpoint_error());
  if (go_port(url.host).empty()) url.host += url.scheme == "https" ? ":443" : ":80";
  return url;
}

// An absent or null value is an unset URL and gives empty text, not an error.
tl::expected<std::string, OrvaneError> get_url_value(const Json* value) {
  if (value == nullptr || value->is_null()) return std::string();
  if (!value->is_object()) return tl::unexpected(OrvaneError::configuration(texts::kInvalidType));
  auto url = UrlObject::from_fields(*value);
  if (!url) return tl::unexpected(url.error());
  return url->to_go_string();
}

std::string go_hostname(std::string_view host) {
  // The port is cut before the brackets are removed: "[::1]:443" becomes "[::1]" and then "::1".
  // Without a port, the text after the last colon is "1]", which is not all digits, so nothing is
  // cut.
  const std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && all_digits(host.substr(colon + 1))) {
    host = host.substr(0, colon);
  }
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

std::string go_port(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return {};
  // Brackets are looked at first because the address inside them has colons of its own:
  // "[::1]:8443" gives "8443", while "[::1]" gives no port.
  if (const std::size_t pos = host.find("]:"); pos != std::string_view::npos) {
    return std::string(host.substr(pos + 2));
  }
  if (host.find(']') != std::string_view::npos) return {};
  return std::string(host.substr(host.find(':') + 1));
}

std::string url_escape(std::string_view text, EscapeMode mode) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // The unsigned value is needed for the shift below, since a negative char would index outside
    // the digit table. A space, 0x20, becomes "%20".
    const auto c = static_cast<unsigned char>(ch);
    if (leaves_unescaped(c, mode)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0xF]);
    }
  }
  return out;
}

std::string escaped_component(std::string_view value, std::string_view raw, EscapeMode mode) {
  // The raw spelling may come from stored JSON and disagree with the value. With value "/a/b", raw
  // "/a%2Fb" is returned as it is; with value "/c" it is ignored and the value is escaped afresh.
  if (!raw.empty()) {
    bool valid = true;
    for (char c : raw) {
      if (!is_alpha(c) && !is_digit(c) && !in("!$%&'()*+,-./:;=@[]_~", c) &&
          !(mode == EscapeMode::Fragment && c == '?')) {
        valid = false;
        break;
      }
    }
    if (valid) {
      auto decoded = percent_decode(raw);
      if (decoded && *decoded == value) return std::string(raw);
    }
  }
  return url_escape(value, mode);
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Two characters must follow the '%', so "%4" is refused, while "%41" gives 4 * 16 + 1 = 65,
    // an 'A'. A '+' is not turned into a space.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // The check has to wait for the whole output, because one character may be spread over several
  // escapes: "%C3%A9" passes, "%FF" does not.
  if (!valid_utf8(out)) return std::nullopt;
  return out;
}

std::optional<std::string> unescape_host(std::string_view text, EscapeMode mode) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      const bool is_percent = text.substr(i, 3) == "%25";
      const auto byte = static_cast<unsigned char>(hi * 16 + lo);
      // Outside a zone, an escape may stand only for '%' itself or for a byte from 0x80 up, so
      // "%41" is refused and "%C3%A9" accepted. Inside a zone it may stand for '%', a space or a
      // character that a host may hold unescaped, so "%41" is accepted there and "%C3%A9" refused.
      if (mode == EscapeMode::Host && hi < 8 && !is_percent) return std::nullopt;
      if (mode == EscapeMode::Zone && !is_percent && byte != ' ' &&
          !leaves_unescaped(byte, EscapeMode::Host)) {
        return std::nullopt;
      }
      out.push_back(static_cast<char>(byte));
      i += 2;
      continue;
    }
    // Unescaped ASCII must be legal in a host, which refuses a space, '/' or '#'. Bytes from 0x80
    // up pass here and are judged by the UTF-8 check at the end.
    if (c < 0x80 && !leaves_unescaped(c, EscapeMode::Host)) return std::nullopt;
    out.push_back(static_cast<char>(c));
  }
  if (!valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace orvane::profile
