/*
 * Checks how error codes from the provider become CoreClientError values, and what the optional
 * operations of CoreClientProtocol answer when a client doesn't override them. The first tests
 * feed a code and message to fromWire and compare the result with the expected case, its text and
 * its queries. The last test runs the default coroutines of a small client to completion, one at a
 * time, on a private io_context. Those defaults either build their answer from the required
 * operations or return a fixed result.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/core_client/core_client_protocol.h"

namespace orvane::app {
namespace {

using C = CoreClientError::Case;
using contract::StorageMigrationReasonDTO;
using contract::TenantBlockReason;

// Most codes share their case's name, but some don't: SsoResumeInvalidGrant becomes
// ssoRestoreInvalidGrant and IpcTimeout becomes requestTimedOut. Three codes lead to accessDenied
// and differ only in the block reason, and two lead to tenantMfa with different actions. A code
// without a mapping isn't dropped: it becomes a provider error that keeps both the code and the
// message.
TEST(CoreClientError, WireCodesMapToTheirCases) {
  const std::pair<const char*, CoreClientError> rows[] = {
      {"SessionExpired", C::sessionExpired},
      {"SsoRestorePending", C::ssoRestorePending},
      {"SsoRestoreTransient", C::ssoRestoreTransient},
      {"SsoRestoreDegraded", C::ssoRestoreDegraded},
      {"SsoCredentialMissing", C::ssoCredentialMissing},
      {"SsoResumeInvalidGrant", C::ssoRestoreInvalidGrant},
      {"StaleTenantSelection", C::staleTenantSelection},
      {"Busy", C::busy},
      {"AlreadyEnrolled", C::alreadyEnrolled},
      {"NotEnrolled", C::notEnrolled},
      {"RegistrationRequired", C::registrationRequired},
      {"NoTenantMemberships", C::noTenantMemberships},
      {"TenantSelectionRequired", C::tenantSelectionRequired},
      {"SsoRejected", C::ssoRejected},
      {"RetriableListFailure", C::retriableListFailure},
      {"RegisterFailure", C::registerFailure},
      {"AccessDenied", CoreClientError::accessDenied(std::nullopt)},
      {"TenantSuspended", CoreClientError::accessDenied(TenantBlockReason::suspended)},
      {"TenantNoActivePlan", CoreClientError::accessDenied(TenantBlockReason::noActivePlan)},
      {"IpcTimeout", C::requestTimedOut},
      {"NoAvailableRedirect", C::noAvailableRedirect},
      {"InvalidRedirect", C::invalidRedirect},
      {"PrincipalMismatch", C::principalMismatch},
      {"PrincipalUnavailable", C::principalUnavailable},
      {"TenantMfaRequired", CoreClientError::tenantMfa(TenantMfaAction::signInAgain)},
      {"TenantMfaSetupRequired", CoreClientError::tenantMfa(TenantMfaAction::setUpSecondFactor)},
      {"SecondFactorNotPending", C::secondFactorNotPending},
      // Exact, case-sensitive; Restore in place of Resume is not the code.
      {"busy", CoreClientError::provider("busy", "m")},
      {"SsoRestoreInvalidGrant", CoreClientError::provider("SsoRestoreInvalidGrant", "m")},
      {"Whatever", CoreClientError::provider("Whatever", "m")},
  };
  // The message is the same "m" for every row, so it shows up in the expected value only where the
  // provider fallback keeps it.
  for (const auto& [code, expected] : rows) {
    EXPECT_EQ(CoreClientError::fromWire(code, "m"), expected) << code;
  }
}

// For this code the message carries the reason, so it is matched as exactly as a code is.
TEST(CoreClientError, StorageMigrationNeedsAnExactReason) {
  auto known = CoreClientError::fromWire("StorageMigration", "IoFailure");
  EXPECT_TRUE(known.isStorageMigrationRequired());
  EXPECT_EQ(known.errorDescription(),
            "Your saved network selection could not be read right now. Try again.");
  // A wrong letter case or an empty message falls back to a provider error with the message
  // unchanged, so the text that wasn't understood can still be reported.
  for (const char* message : {"iofailure", ""}) {
    auto other = CoreClientError::fromWire("StorageMigration", message);
    EXPECT_FALSE(other.isStorageMigrationRequired());
    EXPECT_EQ(other, CoreClientError::provider("StorageMigration", message));
  }
  // Round trip: the code and message written for a reason must be read back as that same reason. A
  // reason added to the enum has to be added to this list by hand to be covered.
  for (auto reason : {StorageMigrationReasonDTO::ambiguousScope, StorageMigrationReasonDTO::conflictingRecords,
                      StorageMigrationReasonDTO::invalidData, StorageMigrationReasonDTO::staleInspection,
                      StorageMigrationReasonDTO::ioFailure}) {
    auto [code, message] = CoreClientError::storageMigrationWire(reason);
    EXPECT_EQ(CoreClientError::fromWire(code, message), CoreClientError::storageMigration(reason));
  }
  // Pins the text by its length in bytes, so any rewording that changes the length fails here.
  EXPECT_EQ(CoreClientError::storageMigration(StorageMigrationReasonDTO::staleInspection)
                .errorDescription()
                .size(),
            56u);
}

TEST(CoreClientError, TextsAndQueries) {
  EXPECT_EQ(CoreClientError::provider("X", "y").errorDescription(), "Extension error X: y");
  EXPECT_EQ(CoreClientError(C::extensionExited).errorDescription(),
            "Sign-in didn't finish. Tap Sign in again.");
  EXPECT_EQ(CoreClientError(C::noAvailableRedirect).errorDescription(),
            "no configured PKCE redirect address is available");
  // A plain denial has no block reason, yet it still counts as access denied.
  auto denied = CoreClientError::fromWire("AccessDenied", "");
  EXPECT_TRUE(denied.isAccessDenied());
  EXPECT_EQ(denied.tenantBlockReason(), std::nullopt);
  // The user sees the same text whether or not a block reason came with the denial; only
  // tenantBlockReason tells the two apart.
  EXPECT_EQ(CoreClientError::fromWire("TenantSuspended", "").errorDescription(),
            denied.errorDescription());
  // The query looks at the case, not at the code text: a provider error that merely carries the
  // code "PrincipalMismatch" is no guard failure, while fromWire turns the same code into the real
  // case.
  EXPECT_FALSE(CoreClientError::provider("PrincipalMismatch", "").isPrincipalGuardFailure());
  EXPECT_TRUE(CoreClientError::fromWire("PrincipalMismatch", "").isPrincipalGuardFailure());
  EXPECT_EQ(CoreClientError::tenantMfa(TenantMfaAction::setUpSecondFactor).tenantMfaAction(),
            TenantMfaAction::setUpSecondFactor);
  // An error of another case answers with nullopt, so callers can ask without checking the case
  // first.
  EXPECT_EQ(CoreClientError(C::busy).tenantMfaAction(), std::nullopt);
  EXPECT_EQ(tenantMfaActionFromRaw("signInAgain"), TenantMfaAction::signInAgain);
  // Raw action names are case-sensitive, like the wire codes.
  EXPECT_EQ(tenantMfaActionFromRaw("SignInAgain"), std::nullopt);
  EXPECT_EQ(TunnelStartTiming::appSettleTimeout, std::chrono::seconds(35));
}

// A protocol implementation with only the required operations, to exercise the defaults.
class Minimal final : public CoreClientProtocol {
 public:
  // Together with peers(), this feeds the default peerSessionSnapshot, which is expected to report
  // the same offline state.
  Async<contract::TunnelState> status() override { co_return contract::TunnelState::offline(); }
  // Exactly one peer, so the snapshot test can tell a list taken from here from an empty default.
  Async<std::vector<contract::Peer>> peers() override {
    contract::Peer p;
    p.publicKey = "k";
    co_return std::vector<contract::Peer>{p};
  }
  Async<std::vector<contract::NetworkResource>> networks() override { co_return std::vector<contract::NetworkResource>{}; }
  Async<void> setLogLevel(std::string) override { co_return Result<void>{}; }
  // Operations whose result the tests don't need fail with busy. None of these bodies waits for
  // anything, so they finish as soon as they are run.
  Async<contract::PreferencesSnapshotDTO> getPreferences() override { co_return fail(CoreClientError(C::busy)); }
  Async<contract::PreferencesSnapshotDTO> commitPreferences(contract::AdvancedPrefsDTO) override { co_return fail(CoreClientError(C::busy)); }
  Async<contract::PreferencesSnapshotDTO> setPreSharedKey(secret::String) override { co_return fail(CoreClientError(C::busy)); }
  Async<contract::PreferencesSnapshotDTO> clearPreSharedKey() override { co_return fail(CoreClientError(C::busy)); }
  Async<contract::SelectionReceiptDTO> selectNetworks(std::vector<std::string>, bool) override { co_return contract::SelectionReceiptDTO{}; }
  Async<contract::SelectionReceiptDTO> deselectNetworks(std::vector<std::string>) override { co_return contract::SelectionReceiptDTO{}; }
  Async<contract::SelectionReceiptDTO> selectAllNetworks() override { co_return contract::SelectionReceiptDTO{}; }
  Async<contract::SelectionReceiptDTO> deselectAllNetworks() override { co_return contract::SelectionReceiptDTO{}; }
  Async<bool> probeSso() override { co_return true; }
  Async<contract::BeginSsoAuthResult> beginSsoAuth(std::string, contract::SsoStartIntent) override { co_return fail(CoreClientError(C::busy)); }
  Async<contract::SsoAuthCompletionDTO> awaitSsoResult(std::string) override { co_return fail(CoreClientError(C::busy)); }
  Async<void> cancelSso(std::string) override { co_return Result<void>{}; }
  Async<void> resetSso() override { co_return Result<void>{}; }
  Async<contract::SsoIdentityDTO> authenticateSso() override { co_return fail(CoreClientError(C::busy)); }
  Async<contract::TenantChoicesDTO> listMyTenants() override { co_return fail(CoreClientError(C::busy)); }
  Async<contract::TenantTransitionStartReply> startTenantTransition(contract::TenantTransitionStartMessage) override { co_return fail(CoreClientError(C::busy)); }
  Async<contract::TenantTransitionStatusReply> tenantTransitionStatus(contract::TenantTransitionStatusMessage) override { co_return fail(CoreClientError(C::busy)); }
  Async<contract::TenantTransitionCancelReply> cancelTenantTransition(contract::TenantTransitionCancelMessage) override { co_return fail(CoreClientError(C::busy)); }
  Async<contract::TenantTransitionReconcileReply> reconcileTenantTransition(contract::TenantTransitionReconcileMessage) override { co_return fail(CoreClientError(C::busy)); }
  Async<void> forgetTenant(std::string) override { co_return Result<void>{}; }
  // Fails on purpose: the default clearSsoSessionAcknowledged has to pass this error on, and a
  // success here would hide whether it does.
  Async<void> clearSsoSession() override { co_return fail(CoreClientError(C::busy)); }
  Async<contract::SsoClearAck> clearSsoSessionIfCurrent(std::string) override { co_return contract::SsoClearAck::cleared; }
  Async<void> keepAlive() override { co_return Result<void>{}; }
  // Success with no value, which is different from a failure: the outer result is good and the
  // inner optional is empty.
  Async<std::optional<std::uint32_t>> ssoSessionRemainingSeconds() override { co_return std::optional<std::uint32_t>{}; }
  Async<std::optional<contract::TenantInfoDTO>> currentTenant() override { co_return std::optional<contract::TenantInfoDTO>{}; }
  Async<contract::SelectionMigrationInspectionDTO> inspectSelectionMigration() override { co_return fail(CoreClientError(C::busy)); }
  Async<void> resolveSelectionMigration(std::string, contract::SelectionMigrationChoiceDTO) override { co_return Result<void>{}; }
};

// Runs one coroutine to its end and hands back its value, so a plain test body can call
// asynchronous operations. The operation must be able to finish on this io_context alone, because
// nothing else drives it.
template <typename T>
T runNow(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  // An optional lets T go without a default constructor; it is filled only when op finishes.
  std::optional<T> out;
  // The lambda refers to op and out by reference. Both live in this frame, which lasts until run()
  // has returned.
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(op)); },
                        boost::asio::detached);
  // Blocks until no work is left on the context; co_spawn alone only queues the coroutine. Reading
  // out before this point would find it empty.
  io.run();
  return std::move(*out);
}

TEST(CoreClientProtocolDefaults, AnswerAsTheProtocolSays) {
  Minimal client;
  // The default gathers status() and peers() into one snapshot. A client that knows no session
  // gets epoch 0 and no current device, while the offline state and the single peer come from
  // Minimal.
  auto snapshot = runNow(client.peerSessionSnapshot());
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->sessionEpoch, 0u);
  EXPECT_EQ(snapshot->tunnelState, contract::TunnelState::offline());
  EXPECT_EQ(snapshot->peerSnapshot.peers.size(), 1u);
  EXPECT_EQ(snapshot->peerSnapshot.currentDevice, std::nullopt);
  // Without an override this is an error and not an empty report, so a caller can't mistake it for
  // real data.
  auto diagnostics = runNow(client.diagnostics());
  ASSERT_FALSE(diagnostics);
  EXPECT_EQ(describe(diagnostics.error()), "The network extension returned an unexpected reply.");
  EXPECT_FALSE(runNow(client.memoryStats()));
  // The second-factor defaults agree that nothing is pending: the step-up query reports nothing
  // held and cancelling succeeds, but sending a code fails with secondFactorNotPending.
  EXPECT_EQ(*runNow(client.secondFactorStepUp()), contract::SecondFactorStepUpDTO::nothingHeld());
  EXPECT_TRUE(runNow(client.cancelSecondFactor("s")));
  auto prove = runNow(client.sendSecondFactorCode("s", "a"));
  ASSERT_FALSE(prove);
  EXPECT_EQ(std::get<CoreClientError>(prove.error()), CoreClientError(C::secondFactorNotPending));
  // Releasing is a successful reply whose outcome says notPending, unlike sending a code, which
  // returns an error for the same situation.
  auto release = runNow(client.releaseSecondFactor("s"));
  EXPECT_EQ(release->outcome, contract::SecondFactorReleaseOutcomeDTO::notPending);
  EXPECT_FALSE(release->sourceSessionLive);
  // The acknowledged clear passes the plain clear's failure on.
  EXPECT_EQ(std::get<CoreClientError>(runNow(client.clearSsoSessionAcknowledged()).error()),
            CoreClientError(C::busy));
}

}  // namespace
}  // namespace orvane::app
