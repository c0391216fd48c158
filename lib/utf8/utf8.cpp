#include "lib/utf8/utf8.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace utf8 {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct PointRange {
  char32_t first;
  char32_t last;
};

// Controls (Cc), format characters (Cf), the line and paragraph separators, every
// Default_Ignorable_Code_Point and the Hangul fillers, as Unicode 15.0 has them, in order. The
// UTF-8 tests walk every code point against ICU's properties, so a table that falls behind the
// installed Unicode data fails there.
constexpr PointRange kDisturbing[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x034F, 0x034F},
    {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
    {0x180B, 0x180F},   {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x206F},
    {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},
    {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

// Which blocks of 256 code points hold any point of the table.
constexpr auto kBlocksWithAny = [] {
  std::array<bool, (0x10FFFF >> 8) + 1> blocks{};
  for (const auto& r : kDisturbing) {
    for (char32_t b = r.first >> 8; b <= r.last >> 8; ++b) blocks[b] = true;
  }
  return blocks;
}();

// Bytes of the longest prefix that could still start a valid sequence: a maximal subpart, which
// is replaced by one U+FFFD as the Unicode standard recommends.
std::size_t maximal_subpart(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  unsigned char lo = 0x80, hi = 0xBF;
  std::size_t need = 0;
  const unsigned char c = s[0];
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t i = 1;
  for (; i <= need && i < n; ++i) {
    const unsigned char b = s[i];
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) break;
  }
  return i;
}
}  // namespace

std::size_t valid_sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  const auto c = static_cast<unsigned char>(text[0]);
  if (c < 0x80) return 1;
  const std::size_t part = maximal_subpart(text);
  const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  return part == need ? need : 0;
}

bool is_valid(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = valid_sequence_length(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

char32_t code_point(std::string_view sequence) {
  const auto lead = static_cast<unsigned char>(sequence[0]);
  char32_t point = sequence.size() == 1 ? lead : lead & (0x7F >> sequence.size());
  for (std::size_t i = 1; i < sequence.size(); ++i) {
    point = (point << 6) | (static_cast<unsigned char>(sequence[i]) & 0x3F);
  }
  return point;
}

bool disturbs_display(char32_t point) {
  // Most text is plain ASCII or Latin-1, or in a block of 256 points that holds none of the
  // table's (every CJK block): decided without a search.
  if (point < 0xAD) return point < 0x20 || (point >= 0x7F && point <= 0x9F);
  if (point > 0x10FFFF || !kBlocksWithAny[point >> 8]) return false;
  const auto* end = std::end(kDisturbing);
  const auto* at = std::upper_bound(std::begin(kDisturbing), end, point,
                                    [](char32_t p, const PointRange& r) { return p < r.first; });
  return at != std::begin(kDisturbing) && point <= (at - 1)->last;
}

std::string make_valid(std::string_view text) {
  if (is_valid(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  while (!text.empty()) {
    const std::size_t n = valid_sequence_length(text);
    if (n > 0) {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
      continue;
    }
    out.append(kReplacement);
    text.remove_prefix(maximal_subpart(text));
  }
  return out;
}

void append(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace utf8
