/*
 * Brings domain names and "*." patterns to one canonical spelling and rates how closely a pattern
 * fits a name. Both normalize and canonicalize_pattern trim first; the latter keeps the "*." aside
 * so that only the name behind it is converted. Scoring compares plain bytes, so pattern and query
 * must both have been normalised before match_score sees them.
 */
#include "core/virarov/control/domain_match.h"

#include <idn2.h>

#include <cstdlib>

#include "core/virarov/control/prefix.h"

namespace orvane::virarov::control::domain_match {

namespace {

// Unicode white space at either end: ASCII spaces plus the multi-byte spaces of UTF-8.
bool strip_utf8_space_front(std::string_view& t) {
  static constexpr std::string_view kSpaces[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
      "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto s : kSpaces) {
    if (t.starts_with(s)) {
      t.remove_prefix(s.size());
      return true;
    }
  }
  return false;
}
bool strip_utf8_space_back(std::string_view& t) {
  static constexpr std::string_view kSpaces[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
      "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto s : kSpaces) {
    if (t.ends_with(s)) {
      t.remove_suffix(s.size());
      return true;
    }
  }
  return false;
}

// ASCII and multi-byte spaces can alternate, so the rounds go on until one removes nothing. With
// space, U+00A0, space, "a", the first round takes the first two, the second takes the last space
// and the third finds no change.
std::string_view unicode_trim(std::string_view t) {
  for (;;) {
    const auto before = t.size();
    t = trim(t);
    while (strip_utf8_space_front(t)) {
    }
    while (strip_utf8_space_back(t)) {
    }
    if (t.size() == before) return t;
  }
}

}  // namespace

std::optional<std::string> normalize(std::string_view text) {
  auto t = unicode_trim(text);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  if (t.empty()) return std::nullopt;
  bool ascii = true;
  for (unsigned char c : t) ascii = ascii && c < 0x80;
  if (ascii) {
    // UTS #46 maps ASCII to lower case and, in its lenient form, keeps every other ASCII byte.
    std::string out(t);
    for (auto& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  const std::string input(t);
  char* converted = nullptr;
  // The library allocates the result, so it is copied into a string and released with idn2_free on
  // each path that has one.
  const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(input.c_str()),
                                reinterpret_cast<std::uint8_t**>(&converted),
                                IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK || converted == nullptr) {
    if (converted) idn2_free(converted);
    return std::nullopt;
  }
  std::string out(converted);
  idn2_free(converted);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> canonicalize_pattern(std::string_view text) {
  const auto t = unicode_trim(text);
  // "*.Example.COM." becomes "*.example.com". A bare "*." leaves no name and gives nullopt.
  if (t.size() > 1 && t.starts_with("*.")) {
    auto rest = normalize(t.substr(2));
    if (!rest) return std::nullopt;
    return "*." + *rest;
  }
  return normalize(t);
}

Pattern pattern_from_canonical(std::string canonical) {
  if (canonical.size() >= 2 && canonical.starts_with("*.")) {
    return Pattern{true, canonical.substr(2)};
  }
  return Pattern{false, std::move(canonical)};
}

// Strictly below the parent, on a label boundary: for "a.example.com" under "example.com" the byte
// at 13 - 11 - 1 = 1 is a dot, while "badexample.com" has a "d" there and fails.
bool is_subdomain_of(std::string_view name, std::string_view parent) {
  return parent.size() < name.size() && name.ends_with(parent) &&
         name[name.size() - parent.size() - 1] == '.';
}

// A wildcard also covers its own bare name: "*.example.com" scores 11 for "example.com" and for
// "a.example.com", where "*.com" scores 3.
std::uint64_t match_score(const Pattern& pattern, std::string_view query) {
  if (!pattern.wildcard) {
    return pattern.name == query ? std::numeric_limits<std::uint64_t>::max() : 0;
  }
  if (pattern.name == query || is_subdomain_of(query, pattern.name)) return pattern.name.size();
  return 0;
}

}  // namespace orvane::virarov::control::domain_match
