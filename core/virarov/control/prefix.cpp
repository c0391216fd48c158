/*
 * Reads "address/length" texts and clears the bits past the length. parse_cidr splits at the first
 * slash, passes the right side to parse_prefix_length and the left to the address parser, then
 * checks the length against the address family; canonical_prefix masks that result and prints it.
 * None of them calls trim, so a space in the length part makes the parse fail.
 */
#include "core/virarov/control/prefix.h"

#include <array>

namespace orvane::virarov::control {

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::optional<std::uint8_t> parse_prefix_length(std::string_view text) {
  if (text.empty() || text == "+" || text == "-") return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so a long digit string stops before value can overflow, while
    // leading zeros pass: "0032" gives 32.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

std::optional<ParsedPrefix> parse_cidr(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto length = parse_prefix_length(text.substr(slash + 1));
  if (!length) return std::nullopt;
  const auto address = IpAddr::parse(text.substr(0, slash));
  if (!address) return std::nullopt;
  if (*length > (address->is_v4() ? 32 : 128)) return std::nullopt;
  return ParsedPrefix{*address, *length};
}

IpAddr mask_address(const IpAddr& address, std::uint8_t length) {
  if (address.is_v4()) {
    auto o = address.v4_octets();
    for (unsigned i = 0; i < 4; ++i) {
      // Signed, because the difference goes negative past the prefix. For an IPv4 /20, octet 2
      // keeps 4 bits (mask 0xF0) and octet 3 gets -4 and is zeroed.
      const int keep = static_cast<int>(length) - static_cast<int>(i * 8);
      if (keep <= 0) o[i] = 0;
      else if (keep < 8) o[i] &= static_cast<std::uint8_t>(0xFF << (8 - keep));
    }
    return IpAddr::v4(o);
  }
  auto o = address.v6_octets();
  for (unsigned i = 0; i < 16; ++i) {
    const int keep = static_cast<int>(length) - static_cast<int>(i * 8);
    if (keep <= 0) o[i] = 0;
    else if (keep < 8) o[i] &= static_cast<std::uint8_t>(0xFF << (8 - keep));
  }
  return IpAddr::v6(o);
}

std::optional<std::string> canonical_prefix(std::string_view text) {
  const auto parsed = parse_cidr(text);
  if (!parsed) return std::nullopt;
  return mask_address(parsed->address, parsed->length).to_string() + "/" +
         std::to_string(parsed->length);
}

}  // namespace orvane::virarov::control
