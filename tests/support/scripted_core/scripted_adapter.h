// An orchestrator for the provider's routing and entry tests: every answer is a field the test
// sets, every call is recorded, the selection gate is real and the live client is the scripted
// one. The stop's teardown can be made to fail.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/provider/core_adapter.h"
#include "platform/provider/lifecycle.h"
#include "tests/support/scripted_core/scripted_core.h"

namespace orvane::testing {

// Serves the provider's adapter and lifecycle interfaces from one object, so both work from the
// same script. A request call logs itself first, then reads or changes the script fields. The
// sign-in and second-factor calls work out under the mutex whether a sign-in was held, ended or
// put to use, and tell the registered listener once the mutex is free. The start calls keep a log
// of their own and complete the gate that beginStart stored last, so beginStart has to come before
// the start it belongs to. A stop is counted and answered from a flag.
class ScriptedAdapter final : public provider::CoreAdapterApi, public provider::ProviderLifecycle {
 public:
  using Error = provider::Error;
  // A test scripts success by assigning a value and failure by assigning tl::unexpected with an
  // Error.
  template <typename T>
  using Result = tl::expected<T, Error>;

  // Not recursive. record, scripted, report and commit each lock it, so none of them may be called
  // while it is held. A test holds it to change a field that scripted() reads while calls may be
  // running.
  std::mutex mutex;
  // One entry per logged call, in order: the method's name, then the arguments worth checking
  // after colons, such as "beginSecondFactorAttempt:s1:a1".
  std::vector<std::string> calls;
  contract::TunnelState state = contract::TunnelState::disconnected();
  contract::PeerSnapshot peers;
  std::uint64_t sessionEpoch = 0;
  // Fails until a test assigns a snapshot. commitPreferences answers from this field too, so one
  // assignment scripts both the read and the commit.
  Result<contract::PreferencesSnapshotDTO> preferences = tl::unexpected(Error{provider::CoreAdapterError{provider::CoreAdapterError::Kind::noActiveTenant, {}}});
  Result<std::monostate> setLevelResult = std::monostate{};
  std::optional<std::string> levelInForce;
  provider::DesktopDiagnostics diagnosticsValue;
  Result<provider::TenantChoices> tenants = provider::TenantChoices{};
  Result<std::optional<contract::TenantInfoDTO>> tenant = std::optional<contract::TenantInfoDTO>();
  Result<contract::SelectionMigrationInspectionDTO> inspection = contract::SelectionMigrationInspectionDTO{};
  Result<std::monostate> resolution = std::monostate{};
  // While false, beginSsoAuth refuses every attempt.
  bool ssoOwner = false;
  // Set by the test, not by beginSsoAuth. Cancelling the attempt or a successful restore clears
  // it, and a Completed value ties a hold or a commit to lastAttempt.
  std::optional<provider::SsoAttemptState> ssoState;
  std::optional<std::uint64_t> remaining;
  Result<std::monostate> tenantOp = std::monostate{};
  provider::SsoRestoreOutcomeCode restoreOutcome = provider::SsoRestoreOutcomeCode::interactiveRequired;
  provider::SsoRestoreOutcomeCode ownerOutcome = provider::SsoRestoreOutcomeCode::ownerReady;
  provider::SecondFactorStepUpStatus stepUp;
  // Copied into stepUp whenever tenantOp is an error. It stays set, so a second refused move holds
  // the sign-in again.
  std::optional<provider::SecondFactorStepUpStatus> holdOnRefusedMove;
  provider::SecondFactorStart secondFactorStart = provider::SecondFactorStart::started;
  provider::SecondFactorRelease release{provider::SecondFactorRelease::Outcome::notPending, std::nullopt};
  // Work handed to beginSecondFactorAttempt is kept here and not run, so the test decides when,
  // and whether, to carry it on.
  std::vector<provider::SecondFactorWork> works;
  std::shared_ptr<provider::ProviderSelectionGate> gate =
      provider::ProviderSelectionGate::make(provider::GatewayQualification{false, true});
  std::shared_ptr<ScriptedSelectionClient> client;  // none: no live core session
  // Atomic, like stops, because stopSession reads it without taking the mutex.
  std::atomic<bool> teardownSucceeds{true};
  std::atomic<int> stops{0};
  std::shared_ptr<provider::StartCompletionGate> startGate;
  std::vector<std::string> roads;
  bool setUp = true;  // whether the device was ever enrolled or signed in
  std::function<void(const provider::SignInCommit&)> commitListener;
  std::function<void(const provider::SignInReport&)> reportListener;
  std::optional<std::string> holdAttempt;  // the attempt whose sign-in the hold holds
  std::string lastAttempt;  // the browser attempt begun last
  bool setupKeyEnrolled = false;  // enrolled with a setup key, not by a sign-in
  // Passed to the start gate when a start completes; empty means the start succeeded. It is not
  // used up, so it applies to later starts until the test clears it.
  std::optional<Error> roadFailure;

