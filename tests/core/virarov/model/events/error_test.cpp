/*
 * Pins down how engine errors are presented and what they mean for the session. Each table row
 * carries one error through its message, its short label, its log form and its classification as a
 * SessionExit. The second test then checks which exits end the run and that their log form hides
 * the payload.
 */
#include <gtest/gtest.h>

#include "core/virarov/model/events/error.h"
#include "core/virarov/model/events/session_exit.h"

namespace orvane::virarov::model {
namespace {

using namespace std::chrono_literals;
using error::Error;
using event::SessionExit;
namespace ek = event::exit_kind;

TEST(EngineErrorTest, MessagesLabelsLogFormsAndExits) {
  struct Case {
    // The inputs and expected results sit in one row, so a new error kind needs a row here to have
    // all four outcomes covered.
    Error error;
    std::string_view message;
    std::string_view label;
    std::string_view log;
    SessionExit exit;
  };
  // The exit text is not always the message. NotImplemented and Transient pass on their bare
  // payload, Platform and Policy their message, ActorClosed and Cancelled their label, and
  // Lifecycle builds its own "lifecycle CloseConnMgr: ..." form. TenantBlocked lists its fields in
  // a different order in the error and in the exit, so the 90500ms has to be carried across by
  // meaning, not by position.
  const Case cases[] = {
      {error::NotImplemented{"lazy"}, "not implemented: lazy", "not implemented",
       "NotImplemented(\"lazy\")", ek::Retry{"lazy"}},
      {error::Platform{platform::PlatformError::configure_tunnel("secret-host-text")},
       "configure tunnel failed", "platform", "Platform(ConfigureTunnel)",
       ek::Retry{"configure tunnel failed"}},
      {error::Policy{netmap::PolicyError::LocalAddress}, "invalid policy local address", "policy",
       "Policy(LocalAddress)", ek::Retry{"invalid policy local address"}},
      {error::ActorClosed{}, "engine actor closed", "actor closed", "ActorClosed",
       ek::Reset{"actor closed"}},
      {error::QueueFull{}, "engine event queue full", "queue full", "QueueFull",
       ek::Retry{"engine event queue full"}},
      {error::Lifecycle{"CloseConnMgr", "engine actor closed"},
       "lifecycle stage \"CloseConnMgr\" failed: engine actor closed", "lifecycle",
       "Lifecycle { stage: \"CloseConnMgr\", reason: \"engine actor closed\" }",
       ek::Retry{"lifecycle CloseConnMgr: engine actor closed"}},
      {error::PermissionDenied{"no"}, "permission denied: no", "permission denied",
       "PermissionDenied(\"no\")", ek::NeedsLogin{"no"}},
      {error::RegistrationRequired{"key"}, "registration required: key", "registration required",
       "RegistrationRequired(\"key\")", ek::RegistrationRequired{"key"}},
      {error::TenantBlocked{platform::TenantBlockReason::Suspended, 90500ms, true},
       "tenant blocked: tenant is suspended", "tenant blocked",
       "TenantBlocked { reason: Suspended, retry_after: Some(90.5s), after_login: true }",
       ek::TenantBlocked{platform::TenantBlockReason::Suspended, true, 90500ms}},
      {error::ResetConnection{"stream dead"}, "connection reset: stream dead", "reset connection",
       "ResetConnection(\"stream dead\")", ek::Reset{"stream dead"}},
      {error::Transient{"dial \"x\""}, "transient: dial \"x\"", "transient",
       "Transient(\"dial \\\"x\\\"\")", ek::Retry{"dial \"x\""}},
      {error::SelectionStorageInvalid{}, "route selection storage is not a valid record",
       "selection storage invalid", "SelectionStorageInvalid", ek::StorageInvalid{}},
      {error::Cancelled{}, "session cancelled", "cancelled", "Cancelled", ek::Reset{"cancelled"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.kind_label(), c.label);
    EXPECT_EQ(log_form(c.error), c.log);
    // Streams the log form so that a failure shows which row it came from.
    EXPECT_EQ(SessionExit::classify(c.error), c.exit) << c.log;
  }
  // The platform's detail text reaches neither form.
  EXPECT_EQ(log_form(cases[1].error).find("secret"), std::string::npos);
}

TEST(SessionExitTest, TextFormHidesPayloadAndTerminalCasesEndTheRun) {
  // Exits that need a login, a registration or repaired storage are terminal. Retry, Reset and
  // TenantBlocked are not, the last even when it has no retry time.
  const std::pair<SessionExit, bool> exits[] = {
      {ek::Retry{"x"}, false},       {ek::Reset{"x"}, false},
      {ek::StorageInvalid{}, true},  {ek::NeedsLogin{"x"}, true},
      {ek::RegistrationRequired{"x"}, true},
      {ek::TenantBlocked{platform::TenantBlockReason::NoActivePlan, false, std::nullopt}, false},
  };
  for (const auto& [exit, terminal] : exits) EXPECT_EQ(exit.is_terminal(), terminal);
  // Only the kind is printed; the server's words may be sensitive, so the braces merely hint at a
  // payload.
  EXPECT_EQ(log_form(SessionExit(ek::NeedsLogin{"secret server words"})), "NeedsLogin { .. }");
  // The same form is used for a kind built without any payload, so the text does not reveal
  // whether there was one.
  EXPECT_EQ(log_form(SessionExit(ek::StorageInvalid{})), "StorageInvalid { .. }");
}

}  // namespace
}  // namespace orvane::virarov::model
