// The scripted, in-process implementation of the core-client protocol: it answers every
// operation from fixtures it keeps in memory (a connected device, peers, networks, diagnostics,
// organisations, a selection-migration inspection, a held second-factor step-up), counts calls,
// logs operations, takes injected failures and delays, and simulates sign-in by browser,
// organisation listings, tenant transitions, route selection and second-factor steps. Its
// operations, its configuration operations and its properties are used from one thread (the
// main loop's): operations interleave only where one waits for a configured delay, as an
// actor's do.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/core_client/core_client_protocol.h"
#include "lib/async/clock.h"

namespace orvane::app {

// The settings come in two forms: public fields without a trailing underscore, which may be
// assigned directly, and private fields that are reached through setters. Where a public field
// also has a setter, both write the same storage, so the last write counts whichever way it came.
class MockCoreClient final : public CoreClientProtocol {
 public:
  // Starting value of sessionRemaining_: 842 seconds, which is 14 minutes and 2 seconds.
  static constexpr std::uint32_t kSessionSeconds = 842;
  static const std::vector<contract::TunnelState>& connectionStates();

  // The clock is held shared and const: the mock keeps it alive but cannot move it through this
  // pointer. A caller that wants to drive the time keeps its own non-const pointer to the same
  // clock.
  MockCoreClient(std::shared_ptr<const async::Clock> clock, contract::TunnelState state);

  // ---- the protocol ----
  Async<contract::TunnelState> status() override;
  Async<std::vector<contract::Peer>> peers() override;
  Async<contract::PeerSnapshot> peerSnapshot() override;
  Async<std::vector<contract::NetworkResource>> networks() override;
  Async<void> setLogLevel(std::string level) override;
  Async<contract::MemoryStatsDTO> memoryStats() override;
  Async<contract::CoreDiagnostics> diagnostics() override;
  Async<contract::PreferencesSnapshotDTO> getPreferences() override;
  // Records, strings and lists are taken by value throughout the protocol, so an operation that
  // suspends still owns its arguments when it resumes, even if the caller's own objects are gone
  // by then.
  Async<contract::PreferencesSnapshotDTO> commitPreferences(contract::AdvancedPrefsDTO prefs) override;
  Async<contract::PreferencesSnapshotDTO> setPreSharedKey(secret::String key) override;
  Async<contract::PreferencesSnapshotDTO> clearPreSharedKey() override;
  Async<contract::SelectionReceiptDTO> selectNetworks(std::vector<std::string> ids,
                                                      bool append) override;
  Async<contract::SelectionReceiptDTO> deselectNetworks(std::vector<std::string> ids) override;
  Async<contract::SelectionReceiptDTO> selectAllNetworks() override;
  Async<contract::SelectionReceiptDTO> deselectAllNetworks() override;
  Async<bool> probeSso() override;
  Async<contract::BeginSsoAuthResult> beginSsoAuth(std::string attemptId,
                                                   contract::SsoStartIntent intent) override;
  Async<contract::SsoAuthCompletionDTO> awaitSsoResult(std::string attemptId) override;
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
  Async<void> clearSsoSession() override;
  Async<contract::SsoClearAck> clearSsoSessionAcknowledged() override;
  Async<contract::SsoClearAck> clearSsoSessionIfCurrent(std::string selectionId) override;
  Async<void> keepAlive() override;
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

