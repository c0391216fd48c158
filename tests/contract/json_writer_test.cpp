// The JSON writer's texts: a table of exact outputs, and random byte strings written exactly as
// a plain one-byte-at-a-time escaper writes them.
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "contract/json_io.h"

namespace orvane::contract {
namespace {

std::string written(std::string_view text) {
  JsonOut out;
  out.string(text);
  return out.take();
}

// The reference: every byte on its own, bad UTF-8 bytes as U+FFFD.
bool validAt(std::string_view t, std::size_t i, std::size_t& length) {
  // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and pass for
  // ASCII below.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(t[k]); };
  unsigned char lead = b(i);
  // Zero marks a byte that cannot start a sequence: continuation bytes, 0xc0 and 0xc1, which give
  // only overlong forms, and 0xf5 upwards.
  length = lead < 0x80 ? 1 : lead < 0xc2 ? 0 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : lead < 0xf5 ? 4 : 0;
  // This must come before the loop, which would otherwise read past the end: for a lone 0xc3 the
  // length is 2 but one byte remains.
  if (length == 0 || i + length > t.size()) return false;
  for (std::size_t k = 1; k < length; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return false;
  }
  // The second byte alone settles these cases: after 0xe0 a value below 0xa0 is overlong, and
  // after 0xed one from 0xa0 up is a surrogate.
  if (length == 3 && ((lead == 0xe0 && b(i + 1) < 0xa0) || (lead == 0xed && b(i + 1) >= 0xa0))) return false;
  if (length == 4 && ((lead == 0xf0 && b(i + 1) < 0x90) || (lead == 0xf4 && b(i + 1) >= 0x90))) return false;
  return true;
}

std::string reference(std::string_view t) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < t.size();) {
    auto c = static_cast<unsigned char>(t[i]);
    std::size_t length = 0;
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      out += {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0f]};
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (validAt(t, i, length)) {
      out.append(t.substr(i, length));
      i += length;
      continue;
    } else {
      // Only one byte is consumed, so a broken sequence gives one replacement per bad byte: 0xe2
      // 0x82 before "z" gives two.
      out += "\xef\xbf\xbd";
    }
    ++i;
  }
  return out + "\"";
}

TEST(JsonWriter, TextsAreWrittenExactly) {
  struct Row {
    std::string_view in;
    std::string_view out;
  };
  const Row rows[] = {
      {"", R"("")"},
      {"plain text 0-9 ~\x7f", "\"plain text 0-9 ~\x7f\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f x", 5), R"("\u0000\u0001\u001f x")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\x80z", "\"a\xef\xbf\xbdz\""},                          // lone continuation byte
      {"\xc3", "\"\xef\xbf\xbd\""},                              // cut short at the end
      {"\xe2\x82z", "\"\xef\xbf\xbd\xef\xbf\xbdz\""},            // cut short before a letter
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},              // overlong
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // a surrogate
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // above U+10FFFF
      {"\xff\"\xc3\xa9\n", "\"\xef\xbf\xbd\\\"\xc3\xa9\\n\""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(written(row.in), row.out);
    // The reference is held to the same table, so the random test below compares against something
    // already checked.
    EXPECT_EQ(reference(row.in), row.out);
  }
}

TEST(JsonWriter, RandomBytesAreWrittenAsByOneByteAtATime) {
  // A fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(3217);
  // Mostly plain runs with escapes and UTF-8 (good and broken) between them.
  const std::string_view pieces[] = {"abc", "\"", "\\", "\n", "\x01", "\xc3\xa9", "\xe2\x82\xac",
                                     "\xf0\x9f\x98\x80", "\x80", "\xe2\x82", "\xff", " ", "\x7f"};
  for (int n = 0; n < 5000; ++n) {
    std::string text;
    auto count = rng() % 12;
    for (unsigned k = 0; k < count; ++k) {
      // About one step in four adds a random byte. Pieces can also join up: 0xe2 0x82 followed by
      // 0x80 becomes a valid character.
      if (rng() % 4 == 0) {
        text.push_back(static_cast<char>(rng() % 256));
      } else {
        text += pieces[rng() % std::size(pieces)];
      }
    }
    ASSERT_EQ(written(text), reference(text)) << ::testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace orvane::contract
