/*
 * Turns a provider's JSON key set into RSA public keys and checks signed tokens against them. make
 * parses the set once and succeeds only if at least one key is usable; the verifier it returns
 * holds those keys with the expected issuer and audience. verify splits and decodes the token,
 * picks candidate keys by key id, checks the signature, and parses the claims only once that
 * holds. Failures come back as text in tl::expected, and verify changes no state of the verifier.
 */
#include "cmd/devnet/idp.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <sodium.h>

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::devnet {
namespace {

using json = nlohmann::json;
using Fail = tl::unexpected<std::string>;

// Counts the keys kept, so skipped entries do not use it up. It also bounds how many signature
// checks one token can cost in verify.
constexpr std::size_t kMaxKeys = 16;

// Decodes unpadded URL-safe base64 strictly: the whole text must decode, or the result is nullopt.
// Empty text gives an empty string instead, so callers that need content test for that themselves.
std::optional<std::string> base64url(std::string_view text) {
  if (text.empty()) return std::string();
  // Slack covers the integer division: 4 characters get 4 * 3 / 4 + 3 = 6 bytes for 3 decoded
  // ones, and the resize below drops the rest.
  std::string out(text.size() * 3 / 4 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium stops at the first foreign character and still reports success,
  // so end must be compared with the end of the text. That comparison refuses a trailing '=' or
  // line break.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// An RSA public key from its modulus and exponent (big-endian bytes).
Pkey rsa_key(const std::string& n, const std::string& e) {
  // The parameter builder only refers to these numbers until OSSL_PARAM_BLD_to_param, so they must
  // outlive that call. The int casts rely on make bounding n to 1024 bytes and e to 8.
  BIGNUM* bn_n = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr);
  BIGNUM* bn_e = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* key = nullptr;
  if (bn_n && bn_e && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
      (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr &&
      EVP_PKEY_fromdata_init(ctx) == 1) {
    if (EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
  }
  // Success and failure both come through here. Each of these calls accepts null, so steps that
  // were not reached need no test; only key survives, null on failure.
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_n);
  BN_free(bn_e);
  return Pkey(key);
}

bool verify_rs256(EVP_PKEY* key, std::string_view signed_part, const std::string& signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  // EVP_DigestVerify can return a negative value on error, which a plain truth test would take for
  // a match, hence the comparison with 1.
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(signed_part.data()),
                       signed_part.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

std::optional<json> json_object(const std::string& text) {
  auto parsed = json::parse(text, nullptr, false);
  // With exceptions off, bad JSON comes back as a discarded value. Arrays and scalars are refused
  // as well, because value() throws on them.
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// A NumericDate claim as seconds, or nullopt when absent or not a number.
std::optional<long long> seconds_claim(const json& claims, const char* name) {
  const auto it = claims.find(name);
  if (it == claims.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  // The negated range also catches NaN, and the bound keeps the cast and the skew arithmetic in
  // verify from overflowing. Fractions are cut: 1700000000.9 becomes 1700000000.
  if (!(value > -1e12 && value < 1e12)) return std::nullopt;
  return static_cast<long long>(value);
}

}  // namespace

struct TokenVerifier::Keys {
  std::vector<std::pair<std::string, Pkey>> by_id;  // key id (may be empty) -> key
};

// unique_ptr can delete a Keys only where the struct is complete, so these are defaulted here,
// below its definition, and not in the header.
TokenVerifier::~TokenVerifier() = default;
TokenVerifier::TokenVerifier(TokenVerifier&&) noexcept = default;
TokenVerifier& TokenVerifier::operator=(TokenVerifier&&) noexcept = default;

tl::expected<TokenVerifier, std::string> TokenVerifier::make(std::string_view jwks,
                                                             std::string issuer,
                                                             std::string audience) {
  if (jwks.size() > kMaxKeySetBytes) return Fail("the key set is too large");
  auto set = json::parse(jwks, nullptr, false);
  if (set.is_discarded() || !set.is_object() || !set.contains("keys") || !set["keys"].is_array()) {
    return Fail("the key set is not a JSON Web Key Set");
  }
  // verify reads a missing iss as an empty string, so an empty issuer would match a token that
  // names none.
  if (issuer.empty() || audience.empty()) return Fail("an issuer and an audience are needed");
  TokenVerifier v;
  v.keys_ = std::make_unique<Keys>();
  v.issuer_ = std::move(issuer);
  v.audience_ = std::move(audience);
  for (const auto& k : set["keys"]) {
    if (v.keys_->by_id.size() >= kMaxKeys) break;
    if (!k.is_object() || k.value("kty", "") != "RSA") continue;
    // use and alg are optional in a published key: absent ones pass, and a different value rules
    // the key out.
    if (k.contains("use") && k.value("use", "") != "sig") continue;
    if (k.contains("alg") && k.value("alg", "") != "RS256") continue;
    if (!k.contains("n") || !k["n"].is_string() || !k.contains("e") || !k["e"].is_string()) continue;
    // The limits below count decoded bytes: 256 is 2048 bits, 1024 is 8192. The common exponent
    // 65537 takes 3.
    auto n = base64url(k["n"].get<std::string>());
    auto e = base64url(k["e"].get<std::string>());
    // Under 2048 bits is not a key a provider signs with today.
    if (!n || !e || n->size() < 256 || n->size() > 1024 || e->empty() || e->size() > 8) continue;
    auto key = rsa_key(*n, *e);
    if (!key) continue;
    const std::string kid = k.contains("kid") && k["kid"].is_string() ? k["kid"].get<std::string>() : "";
    v.keys_->by_id.emplace_back(kid, std::move(key));
  }
  if (v.keys_->by_id.empty()) return Fail("the key set has no RSA signing key");
  return v;
}

tl::expected<VerifiedIdentity, std::string> TokenVerifier::verify(
    std::string_view token, std::chrono::system_clock::time_point now) const {
  if (token.empty()) return Fail("no token");
  if (token.size() > kMaxIdentityTokenBytes) return Fail("the token is too large");
  // For "a.b.c" dot1 is 1 and dot2 is 3, and the signature covers "a.b", the text still encoded. A
  // missing first dot makes dot2 npos too, so one test catches both.
  const auto dot1 = token.find('.');
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return Fail("the token is not a signed JSON Web Token");
  }
  auto header_text = base64url(token.substr(0, dot1));
  auto claims_text = base64url(token.substr(dot1 + 1, dot2 - dot1 - 1));
  auto signature = base64url(token.substr(dot2 + 1));
  if (!header_text || !claims_text || !signature || signature->empty()) {
    return Fail("the token is not a signed JSON Web Token");
  }
  auto header = json_object(*header_text);
  if (!header) return Fail("the token's header does not parse");
  // Only the algorithm the provider signs with: never "none", never a MAC keyed by public data.
  if (header->value("alg", "") != "RS256") return Fail("the token's algorithm is not RS256");
  const std::string kid = header->contains("kid") && (*header)["kid"].is_string()
                              ? (*header)["kid"].get<std::string>()
                              : "";
  bool signed_ok = false;
  bool key_found = false;
  // An id missing on either side rules nothing out, so such keys are tried in turn. A failed check
  // moves on to the next key, as several may share an id.
  for (const auto& [id, key] : keys_->by_id) {
    if (!kid.empty() && !id.empty() && id != kid) continue;
    key_found = true;
    if (verify_rs256(key.get(), token.substr(0, dot2), *signature)) {
      signed_ok = true;
      break;
    }
  }
  if (!key_found) return Fail("the token names a key the provider does not publish");
  if (!signed_ok) return Fail("the token's signature does not verify");

  auto claims = json_object(*claims_text);
  if (!claims) return Fail("the token's claims do not parse");
  if (claims->value("iss", "") != issuer_) return Fail("the token is from another issuer");
  const auto aud = claims->find("aud");
  bool for_us = false;
  if (aud != claims->end() && aud->is_string()) {
    for_us = aud->get<std::string>() == audience_;
  } else if (aud != claims->end() && aud->is_array()) {
    // One matching entry is enough; entries that are not strings are passed over.
    for (const auto& a : *aud) for_us = for_us || (a.is_string() && a.get<std::string>() == audience_);
  }
  if (!for_us) return Fail("the token is for another audience");
  const long long at = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const auto exp = seconds_claim(*claims, "exp");
  if (!exp) return Fail("the token has no expiry");
  // With exp 1000 and a skew of 60, the token passes up to second 1059 and is refused from 1060.
  if (*exp + kSkew.count() <= at) return Fail("the token has expired");
  // Optional, unlike exp. With nbf 1000 the token passes from second 940 on.
  if (auto nbf = seconds_claim(*claims, "nbf"); nbf && *nbf - kSkew.count() > at) {
    return Fail("the token is not valid yet");
  }
  if (auto iat = seconds_claim(*claims, "iat"); iat && *iat - kSkew.count() > at) {
    return Fail("the token was issued in the future");
  }
  const auto sub = claims->find("sub");
  // An overlong subject is refused and not cut like sid and email below, since cutting could turn
  // two accounts into one.
  if (sub == claims->end() || !sub->is_string() || sub->get_ref<const std::string&>().empty() ||
      sub->get_ref<const std::string&>().size() > 255) {
    return Fail("the token names no subject");
  }
  VerifiedIdentity out;
  out.subject = sub->get<std::string>();
  if (claims->contains("sid") && (*claims)["sid"].is_string()) {
    out.session = (*claims)["sid"].get<std::string>().substr(0, 255);
  }
  if (claims->contains("email") && (*claims)["email"].is_string()) {
    out.email = (*claims)["email"].get<std::string>().substr(0, 255);
  }
  return out;
}

}  // namespace orvane::devnet
