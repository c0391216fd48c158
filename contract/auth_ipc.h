// Sign-in records and constants shared by the desktop application and the provider.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "contract/codec.h"
#include "contract/enum_text.h"

namespace orvane::contract {

namespace AuthIPC {
// Nanoseconds, as in the other constants with that suffix: 45'000'000'000 is 45 s.
inline constexpr std::uint64_t authorizationUrlTimeoutNanoseconds = 45'000'000'000;
// In seconds, unlike its neighbours: multiply by 1'000'000'000 before comparing it with them.
inline constexpr std::uint64_t corePkceTimeoutSeconds = 300;
// 330 s, which is 30 s more than the 300 s of `corePkceTimeoutSeconds`, so a wait of this length
// outlasts one of that length. Keep that order when either value changes.
inline constexpr std::uint64_t ssoResultTimeoutNanoseconds = 330'000'000'000;
inline constexpr std::uint64_t coldProbeTimeoutNanoseconds = 15'000'000'000;
inline constexpr std::uint64_t coldShortTimeoutNanoseconds = 10'000'000'000;
inline constexpr std::uint64_t coldKeepAliveIntervalNanoseconds = 20'000'000'000;
inline constexpr std::uint64_t coldTenantListTimeoutNanoseconds = 45'000'000'000;
// 335 s, 5 s above `ssoResultTimeoutNanoseconds`; raising that one alone by more than 5 s would
// turn the order round.
inline constexpr std::uint64_t coldSsoResultTimeoutNanoseconds = 335'000'000'000;
// These codes are compared as text by whoever receives them, so a changed spelling is a change for
// both the application and the provider.
inline constexpr std::string_view tunnelNotAttachedCode = "TunnelNotAttached";
inline constexpr std::string_view authUrlTimeoutCode = "AuthUrlTimeout";
inline constexpr std::string_view ssoResultTimeoutCode = "SsoResultTimeout";
inline constexpr std::string_view authCancelledCode = "AuthCancelled";
inline constexpr std::string_view noAvailableRedirectCode = "NoAvailableRedirect";
inline constexpr std::string_view invalidRedirectCode = "InvalidRedirect";
inline constexpr std::string_view noAvailableRedirectMessage =
    "no configured PKCE redirect address is available";
inline constexpr std::string_view invalidRedirectMessage = "invalid PKCE redirect URL";
}  // namespace AuthIPC

enum class SsoStartIntent { profileRegistration, interactiveTenantSession };
enum class SsoAuthCompletionKind {
  ordinaryLogin,
  interactiveRegistration,
  tenantSelectionRequired,
  interactiveTenantSession,
};
enum class SsoClearAck { cleared, noOwner, superseded, failed };

template <>
struct EnumText<SsoStartIntent> {
  // The names stand in the order of the enumerators. The array's size is fixed: one name too many
  // does not compile, but one too few does and leaves an empty text at the end.
  static constexpr std::array<std::string_view, 2> names{"profileRegistration",
                                                         "interactiveTenantSession"};
};
template <>
struct EnumText<SsoAuthCompletionKind> {
  static constexpr std::array<std::string_view, 4> names{"ordinaryLogin", "interactiveRegistration",
                                                         "tenantSelectionRequired",
                                                         "interactiveTenantSession"};
};
template <>
struct EnumText<SsoClearAck> {
  static constexpr std::array<std::string_view, 4> names{"cleared", "noOwner", "superseded",
                                                         "failed"};
};

struct SsoIdentityDTO {
  std::string email;

  // Fixed text that never reads `email`, so the record can be logged whatever it holds.
  std::string description() const { return "SsoIdentityDTO(email: <redacted>)"; }
  std::string debugDescription() const { return description(); }
  bool operator==(const SsoIdentityDTO&) const = default;
};

struct SsoAuthCompletionDTO {
  SsoAuthCompletionKind kind = SsoAuthCompletionKind::ordinaryLogin;
  // Nothing ties the identity to the kind: the reader accepts each kind with or without one, so
  // test it before use.
  std::optional<SsoIdentityDTO> identity;

  // True for three of the four kinds. The test is made against `ordinaryLogin` alone, so a kind
  // added later counts as retaining the session unless this line is changed.
  bool retainsTenantSession() const { return kind != SsoAuthCompletionKind::ordinaryLogin; }
  // Follows `retainsTenantSession` exactly: `tenantSelectionRequired` gives true for both,
  // `ordinaryLogin` false for both.
  bool requiresOrganizationResolution() const { return retainsTenantSession(); }
  std::string description() const;
  std::string debugDescription() const { return description(); }
  bool operator==(const SsoAuthCompletionDTO&) const = default;
};

// The first answer to a started sign-in. It has no JSON form of its own.
class BeginSsoAuthResult {
 public:
  struct AuthorizationUrl {
    std::string url;
    bool operator==(const AuthorizationUrl&) const = default;
  };
  struct Completed {
    SsoAuthCompletionDTO completion;
    bool operator==(const Completed&) const = default;
  };
  using Value = std::variant<AuthorizationUrl, Completed>;

  // Deliberately not explicit: the two factories below return a bare case and rely on this
  // conversion. The constraint keeps out types the variant cannot be built from, so a wrong
  // argument fails at the call and not inside the constructor.
  template <typename Case>
  requires std::is_constructible_v<Value, Case> BeginSsoAuthResult(Case value)
      : value_(std::move(value)) {}
  static BeginSsoAuthResult authorizationUrl(std::string url) {
    return AuthorizationUrl{std::move(url)};
  }
  static BeginSsoAuthResult completed(SsoAuthCompletionDTO completion) {
    return Completed{std::move(completion)};
  }

  // A reference into this object, valid only as long as the result itself; copy the value to keep
  // it longer.
  const Value& value() const { return value_; }
  std::string description() const;
  std::string debugDescription() const { return description(); }
  bool operator==(const BeginSsoAuthResult&) const = default;

 private:
  // Holds one of the two cases from the start: the class has no default constructor, so a result
  // without an answer cannot be made.
  Value value_;
};

ORVANE_CONTRACT_DECLARE_JSON(SsoStartIntent)
ORVANE_CONTRACT_DECLARE_JSON(SsoAuthCompletionKind)
ORVANE_CONTRACT_DECLARE_JSON(SsoClearAck)
ORVANE_CONTRACT_DECLARE_JSON(SsoIdentityDTO)
ORVANE_CONTRACT_DECLARE_JSON(SsoAuthCompletionDTO)

}  // namespace orvane::contract
