#include "platform/provider/core/core_step_up.h"

#include <array>

namespace orvane::provider {

namespace {

using Plain = outcome::Plain;

template <typename... Ts>
struct Overload : Ts... {
  using Ts::operator()...;
};
template <typename... Ts>
Overload(Ts...) -> Overload<Ts...>;

SecondFactorAttemptOutcome of(Plain plain) { return {plain}; }

SecondFactorAttemptOutcome of(const core_case::Throttled& t) { return {outcome::Throttled{t.retryAfterSeconds}}; }

SecondFactorAttemptOutcome of(const core_case::SignInAgain& s) {
  return {outcome::SignInAgain{std::string(reasonName(s.reason))}};
}

// Each core enumeration of plain cases maps by position onto the provider's case of the same name.
template <typename E, std::size_t N>
SecondFactorAttemptOutcome of(E plain, const std::array<Plain, N>& names) {
  return of(names.at(static_cast<std::size_t>(plain)));
}

}  // namespace

std::string_view reasonName(CoreSignInAgainReason reason) {
  static constexpr std::array<std::string_view, 5> names{"notPending", "sessionInvalid", "unsupported",
                                                         "serverFault", "refusedAgain"};
  return names.at(static_cast<std::size_t>(reason));
}

SecondFactorAttemptOutcome attemptOutcome(const CoreSecondFactorOutcome& core) {
  using C = CoreSecondFactorOutcome;
  static constexpr std::array names{Plain::proved, Plain::codeInvalid, Plain::methodUnavailable, Plain::unavailable};
  return std::visit(Overload{
                        // A registration is not a step-up answer the application can act on.
                        [](const C::Registered&) { return SecondFactorAttemptOutcome{outcome::SignInAgain{"unsupported"}}; },
                        [&](C::Plain p) { return of(p, names); },
                        [](const auto& shared) { return of(shared); },
                    },
                    core.value);
}

SecondFactorAttemptOutcome attemptOutcome(const CoreSecondFactorCodeOutcome& core) {
  using C = CoreSecondFactorCodeOutcome;
  static constexpr std::array names{Plain::methodUnavailable, Plain::unavailable};
  return std::visit(Overload{
                        [](const C::Sent& s) { return SecondFactorAttemptOutcome{outcome::Sent{s.codeLength}}; },
                        [&](C::Plain p) { return of(p, names); },
                        [](const auto& shared) { return of(shared); },
                    },
                    core.value);
}

SecondFactorAttemptOutcome attemptOutcome(const CoreSecondFactorListOutcome& core) {
  using C = CoreSecondFactorListOutcome;
  static constexpr std::array names{Plain::unsupported, Plain::unavailable};
  return std::visit(Overload{
                        [](const C::Listed& l) {
                          return SecondFactorAttemptOutcome{outcome::Listed{l.factors, l.allowedMethods}};
                        },
                        [&](C::Plain p) { return of(p, names); },
                        [](const auto& shared) { return of(shared); },
                    },
                    core.value);
}

SecondFactorAttemptOutcome attemptOutcome(const CoreSecondFactorEnrolmentOutcome& core) {
  using C = CoreSecondFactorEnrolmentOutcome;
  static constexpr std::array names{Plain::alreadySetUp,      Plain::emailNotVerified, Plain::limitReached,
                                    Plain::methodUnavailable, Plain::unsupported,      Plain::unavailable};
  return std::visit(Overload{
                        // The set-up goes to the application, which shows it to the user once.
                        [](const C::Totp& t) {
                          return SecondFactorAttemptOutcome{outcome::TotpSetup{std::string(t.uri.reveal()),
                                                                               std::string(t.secret.reveal())}};
                        },
                        [](const C::SecurityKey& k) {
                          return SecondFactorAttemptOutcome{
                              outcome::KeyRegistration{k.registrationId, k.creationOptionsJson, k.relyingPartyId}};
                        },
                        [](const C::EmailArmed& e) { return SecondFactorAttemptOutcome{outcome::EmailArmed{e.factors}}; },
                        [&](C::Plain p) { return of(p, names); },
                        [](const auto& shared) { return of(shared); },
                    },
                    core.value);
}

SecondFactorAttemptOutcome attemptOutcome(const CoreSecondFactorConfirmOutcome& core) {
  using C = CoreSecondFactorConfirmOutcome;
  static constexpr std::array names{Plain::codeInvalid,       Plain::keyRejected, Plain::keyNameTooLong,
                                    Plain::methodUnavailable, Plain::unsupported, Plain::unavailable};
  return std::visit(Overload{
                        [](const C::Confirmed& c) { return SecondFactorAttemptOutcome{outcome::Confirmed{c.factors}}; },
                        [&](C::Plain p) { return of(p, names); },
                        [](const auto& shared) { return of(shared); },
                    },
                    core.value);
}

SecondFactorAttemptOutcome attemptOutcome(const CoreVerificationEmailOutcome& core) {
  using C = CoreVerificationEmailOutcome;
  static constexpr std::array names{Plain::emailAlreadyVerified, Plain::unsupported, Plain::unavailable};
  return std::visit(Overload{
                        [](const C::Sent& s) { return SecondFactorAttemptOutcome{outcome::VerificationSent{s.email}}; },
                        [&](C::Plain p) { return of(p, names); },
                        [](const auto& shared) { return of(shared); },
                    },
                    core.value);
}

SecondFactorAttemptOutcome attemptOutcome(const CoreSecurityKeyChallengeOutcome& core) {
  using C = CoreSecurityKeyChallengeOutcome;
  static constexpr std::array names{Plain::methodUnavailable, Plain::unsupported, Plain::unavailable};
  return std::visit(Overload{
                        [](const C::Challenged& c) {
                          return SecondFactorAttemptOutcome{outcome::KeyChallenge{c.requestOptionsJson, c.relyingPartyId}};
                        },
                        [&](C::Plain p) { return of(p, names); },
                        [](const auto& shared) { return of(shared); },
                    },
                    core.value);
}

}  // namespace orvane::provider
