// What a provider waiting in sign-in mode needs before its tunnel can carry anything: a sign-in,
// the second factor of one it holds, or the end of another user's sign-in. Read from the provider
// itself, so a command never takes the sign-in mode's running tunnel for a connected one.
#pragma once

#include <optional>
#include <string>

#include "cmd/orvane/cli.h"

namespace orvane::cmd {

struct SignInNeed {
  enum class Kind {
    signIn,        // nothing is under way: a sign-in is needed
    secondFactor,  // this user's (or, for root, anyone's) sign-in waits for its second factor
    anotherUsers,  // another user's sign-in lives; only that user or root may act on it
  };
  Kind kind = Kind::signIn;
  // What the device needs and the next thing to do, as the rest of a sentence.
  std::string sentence;
  // The label of the state in a JSON answer.
  std::string label() const;
};

// Whether the live provider runs in sign-in mode, and what it needs if so; nullopt when no
// provider runs a tunnel, or the one that runs is not in sign-in mode.
std::optional<SignInNeed> signInNeed(CommandSession& s);

// The provider's refusal of another user's sign-in ("root's sign-in is held ..."), when `error`
// is one.
std::optional<std::string> anotherUsersSignIn(const app::AppError& error);

}  // namespace orvane::cmd
