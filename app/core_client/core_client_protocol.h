// The one interface through which the application asks the core for anything. Two
// implementations: the provider-backed client and the scripted in-process client. Every
// operation is asynchronous and may fail with an `AppError` (a `CoreClientError` in practice).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core_client/app_error.h"
#include "contract/auth_ipc.h"
#include "contract/diagnostics.h"
#include "contract/memory_stats.h"
#include "contract/network_resource.h"
#include "contract/peer.h"
#include "contract/preferences.h"
#include "contract/second_factor.h"
#include "contract/selection_migration.h"
#include "contract/selection_receipt.h"
#include "contract/tenant.h"
#include "contract/tenant_transition_messages.h"
#include "contract/tunnel_state.h"
#include "lib/secret/secret.h"

namespace orvane::app {

// Plain nanosecond counts in 64 bits; 10'000'000'000 would already overflow a 32-bit integer.
struct TenantReactivationTiming {
  static constexpr std::uint64_t coreCallTimeoutNanoseconds = 10'000'000'000;
  static constexpr std::uint64_t readinessTimeoutNanoseconds = 45'000'000'000;
  static constexpr std::uint64_t replyMarginNanoseconds = 5'000'000'000;
  // Written out, not computed: 10 s for the call, 45 s for readiness and 5 s of margin make 60 s.
  // A change to one of those three must be carried over here by hand, or the application stops
  // waiting before the inner steps have used up their time.
  static constexpr std::uint64_t appReplyTimeoutNanoseconds = 60'000'000'000;
};

struct TunnelStartTiming {
  static constexpr std::chrono::seconds providerStartDeadline{30};
  static constexpr std::chrono::seconds appSettleMargin{5};
  // Computed, so it follows either part: 30 s + 5 s = 35 s. The margin keeps the application
  // waiting a little longer than the provider's own deadline, so that a start that ends right at
  // that deadline can still be seen.
  static constexpr std::chrono::seconds appSettleTimeout = providerStartDeadline + appSettleMargin;
};

// Operations marked = 0 must be written by each implementation; the others have default bodies
// that answer with a composed or fixed result, so leaving one out still compiles and changes
// behaviour silently. Arguments are taken by value because an implementation may be a coroutine:
// it then keeps its own copy in its frame, where a reference could dangle after the first
// suspension.
class CoreClientProtocol {
 public:
  // Virtual so that deleting a client through a pointer to this interface runs the derived
  // destructor.
  virtual ~CoreClientProtocol() = default;

