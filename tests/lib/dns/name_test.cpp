/*
 * Tests domain names as text, as lists of labels and in wire form. Text is parsed, printed in its
 * canonical form and parsed again, and the wire bytes must stay the same. Further tests cover
 * malformed text, the limits of 63 bytes for a label and 255 for a name, and comparison. A
 * recurring point is that a dot inside a label, written with a backslash, is data and must not act
 * as a label boundary.
 */
#include "lib/dns/name.h"

#include <gtest/gtest.h>

namespace {

using dns::Error;
using dns::Name;

std::string label(std::size_t n, char c = 'a') { return std::string(n, c); }

TEST(DnsName, TextRoundTripsWithEscapes) {
  struct Case {
    const char* text;
    const char* canonical;
    std::size_t labels;
  };
  // A backslash with three digits gives a byte in decimal, so \046 is a dot inside the label and
  // prints in the shorter form \. instead. A space prints as \032.
  const Case cases[] = {
      {"example.com", "example.com.", 2},
      {"Example.COM.", "Example.COM.", 2},
      {".", ".", 0},
      {"", ".", 0},
      {"a\\.b.example", "a\\.b.example.", 2},
      {"a\\046b", "a\\.b.", 1},
      {"sp\\032ace.x", "sp\\032ace.x.", 2},
      {"back\\\\slash", "back\\\\slash.", 1},
      {"\\000\\255", "\\000\\255.", 1},
      {"q\\\"(x);@$", "q\\\"\\(x\\)\\;\\@\\$.", 1},
  };
  for (const auto& c : cases) {
    auto n = Name::from_text(c.text);
    ASSERT_TRUE(n) << c.text;
    EXPECT_EQ(n->to_text(), c.canonical) << c.text;
    EXPECT_EQ(n->label_count(), c.labels) << c.text;
    auto again = Name::from_text(n->to_text());
    ASSERT_TRUE(again);
    // Compares raw bytes, which also catches a change of case that comparing the names would hide.
    EXPECT_EQ(again->wire(), n->wire()) << c.text;
  }
}

TEST(DnsName, BadTextIsRefused) {
  struct Case {
    std::string text;
    Error error;
  };
  // \256 is refused because a byte ends at 255. In the last row \065 stands for one byte, the 64th
  // of its label, so escapes must be counted after decoding.
  const Case cases[] = {
      {"a..b", Error::BadText},
      {".a", Error::BadText},
      {"a.b..", Error::BadText},
      {"a\\", Error::BadText},
      {"a\\25", Error::BadText},
      {"a\\2x5", Error::BadText},
      {"a\\256", Error::BadText},
      {label(64) + ".com", Error::LabelTooLong},
      {label(63) + "\\065", Error::LabelTooLong},
  };
  for (const auto& c : cases) {
    auto n = Name::from_text(c.text);
    ASSERT_FALSE(n) << c.text;
    EXPECT_EQ(n.error(), c.error) << c.text;
  }
}

TEST(DnsName, LabelAndNameLimits) {
  EXPECT_TRUE(Name::from_text(label(63) + ".com"));
  // 3 labels of 63 plus one of 61: 3*64 + 62 + 1 = 255 bytes of wire form.
  std::string at_limit = label(63) + "." + label(63) + "." + label(63) + "." + label(61);
  auto n = Name::from_text(at_limit);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->wire().size(), 255u);
  // The extra letter makes the last label 62 bytes, which is legal for a label, but the name
  // reaches 256.
  auto over = Name::from_text(at_limit + "b");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), Error::NameTooLong);
  EXPECT_FALSE(Name::from_labels({label(64)}));
  // 3 * 64 + 63 + 1 = 256, so building from labels must apply the same name limit as text.
  EXPECT_FALSE(Name::from_labels({label(63), label(63), label(63), label(62)}));
}

TEST(DnsName, ComparisonIgnoresAsciiCaseOnly) {
  EXPECT_EQ(*Name::from_text("WWW.Example.com"), *Name::from_text("www.example.COM."));
  // A dot inside a label never equals a label boundary.
  EXPECT_NE(*Name::from_text("a\\.b.com"), *Name::from_text("a.b.com"));
  // Bytes outside ASCII letters are compared exactly (0xC4 vs 0xE4 differ only in bit 5).
  EXPECT_NE(*Name::from_text("\\196.com"), *Name::from_text("\\228.com"));
  // @ is 0x40 and ` is 0x60: they differ in the same bit as upper and lower case letters, so
  // folding by clearing that bit would wrongly make them equal.
  EXPECT_NE(*Name::from_text("a@.com"), *Name::from_text("a`.com"));
}

TEST(DnsName, NormalizedAndSubdomain) {
  auto n = *Name::from_text("Host.Corp.EXAMPLE.");
  EXPECT_EQ(n.normalized(), "host.corp.example");
  EXPECT_EQ(Name().normalized(), "");
  EXPECT_EQ(Name::from_text("A\\.B.c")->normalized(), "a\\.b.c");
  EXPECT_TRUE(n.is_subdomain_of(*Name::from_text("corp.example")));
  EXPECT_TRUE(n.is_subdomain_of(n));
  EXPECT_TRUE(n.is_subdomain_of(Name()));
  // "rp.example" is a suffix of the text but starts in the middle of the label "corp", so suffixes
  // must be matched by whole labels.
  EXPECT_FALSE(n.is_subdomain_of(*Name::from_text("rp.example")));
  EXPECT_FALSE(
      Name::from_text("a\\.corp.example")->is_subdomain_of(*Name::from_text("corp.example")));
  EXPECT_FALSE(Name::from_text("xcorp\\.example")->is_subdomain_of(*Name::from_text("example")));
}

}  // namespace
