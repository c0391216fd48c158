/*
 * Maps second-factor methods, attempt outcomes and release answers to fixed wire words, and reads
 * methods and release answers back. The tables are indexed by enumerator or variant position
 * without a check, so their order has to follow the declarations in the header. Parsing is an
 * exact, case-sensitive scan and gives nullopt for unknown text.
 */
#include "platform/provider/core/step_up.h"

#include <array>

namespace orvane::provider {

namespace {
constexpr std::array<std::string_view, 3> kMethods{"totp", "otpEmail", "securityKey"};
constexpr std::array<std::string_view, 10> kPayloadNames{
    "sent",       "throttled", "signInAgain",      "listed",      "totpSetup",
    "keyRegistration", "emailArmed", "confirmed", "verificationSent", "keyChallenge"};
constexpr std::array<std::string_view, 12> kPlainNames{
    "proved",       "codeInvalid",      "methodUnavailable", "unavailable",
    "busy",         "alreadySetUp",     "emailNotVerified",  "limitReached",
    "unsupported",  "keyRejected",      "keyNameTooLong",    "emailAlreadyVerified"};
constexpr std::array<std::string_view, 4> kRelease{"released", "notPending", "notReleasable", "busy"};
}  // namespace

std::string_view wireName(SecondFactorMethod method) { return kMethods[static_cast<std::size_t>(method)]; }

std::optional<SecondFactorMethod> parseSecondFactorMethod(std::string_view text) {
  for (std::size_t i = 0; i < kMethods.size(); ++i) {
    if (kMethods[i] == text) return static_cast<SecondFactorMethod>(i);
  }
  return std::nullopt;
}

std::string_view SecondFactorAttemptOutcome::wireName() const {
  if (const auto* plain = std::get_if<outcome::Plain>(&value)) {
    return kPlainNames[static_cast<std::size_t>(*plain)];
  }
  // The variant index picks the word: Listed is the fourth alternative, index 3, and gives
  // "listed". Plain, at index 10, lies past the ten entries and was answered above.
  return kPayloadNames[value.index()];
}

std::string_view SecondFactorRelease::rawValue(Outcome outcome) {
  return kRelease[static_cast<std::size_t>(outcome)];
}

std::optional<SecondFactorRelease::Outcome> SecondFactorRelease::fromRaw(std::string_view text) {
  for (std::size_t i = 0; i < kRelease.size(); ++i) {
    if (kRelease[i] == text) return static_cast<Outcome>(i);
  }
  return std::nullopt;
}

}  // namespace orvane::provider
