// The second-factor step-up on a held sign-in: what the step-up operations share. The local
// checks of what the user typed, the classification of a failed exchange into one refusal class
// (which may drop the hold or arm its throttle timer), the hold view and the log-safe text forms.
// The operations themselves are `AuthClient` methods (step_up_ops.cpp).
//
// Locks: the session lock is taken only for short synchronous sections, never across a wait;
// where the resume-material slot is needed too it is locked first. A poisoned session lock ends
// the facade's whole step-up state instead of failing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/auth/session_state.h"
#include "core/base/api_types.h"
#include "core/mgmt_client/client_error.h"
#include "core/mgmt_client/login.h"
#include "lib/secret/secret.h"

namespace orvane::step_up {

using auth::SessionCell;
using auth::StepUpView;
using mgmt_client::ClientError;
namespace login = mgmt_client::login;

// The step-up operation, written by name as the `call` field of the log lines.
enum class Call : std::uint8_t { Prove, SendCode, List, Start, Confirm, SendVerificationEmail, Challenge };
std::string_view name(Call call);

// The class of a failed step-up exchange; each operation maps it onto its own outcome.
struct StepUpRejection {
  enum class Kind : std::uint8_t {
    Throttled,
    CodeInvalid,
    KeyRejected,
    MethodUnavailable,
    AlreadySetUp,
    EmailNotVerified,
    EmailAlreadyVerified,
    LimitReached,
    Unsupported,
    Unavailable,
    SignInAgain,
  };
  Kind kind = Kind::Unavailable;
  std::optional<std::uint32_t> retry_after_seconds;  // Throttled
  SignInAgainReason reason = SignInAgainReason::NotPending;  // SignInAgain

