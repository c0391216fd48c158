/*
 * Turns the host text of a URL into a domain, an IPv4 address or an IPv6 address, and writes it
 * back as text. parse_host() picks the route: bracketed input goes to parse_ipv6(); the rest is
 * percent-decoded, passed through domain_to_ascii() and, if its last label looks numeric, handed
 * to parse_ipv4(). The order matters, since decoding and IDNA mapping can produce digits, dots or
 * forbidden characters that the later checks must see. Failures come back as ParseError values,
 * and the only lasting state is the ICU object opened on first use.
 */
#include <unicode/uidna.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/url/internal.h"
#include "lib/url/url.h"

namespace url {
namespace internal {
namespace {

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// '%' is refused because the host has already been decoded once: "%2541" arrives here as "%41" and
// is not decoded again.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The result has at least one part, so callers may use back() unchecked; "a." gives "a" and an
// empty part. The parts are views into `text` and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// An IPv4 number in decimal, octal ("0" prefix) or hexadecimal ("0x"); values beyond 32 bits
// saturate, since any such value fails the caller's range check anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    // A bare "0x" leaves no digits and yields 0.
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (unsigned char c : input) {
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    // Clamping after each digit keeps the product small: 2^33 * 16 + 15 is far below 64 bits, so a
    // long run of digits cannot wrap round to a valid value.
    if (value > (std::uint64_t{1} << 33)) value = std::uint64_t{1} << 33;
  }
  return value;
}

// Decides whether a host must be an IPv4 address, ignoring one trailing dot. An all-digit label
// counts even when it is no valid number: "a.09" is true here, so parse_ipv4() rejects the host
// instead of it passing as a domain.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (unsigned char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

tl::expected<std::uint32_t, ParseError> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return tl::unexpected(ParseError::InvalidIpv4Address);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return tl::unexpected(ParseError::InvalidIpv4Address);
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return tl::unexpected(ParseError::InvalidIpv4Address);
  }
  // The last number fills the bytes the others leave. With two numbers it has 8 * (5 - 2) = 24
  // bits, so "127.1" is 1 + (127 << 24), or 127.0.0.1.
  const unsigned last_bits = 8 * static_cast<unsigned>(5 - numbers.size());
  if (numbers.back() >= (std::uint64_t{1} << last_bits)) {
    return tl::unexpected(ParseError::InvalidIpv4Address);
  }
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(address);
}

// Fills `address` from the left, with `piece` as the next index to write. "::" takes up one zero
// piece and `compress` remembers the index after it; the pieces written from there on are moved to
// the right end once the input is used up.
tl::expected<std::array<std::uint16_t, 8>, ParseError> parse_ipv6(std::string_view input) {
  const auto fail = tl::unexpected(ParseError::InvalidIpv6Address);
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Returns -1 past the end, which no byte can equal, so looking ahead needs no separate length
  // check.
  const auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return fail;
    // The colon after a piece is consumed with that piece, so one found here is the second of a
    // "::", which may appear once.
    if (at(p) == ':') {
      if (compress) return fail;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail;
      // The digits just read as hexadecimal were the first decimal part of an embedded IPv4
      // address, so go back and read them again.
      p -= length;
      // The IPv4 tail fills two pieces, so it can start at index 6 at the latest.
      if (piece > 6) return fail;
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail;
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<unsigned char>(at(p)))) return fail;
        while (at(p) != -1 && is_ascii_digit(static_cast<unsigned char>(at(p)))) {
          const unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            // A digit after a leading zero is refused: "0" is valid, "01" is not.
            return fail;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return fail;
          ++p;
        }
        // Two decimal parts share a piece: 192 then 168 gives 192 * 256 + 168 = 0xC0A8.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon may not end the address; for "1::" the second colon is still ahead at this
      // point.
      if (at(p) == -1) return fail;
    } else if (at(p) != -1) {
      return fail;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // For "1::2", pieces 0 and 2 are set, compress is 2 and piece is 3. One swap exchanges
    // address[2] with address[7], leaving zeros between the 1 and the 2.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }
  return address;
}

