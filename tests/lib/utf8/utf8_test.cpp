#include "lib/utf8/utf8.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/display_cases.h"

namespace {

TEST(Utf8, AppendEncodesEachLengthAtItsBounds) {
  struct Case {
    std::uint32_t code_point;
    std::string bytes;
  };
  const std::vector<Case> cases{
      {0x00, std::string(1, '\0')},
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0x20AC, "\xE2\x82\xAC"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    utf8::append(out, c.code_point);
    EXPECT_EQ(out, "x" + c.bytes) << std::hex << c.code_point;
    // What it writes reads back as one valid sequence of that length.
    EXPECT_EQ(utf8::valid_sequence_length(c.bytes), c.bytes.size()) << std::hex << c.code_point;
  }
  // A lone surrogate is written, and is not valid text.
  std::string surrogate;
  utf8::append(surrogate, 0xD800);
  EXPECT_EQ(surrogate, "\xED\xA0\x80");
  EXPECT_FALSE(utf8::is_valid(surrogate));
}

// Each character of the shared table, and its neighbours, as the check that the log's escaping
// and the command line's cleaning both rely on.
TEST(Utf8, DisturbsDisplayFollowsTheSharedTable) {
  for (const auto& c : testing_support::kDisplayCases) {
    EXPECT_EQ(utf8::disturbs_display(c.point), c.disturbs) << c.what;
    const auto bytes = testing_support::encoded(c.point);
    ASSERT_EQ(utf8::valid_sequence_length(bytes), bytes.size()) << c.what;
    EXPECT_EQ(utf8::code_point(bytes), c.point) << c.what;
  }
}

// The whole code space against the Unicode data ICU carries: every control, format character,
// separator, default-ignorable point and Hangul filler disturbs, nothing else does.
TEST(Utf8, DisturbsDisplayIsEveryPointShownAsNothingAndNoOther) {
  std::vector<char32_t> wrong;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // no character in UTF-8
    const auto type = u_charType(static_cast<UChar32>(c));
    const bool expected =
        u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
        type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR ||
        type == U_PARAGRAPH_SEPARATOR || c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0;
    if (utf8::disturbs_display(c) != expected && wrong.size() < 16) wrong.push_back(c);
  }
  EXPECT_TRUE(wrong.empty()) << "first differing point U+" << std::hex
                             << static_cast<std::uint32_t>(wrong.empty() ? 0 : wrong[0]) << " of "
                             << std::dec << wrong.size() << " (Unicode " << U_UNICODE_VERSION
                             << ")";
}

}  // namespace
