// One table of the characters that disturb a terminal or are shown as nothing (the named ones
// besides a walk of the whole property), with their
// neighbours that are plain text: the UTF-8 library's check, the log's escaping of outside text
// and the command line's cleaning of it are each tested against it. Header-only.
#pragma once

#include <cstdint>
#include <string>

#include "lib/utf8/utf8.h"

namespace testing_support {

// One expectation: `disturbs` is the verdict a checker must reach for `point`, and `what` says in
// words which character it is. The point is a char32_t because rows such as 0x1F600 do not fit in
// 16 bits.
struct DisplayCase {
  char32_t point;
  bool disturbs;
  const char* what;
};

// Many ranges are pinned at their edges, so a bound that is off by one fails a row: 0xAC and 0xAE
// are plain around 0xAD, and 0xDFFFF and 0xE1000 are plain on either side of 0xE0000 to 0xE0FFF.
// Keep the plain neighbours when adding a range. The rows are not strictly sorted (0x180E comes
// before 0x061C), so walk the table and do not binary-search it.
inline constexpr DisplayCase kDisplayCases[] = {
    {0x00, true, "NUL"},
    {0x1B, true, "ESC"},
    {0x7F, true, "DEL"},
    {0x9B, true, "C1 CSI"},
    {0x20, false, "space"},
    {0xA0, false, "no-break space"},
    {0xAC, false, "not sign"},
    {0xAD, true, "soft hyphen"},
    {0xAE, false, "registered sign"},
    {0x034E, false, "combining upwards arrow below"},
    {0x034F, true, "combining grapheme joiner"},
    {0x115E, false, "Hangul choseong before the filler"},
    {0x115F, true, "Hangul choseong filler"},
    {0x1160, true, "Hangul jungseong filler"},
    {0x180E, true, "Mongolian vowel separator"},
    {0x061C, true, "Arabic letter mark"},
    {0x200A, false, "hair space"},
    {0x200B, true, "zero-width space"},
    {0x200C, true, "zero-width non-joiner"},
    {0x200D, true, "zero-width joiner"},
    {0x200E, true, "left-to-right mark"},
    {0x200F, true, "right-to-left mark"},
    {0x2010, false, "hyphen"},
    {0x2028, true, "line separator"},
    {0x2029, true, "paragraph separator"},
    {0x202A, true, "left-to-right embedding"},
    {0x202E, true, "right-to-left override"},
    {0x202F, false, "narrow no-break space"},
    {0x205F, false, "medium mathematical space"},
    {0x2060, true, "word joiner"},
    {0x2062, true, "invisible times"},
    {0x2064, true, "invisible plus"},
    {0x2065, true, "unassigned, kept ignorable, between the invisibles and the isolates"},
    {0x2066, true, "left-to-right isolate"},
    {0x2069, true, "pop directional isolate"},
    {0x206A, true, "inhibit symmetric swapping"},
    {0x206F, true, "nominal digit shapes"},
    {0x2070, false, "superscript zero"},
    {0x3164, true, "Hangul filler"},
    {0x3165, false, "Hangul letter after the filler"},
    {0xFE0E, true, "variation selector 15 (text)"},
    {0xFE0F, true, "variation selector 16 (emoji)"},
    {0xFE10, false, "presentation form for a vertical comma"},
    {0xFEFE, false, "Arabic ligature before the byte order mark"},
    {0xFEFF, true, "byte order mark"},
    {0xFFA0, true, "halfwidth Hangul filler"},
    {0xFFA1, false, "halfwidth Hangul letter after the filler"},
    {0xFFF9, true, "interlinear annotation anchor"},
    {0xFFFB, true, "interlinear annotation terminator"},
    {0xFFFC, false, "object replacement character"},
    {0xFFFD, false, "replacement character"},
    {0x1D172, false, "musical symbol before the format controls"},
    {0x1D173, true, "musical symbol begin beam"},
    {0x1D17A, true, "musical symbol end phrase"},
    {0xDFFFF, false, "below the tags"},
    {0xE0000, true, "first tag block point"},
    {0xE0001, true, "language tag"},
    {0xE0041, true, "tag latin capital A"},
    {0xE007F, true, "cancel tag"},
    {0xE0080, true, "past the tags, kept ignorable"},
    {0xE0100, true, "variation selector 17"},
    {0xE0FFF, true, "last ignorable point"},
    {0xE1000, false, "past the ignorables"},
    {0x1F600, false, "emoji"},
};

// Gives the character as UTF-8 bytes for checks that take text: 0xAD becomes the two bytes C2 AD,
// and 0x1F600 the four bytes F0 9F 98 80. The NUL row encodes to a single zero byte, so pass the
// result on with its length; read as a C string it would look empty.
inline std::string encoded(char32_t point) {
  std::string out;
  utf8::append(out, static_cast<std::uint32_t>(point));
  return out;
}

}  // namespace testing_support
