/*
 * Pins down how an error looks from outside: its numeric index, its display text, its debug form
 * and the bytes it becomes when lowered into a CoreBuffer. The expected values are written out by
 * hand, so a reordered case or a changed text fails here. Cases that carry a payload are made
 * through their named factories, and the last test checks that two of them cannot be made without
 * one.
 */
#include "core/base/orvane_error.h"

#include <gtest/gtest.h>

#include "core/ffi/call.h"
#include "core/ffi/core_buffer.h"
#include "lib/secret/encoding.h"

namespace orvane {
namespace {

using C = OrvaneError::Case;
using state_namespace::StorageMigrationReason;

// Turns the buffer's bytes into text so that a mismatch is readable in the test output. It only
// reads the buffer; releasing it stays with the caller.
std::string hex(const CoreBuffer& b) {
  return secret::hex_encode(std::span<const std::uint8_t>(b.data, b.len));
}

// Builds an error of any kind in the table. The listed kinds need a message or a reason, and the
// message is "m" so that it shows up in the expected texts. A new case with a payload needs its
// own branch, or it falls to the plain constructor.
OrvaneError make(C kind) {
  switch (kind) {
    case C::Configuration:
      return OrvaneError::Configuration("m");
    case C::Authentication:
      return OrvaneError::Authentication("m");
    case C::Management:
      return OrvaneError::Management("m");
    case C::Signal:
      return OrvaneError::Signal("m");
    case C::Platform:
      return OrvaneError::Platform("m");
    case C::Session:
      return OrvaneError::Session("m");
    case C::StorageMigration:
      return OrvaneError::StorageMigration(StorageMigrationReason::IoFailure);
    default:
      return OrvaneError(kind);
  }
}

// The position in this table is the expected index, so the order of the rows matters. A new case
// has to be added at the place its index gives it.
TEST(OrvaneError, CasesKeepTheirWireIndexAndText) {
  const std::vector<std::pair<C, std::string>> cases{
      {C::Configuration, "invalid configuration: m"},
      {C::StaleProfile, "profile configuration changed; rebuild the client from the profile"},
      {C::Authentication, "authentication required: m"},
      {C::Management, "management operation failed: m"},
      {C::Signal, "signal operation failed: m"},
      {C::Platform, "platform operation failed: m"},
      {C::Session, "session operation failed: m"},
      {C::Panic, "an internal panic was contained"},
      {C::SessionExpired, "SSO session expired"},
      {C::TenantSelectionRequired, "tenant selection is required"},
      {C::StaleTenantSelection, "tenant selection is stale"},
      {C::Busy, "tenant operation is already in progress"},
      {C::NoTenantMemberships, "no tenant memberships were returned"},
      {C::AlreadyEnrolled, "tenant is already enrolled"},
      {C::NotEnrolled, "tenant is not enrolled"},
      {C::SsoRejected, "SSO session was rejected"},
      {C::RetriableListFailure, "tenant membership listing failed"},
      {C::RegisterFailure, "tenant registration failed"},
      {C::PrincipalMismatch, "a different account already owns this server's profiles"},
      {C::PrincipalUnavailable, "the server could not confirm account ownership"},
      {C::NoAvailableRedirect, "no available PKCE redirect address"},
      {C::InvalidRedirect, "invalid PKCE redirect URL"},
      {C::RegistrationRequired, "registration required; the device must re-enrol"},
      {C::AccessDenied, "tenant access denied"},
      {C::AuthorizationExpiredBeforeConsumed, "tenant authorization expired before consumption"},
      {C::TenantOperationConflict, "tenant operation conflicts with durable state"},
      {C::ActiveTenantCommitIndeterminate, "active tenant commit is indeterminate"},
      {C::SsoResumeInvalidGrant, "SSO resume credential is no longer valid"},
      {C::SsoResumeBindingMismatch, "SSO resume credential binding does not match"},
      {C::SsoResumeNotSubmitted, "SSO resume request was not submitted"},
      {C::SsoResumePossiblySubmitted, "SSO resume request may have been submitted"},
      {C::StorageMigration, "IoFailure"},
      {C::TenantMfaRequired, "organization requires a verified second factor"},
      {C::TenantMfaSetupRequired,
       "organization requires a second factor; set one up, then sign in again"},
      {C::TenantSuspended, "tenant is suspended"},
      {C::TenantNoActivePlan, "tenant has no active plan"},
  };
  // Catches a row that was added or lost, which would otherwise go unnoticed if it happened at the
  // end.
  ASSERT_EQ(cases.size(), 36u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto error = make(cases[i].first);
    // Indexes start at 1: the first row, Configuration, is 1 and the twelfth, Busy, is 12.
    EXPECT_EQ(error.index(), static_cast<std::int32_t>(i + 1)) << cases[i].second;
    EXPECT_EQ(error.display(), cases[i].second);
  }
}

// The expected bytes are a big-endian 32-bit index, a big-endian 32-bit length and then the text.
// For Busy that is 0000000c for 12 and 00000027 for 39 bytes. StorageMigration is 00000020 for 32,
// then 9 bytes spelling IoFailure.
TEST(OrvaneError, LowersAsIndexThenDisplayText) {
  struct Case {
    OrvaneError error;
    std::string hex;
  };
  const std::vector<Case> cases{
      // Busy: index 12, then its text as a String.
      {OrvaneError(C::Busy),
       "0000000c00000027" +
           secret::hex_encode(std::span<const std::uint8_t>(
               reinterpret_cast<const std::uint8_t*>("tenant operation is already in progress"),
               39))},
      {OrvaneError::Configuration(""),
       "0000000100000017" +
           secret::hex_encode(std::span<const std::uint8_t>(
               reinterpret_cast<const std::uint8_t*>("invalid configuration: "), 23))},
      {OrvaneError::StorageMigration(StorageMigrationReason::IoFailure),
       "0000002000000009496f4661696c757265"},
  };
  for (const auto& c : cases) {
    CoreBuffer b = ffi::lower_error(c.error);
    EXPECT_EQ(hex(b), c.hex) << c.error.debug();
    // Each lowered buffer is released after its bytes were compared. EXPECT does not leave the
    // loop, so this is reached on a mismatch too.
    ffi::release_buffer(b);
  }
}

TEST(OrvaneError, DebugFormShowsCaseAndPayload) {
  // Quotes inside the message come out escaped, so the debug form stays unambiguous. A case
  // without a payload is just its name, with no braces.
  EXPECT_EQ(OrvaneError::Session("a \"b\"").debug(), "Session { message: \"a \\\"b\\\"\" }");
  EXPECT_EQ(OrvaneError::StorageMigration(StorageMigrationReason::AmbiguousScope).debug(),
            "StorageMigration { reason: AmbiguousScope }");
  EXPECT_EQ(OrvaneError(C::Busy).debug(), "Busy");
}

TEST(OrvaneError, PayloadCasesCannotBeMadeWithoutPayload) {
  // Cast to void: on its own, `OrvaneError(C::Configuration);` declares a variable.
  EXPECT_THROW((void)OrvaneError(C::Configuration), std::logic_error);
  // The reason is as necessary as a message: the plain constructor throws std::logic_error instead
  // of making an error with an empty payload.
  EXPECT_THROW((void)OrvaneError(C::StorageMigration), std::logic_error);
}

}  // namespace
}  // namespace orvane
