// One table of the characters that disturb a terminal or are shown as nothing, with their
// neighbours that are plain text: the UTF-8 library's check, the log's escaping of outside text
// and the command line's cleaning of it are each tested against it. Header-only.
#pragma once

#include <cstdint>
#include <string>

#include "lib/utf8/utf8.h"

namespace testing_support {

struct DisplayCase {
  char32_t point;
  bool disturbs;
  const char* what;
};

inline constexpr DisplayCase kDisplayCases[] = {
    {0x00, true, "NUL"},
    {0x1B, true, "ESC"},
    {0x7F, true, "DEL"},
    {0x9B, true, "C1 CSI"},
    {0x20, false, "space"},
    {0xA0, false, "no-break space"},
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
    {0x2065, false, "unassigned between the invisibles and the isolates"},
    {0x2066, true, "left-to-right isolate"},
    {0x2069, true, "pop directional isolate"},
    {0x206A, false, "inhibit symmetric swapping"},
    {0xFEFE, false, "Arabic ligature before the byte order mark"},
    {0xFEFF, true, "byte order mark"},
    {0xFFFD, false, "replacement character"},
    {0xDFFFF, false, "below the tags"},
    {0xE0000, true, "first tag block point"},
    {0xE0001, true, "language tag"},
    {0xE0041, true, "tag latin capital A"},
    {0xE007F, true, "cancel tag"},
    {0xE0080, false, "past the tags"},
    {0x1F600, false, "emoji"},
};

inline std::string encoded(char32_t point) {
  std::string out;
  utf8::append(out, static_cast<std::uint32_t>(point));
  return out;
}

}  // namespace testing_support
