// The owner guard and the resume credential: digests, the profile binding (an unreadable file
// fails closed), the envelope's exact bytes, the strict reader's refusals and the size bounds.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/auth/principal.h"
#include "core/auth/resume.h"
#include "core/profile/endpoint.h"
#include "tests/support/temp_dir.h"

namespace orvane::auth {
namespace {

using C = OrvaneError::Case;

// The span borrows the text without copying it, so the string behind it must outlive every use of
// the result. The length comes from the view, not from a terminator, so zero bytes and empty text
// are carried exactly.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string text_of(const secret::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Each test gets its own temporary directory. The directory is declared before the path because
// members are initialised in declaration order and the path is built from it.
class ProfileFixture : public ::testing::Test {
 protected:
  support::TempDir dir{"orvane-auth-owner"};
  std::filesystem::path path = dir / "orvane.cfg";

  // The stream is a temporary, destroyed at the end of the statement, so the content is flushed
  // and closed before a test reads the file. Opening truncates, so each call replaces the previous
  // content.
  void write(const std::string& content) { std::ofstream(path) << content; }
  // A file as the client writes it: the management URL as its stored object.
  static std::string config(const std::string& url, const std::string& digest_member = "") {
    // The digest member is pasted in as raw JSON, so a caller brings its own quotes. That is what
    // lets a test store the number 7, or an empty string, where a digest belongs.
    std::string text = "{\"ManagementURL\":" + profile::url_object_value(url).value().dump();
    if (!digest_member.empty()) text += ",\"OwnerPrincipalDigest\":" + digest_member;
    return text + "}";
  }
  std::shared_ptr<profile::OrvaneProfile> open() { return profile::OrvaneProfile::open(path).value(); }
};

TEST(OwnerDigestTest, AuthorityIsPartOfTheDigestAndSeparated) {
  const auto a = principal::owner_digest("mgmt.example:443", "user");
  ASSERT_TRUE(a);
  // 64 digits at two per byte stand for a 32-byte digest; the next check restricts them to
  // lower-case hex.
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *principal::owner_digest("other.example:443", "user"));
  // "ab" + "c" and "a" + "bc" concatenate alike; the zero byte keeps them apart.
  EXPECT_NE(*principal::owner_digest("ab", "c"), *principal::owner_digest("a", "bc"));
  // An empty principal yields no digest at all, in line with the last row below, where a bound
  // profile and an empty principal give Unavailable rather than Mismatch.
  EXPECT_EQ(principal::owner_digest("ab", ""), std::nullopt);

