/*
 * Checks the holders of secret data: streaming them prints a fixed placeholder, moving empties the
 * source, and equality looks at content and length. The wipe function is tested apart, on a plain
 * array.
 */
#include "lib/secret/secret.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

TEST(SecretTest, TextFormsNeverShowContent) {
  secret::String s("hunter2");
  secret::Bytes b(std::vector<std::uint8_t>{1, 2, 3});
  secret::Array<4> a;
  std::ostringstream os;
  os << s << ' ' << b << ' ' << a;
  EXPECT_EQ(os.str(), "[redacted] [redacted] [redacted]");
}

TEST(SecretTest, MovedFromIsEmptyAndContentTravels) {
  secret::String s("a-long-enough-token-to-need-heap");
  secret::String t(std::move(s));
  // Reading a moved-from object is deliberate: the standard library promises only a valid,
  // unspecified state for its own types, while these holders must end up empty.
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(t.reveal(), "a-long-enough-token-to-need-heap");
  secret::String u;
  u = std::move(t);
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(u.reveal(), "a-long-enough-token-to-need-heap");

  secret::Bytes b(std::vector<std::uint8_t>{9, 8, 7});
  secret::Bytes c(std::move(b));
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(c.size(), 3u);
}

TEST(SecretTest, EqualityComparesContentAndLength) {
  EXPECT_EQ(secret::String("abc"), secret::String("abc"));
  EXPECT_FALSE(secret::String("abc") == secret::String("abd"));
  EXPECT_FALSE(secret::String("abc") == secret::String("ab"));
  EXPECT_TRUE(secret::String() == secret::String(""));
}

TEST(SecretTest, WipeZeroesBuffer) {
  std::uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The size is in bytes; sizeof works because buf is an array here, not a pointer.
  secret::wipe(buf, sizeof buf);
  for (auto v : buf) EXPECT_EQ(v, 0);
}

}  // namespace
