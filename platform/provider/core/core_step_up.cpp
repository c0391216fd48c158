/*
 * Translates each kind of second-factor answer from the core into the single outcome type the
 * provider hands on. Every attemptOutcome overload visits the core's variant with one handler per
 * alternative and no catch-all, so an alternative added to the core without a handler stops the
 * build. Shared cases such as throttling or a new sign-in go through small helpers, which keeps
 * them alike across the overloads. Enumerations cross by position, through casts or lookup tables,
 * so their declaration order is part of the contract. Nothing here holds state.
 */
#include "platform/provider/core/core_step_up.h"

#include <array>

namespace orvane::provider {

namespace {

using Plain = outcome::Plain;

// Joins several lambdas into one callable. The using declaration brings their call operators into
// one overload set; without it the name would be ambiguous between the bases.
template <typename... Ts>
struct Overload : Ts... {
  using Ts::operator()...;
};
// Lets the base list be deduced from the lambdas, whose types cannot be written out.
template <typename... Ts>
Overload(Ts...) -> Overload<Ts...>;

SecondFactorAttemptOutcome of(Plain plain) { return {plain}; }

// An absent wait stays absent, so the receiver can tell it from a wait of zero seconds.
SecondFactorAttemptOutcome throttled(std::optional<std::uint32_t> retryAfterSeconds) {
  return {outcome::Throttled{retryAfterSeconds}};
}

// The reason crosses as text, copied into a string the outcome owns.
SecondFactorAttemptOutcome signInAgain(api::SignInAgainReason reason) {
  return {outcome::SignInAgain{std::string(reasonName(reason))}};
}

SecondFactorAttemptOutcome of(const core_case::SignInAgain& s) { return signInAgain(s.reason); }

// The seam's enrolment cases map by position onto the provider's case of the same name.
template <typename E, std::size_t N>
SecondFactorAttemptOutcome of(E plain, const std::array<Plain, N>& names) {
  // The enumerator's value is the index, so the table must follow the declaration order of E. A
  // value past the end makes at() throw std::out_of_range instead of reading beyond the table.
  return of(names.at(static_cast<std::size_t>(plain)));
}

}  // namespace

// The names must stand in the order of the core's enumerators: value 2 gives "unsupported". The
// returned view points at a literal and stays valid for the whole run.
std::string_view reasonName(api::SignInAgainReason reason) {
  static constexpr std::array<std::string_view, 5> names{"notPending", "sessionInvalid", "unsupported",
                                                         "serverFault", "refusedAgain"};
  return names.at(static_cast<std::size_t>(reason));
}

// Keeps order and duplicates, and an empty list stays empty. The cast copies the number unchecked,
// so a method inserted in the middle of just one enumeration would silently turn into another
// method.
std::vector<SecondFactorMethod> providerMethods(const std::vector<api::SecondFactorMethod>& methods) {
  std::vector<SecondFactorMethod> out;
  out.reserve(methods.size());
  for (auto m : methods) out.push_back(static_cast<SecondFactorMethod>(m));
  return out;
}

// The reverse of the cast in providerMethods, resting on the same shared order.
api::SecondFactorMethod coreMethod(SecondFactorMethod method) { return static_cast<api::SecondFactorMethod>(method); }

// The text given for a registration is written by hand and has to stay equal to the name
// reasonName gives for that reason. Handlers that build an outcome directly name its type, because
// std::visit needs the same return type from all of them.
SecondFactorAttemptOutcome attemptOutcome(const api::SecondFactorOutcome& core) {
  using A = api::SecondFactorOutcome;
  return std::visit(Overload{
                        // A registration is not a step-up answer the application can act on.
                        [](const A::registered&) { return SecondFactorAttemptOutcome{outcome::SignInAgain{"unsupported"}}; },
                        [](const A::proved&) { return of(Plain::proved); },
                        [](const A::codeInvalid&) { return of(Plain::codeInvalid); },
                        [](const A::throttled& t) { return throttled(t.retryAfterSeconds); },
                        [](const A::methodUnavailable&) { return of(Plain::methodUnavailable); },
                        [](const A::unavailable&) { return of(Plain::unavailable); },
                        [](const A::signInAgain& s) { return signInAgain(s.reason); },
                    },
                    core.value);
}

SecondFactorAttemptOutcome attemptOutcome(const api::SecondFactorCodeOutcome& core) {
  using A = api::SecondFactorCodeOutcome;
  return std::visit(Overload{
                        [](const A::sent& s) { return SecondFactorAttemptOutcome{outcome::Sent{s.codeLength}}; },
                        [](const A::throttled& t) { return throttled(t.retryAfterSeconds); },
                        [](const A::methodUnavailable&) { return of(Plain::methodUnavailable); },
                        [](const A::unavailable&) { return of(Plain::unavailable); },
                        [](const A::signInAgain& s) { return signInAgain(s.reason); },
                    },
                    core.value);
}

// Here the plain unsupported outcome is a case of its own, distinct from a sign-in-again outcome
// whose reason text happens to read "unsupported".
SecondFactorAttemptOutcome attemptOutcome(const api::SecondFactorListOutcome& core) {
  using A = api::SecondFactorListOutcome;
  return std::visit(Overload{
                        [](const A::listed& l) {
                          // Both lists have the same type, so swapping them would still compile:
                          // factors come first, allowed methods second.
                          return SecondFactorAttemptOutcome{
                              outcome::Listed{providerMethods(l.factors), providerMethods(l.allowedMethods)}};
                        },
                        [](const A::unsupported&) { return of(Plain::unsupported); },
                        [](const A::unavailable&) { return of(Plain::unavailable); },
                        [](const A::signInAgain& s) { return signInAgain(s.reason); },
                    },
                    core.value);
}

SecondFactorAttemptOutcome attemptOutcome(const CoreSecondFactorEnrolmentOutcome& core) {
  using C = CoreSecondFactorEnrolmentOutcome;
  // Indexed by the enrolment's own Plain enumeration, so entries must keep its order: limitReached
  // has value 2 there and finds the third entry. A new enumerator without an entry here still
  // compiles and throws when it is looked up.
  static constexpr std::array names{Plain::alreadySetUp,      Plain::emailNotVerified, Plain::limitReached,
                                    Plain::methodUnavailable, Plain::unsupported,      Plain::unavailable};
  return std::visit(Overload{
                        // The set-up goes to the application, which shows it to the user once.
                        [](const C::Totp& t) {
                          // Revealing copies the URI and the secret out of wiped-on-free text into
                          // ordinary strings, so code that receives this outcome must keep it out
                          // of logs.
                          return SecondFactorAttemptOutcome{outcome::TotpSetup{std::string(t.uri.reveal()),
                                                                               std::string(t.secret.reveal())}};
                        },
                        [](const C::SecurityKey& k) {
                          // The registration identifier travels with the options; a security key
                          // confirmation has a field for it as well.
                          return SecondFactorAttemptOutcome{
                              outcome::KeyRegistration{k.registrationId, k.creationOptionsJson, k.relyingPartyId}};
                        },
                        [](const C::EmailArmed& e) { return SecondFactorAttemptOutcome{outcome::EmailArmed{e.factors}}; },
                        [&](C::Plain p) { return of(p, names); },
                        [](const core_case::SignInAgain& s) { return of(s); },
                    },
                    core.value);
}

// A wrong code, a rejected key and an overlong key name remain three separate outcomes, so the
// caller can tell which input to ask for again.
SecondFactorAttemptOutcome attemptOutcome(const api::SecondFactorConfirmOutcome& core) {
  using A = api::SecondFactorConfirmOutcome;
  return std::visit(Overload{
                        [](const A::confirmed& c) {
                          // These factors are still in the core's form and need converting, unlike
                          // those of an armed email enrolment, which already hold the provider's
                          // type.
                          return SecondFactorAttemptOutcome{outcome::Confirmed{providerMethods(c.factors)}};
                        },
                        [](const A::codeInvalid&) { return of(Plain::codeInvalid); },
                        [](const A::keyRejected&) { return of(Plain::keyRejected); },
                        [](const A::keyNameTooLong&) { return of(Plain::keyNameTooLong); },
                        [](const A::throttled& t) { return throttled(t.retryAfterSeconds); },
                        [](const A::methodUnavailable&) { return of(Plain::methodUnavailable); },
                        [](const A::unsupported&) { return of(Plain::unsupported); },
                        [](const A::unavailable&) { return of(Plain::unavailable); },
                        [](const A::signInAgain& s) { return signInAgain(s.reason); },
                    },
                    core.value);
}

SecondFactorAttemptOutcome attemptOutcome(const api::VerificationEmailOutcome& core) {
  using A = api::VerificationEmailOutcome;
  // The address comes from the core's answer, not from anything the caller passed in.
  return std::visit(Overload{
                        [](const A::sent& s) { return SecondFactorAttemptOutcome{outcome::VerificationSent{s.email}}; },
                        [](const A::emailAlreadyVerified&) { return of(Plain::emailAlreadyVerified); },
                        [](const A::throttled& t) { return throttled(t.retryAfterSeconds); },
                        [](const A::unsupported&) { return of(Plain::unsupported); },
                        [](const A::unavailable&) { return of(Plain::unavailable); },
                        [](const A::signInAgain& s) { return signInAgain(s.reason); },
                    },
                    core.value);
}

SecondFactorAttemptOutcome attemptOutcome(const api::SecurityKeyChallengeOutcome& core) {
  using A = api::SecurityKeyChallengeOutcome;
  return std::visit(Overload{
                        [](const A::challenged& c) {
                          // Both fields are passed by position, with the request options before
                          // the relying party. Unlike a key registration, a challenge carries no
                          // registration identifier.
                          return SecondFactorAttemptOutcome{outcome::KeyChallenge{c.requestOptionsJson, c.relyingPartyId}};
                        },
                        [](const A::throttled& t) { return throttled(t.retryAfterSeconds); },
                        [](const A::methodUnavailable&) { return of(Plain::methodUnavailable); },
                        [](const A::unsupported&) { return of(Plain::unsupported); },
                        [](const A::unavailable&) { return of(Plain::unavailable); },
                        [](const A::signInAgain& s) { return signInAgain(s.reason); },
                    },
                    core.value);
}

}  // namespace orvane::provider