  void record(std::string call) {
    std::lock_guard guard(mutex);
    calls.push_back(std::move(call));
  }
  // Returns a copy, so a test can go through the log while further calls are being added.
  std::vector<std::string> recorded() {
    std::lock_guard guard(mutex);
    return calls;
  }
  // A scripted answer, read under the lock a test holds while it changes the script: the test
  // may learn of the previous answer through another process, which orders nothing in between.
  template <class T>
  T scripted(const T& field) {
    std::lock_guard guard(mutex);
    // The returned copy is made before the guard unlocks, so later changes to the script do not
    // reach the caller's value.
    return field;
  }

  Op<contract::TunnelState> status() override { record("status"); co_return state; }
  Op<contract::PeerSnapshot> peerSnapshot() override { record("peerSnapshot"); co_return peers; }
  Op<contract::PeerSessionSnapshot> peerSessionSnapshot() override {
    record("peerSessionSnapshot");
    co_return contract::PeerSessionSnapshot{state, peers, sessionEpoch};
  }
  Op<provider::NetworksPublication> networksOverview() override {
    record("networksOverview");
    // Held until the publication has been made, because makePublicationLocked works on the gate
    // under its lock.
    auto lock = gate->lock();
    co_return gate->makePublicationLocked(std::nullopt, std::nullopt);
  }
  Fallible<contract::PreferencesSnapshotDTO> getPreferences() override { record("getPreferences"); co_return scripted(preferences); }
  // The preferences passed in are dropped. A test that expects the new values in the answer must
  // put them in the preferences field itself.
  Fallible<contract::PreferencesSnapshotDTO> commitPreferences(contract::AdvancedPrefsDTO) override {
    record("commitPreferences");
    co_return scripted(preferences);
  }
  Fallible<std::monostate> setLogLevel(std::string level) override { record("setLogLevel:" + level); co_return setLevelResult; }
  Op<std::optional<std::string>> logLevel() override { record("logLevel"); co_return scripted(levelInForce); }
  Op<provider::DesktopDiagnostics> diagnostics() override { record("diagnostics"); co_return diagnosticsValue; }
  Fallible<provider::TenantChoices> listMyTenants() override { record("listMyTenants"); co_return scripted(tenants); }
  Fallible<std::optional<contract::TenantInfoDTO>> currentTenant() override { record("currentTenant"); co_return scripted(tenant); }
  Fallible<contract::SelectionMigrationInspectionDTO> inspectSelectionMigration() override {
    record("inspectSelectionMigration");
    co_return inspection;
  }
  Fallible<std::monostate> resolveSelectionMigration(std::string id, contract::SelectionMigrationChoiceDTO) override {
    record("resolveSelectionMigration:" + id);
    co_return resolution;
  }
  Op<bool> beginSsoAuth(std::string attemptId, std::string) override {
    // Logged before the owner check, so a refused attempt shows in the log but does not become
    // lastAttempt.
    record("beginSsoAuth:" + attemptId);
    {
      std::lock_guard guard(mutex);
      if (!ssoOwner) co_return false;
      lastAttempt = attemptId;
    }
    co_return true;
  }
  // The id is only logged: the same scripted state answers for whichever attempt is asked about.
  Op<std::optional<provider::SsoAttemptState>> getSsoStatus(std::string attemptId) override {
    record("getSsoStatus:" + attemptId);
    co_return scripted(ssoState);
  }
  Op<std::monostate> cancelSso(std::string attemptId) override {
    record("cancelSso:" + attemptId);
    bool ended = false;
    {
      std::lock_guard guard(mutex);
      // Only the attempt begun last can be ended, and only while it has a state. After "a1" and
      // then "a2" were begun, cancelling "a1" leaves the state alone and reports nothing.
      ended = ssoState && lastAttempt == attemptId;
      if (ended) ssoState.reset();  // the attempt ends
    }
    // Sent after the block has released the mutex, because end() goes through report(), which
    // locks it again.
    if (ended) end(attemptId, provider::SignInEnd::cancelled);
    co_return std::monostate{};
  }
  Op<std::optional<std::uint64_t>> ssoSessionRemainingSeconds() override {
    record("ssoSessionRemainingSeconds");
    co_return remaining;
  }
  // Only the account id is logged. The outcome, and any hold a refusal brings, comes from
  // tenantMove, which reactivateTenant shares.
  Fallible<std::monostate> selectTenant(std::string, std::string accountId) override {
    record("selectTenant:" + accountId);
    co_return tenantMove();
  }
  Fallible<std::monostate> reactivateTenant(std::string, std::string accountId) override {
    record("reactivateTenant:" + accountId);
    co_return tenantMove();
  }
  // A refused move holds the sign-in for a second factor, as the orchestrator's may.
  Result<std::monostate> tenantMove() {
    std::optional<provider::SignInReport> held;
    Result<std::monostate> outcome;
    {
      std::lock_guard guard(mutex);
      outcome = tenantOp;
      // A hold needs both a refusal and a scripted step-up. A successful move ignores
      // holdOnRefusedMove, and a refusal without it is a plain error.
      if (!tenantOp && holdOnRefusedMove) {
        stepUp = *holdOnRefusedMove;
        // Cleared first so that an attempt from an earlier hold is not reported again when the
        // sign-in now held does not come from a completed attempt.
        holdAttempt.reset();
        if (ssoState &&
            std::holds_alternative<provider::SsoAttemptState::Completed>(ssoState->value))
          holdAttempt = lastAttempt;
        held = provider::SignInReport{provider::SignInReport::Kind::held, holdAttempt};
      }
    }
    // The listener hears of the hold before the caller gets the refusal, so the step-up can
    // already be read when the error arrives.
    if (held) report(*held);
    return outcome;
  }
  // Shares tenantOp with the other moves but does not go through tenantMove, so a refused switch
  // never places a hold.
  Fallible<std::monostate> switchTenant(std::string accountId) override {
    record("switchTenant:" + accountId);
    co_return scripted(tenantOp);
  }
  Op<provider::SsoRestoreOutcomeCode> recoverSsoSession(provider::SsoDemandCode demand) override {
    record("recoverSsoSession:" + std::string(provider::wireName(demand)));
    std::optional<std::string> replaced;
    provider::SsoRestoreOutcomeCode outcome;
    {
      std::lock_guard guard(mutex);
      outcome = restoreOutcome;
      // As the orchestrator's: a restore puts the stored sign-in in place of an attempt's.
      if (restoreOutcome == provider::SsoRestoreOutcomeCode::restored && ssoState) {
        ssoState.reset();
        // Remembered under the lock and reported after it. If no attempt had a state, nothing was
        // replaced and no end is reported.
        replaced = lastAttempt;
      }
    }
    if (replaced) end(replaced, provider::SignInEnd::superseded);
    co_return outcome;
  }
  Op<provider::SsoRestoreOutcomeCode> ensureInteractiveOwner() override {
    record("ensureInteractiveOwner");
    co_return scripted(ownerOutcome);
  }
  Op<provider::SecondFactorStepUpStatus> secondFactorStepUpStatus() override {
    record("secondFactorStepUpStatus");
    co_return scripted(stepUp);
  }
  // The work is stored whatever secondFactorStart says, so a test that scripts a refusal still
  // finds an entry in works.
  Op<provider::SecondFactorStart> beginSecondFactorAttempt(std::string stepUpId, std::string attemptId,
                                                           provider::SecondFactorWork work) override {
    record("beginSecondFactorAttempt:" + stepUpId + ":" + attemptId);
    {
      std::lock_guard guard(mutex);
      works.push_back(std::move(work));
    }
    co_return secondFactorStart;
  }
  Op<std::monostate> cancelSecondFactor(std::string stepUpId) override {
    record("cancelSecondFactor:" + stepUpId);
    bool ended = false;
    std::optional<std::string> held;
    {
      std::lock_guard guard(mutex);
      // An id that does not match the current step-up changes nothing and sends no report, though
      // the call is still logged.
      ended = stepUp.stepUpId == stepUpId;
      if (ended) stepUp = {};
      // Read under the same lock as the step-up it belongs to. It is empty when the held sign-in
      // was not a completed attempt's, and the end is then reported without an attempt id.
      held = holdAttempt;
    }
    if (ended) end(held, provider::SignInEnd::cancelled);
    co_return std::monostate{};
  }
  Op<provider::SecondFactorRelease> releaseSecondFactor(std::string stepUpId) override {
    record("releaseSecondFactor:" + stepUpId);
    // As the orchestrator does, a released sign-in's credential is stored before the answer.
    const auto outcome = scripted(release);
    if (outcome.outcome == provider::SecondFactorRelease::Outcome::released) {
      {
        // The inner block ends the lock before storeCredential, which locks the same mutex through
        // commit() and would otherwise deadlock.
        std::lock_guard guard(mutex);
        stepUp = {};
      }
      storeCredential();
    }
    co_return outcome;
  }
  // There is room for one listener: a later registration replaces the earlier one, and an empty
  // function turns reports off.
  void onSignInCommitted(std::function<void(const provider::SignInCommit&)> listener) override {
    std::lock_guard guard(mutex);
    commitListener = std::move(listener);
  }
  void onSignInReported(std::function<void(const provider::SignInReport&)> listener) override {
    std::lock_guard guard(mutex);
    reportListener = std::move(listener);
  }
  // What the orchestrator reports of an attempt as it happens.
  void report(const provider::SignInReport& report) {
    std::function<void(const provider::SignInReport&)> listener;
    {
      std::lock_guard guard(mutex);
      // Copied out so that it runs without the mutex. A listener may then call back into the
      // adapter, and may even register a new listener, without deadlocking.
      listener = reportListener;
    }
    if (listener) listener(report);
  }
  void end(std::optional<std::string> attempt, provider::SignInEnd why) {
    report({provider::SignInReport::Kind::ended, std::move(attempt), why});
  }
  std::string attemptBegunLast() {
    std::lock_guard guard(mutex);
    return lastAttempt;
  }
  // A tenant commit or second-factor release ends, as the orchestrator reports it: the sign-in
  // put to use is the completed attempt's, if one is, else a restored one.
  void commit(bool stored) {
    std::function<void(const provider::SignInCommit&)> listener;
    provider::SignInCommit report{stored, std::nullopt};
    {
      std::lock_guard guard(mutex);
      listener = commitListener;
      // Only a Completed state gives the commit an attempt id. With no state, or one still under
      // way, attemptId stays empty.
      if (ssoState && std::holds_alternative<provider::SsoAttemptState::Completed>(ssoState->value))
        report.attemptId = lastAttempt;
    }
    if (listener) listener(report);
  }
  // The sign-in's resume credential is stored, as at a tenant commit.
  void storeCredential() { commit(true); }
  Op<SelectionAccess> selectionAccess() override {
    record("selectionAccess");
    // Runs the operation directly inside the coroutine and passes its result on. Nothing is moved
    // to another thread.
    ProviderSelectionGateRunner runner = [](std::function<tl::expected<void, Error>()> op)
        -> boost::asio::awaitable<tl::expected<void, Error>> { co_return op(); };
    co_return SelectionAccess{client, gate, runner};
  }
  // Only logged: client is kept, so the next selectionAccess hands out the same one. A test ends
  // the live session by resetting client itself.
  Op<std::monostate> releaseSelectionClient(std::shared_ptr<provider::ProviderSelectionClient>) override {
    record("releaseSelectionClient");
    co_return std::monostate{};
  }

