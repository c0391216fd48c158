// What the command line shows of text from elsewhere: nothing a terminal would take as an escape,
// nor a character that reorders or breaks the line, and a cut that never splits a character.
#include <gtest/gtest.h>

#include <string>

#include "cmd/orvane/cli.h"
#include "tests/support/display_cases.h"

namespace {

TEST(CleanText, NothingThatSteersTheTerminalOrTheLineReachesIt) {
  struct Row {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const Row rows[] = {
      {"plain peer-1.example", 4096, "plain peer-1.example"},
      {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x94\x92", 4096,
       "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x94\x92"},
      {"a\x1B[2Jb\x7F", 4096, "a?[2Jb?"},
      {"c1 \xC2\x9B"
       "31m",
       4096, "c1 ?31m"},
      // Bytes of no character: a lone 8-bit CSI, a stray continuation, an overlong slash, a
      // surrogate, a code point past U+10FFFF and a cut sequence.
      {"\x9B"
       "31m",
       4096, "?31m"},
      {"x\x80y", 4096, "x?y"},
      {"\xC0\xAF", 4096, "??"},
      {"\xED\xA0\x80", 4096, "???"},
      {"\xF4\x90\x80\x80", 4096, "????"},
      {"end\xE2\x9C", 4096, "end??"},
      // Directional formatting and separators.
      {"txt\xE2\x80\xAEgpj.exe", 4096, "txt?gpj.exe"},
      {"a\xE2\x81\xA6"
       "b\xE2\x81\xA9",
       4096, "a?b?"},
      {"line\xE2\x80\xA8two\xE2\x80\xA9", 4096, "line?two?"},
      {"\xD8\x9C\xE2\x80\x8E\xE2\x80\x8F", 4096, "???"},
      // Neighbours of those pass.
      {"\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xB0", 4096, "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xB0"},
      // The cut.
      {"abcdef", 3, "abc"},
      {"ab\xC3\xA9", 3, "ab"},
      {"ab\xF0\x9F\x94\x92", 5, "ab"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(orvane::cmd::clean(row.in, row.max), row.out) << testing::PrintToString(row.in);
  }
}

// Each character of the shared table that disturbs a terminal or is shown as nothing becomes one
// '?'; its neighbours pass.
TEST(CleanText, EveryCharacterThatDisturbsOrHidesBecomesAQuestionMark) {
  for (const auto& c : testing_support::kDisplayCases) {
    const auto bytes = testing_support::encoded(c.point);
    EXPECT_EQ(orvane::cmd::clean("a" + bytes + "b", 4096), c.disturbs ? "a?b" : "a" + bytes + "b")
        << c.what;
  }
}

}  // namespace
