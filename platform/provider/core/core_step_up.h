// The core's second-factor answers turned into the provider's attempt outcomes, and the two
// records that keep a form of their own because they hold secrets (the confirmation sent, the
// TOTP set-up received). Codes, credentials and TOTP secrets are secrets: nothing here prints
// them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/secret/secret.h"
#include "platform/provider/core/api_records.h"
#include "platform/provider/core/step_up.h"

namespace orvane::provider {

std::string_view reasonName(api::SignInAgainReason reason);

// The confirmation's code and credential are secrets: they stay wiped-on-free text until the
// core call takes them.
struct CoreSecondFactorConfirmation {
  struct Totp {
    secret::String code;
  };
  struct SecurityKey {
    std::string registrationId;
    secret::String credentialJson;
    std::optional<std::string> name;
    std::vector<std::string> transports;
  };
  std::variant<Totp, SecurityKey> value;
};

namespace core_case {
struct SignInAgain {
  api::SignInAgainReason reason = api::SignInAgainReason::notPending;
};
}  // namespace core_case

// Starting an enrolment: a TOTP set-up carries its secret, so it is taken out of the core's
// set-up object into wiped-on-free text at the boundary.
struct CoreSecondFactorEnrolmentOutcome {
  struct Totp {
    secret::String uri;
    secret::String secret;
  };
  struct SecurityKey {
    std::string registrationId;
    std::string creationOptionsJson;
    std::string relyingPartyId;
  };
  struct EmailArmed {
    std::vector<SecondFactorMethod> factors;
  };
  enum class Plain { alreadySetUp, emailNotVerified, limitReached, methodUnavailable, unsupported, unavailable };
  std::variant<Totp, SecurityKey, EmailArmed, Plain, core_case::SignInAgain> value;
};

// The provider's outcome for each of the core's answers.
SecondFactorAttemptOutcome attemptOutcome(const api::SecondFactorOutcome& core);
SecondFactorAttemptOutcome attemptOutcome(const api::SecondFactorCodeOutcome& core);
SecondFactorAttemptOutcome attemptOutcome(const api::SecondFactorListOutcome& core);
SecondFactorAttemptOutcome attemptOutcome(const CoreSecondFactorEnrolmentOutcome& core);
SecondFactorAttemptOutcome attemptOutcome(const api::SecondFactorConfirmOutcome& core);
SecondFactorAttemptOutcome attemptOutcome(const api::VerificationEmailOutcome& core);
SecondFactorAttemptOutcome attemptOutcome(const api::SecurityKeyChallengeOutcome& core);

// The core's methods in the provider's form (the two enumerations share their order).
std::vector<SecondFactorMethod> providerMethods(const std::vector<api::SecondFactorMethod>& methods);
api::SecondFactorMethod coreMethod(SecondFactorMethod method);

}  // namespace orvane::provider