  // Replaces any earlier gate, so a start that finishes from here on completes this one.
  void beginStart(std::shared_ptr<provider::StartCompletionGate> next) override {
    std::lock_guard guard(mutex);
    startGate = std::move(next);
  }
  std::optional<std::string> setPersistentHostname(const std::string& name) override {
    record("setPersistentHostname:" + name);
    return std::nullopt;
  }
  // The setup key itself stays out of the log; only its presence shows. For device "pc" the entry
  // is "start:key:pc" with a key and "start::pc" without one. The awaitable is lazy, so nothing is
  // logged until it is awaited or spawned.
  boost::asio::awaitable<void> start(std::string, std::string setupKey, std::string deviceName) override {
    completeRoad("start:" + std::string(setupKey.empty() ? "" : "key") + ":" + deviceName);
    co_return;
  }
  boost::asio::awaitable<void> reconnect(std::string deviceName) override {
    completeRoad("reconnect:" + deviceName);
    co_return;
  }
  // The reset flag is written as a word: "authMode:reset:pc" or "authMode:keep:pc".
  boost::asio::awaitable<void> startAuthMode(std::string, bool reset, std::string deviceName) override {
    completeRoad(std::string("authMode:") + (reset ? "reset" : "keep") + ":" + deviceName);
    co_return;
  }
  bool deviceSetUp() override { return scripted(setUp); }
  bool enrolledWithSetupKey() override { return scripted(setupKeyEnrolled); }
  boost::asio::awaitable<void> startAuthModeAsSetUp() override {
    completeRoad("authMode:asSetUp");
    co_return;
  }
  boost::asio::awaitable<bool> stopSession() override {
    // Counted before the answer, so a teardown scripted to fail counts as a stop as well.
    ++stops;
    co_return teardownSucceeds.load();
  }

 private:
  using ProviderSelectionGateRunner = provider::ProviderSelectionGate::Runner;
  void completeRoad(std::string road) {
    // Hides the member of the same name: in this method gate is the start's completion gate, not
    // the selection gate.
    std::shared_ptr<provider::StartCompletionGate> gate;
    std::optional<Error> failure;
    {
      std::lock_guard guard(mutex);
      roads.push_back(std::move(road));
      gate = startGate;
      failure = roadFailure;
    }
    // Completed outside the mutex, so whatever the gate wakes can use the adapter at once. Before
    // any beginStart there is no gate, and the start is only logged.
    if (gate) gate->complete(failure);
  }
};

}  // namespace orvane::testing
