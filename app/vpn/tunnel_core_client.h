// The core-client protocol against the real provider: every operation is one provider message
// sent through the VPN manager; the reply must be of the kind the operation expects. Channel
// failures and "error" replies become `CoreClientError` values by one mapping. Holds no state.
#pragma once

#include <memory>

#include "app/core_client/core_client_protocol.h"
#include "app/vpn/vpn_manager.h"

namespace orvane::app {

// The client keeps nothing between calls but its reference to the VPN manager, so operations do
// not depend on each other through it; what links the steps of a sign-in or a step-up is the id
// the caller passes in. Operations are coroutines that report failure in their result.
// beginSsoAuth and pollSsoStatus come back to the client after suspending, so it has to stay alive
// until they finish.
class TunnelCoreClient final : public CoreClientProtocol {
 public:
  // Takes shared ownership of the manager. The pointer must not be null, because requests use it
  // without a check.
  explicit TunnelCoreClient(std::shared_ptr<VPNManager> vpnManager)
      : vpnManager_(std::move(vpnManager)) {}

  Async<contract::TunnelState> status() override;
  // The peer list out of peerSnapshot, for callers that need nothing else from it.
  Async<std::vector<contract::Peer>> peers() override;
  Async<contract::PeerSnapshot> peerSnapshot() override;
  Async<contract::PeerSessionSnapshot> peerSessionSnapshot() override;
  Async<std::vector<contract::NetworkResource>> networks() override;
  Async<void> setLogLevel(std::string level) override;
  Async<contract::MemoryStatsDTO> memoryStats() override;
  Async<contract::CoreDiagnostics> diagnostics() override;
  Async<contract::PreferencesSnapshotDTO> getPreferences() override;
  Async<contract::PreferencesSnapshotDTO> commitPreferences(contract::AdvancedPrefsDTO prefs) override;
  Async<contract::PreferencesSnapshotDTO> setPreSharedKey(secret::String key) override;
  Async<contract::PreferencesSnapshotDTO> clearPreSharedKey() override;
  Async<contract::SelectionReceiptDTO> selectNetworks(std::vector<std::string> ids,
                                                      bool append) override;
  Async<contract::SelectionReceiptDTO> deselectNetworks(std::vector<std::string> ids) override;
  Async<contract::SelectionReceiptDTO> selectAllNetworks() override;
  Async<contract::SelectionReceiptDTO> deselectAllNetworks() override;
  Async<bool> probeSso() override;
  // Returns either a URL for the user to open or a finished sign-in, so callers must handle both.
  // It may poll before it returns and can take up to about the URL limit, plus the last request or
  // pause.
  Async<contract::BeginSsoAuthResult> beginSsoAuth(std::string attemptId,
                                                   contract::SsoStartIntent intent) override;
  // Meant for the attempt id given to beginSsoAuth; it starts nothing itself and just watches that
  // attempt's status.
  Async<contract::SsoAuthCompletionDTO> awaitSsoResult(std::string attemptId) override;
  // Takes effect at the provider. It does not stop a poll already running in this client, which
  // ends when the attempt's status, its deadline or its own cancellation says so.
  Async<void> cancelSso(std::string attemptId) override;
  Async<void> resetSso() override;
  Async<contract::SsoIdentityDTO> authenticateSso() override;
  Async<contract::TenantChoicesDTO> listMyTenants() override;
  Async<contract::TenantTransitionStartReply> startTenantTransition(
      contract::TenantTransitionStartMessage message) override;
  Async<contract::TenantTransitionStatusReply> tenantTransitionStatus(
      contract::TenantTransitionStatusMessage message) override;
  Async<contract::TenantTransitionCancelReply> cancelTenantTransition(
      contract::TenantTransitionCancelMessage message) override;
  Async<contract::TenantTransitionReconcileReply> reconcileTenantTransition(
      contract::TenantTransitionReconcileMessage message) override;
  Async<void> forgetTenant(std::string accountId) override;
  // For callers that need no more than done or not done. The next two keep the difference between
  // a cleared session, one without an owner and one that was superseded.
  Async<void> clearSsoSession() override;
  Async<contract::SsoClearAck> clearSsoSessionAcknowledged() override;
  Async<contract::SsoClearAck> clearSsoSessionIfCurrent(std::string selectionId) override;
  Async<void> keepAlive() override;
  // An empty optional is a valid answer from the provider and not a failure.
  Async<std::optional<std::uint32_t>> ssoSessionRemainingSeconds() override;
  Async<std::optional<contract::TenantInfoDTO>> currentTenant() override;
  Async<contract::SelectionMigrationInspectionDTO> inspectSelectionMigration() override;
  Async<void> resolveSelectionMigration(std::string inspectionId,
                                        contract::SelectionMigrationChoiceDTO choice) override;
  Async<contract::SecondFactorStepUpDTO> secondFactorStepUp() override;
  Async<void> proveSecondFactor(std::string stepUpId, std::string attemptId,
                                contract::SecondFactorMethodDTO method,
                                contract::SecondFactorCodeDTO code) override;
  Async<void> sendSecondFactorCode(std::string stepUpId, std::string attemptId) override;
  Async<void> cancelSecondFactor(std::string stepUpId) override;
  Async<void> proveSecurityKey(std::string stepUpId, std::string attemptId,
                               contract::SecondFactorCredentialDTO credential) override;
  Async<void> listSecondFactors(std::string stepUpId, std::string attemptId) override;
  Async<void> startSecondFactorEnrolment(std::string stepUpId, std::string attemptId,
                                         contract::SecondFactorMethodDTO method) override;
  Async<void> confirmTotpEnrolment(std::string stepUpId, std::string attemptId,
                                   contract::SecondFactorCodeDTO code) override;
  Async<void> confirmSecurityKeyEnrolment(std::string stepUpId, std::string attemptId,
                                          std::string registrationId,
                                          contract::SecondFactorCredentialDTO credential,
                                          std::string name,
                                          std::vector<std::string> transports) override;
  Async<void> sendVerificationEmail(std::string stepUpId, std::string attemptId) override;
  Async<void> challengeSecurityKey(std::string stepUpId, std::string attemptId) override;
  Async<contract::SecondFactorReleaseDTO> releaseSecondFactor(std::string stepUpId) override;

