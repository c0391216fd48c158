/*
 * Pins down which second-factor values are accepted, how they are written back and what their text
 * forms reveal. Codes and credentials go through make and through decodeJson, and both routes have
 * to enforce the same limits. Attempts are decoded as whole records, where newer outcomes and
 * methods fall back to unknown but wrong types, missing members and oversized numbers are refused
 * with a path. The last test fills records with a marker string and checks that descriptions and
 * debug dumps leave it out.
 */
#include <gtest/gtest.h>

#include "contract/second_factor.h"
#include "tests/contract/test_util.h"

namespace orvane::contract {
namespace {

using testing::BadCase;
using Kind = DecodeError::Kind;

// Adds the quotes of a JSON string and escapes nothing, so the text must not contain a quote, a
// backslash or a control character.
std::string quoted(const std::string& text) {
  return "\"" + text + "\"";
}

// Every row goes through make and decodeJson, so a rule changed in just one of them fails here.
TEST(SecondFactorCode, Rule) {
  struct Row {
    std::string text;
    bool valid;
  };
  // The length rows sit on both sides of the limit of 64. The last row is a fullwidth digit one in
  // UTF-8 followed by a plain 2: a Unicode digit is not enough, it must be ASCII. That 2 is
  // spelled as an escape because a hex escape takes in every hex digit after it.
  const Row rows[] = {
      {std::string(64, '7'), true},
      {std::string(65, '7'), false},
      {"", false},
      {"000000", true},
      {" 123", false},
      {"123 ", false},
      {"+123", false},
      {"12-34", false},
      {"\xef\xbc\x91\x32", false},
  };
  for (const auto& row : rows) {
    auto code = SecondFactorCodeDTO::make(row.text);
    EXPECT_EQ(code.has_value(), row.valid) << row.text;
    auto decoded = decodeJson<SecondFactorCodeDTO>(quoted(row.text));
    EXPECT_EQ(decoded.has_value(), row.valid) << row.text;
    if (row.valid) {
      // The digits come back as the same text, so 000000 keeps its leading zeros.
      EXPECT_EQ(decoded->digits().reveal(), row.text);
      EXPECT_EQ(encodeJson(*decoded), quoted(row.text));
    } else {
      EXPECT_EQ(decoded.error().kind, Kind::dataCorrupted);
      EXPECT_EQ(decoded.error().description, "A second-factor code is 1 to 64 ASCII digits.");
    }
  }
  // A bare JSON number is refused by type even though its digits would pass, because a code must
  // arrive as a string.
  EXPECT_EQ(decodeJson<SecondFactorCodeDTO>("123456").error().kind, Kind::typeMismatch);
}

TEST(SecondFactorCredential, Rule) {
  // 64 KiB is 65536 bytes: exactly that many pass and one more is refused.
  EXPECT_TRUE(SecondFactorCredentialDTO::make(std::string(65536, 'x')).has_value());
  EXPECT_FALSE(SecondFactorCredentialDTO::make(std::string(65537, 'x')).has_value());
  EXPECT_FALSE(SecondFactorCredentialDTO::make("").has_value());
  // The content is not parsed, so text that isn't JSON is accepted; the refusals in this test come
  // from length alone.
  EXPECT_TRUE(SecondFactorCredentialDTO::make("not json").has_value());
  auto refused = decodeJson<SecondFactorCredentialDTO>(R"("")");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().description,
            "A security key credential is non-empty JSON of at most 64 KiB.");
  // A credential is JSON carried inside a JSON string, so its inner quotes must be unescaped on
  // reading and escaped again on writing.
  testing::expectRoundTrip<SecondFactorCredentialDTO>(R"("{\"id\":\"k\"}")");
}

TEST(SecondFactorEnums, FallbacksAndStrictness) {
  // Matching is exact, case included, so TOTP is not totp. An unfamiliar method, even an empty
  // one, reads as unknown instead of failing the record around it.
  for (const char* text : {R"("TOTP")", R"("email")", R"("")", R"("unknown")"}) {
    EXPECT_EQ(testing::decodeOk<SecondFactorMethodDTO>(text), SecondFactorMethodDTO::unknown);
  }
  // The text originally received is not kept: a method that fell back is written as unknown.
  EXPECT_EQ(encodeJson(SecondFactorMethodDTO::unknown), R"("unknown")");
  // The origin has no fallback, so a wrong capital is an error here, unlike in the method above.
  EXPECT_FALSE(decodeJson<SecondFactorOriginDTO>(R"("Register")").has_value());
  EXPECT_EQ(testing::decodeOk<SecondFactorOriginDTO>(R"("register")"),
            SecondFactorOriginDTO::register_);
  EXPECT_EQ(testing::decodeOk<SecondFactorOutcomeDTO>(R"("brandNew")"),
            SecondFactorOutcomeDTO::unknown);
  EXPECT_EQ(testing::decodeOk<SecondFactorReleaseOutcomeDTO>(R"("later")"),
            SecondFactorReleaseOutcomeDTO::unknown);
}

TEST(SecondFactorAttempt, Coding) {
  // The rows include an empty attemptId, which is allowed, an empty allowedMethods list, which has
  // to survive as a list, and the largest 32-bit retryAfterSeconds.
  for (
      const char* text : {
          R"({"attemptId":"a1","finished":true,"outcome":"sent","codeLength":6})",
          R"({"attemptId":"","finished":false})",
          R"({"attemptId":"a","finished":true,"outcome":"listed","factors":["totp","unknown"],"allowedMethods":[]})",
          R"({"attemptId":"a","finished":true,"outcome":"totpSetup","totp":{"uri":"otpauth://x","secret":"S"}})",
          R"({"attemptId":"a","finished":true,"outcome":"keyChallenge","securityKey":{"options":"{}","relyingPartyId":"rp"}})",
          R"({"attemptId":"a","finished":true,"outcome":"signInAgain","retryAfterSeconds":4294967295,"reason":"notPending","completion":"ordinaryLogin","email":"e"})",
      }) {
    testing::expectRoundTrip<SecondFactorAttemptDTO>(text);
  }
  // An unfamiliar factor stays in the list as unknown and is not dropped, so the list keeps its
  // length.
  auto newer = testing::decodeOk<SecondFactorAttemptDTO>(
      R"({"attemptId":"a","finished":true,"outcome":"teleported","factors":["carrierPigeon"]})");
  EXPECT_EQ(newer.outcome, SecondFactorOutcomeDTO::unknown);
  EXPECT_EQ(newer.factors, std::vector{SecondFactorMethodDTO::unknown});
  EXPECT_EQ(newer.description(), "SecondFactorAttemptDTO(finished: true, outcome: unknown)");
  EXPECT_EQ(SecondFactorAttemptDTO{"a"}.description(),
            "SecondFactorAttemptDTO(finished: false, outcome: nil)");

  // Both values start as copies of newer, so the order of factors is the one difference between
  // them, and equality must notice it.
  auto reordered = newer;
  reordered.factors = std::vector{SecondFactorMethodDTO::totp, SecondFactorMethodDTO::otpEmail};
  auto swapped = reordered;
  swapped.factors = std::vector{SecondFactorMethodDTO::otpEmail, SecondFactorMethodDTO::totp};
  EXPECT_NE(reordered, swapped);
}

TEST(SecondFactorAttempt, AttemptIdCountsCharactersAndBoundsBytes) {
  const std::string accented = "\xc3\xa9";  // one character, two bytes
  // A woman, a zero-width joiner and a girl take 4 + 3 + 4 = 11 bytes yet count as one character.
  // Sixty-four of them are 704 bytes and still valid, so the byte bound cannot be lower than that.
  const std::string family = "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";  // one cluster
  struct Row {
    std::string id;
    bool valid;
  };
  std::string sixtyFourFamilies;
  for (int i = 0; i < 64; ++i) sixtyFourFamilies += family;
  // One e with 600 two-byte marks is a single character but 1 + 600 * 2 = 1201 bytes. It passes
  // the character count, so the byte bound is what refuses it.
  std::string oneHugeCluster = "e";
  for (int i = 0; i < 600; ++i) oneHugeCluster += "\xcc\x81";  // combining marks: 1 cluster
  const Row rows[] = {
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {[&] {
         std::string s;
         for (int i = 0; i < 64; ++i) s += accented;
         return s;
       }(),
       true},
      {sixtyFourFamilies, true},
      {sixtyFourFamilies + "a", false},
      {oneHugeCluster, false},
  };
  for (const auto& row : rows) {
    auto decoded =
        decodeJson<SecondFactorAttemptDTO>(R"({"attemptId":")" + row.id + R"(","finished":true})");
    // A mismatch has to stop the test, since error() below may be read only on a refused result.
    // The size is printed because the ids themselves are long or unreadable.
    ASSERT_EQ(decoded.has_value(), row.valid) << row.id.size();
    if (!row.valid) {
      EXPECT_EQ(decoded.error().path, "attemptId");
      // Either limit gives this same message, so the huge single character is also reported as
      // being over 64 characters.
      EXPECT_EQ(decoded.error().description, "A second-factor attemptId is at most 64 characters.");
    }
  }
}

TEST(SecondFactorRecords, RefusesBadInput) {
  // Falling back to unknown covers unfamiliar strings only: the number 3 among the factors is a
  // typeMismatch, and its path carries the index, factors[1].
  const BadCase attempts[] = {
      {R"({"finished":true})", Kind::missingMember, "attemptId"},
      {R"({"attemptId":"a"})", Kind::missingMember, "finished"},
      {R"({"attemptId":"a","finished":"yes"})", Kind::typeMismatch, "finished"},
      {R"({"attemptId":"a","finished":true,"retryAfterSeconds":4294967296})", Kind::dataCorrupted,
       "retryAfterSeconds"},
      {R"({"attemptId":"a","finished":true,"securityKey":{"options":"{}"}})", Kind::missingMember,
       "securityKey.relyingPartyId"},
      {R"({"attemptId":"a","finished":true,"totp":{"uri":"u"}})", Kind::missingMember,
       "totp.secret"},
      {R"({"attemptId":"a","finished":true,"factors":["totp",3]})", Kind::typeMismatch,
       "factors[1]"},
  };
  for (const auto& c : attempts) testing::expectRefused<SecondFactorAttemptDTO>(c);
}

TEST(SecondFactorRecords, TextFormsHideSecrets) {
  // Dereferencing make's result needs a valid value, so the code uses real digits where the other
  // secrets can be MARKER.
  auto code = *SecondFactorCodeDTO::make("424242");
  auto credential = *SecondFactorCredentialDTO::make("MARKER");
  SecondFactorRedactedText text("MARKER");
  EXPECT_EQ(code.description(), "SecondFactorCodeDTO(<redacted>)");
  EXPECT_EQ(credential.debugDescription(), "SecondFactorCredentialDTO(<redacted>)");
  EXPECT_EQ(text.description(), "<redacted>");
  // The dump keeps the member's name and masks its value. The extra parentheses keep the commas in
  // the braces from splitting the macro's arguments.
  EXPECT_EQ(code.debugDump(), (DebugDump{{"digits", "<redacted>"}}));
  EXPECT_EQ(credential.debugDump(), (DebugDump{{"json", "<redacted>"}}));
  EXPECT_EQ(text.debugDump(), (DebugDump{{"text", "<redacted>"}}));
  SecondFactorStepUpDTO stepUp{true,
                               "MARKER",
                               "MARKER",
                               30,
                               SecondFactorOriginDTO::register_,
                               SecondFactorAttemptDTO{"MARKER"}};
  EXPECT_EQ(stepUp.description(), "SecondFactorStepUpDTO(<redacted>)");
  SecondFactorReleaseDTO release{SecondFactorReleaseOutcomeDTO::notReleasable, "MARKER", true};
  // Just the outcome is printed; the marker and the flag are left out.
  EXPECT_EQ(release.description(), "SecondFactorReleaseDTO(notReleasable)");
  EXPECT_EQ(SecondFactorStepUpDTO::nothingHeld(), SecondFactorStepUpDTO{});
}

}  // namespace
}  // namespace orvane::contract