  // ---- configuration ----
  void setState(contract::TunnelState state) { state_ = std::move(state); }
  void configureTenants(std::vector<contract::TenantInfoDTO> tenants,
                        std::optional<std::string> currentAccountId, bool signedIn);
  void overrideTenantEnrolled(const std::string& accountId, bool enrolled);
  // Replaces the whole set instead of adding to it: passing {"a"} and then {"b"} leaves only "b",
  // and an empty set leaves no id at all. setOmitFromNextListing works the same way on its own
  // set.
  void setReportUnenrolledInListing(std::set<std::string> ids) { reportUnenrolledInListing = std::move(ids); }
  void setOmitFromNextListing(std::set<std::string> ids) { omitAccountIdsFromNextListing = std::move(ids); }
  void setSsoSessionRemainingSeconds(std::optional<std::uint32_t> seconds);
  // Writes the remaining time and nothing else. signedIn_ keeps its value even for nullopt or 0,
  // so a test can put the two at odds, for example signed in with 0 seconds left.
  void setAdvisorySessionRemainingSeconds(std::optional<std::uint32_t> seconds) {
    sessionRemaining_ = seconds;
  }
  void setAuthenticateSsoEmail(std::string email) { authenticateSsoEmail = std::move(email); }
  void setPendingAuthorizationUrl(std::optional<std::string> url) { pendingAuthorizationUrl = std::move(url); }
  void setProfileRegistrationCompletion(contract::SsoAuthCompletionDTO c) {
    profileRegistrationCompletion = std::move(c);
  }
  // The unit is nanoseconds, so a delay of 50 milliseconds is 50'000'000. The value replaces the
  // earlier one and stays in the field until something writes it again.
  void setSelectTenantDelay(std::uint64_t nanoseconds) { selectTenantDelayNanoseconds = nanoseconds; }
  // Only raises a flag: the session fields are untouched by this call. Being a flag and not a
  // count, it is armed once however often this is called before it is used.
  void expireSessionOnNextSelectTenant() { expireSessionOnNextSelection_ = true; }
  // Negative counts are stored as 0, so the field starts from a non-negative number: -3 gives 0
  // and 2 gives 2. The new count replaces what was left of an earlier one; calling with 2 and then
  // with 3 leaves 3, not 5.
  void setPeerSnapshotEmptyForNextCalls(std::int64_t calls) {
    peerSnapshotForceEmptyCalls_ = calls > 0 ? calls : 0;
  }
  void setMemoryStats(contract::MemoryStatsDTO stats) { memoryStats_ = stats; }
  // Replaces the entire record, its tenantBlock included. A block set earlier through
  // setTenantBlock is lost, so call this first and setTenantBlock afterwards.
  void setDiagnostics(contract::CoreDiagnostics diagnostics) { diagnostics_ = std::move(diagnostics); }
  // Changes one member of diagnostics_ in place and leaves the rest of the record as it was;
  // nullopt removes the block.
  void setTenantBlock(std::optional<contract::TenantBlockStatus> block) {
    diagnostics_.tenantBlock = block;
  }
  // Touches only the applied copy. committedPrefs_ keeps its value, so the two can be made to
  // differ without a commit.
  void setAppliedPrefs(std::optional<contract::AdvancedPrefsDTO> prefs) { appliedPrefs_ = prefs; }
  void setNextSwitchTenantError(std::optional<AppError> e) { nextSwitchTenantError = std::move(e); }
  // Appends, so errors add up: after two calls both are queued, in the order of the calls. The
  // setNext setters hold a single slot instead, where a second call replaces the first and nullopt
  // withdraws it.
  void queueTransitionError(AppError e) { queuedTransitionErrors_.push_back(std::move(e)); }
  void setNextStartTenantTransitionError(std::optional<AppError> e) {
    nextStartTenantTransitionError_ = std::move(e);
  }
  // nullopt takes the override away; a value stays in the field after this call until something
  // else writes it.
  void setCancelTenantTransitionReceipt(std::optional<contract::TenantTransitionCancelReceipt> r) {
    cancelTenantTransitionReceiptOverride = r;
  }
  void setClearSsoSessionError(std::optional<AppError> e) { clearSsoSessionError = std::move(e); }
  // The ack and the error of setClearSsoSessionError are stored apart. Setting an ack does not
  // withdraw an error set before it; that takes a nullopt passed to the error's setter.
  void setClearSsoSessionAck(contract::SsoClearAck ack) { clearSsoSessionAck_ = ack; }
  void setCurrentTenantError(std::optional<AppError> e) { currentTenantError_ = std::move(e); }
  // Independent of setCurrentTenantError: an error and a delay can be configured together, and
  // changing one leaves the other in force. The unit is nanoseconds here too.
  void setCurrentTenantDelay(std::uint64_t nanoseconds) { currentTenantDelayNanoseconds_ = nanoseconds; }
  void setSecondFactorStepUp(contract::SecondFactorStepUpDTO s) { secondFactorStepUpFixture = std::move(s); }
  // Replaces the inspection but leaves lastResolvedInspectionId_ alone, so the id remembered from
  // an earlier resolution survives the change of fixture.
  void setSelectionMigrationInspection(contract::SelectionMigrationInspectionDTO i) {
    inspection_ = std::move(i);
  }
  void setNextResolveSelectionMigrationError(std::optional<AppError> e) {
    nextResolveSelectionMigrationError_ = std::move(e);
  }
  void setSelectionPersistenceFixture(contract::SelectionPersistenceDTO p) { selectionPersistenceFixture = p; }
  // Only writes the flag. Lowering it wakes nothing by itself, which is why resumeSwitchTenant is
  // a separate call.
  void setParkSwitchTenant(bool park) { parkSwitchTenant = park; }
  void resumeSwitchTenant();
  // Empties the log only. The call counters run on, so a test that clears the log midway has to
  // compare counts by their difference.
  void clearOperationLog() { operationLog_.clear(); }
  // Adds an entry from outside to the log that operationLog() returns, so events of a test and
  // logged operations can be read as one ordered sequence.
  void recordOperation(std::string text) { operationLog_.push_back(std::move(text)); }

