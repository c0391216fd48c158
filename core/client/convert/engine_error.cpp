/*
 * Translates an engine error into the API's error type by visiting its variant. Engine failures
 * without a matching API case become Session errors that differ by message alone. The error is
 * taken as an rvalue, and several handlers move its strings out, so the caller must not read it
 * afterwards.
 */
#include "core/client/convert/engine_error.h"

#include <utility>

namespace orvane::convert {

namespace e = virarov::model::error;
using virarov::model::Overloaded;

OrvaneError to_api(e::Error&& error) {
  return std::visit(
      Overloaded{
          [](e::NotImplemented& v) { return OrvaneError::Session(std::move(v.feature)); },
          // Only the kind's fixed text: a host's refusal detail stays behind.
          [](e::Platform& v) { return OrvaneError::Platform(std::string(v.error.message())); },
          [](e::Policy& v) {
            return OrvaneError::Session(std::string(virarov::model::netmap::message(v.error)));
          },
          [](e::ActorClosed&) { return OrvaneError::Session("engine actor is not active"); },
          [](e::QueueFull&) { return OrvaneError::Session("engine event queue is full"); },
          [](e::Lifecycle& v) {
            // Stage "dns" with reason "timeout" is displayed as "session operation failed:
            // lifecycle stage dns failed: timeout".
            return OrvaneError::Session("lifecycle stage " + v.stage + " failed: " + v.reason);
          },
          [](e::PermissionDenied& v) { return OrvaneError::Authentication(std::move(v.text)); },
          [](e::RegistrationRequired&) {
            return OrvaneError(OrvaneError::Case::RegistrationRequired);
          },
          [](e::TenantBlocked& v) {
            // Just NoActivePlan is singled out; any other reason, including one added later,
            // becomes TenantSuspended.
            return OrvaneError(v.reason == virarov::model::platform::TenantBlockReason::NoActivePlan
                                   ? OrvaneError::Case::TenantNoActivePlan
                                   : OrvaneError::Case::TenantSuspended);
          },
          [](e::ResetConnection& v) { return OrvaneError::Session(std::move(v.text)); },
          [](e::Transient& v) { return OrvaneError::Session(std::move(v.text)); },
          [](e::SelectionStorageInvalid&) {
            // Carries a reason instead of a message, so display() gives the name of InvalidData.
            return OrvaneError::StorageMigration(
                state_namespace::StorageMigrationReason::InvalidData);
          },
          [](e::Cancelled&) { return OrvaneError::Session("session cancelled"); },
      },
      error.value());
}

}  // namespace orvane::convert
