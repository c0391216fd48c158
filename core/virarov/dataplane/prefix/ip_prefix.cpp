/*
 * Parses "address/length" texts and tests whether an address lies under one. Both parse_prefix and
 * ip_in_prefix split at the first slash and read the length before the address, so they accept the
 * same texts; ip_in_prefix alone still hands back the length when the address part fails.
 */
#include "core/virarov/dataplane/prefix/ip_prefix.h"

#include <cstring>

namespace orvane::virarov::dataplane::wg_data {
namespace {

std::string_view trim(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::uint8_t> parse_length(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + unsigned(c - '0');
    // Tested after each digit, so value reaches at most 255 * 10 + 9 = 2559 and long input cannot
    // overflow it.
    if (value > 255) return std::nullopt;
  }
  return std::uint8_t(value);
}

std::optional<ParsedPrefix> parse_prefix(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto length = parse_length(text.substr(slash + 1));
  if (!length) return std::nullopt;
  const auto address = net::IpAddress::parse(trim(text.substr(0, slash)));
  if (!address) return std::nullopt;
  return ParsedPrefix{*address, *length};
}

bool prefix_contains(const ParsedPrefix& prefix, const net::IpAddress& address) {
  if (prefix.address.family() != address.family()) return false;
  const unsigned width = address.is_v4() ? 32 : 128;
  if (prefix.length > width) return false;
  const std::uint8_t* a = prefix.address.data();
  const std::uint8_t* b = address.data();
  const unsigned whole = prefix.length / 8;
  if (std::memcmp(a, b, whole) != 0) return false;
  const unsigned rest = prefix.length % 8;
  // Needed before the masked compare: a /32 gives whole = 4, and a[4] would lie past an IPv4
  // address.
  if (rest == 0) return true;
  const auto mask = std::uint8_t(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

PrefixMatch ip_in_prefix(const net::IpAddress& address, std::string_view prefix) {
  const auto slash = prefix.find('/');
  if (slash == std::string_view::npos) return {};
  const auto length = parse_length(prefix.substr(slash + 1));
  if (!length) return {};
  const auto parsed = net::IpAddress::parse(trim(prefix.substr(0, slash)));
  if (!parsed) return {false, length};
  return {prefix_contains({*parsed, *length}, address), length};
}

}  // namespace orvane::virarov::dataplane::wg_data
