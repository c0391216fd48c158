/*
 * Pins how a platform error from a failed or ended tunnel becomes the state shown to the user.
 * Small builders make plain, wrapped and provider-style errors, and one table feeds them with a
 * context to the live state mapping. The other tests call the matchers and extractors directly,
 * including their fallbacks, then check fixed texts and an error chain that loops back on itself.
 */
#include <gtest/gtest.h>

#include <memory>

#include "app/vpn/tunnel_start_errors.h"

namespace orvane::app {
namespace {

namespace E = TunnelStartErrors;
using contract::TunnelState;
using Reason = TunnelState::FailureReason;

// The last two members stay empty, so the error starts with no underlying error; wrapped() adds
// that link afterwards.
PlatformError error(std::string domain, std::int64_t code, std::string text = "text") {
  return PlatformError{std::move(domain), code, std::move(text), {}, nullptr};
}

// Each round makes the current error the underlying error of a new outer one, so the original ends
// up deepest. With levels at 2 the result is wrapper, wrapper, inner; with 0 the error comes back
// unchanged.
PlatformError wrapped(PlatformError inner, int levels) {
  for (int i = 0; i < levels; ++i) {
    auto outer = error("NEVPNConnectionErrorDomain", 1, "wrapper");
    // The inner error moves to the heap before the variable is reassigned on the next line; the
    // other order would lose it.
    outer.underlying = std::make_shared<PlatformError>(std::move(inner));
    inner = std::move(outer);
  }
  return inner;
}

// The fault code travels in the domain because the numeric code is 0 for them all. engine("Busy",
// "busy now") has domain "OrvaneEngine.Busy", and the table expects the bare code "Busy", not
// "OrvaneEngine.Busy:0".
PlatformError engine(std::string code, std::string message) {
  // The provider's failed start: domain "OrvaneEngine." + code, numeric code 0.
  return error("OrvaneEngine." + code, 0, std::move(message));
}

TEST(TunnelStartErrors, LiveStateTable) {
  struct Row {
    const char* name;
    std::optional<PlatformError> error;
    E::DisconnectContext context;
    TunnelState state;
  };
  // Unwrapping goes at most four levels deep. With four wrappers the sign-in error is still
  // reached; with five the search ends on the innermost wrapper, so the state carries that
  // wrapper's own "NEVPNConnectionErrorDomain:1" and text. The context matters when there is no
  // error at all: a start attempt then counts as failed, while a later look is a plain
  // disconnection.
  const Row rows[] = {
      {"no error at start", std::nullopt, E::DisconnectContext::startAttempt,
       TunnelState::failed(Reason::engine("START_FAILED", "The tunnel disconnected before connecting."))},
      {"no error after the fact", std::nullopt, E::DisconnectContext::postHoc, TunnelState::disconnected()},
      {"not enrolled", E::notEnrolledStartError(), E::DisconnectContext::postHoc, TunnelState::signInRequired()},
      {"wrapped sign-in", wrapped(E::signInRequiredStartError(), 1), E::DisconnectContext::postHoc,
       TunnelState::signInRequired()},
      {"four wrappers", wrapped(E::notEnrolledStartError(), 4), E::DisconnectContext::postHoc,
       TunnelState::signInRequired()},
      {"five wrappers hide it", wrapped(E::notEnrolledStartError(), 5), E::DisconnectContext::postHoc,
       TunnelState::failed(Reason::engine("NEVPNConnectionErrorDomain:1", "wrapper"))},
      {"no network", error("NEVPNConnectionErrorDomain", 2), E::DisconnectContext::postHoc, TunnelState::disconnected()},
      {"network change", error("NEVPNConnectionErrorDomain", 3), E::DisconnectContext::startAttempt,
       TunnelState::disconnected()},
      {"connection error 1", error("NEVPNConnectionErrorDomain", 1), E::DisconnectContext::postHoc,
       TunnelState::failed(Reason::engine("NEVPNConnectionErrorDomain:1", "text"))},
      {"packet tunnel 14 without fault code", error("PacketTunnel", 14, "boom"), E::DisconnectContext::postHoc,
       TunnelState::failed(Reason::engine("PacketTunnel:14", "boom"))},
      {"engine fault", E::engineFaultError("X1", "broke"), E::DisconnectContext::postHoc,
       TunnelState::failed(Reason::engine("X1", "broke"))},
      {"engine fault storage migration", E::engineFaultError("StorageMigration", "ConflictingRecords"),
       E::DisconnectContext::postHoc,
       TunnelState::failed(Reason::storageMigrationRequired(contract::StorageMigrationReasonDTO::conflictingRecords))},
      // The provider's own forms.
      {"engine: session expired", engine("SessionExpired", "Session expired"), E::DisconnectContext::postHoc,
       TunnelState::signInRequired()},
      {"engine: needs login", engine("NeedsLogin", "Sign in"), E::DisconnectContext::startAttempt,
       TunnelState::signInRequired()},
      {"engine: no active session", engine("NoActiveSession", "No active core session is running."),
       E::DisconnectContext::postHoc, TunnelState::signInRequired()},
      {"engine: storage migration", engine("StorageMigration", "IoFailure"), E::DisconnectContext::postHoc,
       TunnelState::failed(Reason::storageMigrationRequired(contract::StorageMigrationReasonDTO::ioFailure))},
      {"engine: busy", engine("Busy", "busy now"), E::DisconnectContext::postHoc,
       TunnelState::failed(Reason::engine("Busy", "busy now"))},
      {"orchestrator engine error", error("OrvaneTunnel.EngineError", 3, "engine stopped"),
       E::DisconnectContext::postHoc, TunnelState::failed(Reason::engine("OrvaneTunnel.EngineError:3", "engine stopped"))},
      {"fence refusal", error("OrvaneTunnel.FenceGateError", 1, "fence gate refused tunnel start: signed out"),
       E::DisconnectContext::startAttempt,
       TunnelState::failed(Reason::engine("OrvaneTunnel.FenceGateError:1",
                                          "fence gate refused tunnel start: signed out"))},
  };
  for (const auto& row : rows) {
    // The row name is printed on a mismatch, since a table loop reports the same source line for
    // each row.
    EXPECT_EQ(E::liveState(row.error, row.context), row.state) << row.name;
  }
}

TEST(TunnelStartErrors, MatchersNeedThePacketTunnelCodesOrTheProvidersSignInFailures) {
  EXPECT_FALSE(E::requiresSignIn(std::nullopt));
  EXPECT_TRUE(E::requiresSignIn(wrapped(E::signInRequiredStartError(), 1)));
  EXPECT_TRUE(E::requiresSignIn(engine("SessionExpired", "")));
  // A provider failure asks for sign-in just for certain codes; the OrvaneEngine prefix alone is
  // not enough.
  EXPECT_FALSE(E::requiresSignIn(engine("Busy", "")));
  EXPECT_FALSE(E::requiresSignIn(error("PacketTunnel", 14)));
  EXPECT_TRUE(E::matchesNotEnrolledStartError(E::notEnrolledStartError()));
  EXPECT_TRUE(E::matchesNotEnrolledStartError(engine("NoActiveSession", "")));
  // The domain has to fit as well; a number under a foreign domain does not match.
  EXPECT_FALSE(E::matchesNotEnrolledStartError(error("Other", 11)));
  EXPECT_TRUE(E::matchesRegistrationRequiredStartError(E::registrationRequiredStartError()));
  EXPECT_FALSE(E::matchesRegistrationRequiredStartError(E::notEnrolledStartError()));
  EXPECT_EQ(E::storageMigrationReason(E::engineFaultError("StorageMigration", "InvalidData")),
            contract::StorageMigrationReasonDTO::invalidData);
  // An error that carries no storage fault gives no reason instead of a default one.
  EXPECT_EQ(E::storageMigrationReason(error("PacketTunnel", 10)), std::nullopt);
  // Without a fault code of its own, an error is named by domain and number joined with a colon.
  EXPECT_EQ(E::engineFault(error("PacketTunnel", 10)).first, "PacketTunnel:10");
  // An empty fault code counts as absent, so the name falls back to domain and number, here
  // "PacketTunnel:14".
  auto empty = E::engineFaultError("", "m");
  EXPECT_EQ(E::engineFault(empty).first, "PacketTunnel:14");
}

TEST(TunnelStartErrors, TextsAndASelfWrappedErrorEndsNormalisation) {
  EXPECT_EQ(E::notEnrolledStartError().description, "VPN is not enrolled \u2014 sign in to connect");
  EXPECT_EQ(E::signInRequiredStartError().description, "Session expired \u2014 sign in to reconnect");
  EXPECT_EQ(E::registrationRequiredStartError().description,
            "Device registration expired \u2014 sign in to rejoin");
  // Following underlying errors without a bound would never end on this one. Normalisation has to
  // stop and still return an error with the original domain.
  auto self = std::make_shared<PlatformError>(error("NEVPNConnectionErrorDomain", 1));
  // A cycle: the error is its own underlying error.
  const_cast<PlatformError&>(*self).underlying = self;
  EXPECT_EQ(E::normalizedUnderlyingError(*self).domain, "NEVPNConnectionErrorDomain");
  // The error owns itself through its own shared pointer, so its count would never reach zero;
  // cutting the link lets it be freed.
  const_cast<PlatformError&>(*self).underlying.reset();
}

}  // namespace
}  // namespace orvane::app
