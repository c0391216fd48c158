// The kit's identity provider: its configuration section is checked like the rest (a bad value
// refused naming the field), and a login registers a device only with a token the provider's
// key really signed, from its issuer, for the kit's client, and not expired.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sodium.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/devnet/config.h"
#include "cmd/devnet/idp.h"

namespace orvane::devnet {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Returns the file byte for byte. If it can't be opened the result is empty text, and json::parse
// in with_idp() then throws.
std::string sample_text() {
  std::ifstream in(std::string(ORVANE_SOURCE_DIR) + "/cmd/devnet/sample.json");
  return {std::istreambuf_iterator<char>(in), {}};
}

// A valid configuration with the section added, built anew on each call so that tests can edit
// their copy. Braces round plain strings, as in `flows` and `users`, become a JSON list; braces
// round pairs that start with a string become an object.
json with_idp() {
  auto doc = json::parse(sample_text());
  doc["identity_provider"] = {{"client_id", "orvane-devnet"},
                              {"flows", {"pkce", "device"}},
                              {"redirect_port", 53180},
                              {"users", {"alice", "bob"}}};
  // The account must be one listed in `users`, and this member needs the section to exist. Only
  // the first device gets one, which leaves device "b" to show the case without an account.
  doc["devices"][0]["user"] = "alice";
  return doc;
}

TEST(DevnetIdpConfig, TheSectionParses) {
  auto config = parse_config(with_idp().dump());
  ASSERT_TRUE(config) << config.error();
  ASSERT_TRUE(config->identity_provider);
  EXPECT_EQ(config->identity_provider->client_id, "orvane-devnet");
  EXPECT_TRUE(config->identity_provider->offers(SsoFlow::pkce));
  EXPECT_TRUE(config->identity_provider->offers(SsoFlow::device));
  EXPECT_EQ(config->identity_provider->redirect_port, 53180);
  EXPECT_EQ(config->device("a")->user, "alice");
  EXPECT_EQ(config->device("b")->user, "");
  EXPECT_EQ(config->identity_provider->totp_of("alice"), nullptr);
  // A second factor's secret is one of the secrets a run must never write out, and is replaced
  // by a fresh one like the others.
  auto demanding = with_idp();
  // One braced pair makes an object from account to secret. The secret has 24 base32 characters,
  // above the minimum of 16; the 8-character one in the table of bad values is refused.
  demanding["identity_provider"]["totp"] = {{"alice", "JBDUJ6KNLOQU7WGFHDTLU1RE"}};
  auto strict = parse_config(demanding.dump());
  ASSERT_TRUE(strict) << strict.error();
  ASSERT_NE(strict->identity_provider->totp_of("alice"), nullptr);
  const auto secrets = strict->secrets();
  // secrets() lists what must be kept out of written output, so a second factor missing from it
  // could be written out unnoticed.
  EXPECT_NE(std::find(secrets.begin(), secrets.end(), "JBDUJ6KNLOQU7WGFHDTLU1RE"), secrets.end());
  // with_fresh_secrets() takes and returns configuration text, so the result is parsed again,
  // which also proves that the generated secret meets the parser's own rules.
  auto fresh = with_fresh_secrets(demanding.dump());
  ASSERT_TRUE(fresh) << fresh.error();
  auto refreshed = parse_config(*fresh);
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_NE(refreshed->identity_provider->totp_of("alice")->reveal(), "JBDUJ6KNLOQU7WGFHDTLU1RE");
  // Without the section nothing changes.
  auto plain = parse_config(sample_text());
  // The unedited sample is the control: it parses, and its missing section stays unset instead of
  // being filled with defaults.
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->identity_provider);
}

