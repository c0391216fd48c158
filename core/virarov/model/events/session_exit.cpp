/*
 * Decides how a session generation ends for a given engine error, and whether that end stops the
 * run. classify maps the error to an exit case with the payload it needs, is_terminal then tests
 * the case, and log_form prints its name alone.
 */
#include "core/virarov/model/events/session_exit.h"

namespace orvane::virarov::model::event {

SessionExit SessionExit::classify(const error::Error& error) {
  using namespace orvane::virarov::model::error;
  // Each lambda builds a different exit_kind struct, so the explicit SessionExit return type is
  // what gives std::visit a single result type.
  return error.visit(Overloaded{
      [](const NotImplemented& e) -> SessionExit { return exit_kind::Retry{e.feature}; },
      [](const Platform& e) -> SessionExit { return exit_kind::Retry{std::string(e.error.message())}; },
      [](const Policy& e) -> SessionExit {
        return exit_kind::Retry{std::string(netmap::message(e.error))};
      },
      [](const ActorClosed&) -> SessionExit { return exit_kind::Reset{"actor closed"}; },
      [](const QueueFull&) -> SessionExit { return exit_kind::Retry{"engine event queue full"}; },
      [](const Lifecycle& e) -> SessionExit {
        return exit_kind::Retry{"lifecycle " + e.stage + ": " + e.reason};
      },
      [](const PermissionDenied& e) -> SessionExit { return exit_kind::NeedsLogin{e.text}; },
      [](const error::RegistrationRequired& e) -> SessionExit {
        return exit_kind::RegistrationRequired{e.text};
      },
      [](const error::TenantBlocked& e) -> SessionExit {
        // The values are positional and follow exit_kind::TenantBlocked, where after_login comes
        // before retry_after; the error struct has them the other way round.
        return exit_kind::TenantBlocked{e.reason, e.after_login, e.retry_after};
      },
      [](const ResetConnection& e) -> SessionExit { return exit_kind::Reset{e.text}; },
      [](const Transient& e) -> SessionExit { return exit_kind::Retry{e.text}; },
      [](const SelectionStorageInvalid&) -> SessionExit { return exit_kind::StorageInvalid{}; },
      [](const Cancelled&) -> SessionExit { return exit_kind::Reset{"cancelled"}; },
  });
}

bool SessionExit::is_terminal() const {
  // TenantBlocked is left out, so a blocked tenant does not end the run.
  return is<exit_kind::StorageInvalid>() || is<exit_kind::NeedsLogin>() ||
         is<exit_kind::RegistrationRequired>();
}

std::string log_form(const SessionExit& value) {
  static constexpr std::string_view kNames[] = {
      "Retry", "Reset", "StorageInvalid", "NeedsLogin", "RegistrationRequired", "TenantBlocked",
  };
  // kNames must keep the order of SessionExit's case list: NeedsLogin has index 3 and gives
  // "NeedsLogin { .. }".
  return std::string(kNames[value.index()]) + " { .. }";
}

}  // namespace orvane::virarov::model::event
