/*
 * Converts engine errors to the API's error type and checks the case chosen and the text a user
 * would see. A table drives one loop over the engine's kinds, and a second test looks at the extra
 * reason carried by the storage error. Several kinds share the Session case, so the display text
 * is what tells them apart.
 */
#include "core/client/convert/engine_error.h"

#include <gtest/gtest.h>

namespace orvane::convert {
namespace {

namespace e = virarov::model::error;
using C = OrvaneError::Case;
using virarov::model::platform::PlatformError;
using virarov::model::platform::TenantBlockReason;

// One conversion: the label shown on failure, the engine error going in, and the expected case and
// text.
struct Row {
  const char* name;
  e::Error engine;
  C kind;
  std::string display;
};

TEST(EngineErrorConversion, EveryEngineKindHasItsCaseAndText) {
  const Row rows[] = {
      {"not implemented", e::NotImplemented{"exit nodes"}, C::Session,
       "session operation failed: exit nodes"},
      {"configure tunnel keeps only the kind's text",
       e::Platform{PlatformError::configure_tunnel("utun refused: 10.1.2.3")}, C::Platform,
       "platform operation failed: configure tunnel failed"},
      {"protect socket", e::Platform{PlatformError::protect_socket()}, C::Platform,
       "platform operation failed: protect socket failed"},
      {"unavailable", e::Platform{PlatformError::unavailable("gone")}, C::Platform,
       "platform operation failed: platform unavailable"},
      {"policy", e::Policy{virarov::model::netmap::PolicyError::MissingAuthority}, C::Session,
       "session operation failed: " + std::string(virarov::model::netmap::message(
                                          virarov::model::netmap::PolicyError::MissingAuthority))},
      {"actor closed", e::ActorClosed{}, C::Session,
       "session operation failed: engine actor is not active"},
      {"queue full", e::QueueFull{}, C::Session,
       "session operation failed: engine event queue is full"},
      {"lifecycle nests both templates", e::Lifecycle{"CloseConnMgr", "engine actor closed"},
       C::Session,
       "session operation failed: lifecycle stage CloseConnMgr failed: engine actor closed"},
      {"permission denied keeps its text", e::PermissionDenied{"peer login expired"},
       C::Authentication, "authentication required: peer login expired"},
      {"registration required drops its text", e::RegistrationRequired{"setup key needed"},
       C::RegistrationRequired, "registration required; the device must re-enrol"},
      {"suspended", e::TenantBlocked{TenantBlockReason::Suspended, std::chrono::seconds(30), true},
       C::TenantSuspended, "tenant is suspended"},
      {"no active plan", e::TenantBlocked{TenantBlockReason::NoActivePlan, std::nullopt, false},
       C::TenantNoActivePlan, "tenant has no active plan"},
      {"reset", e::ResetConnection{"stream reset by server"}, C::Session,
       "session operation failed: stream reset by server"},
      {"transient", e::Transient{""}, C::Session, "session operation failed: "},
      {"selection storage", e::SelectionStorageInvalid{}, C::StorageMigration, "InvalidData"},
      {"cancelled", e::Cancelled{}, C::Session, "session operation failed: session cancelled"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The table is const, so a temporary copy of the error is converted and the row stays intact.
    OrvaneError out = to_api(e::Error(row.engine));
    EXPECT_EQ(out.kind(), row.kind);
    EXPECT_EQ(out.display(), row.display);
  }
}

TEST(EngineErrorConversion, SelectionStorageInvalidCarriesTheInvalidDataReason) {
  OrvaneError out = to_api(e::Error(e::SelectionStorageInvalid{}));
  EXPECT_EQ(out.reason(), state_namespace::StorageMigrationReason::InvalidData);
  // The numeric index is pinned besides the kind, so renumbering the error cases fails here even
  // when kind() still matches.
  EXPECT_EQ(out.index(), 32);
}

}  // namespace
}  // namespace orvane::convert