TEST(DevnetIdpConfig, BadValuesAreRefusedNamingTheField) {
  // `edit` breaks one thing in a valid document and `error` is how the message must begin. The
  // last row removes the whole section but leaves the first device's `user`, so the complaint is
  // about the device and not about the section.
  const struct {
    const char* name;
    std::function<void(json&)> edit;
    const char* error;
  } cases[] = {
      {"unknown field", [](json& d) { d["identity_provider"]["secret"] = "x"; },
       "configuration.identity_provider: unknown field \"secret\""},
      {"not an object", [](json& d) { d["identity_provider"] = "yes"; },
       "configuration.identity_provider: must be an object"},
      {"no client", [](json& d) { d["identity_provider"].erase("client_id"); },
       "configuration.identity_provider.client_id: missing"},
      {"client with a space", [](json& d) { d["identity_provider"]["client_id"] = "a b"; },
       "configuration.identity_provider.client_id: must be"},
      {"empty client", [](json& d) { d["identity_provider"]["client_id"] = ""; },
       "configuration.identity_provider.client_id: must be"},
      {"no flows", [](json& d) { d["identity_provider"]["flows"] = json::array(); },
       "configuration.identity_provider.flows: at least one"},
      {"unknown flow", [](json& d) { d["identity_provider"]["flows"] = {"implicit"}; },
       "configuration.identity_provider.flows: each must be"},
      {"flow twice", [](json& d) { d["identity_provider"]["flows"] = {"pkce", "pkce"}; },
       "configuration.identity_provider.flows: \"pkce\" twice"},
      {"flows not a list", [](json& d) { d["identity_provider"]["flows"] = "pkce"; },
       "configuration.identity_provider.flows: must be a list of strings"},
      {"privileged port", [](json& d) { d["identity_provider"]["redirect_port"] = 80; },
       "configuration.identity_provider.redirect_port: must be a port"},
      {"port too large", [](json& d) { d["identity_provider"]["redirect_port"] = 70000; },
       "configuration.identity_provider.redirect_port: must be a port"},
      {"port as text", [](json& d) { d["identity_provider"]["redirect_port"] = "53180"; },
       "configuration.identity_provider.redirect_port: must be a port"},
      {"no accounts", [](json& d) { d["identity_provider"]["users"] = json::array(); },
       "configuration.identity_provider.users: at least one"},
      {"bad account", [](json& d) { d["identity_provider"]["users"] = {"Alice Smith"}; },
       "configuration.identity_provider.users: an account must be"},
      {"account twice", [](json& d) { d["identity_provider"]["users"] = {"alice", "alice"}; },
       "configuration.identity_provider.users: \"alice\" twice"},
      {"second factor of an unknown account",
       [](json& d) { d["identity_provider"]["totp"] = {{"carol", "JBDUJ6KNLOQU7WGFHDTLU1RE"}}; },
       "configuration.identity_provider.totp: no such account"},
      {"second factor not base32",
       [](json& d) { d["identity_provider"]["totp"] = {{"alice", "jbswy3dpehpk3pxp-0189"}}; },
       "configuration.identity_provider.totp.alice: must be base32"},
      {"second factor too short",
       [](json& d) { d["identity_provider"]["totp"] = {{"alice", "JBSWY3DP"}}; },
       "configuration.identity_provider.totp.alice: shorter than 16"},
      {"second factors not an object", [](json& d) { d["identity_provider"]["totp"] = {"alice"}; },
       "configuration.identity_provider.totp: must be an object"},
      {"device of an unknown account", [](json& d) { d["devices"][0]["user"] = "carol"; },
       "configuration.devices[0].user: no such account"},
      {"device account not a label", [](json& d) { d["devices"][0]["user"] = "../x"; },
       "configuration.devices[0].user: must be"},
      {"device account without a provider",
       [](json& d) { d.erase("identity_provider"); },
       "configuration.devices[0].user: the configuration has no identity_provider"},
  };
  for (const auto& c : cases) {
    // A fresh document for each row; on a shared one the edits would pile up and an earlier fault
    // would hide the one under test.
    auto doc = with_idp();
    c.edit(doc);
    auto parsed = parse_config(doc.dump());
    ASSERT_FALSE(parsed) << c.name;
    // rfind with position 0 matches at the start of the text or not at all, so the message has to
    // open with the field's path and not just mention it.
    EXPECT_EQ(parsed.error().rfind(c.error, 0), 0u) << c.name << ": " << parsed.error();
  }
}

// Base64 in the URL alphabet without padding, the encoding that JSON Web Tokens and key sets use
// for their binary parts.
std::string b64url(const std::string& bytes) {
  // The length from libsodium includes the terminating NUL: 3 bytes need 4 characters, so the
  // buffer is 5 long.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // Cuts the string at the NUL, 5 back to 4 in that example. Left in, the NUL would become part of
  // the token and spoil both its text and what is signed.
  out.resize(std::strlen(out.c_str()));
  return out;
}

