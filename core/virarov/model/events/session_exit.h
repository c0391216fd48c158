// How a generation of a session ended, and how an engine error maps onto it. The engine actor
// also hands one to the session runner as a hint of how the current generation should end.
#pragma once

#include <optional>
#include <string>

#include "core/virarov/model/events/error.h"
#include "core/virarov/model/events/one_of.h"

namespace orvane::virarov::model::event {

namespace exit_kind {
struct Retry {
  std::string text;
  friend bool operator==(const Retry&, const Retry&) = default;
};
struct Reset {
  std::string text;
  friend bool operator==(const Reset&, const Reset&) = default;
};
struct StorageInvalid {
  friend bool operator==(const StorageInvalid&, const StorageInvalid&) = default;
};
struct NeedsLogin {
  std::string text;
  friend bool operator==(const NeedsLogin&, const NeedsLogin&) = default;
};
struct RegistrationRequired {
  std::string text;
  friend bool operator==(const RegistrationRequired&, const RegistrationRequired&) = default;
};
struct TenantBlocked {
  platform::TenantBlockReason reason = platform::TenantBlockReason::Suspended;
  bool after_login = false;
  std::optional<error::Duration> retry_after;
  friend bool operator==(const TenantBlocked&, const TenantBlocked&) = default;
};
}  // namespace exit_kind

struct SessionExit : OneOf<exit_kind::Retry, exit_kind::Reset, exit_kind::StorageInvalid, exit_kind::NeedsLogin,
                           exit_kind::RegistrationRequired, exit_kind::TenantBlocked> {
  using OneOf::OneOf;

  static SessionExit classify(const error::Error& error);
  // StorageInvalid, NeedsLogin and RegistrationRequired end the run.
  bool is_terminal() const;
};
// The case name followed by " { .. }"; no payload is printed.
std::string log_form(const SessionExit& value);

}  // namespace orvane::virarov::model::event
