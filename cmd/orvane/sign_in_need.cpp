/*
 * Works out what a waiting provider needs by asking it in stages: the tunnel state first, then the
 * live status, then any sign-in held for a second factor. Each stage runs only if the one before
 * leaves the question open. A refusal at the last stage is itself informative, since its text can
 * show that the sign-in belongs to someone else.
 */
#include "cmd/orvane/sign_in_need.h"

#include "app/core_client/core_client_error.h"
#include "contract/tunnel_state.h"

namespace orvane::cmd {

// `secondFactor` in the sign-in commands writes the same "anotherUsersSignIn" text as a literal,
// so the two must change together.
std::string SignInNeed::label() const {
  switch (kind) {
    case Kind::secondFactor:
      return "secondFactorRequired";
    case Kind::anotherUsers:
      return "anotherUsersSignIn";
    case Kind::signIn:
      break;
  }
  return "signInRequired";
}

std::optional<std::string> anotherUsersSignIn(const app::AppError& error) {
  const auto* core = std::get_if<app::CoreClientError>(&error);
  // Errors of another type, or without a provider code, are ruled out before the code is compared.
  if (core == nullptr || core->providerCode() == nullptr || *core->providerCode() != "NotPermitted")
    return std::nullopt;
  const auto& message = *core->providerMessage();
  // Only the refusals that name a sign-in; the provider's other refusals say other things.
  if (message.find("'s sign-in ") == std::string::npos) return std::nullopt;
  return clean(message, 600);
}

std::optional<SignInNeed> signInNeed(CommandSession& s) {
  if (std::holds_alternative<contract::TunnelState::Disconnected>(
          s.manager().osTunnelState().value()))
    return std::nullopt;
  // A failed status call also gives nullopt, so that result does not prove the tunnel is
  // connected.
  auto live = s.run(s.client()->status());
  if (!live || !std::holds_alternative<contract::TunnelState::SignInRequired>(live->value()))
    return std::nullopt;
  SignInNeed need;
  auto held = s.run(s.client()->secondFactorStepUp());
  if (!held) {
    // Any other failure of this query falls through to the plain sign-in advice, with `kind` left
    // at its default.
    if (auto whose = anotherUsersSignIn(held.error())) {
      need.kind = SignInNeed::Kind::anotherUsers;
      need.sentence = "this device waits for a sign-in that is not this user's: " + *whose;
      return need;
    }
  } else if (held->pending) {
    need.kind = SignInNeed::Kind::secondFactor;
    need.sentence = "this device's sign-in";
    if (held->accountId) need.sentence += " to " + clean(*held->accountId, 200);
    need.sentence +=
        " waits for its second factor: prove it with `orvane second-factor prove --code-file "
        "FILE`, or end it with `orvane second-factor cancel`";
    return need;
  }
  // A sign-in of this user's may be under way in another terminal; none is ended here.
  need.sentence =
      "this device waits for a sign-in (its provider runs in sign-in mode): run `orvane sign-in`; "
      "a device that has signed in before comes up on its own key after `orvane down` and "
      "`orvane up`";
  return need;
}

}  // namespace orvane::cmd