// An RSA signing key as an identity provider holds it, with its public half as a key set entry.
class Signer {
 public:
  explicit Signer(std::string kid, unsigned bits = 2048) : kid_(std::move(kid)) {
    // Each Signer generates its own key pair, so two of them given the same `kid` still hold
    // different keys. That is what the test of a stranger's signature relies on.
    key_ = EVP_RSA_gen(bits);
  }
  ~Signer() { EVP_PKEY_free(key_); }
  // The object owns the key and frees it in its destructor; a copy would free the same key twice.
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // Gives the public modulus and exponent only, as a key set entry that TokenVerifier can read.
  // Tests change members of the returned copy to make entries that must be rejected.
  json jwk() const {
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    // With a null pointer passed in, OpenSSL allocates the number and the caller owns it, hence
    // the two BN_free calls below.
    EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_RSA_E, &e);
    // Big-endian bytes without leading zeros, as a key set requires. A 2048-bit modulus gives 256
    // bytes; the exponent 65537 gives the three bytes 01 00 01, which encode as "AQAB".
    auto bytes = [](BIGNUM* bn) {
      std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
      BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
      return out;
    };
    json out = {{"kty", "RSA"}, {"kid", kid_}, {"use", "sig"}, {"alg", "RS256"},
                {"n", b64url(bytes(n))}, {"e", b64url(bytes(e))}};
    BN_free(n);
    BN_free(e);
    return out;
  }

  // Signs with RSA and SHA-256 whatever the header claims, and takes header and claims as they
  // are. A test can therefore give a token a wrong algorithm, key id or claim and still have a
  // genuine signature, so that the refusal must come from the field it changed.
  std::string sign(const json& header, const json& claims) const {
    // The signature covers the encoded text, including the dot between the parts, and not the JSON
    // itself. Exchanging the claims part afterwards thus breaks it.
    const std::string input = b64url(header.dump()) + "." + b64url(claims.dump());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t length = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_);
    // The first call has no output buffer and reports only how much room is needed; the second one
    // signs.
    EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                   input.size());
    std::string signature(length, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(ctx);
    // The first call gives an upper bound and the second the real length, so the string is cut to
    // what was written. For a 2048-bit key both are 256 bytes.
    signature.resize(length);
    return input + "." + b64url(signature);
  }
  const std::string& kid() const { return kid_; }

 private:
  std::string kid_;
  EVP_PKEY* key_ = nullptr;
};

constexpr const char* kIssuer = "https://198.18.0.1:4443";
constexpr const char* kAudience = "orvane-devnet";

// Holds two signers and a fixed time for the token tests. A test starts from header() and
// claims(), which together are acceptable, changes its own copy and signs it, and then hands the
// token and `now_` to a verifier that knows the provider's key alone.
class DevnetTokens : public ::testing::Test {
 protected:
  // Runs once for the whole suite, because generating RSA keys is slow. The tests share the two
  // signers and must leave them unchanged.
  static void SetUpTestSuite() {
    // sodium_init returns 0 the first time, 1 if the library is already initialised and -1 on
    // failure, so a 1 is no error.
    ASSERT_GE(sodium_init(), 0);
    provider = new Signer("k1");
    stranger = new Signer("k1");  // the same key id, another key
  }
  static void TearDownTestSuite() {
    delete provider;
    delete stranger;
  }
  static inline Signer* provider = nullptr;
  static inline Signer* stranger = nullptr;

  // The key set holds the provider's key and not the stranger's, although both carry the id "k1".
  TokenVerifier verifier() {
    auto made = TokenVerifier::make(json{{"keys", {provider->jwk()}}}.dump(), kIssuer, kAudience);
    EXPECT_TRUE(made) << made.error();
    return std::move(*made);
  }
  json header() const { return {{"alg", "RS256"}, {"kid", provider->kid()}, {"typ", "JWT"}}; }
  // Valid from `now_` for one hour. There is no `nbf`, so a token without one has to be accepted.
  json claims() const {
    return {{"iss", kIssuer}, {"aud", kAudience}, {"sub", "alice"}, {"email", "alice@example.test"},
            {"iat", seconds(now_)}, {"exp", seconds(now_ + 1h)}};
  }
  static long long seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  }
  // Time is passed to verify() as an argument, so this fixed value makes the expiry checks
  // independent of the machine's clock. With it `iat` is 1800000000 and `exp` is 1800003600.
  const std::chrono::system_clock::time_point now_ =
      std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
};

