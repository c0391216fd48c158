// Checks the identity tokens devices present when they sign in by SSO: a JSON Web Token signed
// with RS256 by one of the identity provider's keys (its JSON Web Key Set), from the expected
// issuer, for the expected audience, and not expired. Only then may a login register a device.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace orvane::devnet {

inline constexpr std::size_t kMaxIdentityTokenBytes = 16 * 1024;
inline constexpr std::size_t kMaxKeySetBytes = 64 * 1024;

// What a valid token says.
struct VerifiedIdentity {
  std::string subject;  // the account
  std::string email;    // empty when the token has none
  std::string session;  // the provider's session ("sid"); empty when the token has none
};

class TokenVerifier {
 public:
  // From the provider's public key set; refuses a set with no usable RSA signing key.
  static tl::expected<TokenVerifier, std::string> make(std::string_view jwks, std::string issuer,
                                                       std::string audience);
  ~TokenVerifier();
  TokenVerifier(TokenVerifier&&) noexcept;
  TokenVerifier& operator=(TokenVerifier&&) noexcept;

  // The identity in `token`, or why it is refused (never the token itself). `now` is the wall
  // clock; a little skew is allowed either way.
  tl::expected<VerifiedIdentity, std::string> verify(std::string_view token,
                                                     std::chrono::system_clock::time_point now) const;

  static constexpr std::chrono::seconds kSkew{60};

 private:
  struct Keys;
  TokenVerifier() = default;
  std::unique_ptr<Keys> keys_;
  std::string issuer_;
  std::string audience_;
};

}  // namespace orvane::devnet