  // ---- read-write properties ----
  std::optional<AppError> nextSwitchTenantError;
  bool parkSwitchTenant = false;
  std::optional<contract::TenantTransitionCancelReceipt> cancelTenantTransitionReceiptOverride;
  std::string authenticateSsoEmail = "user@orvane.example";
  std::set<std::string> omitAccountIdsFromNextListing;
  std::set<std::string> reportUnenrolledInListing;
  std::uint64_t selectTenantDelayNanoseconds = 0;
  contract::SelectionPersistenceDTO selectionPersistenceFixture =
      contract::SelectionPersistenceDTO::persisted();
  // Has no setter and is assigned directly, as are ssoSupported and
  // interactiveTenantSessionCompletion.
  std::optional<AppError> probeSsoError;
  bool ssoSupported = true;
  // Starts with a URL present, so the case without one has to be asked for by assigning nullopt.
  std::optional<std::string> pendingAuthorizationUrl =
      "https://idp.orvane.example/authorize?client_id=orvane-desktop";
  contract::SsoAuthCompletionDTO profileRegistrationCompletion;
  contract::SsoAuthCompletionDTO interactiveTenantSessionCompletion;
  std::optional<AppError> clearSsoSessionError;
  // Starts with no step-up held; a test that needs one must install it before the operation that
  // reads it.
  contract::SecondFactorStepUpDTO secondFactorStepUpFixture = contract::SecondFactorStepUpDTO::nothingHeld();

  // ---- read-only properties ----
  const contract::TunnelState& state() const { return state_; }
  // The counters start at 0 and none of the inline setters resets them, so reconfiguring the mock
  // in the middle of a test keeps the counts made so far.
  std::int64_t authenticateSsoCallCount() const { return authenticateSsoCalls_; }
  std::int64_t listMyTenantsCallCount() const { return listMyTenantsCalls_; }
  std::int64_t currentTenantCallCount() const { return currentTenantCalls_; }
  std::int64_t selectTenantCallCount() const { return selectTenantCalls_; }
  std::int64_t reactivateTenantCallCount() const { return reactivateTenantCalls_; }
  std::int64_t switchTenantCallCount() const { return switchTenantCalls_; }
  std::int64_t forgetTenantCallCount() const { return forgetTenantCalls_; }
  std::int64_t peerSnapshotCallCount() const { return peerSnapshotCalls_; }
  std::int64_t keepAliveCallCount() const { return keepAliveCalls_; }
  // Returns a reference to the live field, like the other accessors that return const references.
  // A later operation may change what it shows, so copy the value to compare before and after.
  const std::optional<std::string>& lastReactivationSelectionId() const { return lastReactivationSelectionId_; }
  const std::optional<std::string>& lastReactivationAccountId() const { return lastReactivationAccountId_; }
  // Refers to the live vector. An entry added during a loop over it, or a call of
  // clearOperationLog, can invalidate the iterators; take a copy when operations may run in
  // between.
  const std::vector<std::string>& operationLog() const { return operationLog_; }
  const std::optional<contract::TenantTransitionRequest>& lastStartedTenantTransitionRequest() const {
    return lastStartedRequest_;
  }
  // Reads lastEmittedSelectionId_, which is stored apart from the lastSelectionId_ that
  // lastSelectionId() returns. Check which of the two an assertion needs.
  const std::optional<std::string>& lastEmittedSelectionId() const { return lastEmittedSelectionId_; }
  const std::vector<contract::SsoStartIntent>& beginSsoIntents() const { return beginSsoIntents_; }
  // Returns the stored ack, which is already "cleared" in its default value. It is therefore no
  // evidence that a clear was requested.
  contract::SsoClearAck clearSsoSessionAck() const { return clearSsoSessionAck_; }
  bool isSwitchTenantParked() const;
  // Also for tests: the fields the Parts read.
  bool signedIn() const { return signedIn_; }
  const std::optional<std::string>& currentAccountId() const { return currentAccountId_; }
  const std::vector<contract::TenantInfoDTO>& tenants() const { return tenants_; }
  const std::string& logLevel() const { return logLevel_; }
  const std::optional<std::string>& lastSelectionId() const { return lastSelectionId_; }
  const contract::SelectionMigrationInspectionDTO& selectionMigrationInspectionFixture() const { return inspection_; }

  // The transition failure an error maps to.
  static contract::TenantTransitionFailure transitionFailure(const AppError& error);

