// The core's second-factor records as the orchestrator's core seam carries them, and their
// conversion into the provider's attempt outcomes. Codes, credentials and TOTP secrets are
// secrets: nothing here prints them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/secret/secret.h"
#include "platform/provider/core/step_up.h"

namespace orvane::provider {

enum class CoreSignInAgainReason { notPending, sessionInvalid, unsupported, serverFault, refusedAgain };
std::string_view reasonName(CoreSignInAgainReason reason);

enum class CoreSecondFactorOrigin { register_, tenantTransition };

// The sign-in the core holds for a second factor.
struct CorePendingSecondFactor {
  CoreSecondFactorOrigin origin = CoreSecondFactorOrigin::tenantTransition;
  std::optional<std::string> accountId;
  std::uint32_t remainingSeconds = 0;
  bool proved = false;
  friend bool operator==(const CorePendingSecondFactor&, const CorePendingSecondFactor&) = default;
};

enum class CoreSecondFactorReleaseOutcome { released, notPending, notReleasable };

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
struct Throttled {
  std::optional<std::uint32_t> retryAfterSeconds;
};
struct SignInAgain {
  CoreSignInAgainReason reason = CoreSignInAgainReason::notPending;
};
}  // namespace core_case

// Proving a factor.
struct CoreSecondFactorOutcome {
  // The held sign-in turned out to be a registration; its outcome is not used here.
  struct Registered {};
  enum class Plain { proved, codeInvalid, methodUnavailable, unavailable };
  std::variant<Registered, Plain, core_case::Throttled, core_case::SignInAgain> value;
};

struct CoreSecondFactorCodeOutcome {
  struct Sent {
    std::optional<std::uint32_t> codeLength;
  };
  enum class Plain { methodUnavailable, unavailable };
  std::variant<Sent, Plain, core_case::Throttled, core_case::SignInAgain> value;
};

struct CoreSecondFactorListOutcome {
  struct Listed {
    std::vector<SecondFactorMethod> factors;
    std::vector<SecondFactorMethod> allowedMethods;
  };
  enum class Plain { unsupported, unavailable };
  std::variant<Listed, Plain, core_case::SignInAgain> value;
};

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

struct CoreSecondFactorConfirmOutcome {
  struct Confirmed {
    std::vector<SecondFactorMethod> factors;
  };
  enum class Plain { codeInvalid, keyRejected, keyNameTooLong, methodUnavailable, unsupported, unavailable };
  std::variant<Confirmed, Plain, core_case::Throttled, core_case::SignInAgain> value;
};

struct CoreVerificationEmailOutcome {
  struct Sent {
    std::optional<std::string> email;
  };
  enum class Plain { emailAlreadyVerified, unsupported, unavailable };
  std::variant<Sent, Plain, core_case::Throttled, core_case::SignInAgain> value;
};

struct CoreSecurityKeyChallengeOutcome {
  struct Challenged {
    std::string requestOptionsJson;
    std::string relyingPartyId;
  };
  enum class Plain { methodUnavailable, unsupported, unavailable };
  std::variant<Challenged, Plain, core_case::Throttled, core_case::SignInAgain> value;
};

// The provider's outcome for each of the core's answers.
SecondFactorAttemptOutcome attemptOutcome(const CoreSecondFactorOutcome& core);
SecondFactorAttemptOutcome attemptOutcome(const CoreSecondFactorCodeOutcome& core);
SecondFactorAttemptOutcome attemptOutcome(const CoreSecondFactorListOutcome& core);
SecondFactorAttemptOutcome attemptOutcome(const CoreSecondFactorEnrolmentOutcome& core);
SecondFactorAttemptOutcome attemptOutcome(const CoreSecondFactorConfirmOutcome& core);
SecondFactorAttemptOutcome attemptOutcome(const CoreVerificationEmailOutcome& core);
SecondFactorAttemptOutcome attemptOutcome(const CoreSecurityKeyChallengeOutcome& core);

}  // namespace orvane::provider