  // Without a binding every principal is accepted, even an empty one. Once a digest is bound, the
  // principal must be present and must hash to it together with the authority.
  struct Row {
    std::optional<std::string> bound;
    const char* principal;
    OwnerDecision expected;
  } rows[] = {
      {std::nullopt, "", OwnerDecision::Owned},
      {std::nullopt, "user", OwnerDecision::Owned},
      {*a, "user", OwnerDecision::Owned},
      {*a, "other", OwnerDecision::Mismatch},
      {*a, "", OwnerDecision::Unavailable},
  };
  for (const auto& row : rows)
    EXPECT_EQ(principal::evaluate_owner(row.bound, "mgmt.example:443", row.principal), row.expected);
  // Case-sensitive: an upper-case stored digest never matches.
  std::string upper = *a;
  // The cast to unsigned char is needed because toupper is undefined for negative values. Only the
  // letters a to f change, since digits have no upper case.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(principal::evaluate_owner(upper, "mgmt.example:443", "user"), OwnerDecision::Mismatch);
}

TEST_F(ProfileFixture, ProfileBindingDecisions) {
  const std::string authority = "mgmt.example:443";
  const std::string digest = *principal::owner_digest(authority, "user");
  // The binding counts only when the file names the same server as the authority asked about:
  // "bound elsewhere" holds a valid digest, yet an empty principal still owns it. An empty or
  // non-string digest counts as no binding.
  struct Row {
    const char* label;
    std::optional<std::string> file;  // none: no file at all
    const char* principal;
    OwnerDecision expected;
  } rows[] = {
      {"no file", std::nullopt, "", OwnerDecision::Owned},
      {"bound, empty principal", config("https://mgmt.example:443", "\"" + digest + "\""), "",
       OwnerDecision::Unavailable},
      {"bound, owner", config("https://mgmt.example:443", "\"" + digest + "\""), "user",
       OwnerDecision::Owned},
      {"bound, other", config("https://mgmt.example:443", "\"" + digest + "\""), "intruder",
       OwnerDecision::Mismatch},
      {"bound elsewhere", config("https://other.example:443", "\"" + digest + "\""), "",
       OwnerDecision::Owned},
      {"empty digest", config("https://mgmt.example:443", "\"\""), "", OwnerDecision::Owned},
      {"digest not a string", config("https://mgmt.example:443", "7"), "", OwnerDecision::Owned},
      // An unparseable file is not "no binding": a setup key must not pass a bound profile.
      {"unparseable", std::string("{\"ManagementURL\": \"https://mgmt.example:443\", "), "",
       OwnerDecision::Unavailable},
  };
  write("{}");
  // The profile is opened once and the rows then swap the file beneath it, so the differing
  // results show that the decision follows the file as it is now, not as it was at opening.
  const auto profile = open();
  for (const auto& row : rows) {
    // Removing first leaves the path truly absent for the "no file" row. Removing a path that does
    // not exist is no error, which matters for the row that follows it.
    std::filesystem::remove(path);
    if (row.file) write(*row.file);
    EXPECT_EQ(evaluate_profile_owner(profile.get(), authority, row.principal), row.expected)
        << row.label;
  }
  EXPECT_EQ(evaluate_profile_owner(nullptr, authority, ""), OwnerDecision::Owned);
}

SsoResumeEnvelope sample() {
  SsoResumeEnvelope e;
  e.version = 1;
  e.management_authority = "mgmt.example:443";
  e.client_id = "client";
  e.audience = "";
  e.token_endpoint = "https://idp.example/token";
  e.issuer = "https://idp.example";
  e.owner_digest = "ab";
  // A quote, a backslash, a newline and a control byte each need escaping in JSON, so this token
  // exercises the writer's escapes and the reader's decoding.
  e.refresh_token.assign("refresh\"\\\n\x01");
  return e;
}

TEST(ResumeEnvelopeTest, ExactBytesAndRoundTrip) {
  const auto bytes = write_resume_envelope(sample());
  EXPECT_EQ(text_of(bytes),
            R"({"version":1,"management_authority":"mgmt.example:443","client_id":"client",)"
            R"("audience":"","token_endpoint":"https://idp.example/token",)"
            R"("issuer":"https://idp.example","owner_digest":"ab","refresh_token":"refresh\"\\\n\u0001"})");
  auto read = read_resume_envelope(bytes.span());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->refresh_token.reveal(), "refresh\"\\\n\x01");
  EXPECT_EQ(read->issuer, "https://idp.example");
}

TEST(ResumeEnvelopeTest, ReaderAcceptsTheOtherFormsAndRefusesTheRest) {
  // The version is left out so that each case can put it first, last, twice or nowhere. The text
  // has no outer commas or braces; the cases add them.
  const std::string members =
      R"("management_authority":"a","client_id":"c","audience":"","token_endpoint":"t",)"
      R"("issuer":"i","owner_digest":"o","refresh_token":"r")";
  // Surrounding whitespace, any member order and unknown members are allowed, and so is an array
  // of the eight values in field order. The escaped surrogate pair is valid because both halves
  // are there.
  const std::string accepted[] = {
      " \n{\"version\":1," + members + "}\t",
      "{" + members + ",\"version\":1,\"extra\":{\"x\":[1,2.5e3,true,null]}}",
      R"([1,"a","c","","t","i","o","r"])",
      "{\"version\":1," + members + ",\"more\":\"\\ud83d\\ude00\"}",
  };
  for (const auto& text : accepted) EXPECT_TRUE(read_resume_envelope(as_bytes(text))) << text;

  const std::string refused[] = {
      "",
      "{\"version\":1," + members + "} x",
      "{\"version\":1,\"version\":1," + members + "}",
      "{" + members + "}",
      "{\"version\":256," + members + "}",
      "{\"version\":-1," + members + "}",
      "{\"version\":1.0," + members + "}",
      "{\"version\":\"1\"," + members + "}",
      "{\"version\":1," + members + ",}",
      R"([1,"a","c","","t","i","o"])",
      R"([1,"a","c","","t","i","o","r","x"])",
      "{\"version\":1," + members + ",\"bad\":\"\\ud800\"}",
      "{\"version\":1," + members + ",\"bad\":\"\x80\"}",
      "{\"version\":1," + members + ",\"deep\":" + std::string(100, '[') + std::string(100, ']') + "}",
      "{\"version\":1,\"management_authority\":\"a\n\"," + members.substr(members.find("\"client_id")) + "}",
  };
  for (const auto& text : refused) EXPECT_FALSE(read_resume_envelope(as_bytes(text))) << text;
}

TEST(ResumeCredentialTest, FromBytesBoundsAndTextForm) {
  // The accepted sizes run from 1 to 16384 bytes, both included; an empty input and an oversized
  // one fail with the same error kind.
  struct Row {
    std::size_t size;
    bool ok;
  } rows[] = {{0, false}, {1, true}, {16384, true}, {16385, false}};
  for (const auto& row : rows) {
    const std::string bytes(row.size, 'x');
    auto made = SsoResumeCredential::from_bytes(as_bytes(bytes));
    EXPECT_EQ(made.has_value(), row.ok) << row.size;
    if (!made) {
      EXPECT_EQ(made.error().kind(), C::SsoResumeBindingMismatch);
    } else {
      // The bytes come back unchanged. A run of x is no envelope, so this step checks the size and
      // leaves parsing to the envelope reader.
      EXPECT_EQ(text_of((*made)->bytes()), bytes);
      EXPECT_EQ((*made)->debug(), "SsoResumeCredential([redacted])");
    }
  }
  auto credential = SsoResumeCredential::from_bytes(as_bytes("x")).value();
  // Only the first call reports success, so a credential can be claimed for submission once.
  EXPECT_TRUE(credential->mark_submitted());
  EXPECT_FALSE(credential->mark_submitted());
}

TEST(ResumeCaptureTest, SwitchesAndMaterial) {
  // Both switches start out true to show that a call without a provider config resets them, even
  // though the token carries a refresh token.
  std::atomic<bool> scope{true}, refresh{true};
  mgmt_client::auth::TokenInfo token;
  token.refresh_token.assign("rt");
  EXPECT_FALSE(capture_resume_material(token, nullptr, "a:443", scope, refresh));
  EXPECT_FALSE(scope);
  EXPECT_FALSE(refresh);

  mgmt_client::auth::PkceProviderConfig config;
  // Without offline_access in the requested scope the first switch is false, while the second
  // still reports the refresh token that arrived.
  config.scope = "openid email";
  EXPECT_FALSE(capture_resume_material(token, &config, "a:443", scope, refresh));
  EXPECT_FALSE(scope);
  EXPECT_TRUE(refresh);

  config.scope = "openid offline_access";
  // No issuer in a token that is no JWT: both switches, no material.
  EXPECT_FALSE(capture_resume_material(token, &config, "a:443", scope, refresh));
  EXPECT_TRUE(scope);
  EXPECT_TRUE(refresh);
}

TEST_F(ProfileFixture, EncodingNeedsABindingOnTheSameServer) {
  SsoResumeMaterial material;
  material.management_authority = "mgmt.example:443";
  material.refresh_token.assign("rt");
  write(config("https://mgmt.example:443"));
  // The profile is opened anew after each write, and the temporary pointer lives until the end of
  // the full expression, so the raw pointer stays valid during the call.
  EXPECT_EQ(encode_resume_credential(material, open().get()).error().kind(), C::PrincipalUnavailable);
  write(config("https://other.example:443", "\"d\""));
  EXPECT_EQ(encode_resume_credential(material, open().get()).error().kind(),
            C::SsoResumeBindingMismatch);
  write(config("https://mgmt.example:443", "\"d\""));
  auto encoded = encode_resume_credential(material, open().get());
  ASSERT_TRUE(encoded);
  auto envelope = read_resume_envelope((*encoded)->bytes().span());
  ASSERT_TRUE(envelope);
  // The material built here has no owner digest, so the "d" in the envelope was taken from the
  // profile file.
  EXPECT_EQ(envelope->owner_digest, "d");
  // The token alone already fills the 16384 bytes; the envelope around it pushes the total over,
  // so the limit applies to the encoded whole.
  material.refresh_token.assign(std::string(16384, 'r'));
  EXPECT_EQ(encode_resume_credential(material, open().get()).error().kind(),
            C::SsoResumeBindingMismatch);
}

}  // namespace
}  // namespace orvane::auth