TEST_F(DevnetTokens, ATokenTheProviderSignedGivesItsAccount) {
  auto v = verifier();
  auto identity = v.verify(provider->sign(header(), claims()), now_);
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(identity->subject, "alice");
  EXPECT_EQ(identity->email, "alice@example.test");
  // An audience list naming the client, a token without a key id, and one just inside the skew.
  auto listed = claims();
  // `aud` may be one string or a list, and for a list it is enough that the client is among the
  // entries.
  listed["aud"] = {"other", kAudience};
  EXPECT_TRUE(v.verify(provider->sign(header(), listed), now_));
  auto bare = header();
  // Without a key id the verifier has no name to look up, and must still find the right key in its
  // set.
  bare.erase("kid");
  EXPECT_TRUE(v.verify(provider->sign(bare, claims()), now_));
  auto late = claims();
  // The token ran out 30 seconds before `now_` and still passes, while the one 2 minutes old in
  // the next test does not, so the tolerated clock difference lies between those two.
  late["exp"] = seconds(now_ - 30s);
  EXPECT_TRUE(v.verify(provider->sign(header(), late), now_));
}

TEST_F(DevnetTokens, AnyOtherTokenIsRefusedWithAReason) {
  auto v = verifier();
  const auto good = provider->sign(header(), claims());
  // The last dot separates the signature. substr(0, dot) is the signed text, substr(0, dot + 1)
  // the same with an empty signature part, and substr(dot) the signature with its dot.
  const auto dot = good.rfind('.');
  auto tampered_claims = claims();
  tampered_claims["sub"] = "mallory";
  // The original header and signature round other claims, which is what a change made after
  // signing looks like.
  const std::string resigned_claims = good.substr(0, good.find('.') + 1) +
                                      b64url(tampered_claims.dump()) + good.substr(dot);
  // `error` is a part of the expected message, so a row also fixes which check refuses the token.
  // For "alg none" the algorithm is named and not the signature, and that row has a non-empty
  // third part so that it isn't turned away for its shape.
  const struct {
    const char* name;
    std::string token;
    const char* error;
  } cases[] = {
      {"empty", "", "no token"},
      {"two parts", good.substr(0, dot), "not a signed JSON Web Token"},
      {"four parts", good + ".x", "not a signed JSON Web Token"},
      {"no signature", good.substr(0, dot + 1), "not a signed JSON Web Token"},
      {"not base64", "e!J.eyJ.abc", "not a signed JSON Web Token"},
      {"too large", std::string(kMaxIdentityTokenBytes + 1, 'a'), "too large"},
      {"claims changed after signing", resigned_claims, "signature does not verify"},
      {"another key under the same id", stranger->sign(header(), claims()),
       "signature does not verify"},
      {"an unknown key id", [&] {
         auto h = header();
         // The signature is genuine, so the refusal can come only from the id. The stranger's
         // token is the reverse: its id is known, and the signature fails.
         h["kid"] = "k2";
         return provider->sign(h, claims());
       }(), "names a key the provider does not publish"},
      {"alg none", b64url(json{{"alg", "none"}}.dump()) + "." + b64url(claims().dump()) + ".c2ln",
       "algorithm is not RS256"},
      {"alg HS256", [&] {
         auto h = header();
         // Still signed with RSA by the provider's own key, so accepting it would mean that the
         // header's algorithm had been ignored.
         h["alg"] = "HS256";
         return provider->sign(h, claims());
       }(), "algorithm is not RS256"},
      {"header not JSON", b64url("[1,") + good.substr(good.find('.')), "header does not parse"},
      {"another issuer", [&] {
         auto c = claims();
         // Only the port differs from kIssuer, so comparing the host alone would not be enough.
         c["iss"] = "https://198.18.0.1:4444";
         return provider->sign(header(), c);
       }(), "another issuer"},
      {"another audience", [&] {
         auto c = claims();
         c["aud"] = "someone-else";
         return provider->sign(header(), c);
       }(), "another audience"},
      {"audience list without us", [&] {
         auto c = claims();
         c["aud"] = {"a", "b"};
         return provider->sign(header(), c);
       }(), "another audience"},
      {"expired", [&] {
         auto c = claims();
         c["exp"] = seconds(now_ - 2min);
         return provider->sign(header(), c);
       }(), "has expired"},
      {"no expiry", [&] {
         auto c = claims();
         // A token without an expiry is refused instead of being valid for ever. An `exp` that is
         // not a number gets the same answer.
         c.erase("exp");
         return provider->sign(header(), c);
       }(), "has no expiry"},
      {"expiry as text", [&] {
         auto c = claims();
         c["exp"] = "never";
         return provider->sign(header(), c);
       }(), "has no expiry"},
      {"not yet valid", [&] {
         auto c = claims();
         // Ten minutes ahead is well beyond the tolerance, which the row for `iat` below also
         // depends on.
         c["nbf"] = seconds(now_ + 10min);
         return provider->sign(header(), c);
       }(), "not valid yet"},
      {"issued in the future", [&] {
         auto c = claims();
         c["iat"] = seconds(now_ + 10min);
         return provider->sign(header(), c);
       }(), "issued in the future"},
      {"no subject", [&] {
         auto c = claims();
         c.erase("sub");
         return provider->sign(header(), c);
       }(), "names no subject"},
      {"empty subject", [&] {
         auto c = claims();
         c["sub"] = "";
         return provider->sign(header(), c);
       }(), "names no subject"},
  };
  for (const auto& c : cases) {
    auto verdict = v.verify(c.token, now_);
    ASSERT_FALSE(verdict) << c.name;
    EXPECT_NE(verdict.error().find(c.error), std::string::npos) << c.name << ": " << verdict.error();
    // The reason never repeats the token.
    if (c.token.size() > 20) {
      // Error messages may end up in logs, and a token gives access to whoever holds it. The
      // length condition is needed as well as useful: searching for empty text succeeds at
      // position 0, so the empty token would fail this check.
      EXPECT_EQ(verdict.error().find(c.token.substr(0, 20)), std::string::npos) << c.name;
    }
  }
}

