/*
 * Converts between raw bytes and the two escaped forms used in URLs: percent-encoding by
 * component, and form encoding, where a space becomes "+". The URL parser picks an EncodeSet and
 * calls append_encoded(), which asks in_set() about each byte. The form functions use one fixed
 * list of unescaped characters instead, and parsing reverses them through percent_decode() and a
 * UTF-8 repair.
 */
#include <cstdint>

#include "lib/url/internal.h"
#include "lib/utf8/utf8.h"
#include "lib/url/url.h"

namespace url {
namespace internal {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void append_percent(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

}  // namespace

// Userinfo falls through to Path and Path to Query, so each adds characters to the next one's
// list; the other sets stand alone. '%' is in none of them, so an escape already in the text, such
// as "%20", is not encoded twice.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::Userinfo:
      if (c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
          c == '|') {
        return true;
      }
      [[fallthrough]];
    case EncodeSet::Path:
      if (c == '?' || c == '`' || c == '{' || c == '}') return true;
      [[fallthrough]];
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::C0Control:
      return false;
  }
  return false;
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  if (in_set(c, set)) {
    append_percent(out, c);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  for (unsigned char c : text) append_encoded(out, c, set);
}

std::string utf8_lossy(std::string_view bytes) { return utf8::make_valid(bytes); }

}  // namespace internal

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Both digits must lie inside the text: "%41" becomes 'A' (4 * 16 + 1 = 65), while "%4" or
    // "%zz" is copied unchanged.
    if (c == '%' && i + 2 < text.size() && internal::is_ascii_hex(text[i + 1]) &&
        internal::is_ascii_hex(text[i + 2])) {
      out.push_back(static_cast<char>(internal::hex_value(text[i + 1]) * 16 +
                                      internal::hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (internal::is_ascii_alpha(c) || internal::is_ascii_digit(c) || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      internal::append_percent(out, c);
    }
  }
  return out;
}

std::string form_urlencoded_serialize(
    std::span<const std::pair<std::string_view, std::string_view>> pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Even an empty pair writes "=", so an empty string here means the first pair.
    if (!out.empty()) out.push_back('&');
    out += form_urlencode(name);
    out.push_back('=');
    out += form_urlencode(value);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const auto decode = [](std::string_view part) {
    std::string spaced(part);
    // Plus signs must go before percent-decoding; the other way round, "%2B" would turn into a
    // space instead of a plus.
    for (char& c : spaced) {
      if (c == '+') c = ' ';
    }
    return internal::utf8_lossy(percent_decode(spaced));
  };
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view item = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    // Stray separators add no pairs: "a&&b" gives two.
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(decode(item), std::string{});
    } else {
      // Only the first '=' splits, so "a=b=c" is the name "a" with the value "b=c".
      pairs.emplace_back(decode(item.substr(0, eq)), decode(item.substr(eq + 1)));
    }
  }
  return pairs;
}

}  // namespace url