  // 1 to 8: tunnel state, peers, networks, log level and diagnostics.
  virtual Async<contract::TunnelState> status() = 0;
  // Also feeds the default peerSnapshot(), and through it the default peerSessionSnapshot(), so
  // its errors surface there too.
  virtual Async<std::vector<contract::Peer>> peers() = 0;
  virtual Async<contract::PeerSnapshot> peerSnapshot();
  // The default awaits status() and then peerSnapshot(). Override it where both must describe the
  // same moment.
  virtual Async<contract::PeerSessionSnapshot> peerSessionSnapshot();
  virtual Async<std::vector<contract::NetworkResource>> networks() = 0;
  virtual Async<void> setLogLevel(std::string level) = 0;
  // This and diagnostics() fail with unexpectedResponse unless overridden, so a caller must be
  // ready for a client that has no figures to give.
  virtual Async<contract::MemoryStatsDTO> memoryStats();
  virtual Async<contract::CoreDiagnostics> diagnostics();
  // 9 to 12: preferences and the pre-shared key.
  virtual Async<contract::PreferencesSnapshotDTO> getPreferences() = 0;
  // This and the two key operations return the same snapshot type as getPreferences(), so a caller
  // can take in the reply of a write and of a read through one path.
  virtual Async<contract::PreferencesSnapshotDTO> commitPreferences(
      contract::AdvancedPrefsDTO prefs) = 0;
  // The key travels as secret::String, not std::string. Removing it has its own operation, so no
  // special key value has to stand for removal.
  virtual Async<contract::PreferencesSnapshotDTO> setPreSharedKey(secret::String key) = 0;
  virtual Async<contract::PreferencesSnapshotDTO> clearPreSharedKey() = 0;
  // 13 to 16: route selection.
  virtual Async<contract::SelectionReceiptDTO> selectNetworks(std::vector<std::string> ids,
                                                              bool append) = 0;
  virtual Async<contract::SelectionReceiptDTO> deselectNetworks(std::vector<std::string> ids) = 0;
  virtual Async<contract::SelectionReceiptDTO> selectAllNetworks() = 0;
  virtual Async<contract::SelectionReceiptDTO> deselectAllNetworks() = 0;
  // 17 to 22: single sign-on attempts.
  virtual Async<bool> probeSso() = 0;
  // The caller provides attemptId, and awaitSsoResult() and cancelSso() take one too, so the same
  // value has to be kept for the whole attempt. resetSso() takes none and therefore cannot single
  // out an attempt.
  virtual Async<contract::BeginSsoAuthResult> beginSsoAuth(std::string attemptId,
                                                           contract::SsoStartIntent intent) = 0;
  virtual Async<contract::SsoAuthCompletionDTO> awaitSsoResult(std::string attemptId) = 0;
  virtual Async<void> cancelSso(std::string attemptId) = 0;
  virtual Async<void> resetSso() = 0;
  virtual Async<contract::SsoIdentityDTO> authenticateSso() = 0;
  // 23 to 28: tenants and tenant transitions.
  virtual Async<contract::TenantChoicesDTO> listMyTenants() = 0;
  virtual Async<contract::TenantTransitionStartReply> startTenantTransition(
      contract::TenantTransitionStartMessage message) = 0;
  virtual Async<contract::TenantTransitionStatusReply> tenantTransitionStatus(
      contract::TenantTransitionStatusMessage message) = 0;
  virtual Async<contract::TenantTransitionCancelReply> cancelTenantTransition(
      contract::TenantTransitionCancelMessage message) = 0;
  virtual Async<contract::TenantTransitionReconcileReply> reconcileTenantTransition(
      contract::TenantTransitionReconcileMessage message) = 0;
  virtual Async<void> forgetTenant(std::string accountId) = 0;
  // 29 to 34: the sign-in session and the current tenant.
  virtual Async<void> clearSsoSession() = 0;
  // The default wraps clearSsoSession() and turns its success into SsoClearAck::cleared.
  virtual Async<contract::SsoClearAck> clearSsoSessionAcknowledged();
  // Has no default, because clearSsoSession() takes no selection id that could be passed on to it.
  virtual Async<contract::SsoClearAck> clearSsoSessionIfCurrent(std::string selectionId) = 0;
  virtual Async<void> keepAlive() = 0;
  // There are three outcomes to tell apart: a failed call, a successful call without a value, and
  // a successful call with a number. A value of 0 is not the same as no value, so test the
  // optional itself and not the number in it.
  virtual Async<std::optional<std::uint32_t>> ssoSessionRemainingSeconds() = 0;
  virtual Async<std::optional<contract::TenantInfoDTO>> currentTenant() = 0;
  // 35, 36: selection migration.
  virtual Async<contract::SelectionMigrationInspectionDTO> inspectSelectionMigration() = 0;
  virtual Async<void> resolveSelectionMigration(std::string inspectionId,
                                                contract::SelectionMigrationChoiceDTO choice) = 0;
  // 37 to 48: second-factor step-up.
  virtual Async<contract::SecondFactorStepUpDTO> secondFactorStepUp();
  // The default refuses with secondFactorNotPending, as do most operations in this group. They
  // return no data, so success tells nothing about the step-up itself; secondFactorStepUp() is the
  // operation that returns its state.
  virtual Async<void> proveSecondFactor(std::string stepUpId, std::string attemptId,
                                        contract::SecondFactorMethodDTO method,
                                        contract::SecondFactorCodeDTO code);
  virtual Async<void> sendSecondFactorCode(std::string stepUpId, std::string attemptId);
  // The default succeeds, so cancelling needs no check beforehand that a step-up is held.
  virtual Async<void> cancelSecondFactor(std::string stepUpId);
  virtual Async<void> proveSecurityKey(std::string stepUpId, std::string attemptId,
                                       contract::SecondFactorCredentialDTO credential);
  virtual Async<void> listSecondFactors(std::string stepUpId, std::string attemptId);
  virtual Async<void> startSecondFactorEnrolment(std::string stepUpId, std::string attemptId,
                                                 contract::SecondFactorMethodDTO method);
  virtual Async<void> confirmTotpEnrolment(std::string stepUpId, std::string attemptId,
                                           contract::SecondFactorCodeDTO code);
  // Four of the six parameters are plain strings, so the compiler does not notice when two of them
  // are swapped. Keep the order the same here, in overrides and at call sites.
  virtual Async<void> confirmSecurityKeyEnrolment(std::string stepUpId, std::string attemptId,
                                                  std::string registrationId,
                                                  contract::SecondFactorCredentialDTO credential,
                                                  std::string name,
                                                  std::vector<std::string> transports);
  virtual Async<void> sendVerificationEmail(std::string stepUpId, std::string attemptId);
  virtual Async<void> challengeSecurityKey(std::string stepUpId, std::string attemptId);
  virtual Async<contract::SecondFactorReleaseDTO> releaseSecondFactor(std::string stepUpId);
};

}  // namespace orvane::app