  static StepUpRejection of(Kind kind) { return {kind, std::nullopt, SignInAgainReason::NotPending}; }
  static StepUpRejection throttled(std::optional<std::uint32_t> seconds) {
    return {Kind::Throttled, seconds, SignInAgainReason::NotPending};
  }
  static StepUpRejection sign_in_again(SignInAgainReason reason) {
    return {Kind::SignInAgain, std::nullopt, reason};
  }
  friend bool operator==(const StepUpRejection&, const StepUpRejection&) = default;
  std::string debug() const;
};

inline constexpr std::size_t kMaxCodeBytes = 64;
inline constexpr std::size_t kMaxKeyAnswerBytes = 65'536;
inline constexpr std::size_t kMaxRegistrationIdBytes = 1'024;
inline constexpr std::size_t kMaxKeyNameBytes = 64;
inline constexpr std::size_t kTotpDigits = 6;

// Trims the Unicode White_Space property's 25 code points at both ends; none when the text is
// not valid UTF-8.
std::optional<std::string_view> trim_white_space(std::string_view text);

// The text to send, or none when the input is refused. A security-key answer passes in the same
// buffer; every other input is wiped and a fresh buffer is returned.
std::optional<secret::String> checked_code(SecondFactorMethod method, secret::String code);
// At most 65,536 bytes, "{" first after leading white space, and exactly one well-formed JSON
// value between JSON white space. Checked without recursion, so any depth fits any stack.
bool is_key_answer(std::string_view text);

// The checked form of a set-up confirmation: a TOTP code or a security-key registration.
struct Confirmation {
  enum class Refusal : std::uint8_t { CodeInvalid, KeyRejected, KeyNameTooLong };
  std::optional<secret::String> totp_code;
  std::optional<login::SecurityKeyRegistration> registration;
  // The host's strings are wiped once copied into the wiping buffers.
  static tl::expected<Confirmation, Refusal> checked(SecondFactorConfirmation confirmation);
};

// Management's method numbers (already known values, each once) as methods, in order.
std::vector<SecondFactorMethod> methods(const std::vector<login::SecondFactorMethod>& numbers);
// Whole seconds rounded up (any fraction adds one), capped at 2^32 - 1.
std::uint32_t seconds_rounded_up(std::chrono::nanoseconds duration);

// The live hold's view (restricted to `hold_id` when given). A lapsed hold is dropped; a
// poisoned lock drops the step-up state and reads as none.
std::optional<StepUpView> hold_view(SessionCell& session, std::optional<std::uint64_t> hold_id);
// Runs `step` under the session lock; over a poisoned lock it drops the step-up state instead
// and gives none.
template <typename Step>
auto with_session(SessionCell& session, Step step)
    -> std::optional<decltype(step(std::declval<auth::TenantSessionState&>()))> {
  auto guard = auth::try_lock(session);
  if (!guard) {
    auth::drop_step_up_state(session);
    return std::nullopt;
  }
  return step(**guard);
}
// Drops the hold when it is still live with `hold_id`.
void drop_if_current(SessionCell& session, std::uint64_t hold_id);

// Classifies a failed exchange for `call`, dropping the hold or arming its throttle timer as
// the class demands; a class that needs the hold reads SignInAgain {NotPending} without it.
StepUpRejection reject(SessionCell& session, std::uint64_t hold_id, const ClientError& error,
                       Call call);
// The throttled branch for the calls that draw on the code budget.
StepUpRejection throttle(SessionCell& session, std::uint64_t hold_id,
                         std::optional<std::chrono::nanoseconds> delay);

template <typename O>
O sign_in_again(SignInAgainReason reason) {
  return O{typename O::SignInAgain{reason}};
}

// The outcome a class becomes for the operation whose outcome enum is O; a class the enum has
// no variant for is a server fault.
template <typename O>
O to_outcome(const StepUpRejection& r) {
  switch (r.kind) {
    case StepUpRejection::Kind::Throttled:
      if constexpr (requires { typename O::Throttled; }) return O{typename O::Throttled{r.retry_after_seconds}};
      break;
    case StepUpRejection::Kind::CodeInvalid:
      if constexpr (requires { typename O::CodeInvalid; }) return O{typename O::CodeInvalid{}};
      break;
    case StepUpRejection::Kind::KeyRejected:
      if constexpr (requires { typename O::KeyRejected; }) return O{typename O::KeyRejected{}};
      if constexpr (std::is_same_v<O, SecondFactorOutcome>) return O{SecondFactorOutcome::CodeInvalid{}};
      break;
    case StepUpRejection::Kind::MethodUnavailable:
      if constexpr (requires { typename O::MethodUnavailable; }) return O{typename O::MethodUnavailable{}};
      break;
    case StepUpRejection::Kind::AlreadySetUp:
      if constexpr (requires { typename O::AlreadySetUp; }) return O{typename O::AlreadySetUp{}};
      break;
    case StepUpRejection::Kind::EmailNotVerified:
      if constexpr (requires { typename O::EmailNotVerified; }) return O{typename O::EmailNotVerified{}};
      break;
    case StepUpRejection::Kind::EmailAlreadyVerified:
      if constexpr (requires { typename O::EmailAlreadyVerified; }) return O{typename O::EmailAlreadyVerified{}};
      break;
    case StepUpRejection::Kind::LimitReached:
      if constexpr (requires { typename O::LimitReached; }) return O{typename O::LimitReached{}};
      break;
    case StepUpRejection::Kind::Unsupported:
      if constexpr (requires { typename O::Unsupported; }) return O{typename O::Unsupported{}};
      break;
    case StepUpRejection::Kind::Unavailable:
      return O{typename O::Unavailable{}};
    case StepUpRejection::Kind::SignInAgain:
      return sign_in_again<O>(r.reason);
  }
  return sign_in_again<O>(SignInAgainReason::ServerFault);
}

// Log-safe text forms: never a code, answer, credential, secret, address or account.
std::string debug(const PendingSecondFactor& value);
std::string debug(const SecondFactorConfirmation& value);
std::string debug(const SecondFactorOutcome& value);
std::string debug(const SecondFactorCodeOutcome& value);
std::string debug(const SecondFactorListOutcome& value);
std::string debug(const SecondFactorEnrolmentOutcome& value);
std::string debug(const SecondFactorConfirmOutcome& value);
std::string debug(const SecurityKeyChallengeOutcome& value);
std::string debug(const VerificationEmailOutcome& value);

}  // namespace orvane::step_up
