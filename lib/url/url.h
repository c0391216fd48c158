// URLs of the web's special schemes (http, https, ws, wss) as browsers parse them: the WHATWG
// basic URL parser with IDNA host processing, its serialisation and the form-urlencoded codec.
// Other schemes are refused, so every parsed URL has a host and a hierarchical path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace url {

enum class ParseError {
  EmptyHost,
  IdnaError,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  RelativeUrlWithoutBase,
  UnsupportedScheme,
  TooLong,
};

// The fixed English text of an error; it never quotes the input.
std::string_view to_string(ParseError error);

// Longest input accepted; anything longer fails with TooLong before it is examined.
inline constexpr std::size_t kMaxInputLength = 1 << 20;

struct Host {
  enum class Kind { Domain, Ipv4, Ipv6 };
  Kind kind = Kind::Domain;
  std::string domain;                   // ASCII, lower-case (Kind::Domain)
  std::uint32_t ipv4 = 0;               // host order (Kind::Ipv4)
  std::array<std::uint16_t, 8> ipv6{};  // pieces in order (Kind::Ipv6)

  // "example.com", "127.0.0.1", "[::1]".
  std::string serialize() const;
  bool operator==(const Host&) const = default;
};

// The default port of a supported scheme ("http" 80, "https" 443, "ws" 80, "wss" 443); none for
// any other text.
std::optional<std::uint16_t> default_port(std::string_view scheme);

class Url {
 public:
  // Parses `input` as an absolute URL, or relative to `base` when one is given.
  static tl::expected<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);
  static tl::expected<Url, ParseError> parse(std::string_view input, const Url& base) {
    return parse(input, &base);
  }
  // Resolves `input` against this URL.
  tl::expected<Url, ParseError> join(std::string_view input) const { return parse(input, this); }

  // The whole serialisation, e.g. "https://user@example.com:8443/a/b?q#f".
  std::string href() const;
  // "https://example.com:8443" (user information, path, query and fragment left out).
  std::string origin() const;

  const std::string& scheme() const { return scheme_; }      // "https"
  std::string protocol() const { return scheme_ + ":"; }     // "https:"
  const std::string& username() const { return username_; }  // percent-encoded
  const std::string& password() const { return password_; }  // percent-encoded
  const Host& host() const { return host_; }
  // The host with the port when one is present: "example.com:8443", "[::1]:80".
  std::string host_and_port() const;
  // The serialised host alone; an IPv6 address keeps its brackets.
  std::string hostname() const { return host_.serialize(); }
  // The port written in the URL; a scheme's default port is never kept.
  std::optional<std::uint16_t> port() const { return port_; }
  std::uint16_t port_or_default() const;
  const std::vector<std::string>& path_segments() const { return path_; }
  std::string pathname() const;                                       // "/a/b"; at least "/"
  const std::optional<std::string>& query() const { return query_; }  // without "?"
  std::string search() const;  // "?q", or empty when the query is absent or empty
  const std::optional<std::string>& fragment() const { return fragment_; }  // without "#"
  std::string hash() const;  // "#f", or empty when the fragment is absent or empty

  // Replaces the path as the pathname setter does: "?" and "#" become part of the path.
  void set_pathname(std::string_view pathname);
  // Replaces the query; an empty or absent text removes it, a leading "?" is dropped.
  void set_search(std::string_view search);
  // Replaces the port as the port setter does for a number: the scheme's default is not kept.
  void set_port(std::uint16_t port);
  void clear_fragment() { fragment_.reset(); }
  // Appends form-urlencoded pairs to the query text as it stands (no re-serialisation of the
  // existing pairs), joined by "&"; an absent query becomes present.
  void append_query_pairs(std::span<const std::pair<std::string_view, std::string_view>> pairs);
  void append_query_pair(std::string_view name, std::string_view value);

  bool operator==(const Url&) const = default;

 private:
  friend class Parser;
  Url() = default;

  std::string scheme_;
  std::string username_;
  std::string password_;
  Host host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// application/x-www-form-urlencoded serialisation of one text: ASCII letters, digits and "*-._"
// stay, a space becomes "+", every other byte "%XX" with upper-case digits.
std::string form_urlencode(std::string_view text);
// Pairs written as name=value joined by "&", each side form-urlencoded.
std::string form_urlencoded_serialize(
    std::span<const std::pair<std::string_view, std::string_view>> pairs);
// Splits at "&" (empty items skipped) and the first "=", turns "+" into a space and decodes
// percent escapes; invalid UTF-8 in the result becomes U+FFFD.
std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view text);
// Decodes "%XX" escapes; a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace url