TEST_F(DevnetTokens, AKeySetWithoutAUsableSigningKeyIsRefused) {
  // A complete and working key whose one fault is its size, half the 2048 bits of the accepted
  // one.
  Signer weak("w", 1024);
  // No row leaves a usable RSA signing key, so make() has to fail at the start instead of giving a
  // verifier that would refuse every token later.
  const struct {
    const char* name;
    std::string jwks;
  } cases[] = {
      {"not JSON", "{"},
      {"no keys", "{}"},
      {"keys not a list", R"({"keys": {}})"},
      {"empty", R"({"keys": []})"},
      {"an EC key", R"({"keys": [{"kty": "EC", "crv": "P-256", "x": "AA", "y": "AA"}]})"},
      {"an encryption key", [&] {
         auto k = provider->jwk();
         // The key itself is the one accepted elsewhere, so the refusal shows that its declared
         // use is respected. The next row does the same with its declared algorithm.
         k["use"] = "enc";
         return json{{"keys", {k}}}.dump();
       }()},
      {"another algorithm", [&] {
         auto k = provider->jwk();
         k["alg"] = "RS512";
         return json{{"keys", {k}}}.dump();
       }()},
      {"a 1024-bit key", json{{"keys", {weak.jwk()}}}.dump()},
      {"modulus not base64", R"({"keys": [{"kty": "RSA", "n": "!!", "e": "AQAB"}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(TokenVerifier::make(c.jwks, kIssuer, kAudience)) << c.name;
  }
  EXPECT_FALSE(TokenVerifier::make(json{{"keys", {provider->jwk()}}}.dump(), "", kAudience));
  // One byte over the bound for a key set.
  EXPECT_FALSE(TokenVerifier::make(std::string(kMaxKeySetBytes + 1, ' '), kIssuer, kAudience));
}

}  // namespace
}  // namespace orvane::devnet