  // The provider's tenant moves, beyond the protocol: "ok" or an error, within the reply limit of
  // a tenant transition. `selectTenant` enrols an organisation the last listing offered (its
  // selection id); `reactivateTenant` signs an enrolled one in again; `switchTenant` activates
  // an enrolled one.
  Async<void> selectTenant(std::string selectionId, std::string accountId);
  Async<void> reactivateTenant(std::string selectionId, std::string accountId);
  // Takes just the account, with no selection id, unlike the two moves above.
  Async<void> switchTenant(std::string accountId);

  // The shared work, public for tests of the mapping.
  Async<contract::ProviderReply> requestReply(contract::ProviderMessage message,
                                              std::optional<std::uint64_t> timeoutNanoseconds);
  // Like requestReply, but succeeds on an "ok" reply and nothing else.
  Async<void> requestOK(contract::ProviderMessage message,
                        std::optional<std::uint64_t> timeoutNanoseconds);
  Async<contract::SelectionReceiptDTO> requestSelectionReceipt(contract::ProviderMessage message);
  // Static, so it needs no client: requestReply can use it once the reply is in, and a test can
  // call it on its own.
  static AppError mapChannelError(AppError error);
  // Polls the attempt's status until `done` accepts a reply, for at most `limit`.
  Async<contract::ProviderReply> pollSsoStatus(std::string attemptId, std::uint64_t limitNanoseconds,
                                               bool urlEnds, std::string_view timeoutCode);

  // Limits here are in nanoseconds, the unit requestReply expects: 3'000'000'000 is three seconds.
  static constexpr std::uint64_t diagnosticsTimeoutNanoseconds = 3'000'000'000;
  // Shared by both forms of clearing the session; clearSsoSession gets it through
  // clearSsoSessionAcknowledged.
  static constexpr std::uint64_t clearTimeoutNanoseconds = 10'000'000'000;
  static constexpr std::uint64_t releaseTimeoutNanoseconds = 10'000'000'000;
  // A begun browser sign-in is followed by polling its status.
  static constexpr std::chrono::milliseconds ssoPollInterval{500};
  // The code a cancelled request or poll carries in its provider error. Callers that tell
  // cancellation from other failures depend on this text, so changing it changes what they match.
  static constexpr std::string_view cancelledCode = "IpcCancelled";
  static constexpr std::string_view cancelledMessage = "The request was cancelled.";

 private:
  // Set once in the constructor and not reassigned. requestReply copies it for the length of a
  // send, and the sign-in poll also takes its clock from it.
  std::shared_ptr<VPNManager> vpnManager_;
};

}  // namespace orvane::app