 private:
  void openSession();
  void closeSession();
  // Returns a reference and not a copy. A caller that suspends before it uses the record should
  // copy it first, because a completion fixture can be replaced during the wait.
  const contract::SsoAuthCompletionDTO& completionFor(contract::SsoStartIntent intent) const;
  // Reports failure through its Result, unlike the other helpers here, so a caller has to look at
  // the outcome before it uses the receipt.
  Result<contract::SelectionReceiptDTO> receiptFor(const std::vector<std::string>& ids) const;
  // Needs the object's own state, whereas deselectedForm is static and depends on its argument
  // alone. Both take the resource as const and return a new record, so storing the result is up to
  // the caller.
  contract::NetworkResource selectedForm(const contract::NetworkResource& n) const;
  static contract::NetworkResource deselectedForm(const contract::NetworkResource& n);
  contract::PreferencesSnapshotDTO preferences() const;
  // The name is passed as a bare pointer and is not owned, so it must outlive the whole operation,
  // waits included; a string literal does. The step-up id is a string of its own and has no such
  // condition.
  Async<void> stepOperation(const char* name, std::string stepUpId);
  // Const like committedSnapshot, so it builds and returns a snapshot but cannot record it in
  // transitionStatuses_ itself; the caller has to store it where a later status request should
  // find it.
  contract::TenantTransitionStatusSnapshot failedSnapshot(const contract::TenantTransitionRequest& r,
                                                          const AppError& error) const;
  contract::TenantTransitionStatusSnapshot committedSnapshot(
      const contract::TenantTransitionRequest& r, contract::TargetEnrolmentDisposition d) const;

  std::shared_ptr<const async::Clock> clock_;

  contract::TunnelState state_;
  std::string logLevel_ = "info";
  std::vector<contract::NetworkResource> networks_;
  contract::MemoryStatsDTO memoryStats_;
  contract::CoreDiagnostics diagnostics_;
  std::vector<contract::Peer> peers_;
  std::vector<contract::TenantInfoDTO> tenants_;
  std::optional<std::string> currentAccountId_;
  std::optional<std::string> lastSelectionId_;
  bool signedIn_ = false;
  // The initial 842 does not mean that a session exists: signedIn_ defaults to false beside it.
  // Code that asks whether someone is signed in must read that flag and not this value.
  std::optional<std::uint32_t> sessionRemaining_ = kSessionSeconds;
  bool expireSessionOnNextSelection_ = false;
  std::int64_t authenticateSsoCalls_ = 0;
  std::int64_t listMyTenantsCalls_ = 0;
  std::int64_t currentTenantCalls_ = 0;
  std::optional<AppError> currentTenantError_;
  std::uint64_t currentTenantDelayNanoseconds_ = 0;
  std::int64_t selectTenantCalls_ = 0;
  std::int64_t reactivateTenantCalls_ = 0;
  std::optional<std::string> lastReactivationSelectionId_;
  std::optional<std::string> lastReactivationAccountId_;
  std::int64_t switchTenantCalls_ = 0;
  std::int64_t forgetTenantCalls_ = 0;
  std::vector<std::string> operationLog_;
  // Kept in arrival order, with the oldest error at the front.
  std::vector<AppError> queuedTransitionErrors_;
  std::optional<AppError> nextStartTenantTransitionError_;
  std::map<std::string, contract::TenantTransitionRequest> transitionRequests_;
  std::optional<contract::TenantTransitionRequest> lastStartedRequest_;
  std::map<std::string, contract::TenantTransitionStatusSnapshot> transitionStatuses_;
  contract::AdvancedPrefsDTO committedPrefs_;
  // Starts with a default record and not empty, so the case of no applied preferences has to be
  // set up with setAppliedPrefs(nullopt).
  std::optional<contract::AdvancedPrefsDTO> appliedPrefs_ = contract::AdvancedPrefsDTO{};
  secret::String preSharedKey_;
  std::string managementUrl_ = "https://api.orvane.io:443";
  std::string adminUrl_;
  std::optional<std::string> lastEmittedSelectionId_;
  std::int64_t peerSnapshotForceEmptyCalls_ = 0;
  std::int64_t peerSnapshotCalls_ = 0;
  contract::SelectionMigrationInspectionDTO inspection_;
  std::optional<AppError> nextResolveSelectionMigrationError_;
  std::optional<std::string> lastResolvedInspectionId_;
  bool ssoAwaitingResult_ = false;
  // The attempt id and the intent below are separate optionals, and nothing in their types keeps
  // both set or both empty. Code that changes one has to consider the other, and
  // ssoAwaitingResult_ as well.
  std::optional<std::string> liveSsoAttemptId_;
  std::optional<contract::SsoStartIntent> liveSsoIntent_;
  std::vector<contract::SsoStartIntent> beginSsoIntents_;
  contract::SsoClearAck clearSsoSessionAck_ = contract::SsoClearAck::cleared;
  std::int64_t keepAliveCalls_ = 0;
};

}  // namespace orvane::app