// UTS #46 ToASCII with the URL standard's options: non-transitional, joiners and bidi checked,
// no STD3 rules, hyphen placement and DNS lengths not checked.
tl::expected<std::string, ParseError> domain_to_ascii(std::string_view domain) {
  bool fast = true;
  for (unsigned char c : domain) fast = fast && c < 0x80;
  if (fast) {
    for (auto label : split_dots(domain)) {
      if (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
          label[2] == '-' && label[3] == '-') {
        // A label starting with "xn--" is already encoded and must be validated by ICU, so
        // lowercasing is not enough.
        fast = false;
      }
    }
  }
  std::string result;
  if (fast) {
    result.reserve(domain.size());
    for (unsigned char c : domain) result.push_back(ascii_lower(c));
  } else {
    UErrorCode status = U_ZERO_ERROR;
    // The mapping object is immutable once opened and safe to share between threads.
    static UIDNA* const idna = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    // Only the call that runs the static initialiser gets a status from it; later calls learn of a
    // failed open from the null pointer.
    if (idna == nullptr || U_FAILURE(status)) return tl::unexpected(ParseError::IdnaError);
    // These errors are masked out of info.errors below, which is how the length and hyphen checks
    // are turned off.
    constexpr std::uint32_t kIgnored =
        UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
        UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    const std::string decoded = utf8_lossy(domain);
    result.resize(decoded.size() * 4 + 64);
    // The first size is a guess. On overflow ICU reports the length it needs, and the second
    // attempt uses exactly that; a second overflow counts as a failure.
    for (int attempt = 0; attempt < 2; ++attempt) {
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      status = U_ZERO_ERROR;
      const int32_t length = uidna_nameToASCII_UTF8(
          idna, decoded.data(), static_cast<int32_t>(decoded.size()), result.data(),
          static_cast<int32_t>(result.size()), &info, &status);
      if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        result.resize(static_cast<std::size_t>(length));
        continue;
      }
      if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) {
        return tl::unexpected(ParseError::IdnaError);
      }
      result.resize(static_cast<std::size_t>(length));
      break;
    }
  }
  // The mapping can remove characters such as soft hyphens, so a non-empty input may end up empty.
  if (result.empty()) return tl::unexpected(ParseError::IdnaError);
  // Checked on the output, so a '/' that was written as "%2F" is caught as well.
  for (unsigned char c : result) {
    if (is_forbidden_domain_code_point(c)) {
      return tl::unexpected(ParseError::InvalidDomainCharacter);
    }
  }
  return result;
}

}  // namespace

tl::expected<Host, ParseError> parse_host(std::string_view input) {
  Host host;
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') {
      return tl::unexpected(ParseError::InvalidIpv6Address);
    }
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return tl::unexpected(address.error());
    host.kind = Host::Kind::Ipv6;
    host.ipv6 = *address;
    return host;
  }
  if (input.empty()) return tl::unexpected(ParseError::EmptyHost);
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return tl::unexpected(ascii.error());
  // Testing the mapped text means full-width digits, which IDNA turns into ASCII ones, are treated
  // as an address too.
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return tl::unexpected(address.error());
    host.kind = Host::Kind::Ipv4;
    host.ipv4 = *address;
    return host;
  }
  host.domain = std::move(*ascii);
  return host;
}

}  // namespace internal

std::string Host::serialize() const {
  switch (kind) {
    case Kind::Domain:
      return domain;
    case Kind::Ipv4:
      return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
             std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
    case Kind::Ipv6:
      break;
  }
  // The first longest run of two or more zero pieces is written as "::".
  std::size_t best_start = 8, best_length = 1;
  // A start of 8 matches no index, so without a run of two or more zeros nothing is shortened.
  for (std::size_t i = 0; i < 8;) {
    if (ipv6[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && ipv6[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equally long runs.
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // After the first piece, the colon that ends the previous one is already written, so one
      // more completes the "::".
      out += i == 0 ? "::" : ":";
      // The loop's own increment adds the last step: a run of 6 from index 1 sets i to 6, and the
      // next piece written is 7.
      i += best_length - 1;
      continue;
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (ipv6[i] >> shift) & 0xF;
      // Leading zeros are dropped but the last digit is kept, so 0x00a0 is "a0" and 0 is "0".
      if (nibble == 0 && leading && shift != 0) continue;
      leading = false;
      out.push_back(kHex[nibble]);
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

}  // namespace url
