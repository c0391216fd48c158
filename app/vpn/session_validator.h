// What a user start checks its session against: the authentication session coordinator's
// current state. The coordinator implements this; the VPN manager holds it weakly.
#pragma once

#include <optional>

#include "contract/uuid.h"

namespace orvane::app {

struct AuthenticatedSession {
  contract::Uuid id;
  friend bool operator==(const AuthenticatedSession&, const AuthenticatedSession&) = default;
};

// Authenticated with a session, or unauthenticated (no session).
struct AuthenticationState {
  std::optional<AuthenticatedSession> session;
  static AuthenticationState authenticated(AuthenticatedSession s) { return {s}; }
  static AuthenticationState unauthenticated() { return {}; }
  friend bool operator==(const AuthenticationState&, const AuthenticationState&) = default;
};

class SessionValidator {
 public:
  virtual ~SessionValidator() = default;
  virtual AuthenticationState authenticationState() const = 0;
};

}  // namespace orvane::app
