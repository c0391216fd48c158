// Second-factor step-up values the orchestrator's flows hand the request routing: attempt
// outcomes with their wire names, the step-up status and the answer to a release.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvane::provider {

// The enumerator value is the position in the wire-name table, and the parser casts a position
// back to a method. A new method therefore has to take the same place in both.
enum class SecondFactorMethod { totp, otpEmail, securityKey };
std::string_view wireName(SecondFactorMethod method);
// Exactly "totp", "otpEmail" or "securityKey".
std::optional<SecondFactorMethod> parseSecondFactorMethod(std::string_view text);

namespace outcome {
// An absent length and a length of 0 compare unequal, because the optional itself takes part in
// the equality.
struct Sent { std::optional<std::uint32_t> codeLength; friend bool operator==(const Sent&, const Sent&) = default; };
struct Throttled { std::optional<std::uint32_t> retryAfterSeconds; friend bool operator==(const Throttled&, const Throttled&) = default; };
struct SignInAgain { std::string reason; friend bool operator==(const SignInAgain&, const SignInAgain&) = default; };
// The vectors compare element by element, so the same methods in another order make an unequal
// outcome.
struct Listed {
  std::vector<SecondFactorMethod> factors;
  std::vector<SecondFactorMethod> allowedMethods;
  friend bool operator==(const Listed&, const Listed&) = default;
};
// The authenticator's shared secret travels to the desktop application; flows log only the
// outcome's wire name.
struct TotpSetup { std::string uri; std::string secret; friend bool operator==(const TotpSetup&, const TotpSetup&) = default; };
struct KeyRegistration {
  std::string registrationId;
  std::string optionsJson;
  std::string relyingPartyId;
  friend bool operator==(const KeyRegistration&, const KeyRegistration&) = default;
};
struct EmailArmed { std::vector<SecondFactorMethod> factors; friend bool operator==(const EmailArmed&, const EmailArmed&) = default; };
struct Confirmed { std::vector<SecondFactorMethod> factors; friend bool operator==(const Confirmed&, const Confirmed&) = default; };
struct VerificationSent { std::optional<std::string> email; friend bool operator==(const VerificationSent&, const VerificationSent&) = default; };
struct KeyChallenge {
  std::string optionsJson;
  std::string relyingPartyId;
  friend bool operator==(const KeyChallenge&, const KeyChallenge&) = default;
};
// The twelve cases without payload, by index.
enum class Plain {
  proved,
  codeInvalid,
  methodUnavailable,
  unavailable,
  busy,
  alreadySetUp,
  emailNotVerified,
  limitReached,
  unsupported,
  keyRejected,
  keyNameTooLong,
  emailAlreadyVerified,
};
}  // namespace outcome

// The order of the alternatives is part of the wire mapping, since wireName uses the variant index
// for the payload cases. Plain has to stay last: a payload type placed after it would get index
// 11, while the payload table would hold its word at 10. A default-constructed outcome holds the
// first alternative, Sent, without a code length.
struct SecondFactorAttemptOutcome {
  std::variant<outcome::Sent, outcome::Throttled, outcome::SignInAgain, outcome::Listed,
               outcome::TotpSetup, outcome::KeyRegistration, outcome::EmailArmed, outcome::Confirmed,
               outcome::VerificationSent, outcome::KeyChallenge, outcome::Plain>
      value;
  std::string_view wireName() const;
  friend bool operator==(const SecondFactorAttemptOutcome&, const SecondFactorAttemptOutcome&) = default;
};

struct SecondFactorAttempt {
  std::string id;
  std::optional<SecondFactorAttemptOutcome> outcome;
  friend bool operator==(const SecondFactorAttempt&, const SecondFactorAttempt&) = default;
};

// The defaults describe the absence of a step-up: pending is false and the optionals are empty.
// IdleCoreAdapter returns exactly this value.
struct SecondFactorStepUpStatus {
  bool pending = false;
  std::optional<std::string> stepUpId;
  std::optional<std::string> accountId;
  std::optional<std::uint32_t> expiresInSeconds;
  std::optional<SecondFactorAttempt> attempt;
  friend bool operator==(const SecondFactorStepUpStatus&, const SecondFactorStepUpStatus&) = default;
};

struct SecondFactorRelease {
  // The order matches the release table, which rawValue indexes and fromRaw searches.
  enum class Outcome { released, notPending, notReleasable, busy };
  // Starting at notPending keeps a value that nobody filled in from reporting a release.
  Outcome outcome = Outcome::notPending;
  std::optional<std::string> previousAccountId;
  static std::string_view rawValue(Outcome outcome);
  static std::optional<Outcome> fromRaw(std::string_view text);
  friend bool operator==(const SecondFactorRelease&, const SecondFactorRelease&) = default;
};

}  // namespace orvane::provider
