/*
 * Drives a MockCoreClient through its coroutine calls and checks the answers, counters and state
 * that it reports. The fixture starts an operation on its own io_context and polls it on the test
 * thread, so nothing runs concurrently. Time moves only when a test advances the manual clock. The
 * calls in one test share one mock, so later expectations depend on the sign-in, listings,
 * injected errors and transitions that came before them. The last test needs no fixture and checks
 * a static mapping from errors to transition failures.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/mock_core_client/mock_core_client.h"
#include "lib/async/manual_clock.h"

namespace orvane::app {
namespace {

using namespace std::chrono_literals;
using namespace contract;
using C = CoreClientError::Case;

class Scripted : public ::testing::Test {
 protected:
  // Starts the operation and runs it as far as it gets without the clock moving. The returned slot
  // stays empty while the operation is suspended. It is shared with the coroutine because that may
  // write the result long after this function has returned.
  template <typename T>
  std::shared_ptr<std::optional<T>> spawn(boost::asio::awaitable<T> op) {
    auto out = std::make_shared<std::optional<T>>();
    // The awaitable is moved into the lambda and out of it again at the co_await, which is why the
    // lambda is mutable. An exception that escapes the operation is rethrown by the completion
    // handler, so it leaves poll() and fails the test instead of vanishing.
    boost::asio::co_spawn(io, [out, o = std::move(op)]() mutable -> boost::asio::awaitable<void> {
      out->emplace(co_await std::move(o));
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    // A poll that runs out of work leaves the context stopped, and a stopped context runs no
    // handlers. Without the restart the second operation of a test would never begin.
    io.restart();
    io.poll();
    return out;
  }
  // For operations that finish without a clock change. One that has to wait goes through spawn()
  // and advance() instead, as the currentTenant delay test does.
  template <typename T>
  T run(boost::asio::awaitable<T> op) {
    auto out = spawn(std::move(op));
    EXPECT_TRUE(out->has_value());
    return std::move(**out);
  }
  // Moving the clock can make a suspended coroutine ready, but it resumes on the io_context, so
  // the poll has to follow before a test looks at the slot.
  void advance(async::Duration d) {
    clock->advance(d);
    io.restart();
    io.poll();
  }
  // std::get throws when the error holds another alternative, so a test fails here rather than
  // comparing the wrong kind of error.
  static CoreClientError errorOf(const AppError& e) { return std::get<CoreClientError>(e); }

  // Builds a start message whose operation id depends on the short id alone: "2" is padded to 12
  // digits and gives 00000000-0000-4000-8000-000000000002. Calling it again with the same id
  // therefore names the same operation, which the repeat and status checks rely on. The id must be
  // at most 12 hex digits. Note that the target comes before the source here, while the request
  // takes the source first.
  TenantTransitionStartMessage transition(std::string id, TenantTransitionMechanism mechanism,
                                          std::string target, std::optional<std::string> source,
                                          std::optional<std::string> selection = std::nullopt,
                                          TenantTransitionProvenance provenance = TenantTransitionProvenance::inAppSwitch) {
    auto uuid = *Uuid::parse("00000000-0000-4000-8000-" + std::string(12 - id.size(), '0') + id);
    return {TenantTransitionRequest{uuid, std::move(selection), std::move(source), std::move(target),
                                    mechanism, provenance, std::nullopt}};
  }

  boost::asio::io_context io;
  // Declared before the mock, whose initializer reads it. Members are initialized in declaration
  // order, so swapping the two would pass on a clock that does not exist yet.
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  MockCoreClient mock{clock, TunnelState::connected(std::nullopt)};
};

TEST_F(Scripted, FixturesAndPeerSnapshots) {
  EXPECT_EQ(*run(mock.status()), TunnelState::connected(std::nullopt));
  auto networks = *run(mock.networks());
  ASSERT_EQ(networks.size(), 3u);
  for (const auto& n : networks) EXPECT_FALSE(n.selected);
  EXPECT_EQ(run(mock.currentTenant())->value().accountId, "acct-alpha");
  // Two calls answer with no peers and the third returns to the fixture's two. The call counter
  // includes the empty answers, hence 3 below.
  mock.setPeerSnapshotEmptyForNextCalls(2);
  EXPECT_TRUE(run(mock.peerSnapshot())->peers.empty());
  EXPECT_TRUE(run(mock.peerSnapshot())->peers.empty());
  auto third = *run(mock.peerSnapshot());
  EXPECT_EQ(third.peers.size(), 2u);
  EXPECT_EQ(third.currentDevice->ip, "100.92.0.11");
  EXPECT_EQ(mock.peerSnapshotCallCount(), 3);
  // A negative count behaves like zero: the very next snapshot is full again.
  mock.setPeerSnapshotEmptyForNextCalls(-4);
  EXPECT_EQ(run(mock.peerSnapshot())->peers.size(), 2u);
  EXPECT_EQ(run(mock.peerSessionSnapshot())->sessionEpoch, 0u);
  // The level is stored as given; the mock does not check that it names a real level.
  EXPECT_TRUE(run(mock.setLogLevel("not-a-level")));
  EXPECT_EQ(mock.logLevel(), "not-a-level");
  // Setting a block and then clearing it must leave no trace in the diagnostics read below.
  mock.setTenantBlock(TenantBlockStatus{TenantBlockReason::suspended, 5});
  mock.setTenantBlock(std::nullopt);
  EXPECT_EQ(run(mock.diagnostics())->connection.mtu, 1280);
  EXPECT_EQ(run(mock.diagnostics())->tenantBlock, std::nullopt);
  EXPECT_EQ(MockCoreClient::connectionStates().size(), 8u);
}

TEST_F(Scripted, SessionSecondsFollowTheSignedInFlag) {
  // The mock starts signed out. While it is, neither this value nor the advisory one set next is
  // reported; both reads give nullopt.
  mock.setSsoSessionRemainingSeconds(0);
  EXPECT_EQ(*run(mock.ssoSessionRemainingSeconds()), std::nullopt);
  mock.setAdvisorySessionRemainingSeconds(100);
  EXPECT_EQ(*run(mock.ssoSessionRemainingSeconds()), std::nullopt);
  // The last argument signs the mock in. The answer is then 842, not the 0 or the 100 that were
  // set while signed out.
  mock.configureTenants(mock.tenants(), "acct-alpha", true);
  EXPECT_EQ(*run(mock.ssoSessionRemainingSeconds()), std::optional<std::uint32_t>(842));
  // Overriding an unknown account is tolerated and does not stop the next override from reaching
  // acct-gamma, the third entry.
  mock.overrideTenantEnrolled("acct-none", true);
  mock.overrideTenantEnrolled("acct-gamma", true);
  EXPECT_TRUE(mock.tenants()[2].enrolled);
}

TEST_F(Scripted, BrowserSignIn) {
  // Without a pending URL no browser step is needed: beginSsoAuth answers Completed and signs in
  // at once. Nothing is left to wait for, so awaitSsoResult for the same id reports a cancelled
  // sign-in.
  mock.setPendingAuthorizationUrl(std::nullopt);
  auto done = *run(mock.beginSsoAuth("a1", SsoStartIntent::profileRegistration));
  EXPECT_TRUE(std::holds_alternative<BeginSsoAuthResult::Completed>(done.value()));
  EXPECT_TRUE(mock.signedIn());
  EXPECT_EQ(*run(mock.ssoSessionRemainingSeconds()), std::optional<std::uint32_t>(842));
  EXPECT_EQ(errorOf(run(mock.awaitSsoResult("a1")).error()).errorDescription(),
            "Extension error AuthCancelled: Sign-in was cancelled.");
  // The completion kind decides the outcome. An ordinaryLogin completion for a profileRegistration
  // start ends signed out, although the mock was signed in before the call.
  mock.setProfileRegistrationCompletion({SsoAuthCompletionKind::ordinaryLogin, std::nullopt});
  (void)run(mock.beginSsoAuth("a2", SsoStartIntent::profileRegistration));
  EXPECT_FALSE(mock.signedIn());

  // With a URL set, the start stays open under its id until it is awaited, cancelled or reset.
  // Meanwhile a wait under another id fails and a second start is Busy, and neither disturbs "a3".
  mock.setPendingAuthorizationUrl("https://idp.example/authorize");
  auto url = *run(mock.beginSsoAuth("a3", SsoStartIntent::interactiveTenantSession));
  EXPECT_EQ(std::get<BeginSsoAuthResult::AuthorizationUrl>(url.value()).url, "https://idp.example/authorize");
  EXPECT_FALSE(run(mock.awaitSsoResult("other")));
  EXPECT_EQ(errorOf(run(mock.beginSsoAuth("a4", SsoStartIntent::profileRegistration)).error()),
            CoreClientError(C::busy));
  auto completion = *run(mock.awaitSsoResult("a3"));
  EXPECT_EQ(completion.kind, SsoAuthCompletionKind::interactiveTenantSession);
  EXPECT_TRUE(mock.signedIn());
  // "a1", "a2" and "a3" are recorded. The refused "a4" is not.
  EXPECT_EQ(mock.beginSsoIntents().size(), 3u);
  (void)run(mock.beginSsoAuth("a5", SsoStartIntent::profileRegistration));
  // Cancelling "a5" frees the slot; otherwise "a6" would be refused as Busy, just as "a4" was.
  EXPECT_TRUE(run(mock.cancelSso("a5")));
  EXPECT_TRUE(run(mock.beginSsoAuth("a6", SsoStartIntent::profileRegistration)));
  EXPECT_TRUE(run(mock.resetSso()));
  // This error stands until it is changed: both probes fail, not just the first.
  mock.probeSsoError = CoreClientError(C::busy);
  EXPECT_FALSE(run(mock.probeSso()));
  EXPECT_FALSE(run(mock.probeSso()));
}

TEST_F(Scripted, OrganisationListingsAndClears) {
  // Listing needs a signed-in session. The refused call still counts.
  EXPECT_EQ(errorOf(run(mock.listMyTenants()).error()), CoreClientError(C::sessionExpired));
  EXPECT_EQ(mock.listMyTenantsCallCount(), 1);
  (void)run(mock.authenticateSso());
  // The omission lasts for one successful listing: the first has two entries, starting with
  // acct-beta reported as not enrolled, and the second has all three again.
  mock.setOmitFromNextListing({"acct-alpha"});
  mock.setReportUnenrolledInListing({"acct-beta"});
  auto first = *run(mock.listMyTenants());
  ASSERT_EQ(first.tenants.size(), 2u);
  EXPECT_FALSE(first.tenants[0].enrolled);
  EXPECT_EQ(first.currentTenant->accountId, "acct-alpha");  // present although omitted
  auto second = *run(mock.listMyTenants());
  EXPECT_EQ(second.tenants.size(), 3u);
  EXPECT_NE(first.selectionId, second.selectionId);
  // Leaving out every organisation turns the listing into an error instead of an empty list.
  mock.setOmitFromNextListing({"acct-alpha", "acct-beta", "acct-gamma"});
  EXPECT_EQ(errorOf(run(mock.listMyTenants()).error()), CoreClientError(C::noTenantMemberships));

  // The selection id is checked before the injected error. The first listing's id is outdated and
  // answers superseded, while the second's reaches the error. The failed listing in between did
  // not replace the second id as the current one.
  mock.setClearSsoSessionError(CoreClientError(C::busy));
  EXPECT_EQ(*run(mock.clearSsoSessionIfCurrent(first.selectionId)), SsoClearAck::superseded);
  EXPECT_FALSE(run(mock.clearSsoSessionIfCurrent(second.selectionId)));
  mock.setClearSsoSessionError(std::nullopt);
  // The acknowledgement decides whether the session ends: failed keeps the mock signed in, while
  // noOwner signs it out.
  mock.setClearSsoSessionAck(SsoClearAck::failed);
  EXPECT_EQ(*run(mock.clearSsoSessionAcknowledged()), SsoClearAck::failed);
  EXPECT_TRUE(mock.signedIn());
  mock.setClearSsoSessionAck(SsoClearAck::noOwner);
  EXPECT_EQ(*run(mock.clearSsoSessionIfCurrent(second.selectionId)), SsoClearAck::noOwner);
  EXPECT_FALSE(mock.signedIn());

  // Forgetting the current organisation has three effects: no account is current, the tunnel is
  // disconnected and the entry loses its enrolment. An unknown account is refused with
  // notEnrolled, yet that call is counted too.
  EXPECT_TRUE(run(mock.forgetTenant("acct-alpha")));
  EXPECT_EQ(mock.currentAccountId(), std::nullopt);
  EXPECT_EQ(mock.state(), TunnelState::disconnected());
  EXPECT_FALSE(mock.tenants()[0].enrolled);
  EXPECT_EQ(errorOf(run(mock.forgetTenant("acct-none")).error()), CoreClientError(C::notEnrolled));
  EXPECT_EQ(mock.forgetTenantCallCount(), 2);
}

TEST_F(Scripted, CurrentTenantWaitsItsDelayAndKeepsAStandingError) {
  // The delay is in nanoseconds, so this is one second and matches the advance(1s) below.
  mock.setCurrentTenantDelay(1'000'000'000);
  auto pending = spawn(mock.currentTenant());
  EXPECT_FALSE(pending->has_value());
  // Set while the call is already waiting. The call still fails, which shows that the error is
  // read after the delay and not when the call starts.
  mock.setCurrentTenantError(CoreClientError(C::busy));
  advance(1s);
  ASSERT_TRUE(pending->has_value());
  EXPECT_FALSE(**pending);
}

TEST_F(Scripted, SecondFactorSteps) {
  EXPECT_EQ(errorOf(run(mock.sendSecondFactorCode("s1", "a")).error()), CoreClientError(C::secondFactorNotPending));
  // The step-up is held for session "s1", so the calls for that id now succeed where the first one
  // was refused.
  mock.setSecondFactorStepUp(SecondFactorStepUpDTO{true, "s1", "acct-alpha", 60, std::nullopt, std::nullopt});
  EXPECT_TRUE(run(mock.sendSecondFactorCode("s1", "a")));
  EXPECT_TRUE(run(mock.challengeSecurityKey("s1", "a")));
  // Releasing an id that is not held is no error. It answers notPending and leaves "s1" held, so
  // the next release can still succeed.
  EXPECT_EQ(run(mock.releaseSecondFactor("s2"))->outcome, SecondFactorReleaseOutcomeDTO::notPending);
  EXPECT_EQ(run(mock.releaseSecondFactor("s1"))->outcome, SecondFactorReleaseOutcomeDTO::released);
  EXPECT_EQ(mock.secondFactorStepUpFixture, SecondFactorStepUpDTO::nothingHeld());
  // With the leading flag false the fixture carries an id but has nothing pending: listing fails
  // and release answers notPending. Cancelling still succeeds and resets the fixture to
  // nothingHeld.
  mock.setSecondFactorStepUp(SecondFactorStepUpDTO{false, "s3", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_FALSE(run(mock.listSecondFactors("s3", "a")));
  EXPECT_EQ(run(mock.releaseSecondFactor("s3"))->outcome, SecondFactorReleaseOutcomeDTO::notPending);
  EXPECT_TRUE(run(mock.cancelSecondFactor("s3")));
  EXPECT_EQ(mock.secondFactorStepUpFixture, SecondFactorStepUpDTO::nothingHeld());
  // Two codes were requested but one is logged, and the refused listSecondFactors is missing. The
  // releases that answered notPending are logged, so there are three.
  EXPECT_EQ(mock.operationLog(),
            (std::vector<std::string>{"sendSecondFactorCode", "challengeSecurityKey", "releaseSecondFactor",
                                      "releaseSecondFactor", "releaseSecondFactor", "cancelSecondFactor"}));
}

TEST_F(Scripted, RouteSelection) {
  // An empty selection is refused outright. So is one with no known id, whose message gives the
  // number of unknown ids.
  auto empty = run(mock.selectNetworks({}, false));
  EXPECT_EQ(*errorOf(empty.error()).providerCode(), "Configuration");
  auto unknown = run(mock.selectNetworks({"x", "y"}, false));
  EXPECT_EQ(*errorOf(unknown.error()).providerMessage(),
            "lifecycle stage selection failed: route selection referenced 2 unknown route id(s) and no known route id");
  mock.setSelectionPersistenceFixture(SelectionPersistenceDTO::notPersisted(SelectionPersistFailureDTO::locked));
  // One known id is enough for success. The repeated "x" is counted twice, so unrecognizedIds is
  // 2. The selection takes effect although the receipt says it was not persisted: the entry at
  // index 2 becomes active.
  auto receipt = *run(mock.selectNetworks({"office", "x", "x"}, false));
  EXPECT_EQ(receipt.unrecognizedIds, 2u);
  EXPECT_FALSE(receipt.isPersisted());
  auto networks = *run(mock.networks());
  EXPECT_EQ(networks[2].status, NetworkResource::Status::active);
  EXPECT_EQ(networks[2].peer, "this-mac.orvane.example");
  EXPECT_EQ(networks[0].status, NetworkResource::Status::inactive);
  EXPECT_EQ(networks[0].peer, std::nullopt);
  (void)run(mock.selectAllNetworks());
  // Selecting everything does not make every route active. The entry at index 1 reports noPath and
  // has no peer, while the one at index 0 gets its peer.
  networks = *run(mock.networks());
  EXPECT_EQ(networks[1].status, NetworkResource::Status::noPath);
  EXPECT_EQ(networks[1].peer, std::nullopt);
  EXPECT_EQ(networks[0].peer, "this-mac.orvane.example");
  (void)run(mock.deselectNetworks({"lab"}));
  EXPECT_EQ(run(mock.networks())->at(0).status, NetworkResource::Status::inactive);
}

TEST_F(Scripted, SelectionMigrationAndPreferences) {
  auto initial = *run(mock.inspectSelectionMigration());
  // The first inspection does not permit keepCanonical, so this choice is refused and the
  // inspection id stays usable for the resolution below.
  auto refused = run(mock.resolveSelectionMigration(initial.inspectionId, SelectionMigrationChoiceDTO::keepCanonical()));
  EXPECT_EQ(*errorOf(refused.error()).providerCode(), "Configuration");
  initial.permittedChoices = {SelectionMigrationChoiceKindDTO::resetToDeselectAll};
  mock.setSelectionMigrationInspection(initial);
  // A successful resolution marks the canonical record valid and issues a new inspection id.
  EXPECT_TRUE(run(mock.resolveSelectionMigration(initial.inspectionId, SelectionMigrationChoiceDTO::resetToDeselectAll())));
  EXPECT_EQ(mock.selectionMigrationInspectionFixture().canonical, SelectionRecordStateDTO::valid);
  EXPECT_NE(mock.selectionMigrationInspectionFixture().inspectionId, initial.inspectionId);
  // The id was already resolved, so the repeat succeeds even with a choice that was not permitted.
  // An id that was never issued is reported as stale instead.
  EXPECT_TRUE(run(mock.resolveSelectionMigration(initial.inspectionId, SelectionMigrationChoiceDTO::keepCanonical())));
  auto stale = run(mock.resolveSelectionMigration("never-issued", SelectionMigrationChoiceDTO::keepCanonical()));
  EXPECT_EQ(errorOf(stale.error()), CoreClientError::storageMigration(StorageMigrationReasonDTO::staleInspection));

  AdvancedPrefsDTO prefs;
  prefs.blockInbound = true;
  // Committing does not apply: the new value shows in committed, while applied still holds the old
  // one.
  auto snapshot = *run(mock.commitPreferences(prefs));
  EXPECT_TRUE(snapshot.committed.blockInbound);
  EXPECT_FALSE(snapshot.applied->blockInbound);
  EXPECT_TRUE(run(mock.setPreSharedKey(secret::String("k")))->preSharedKeySet);
  EXPECT_FALSE(run(mock.setPreSharedKey(secret::String("")))->preSharedKeySet);
}

TEST_F(Scripted, TenantTransitions) {
  // Stale source: no counter moves.
  auto stale = *run(mock.startTenantTransition(transition("1", TenantTransitionMechanism::reuseEnrolled, "acct-beta", "acct-x")));
  EXPECT_EQ(stale.status.terminal()->outcome, TenantTransitionTerminalOutcome::reconfirmationRequired);
  EXPECT_EQ(mock.switchTenantCallCount(), 0);
  // Reuse of an enrolled organisation commits and connects.
  mock.setState(TunnelState::disconnected());
  auto committed = *run(mock.startTenantTransition(transition("2", TenantTransitionMechanism::reuseEnrolled, "acct-beta", "acct-alpha")));
  EXPECT_EQ(committed.status.terminal()->outcome, TenantTransitionTerminalOutcome::committed);
  EXPECT_EQ(mock.currentAccountId(), "acct-beta");
  EXPECT_TRUE(std::holds_alternative<TunnelState::Connected>(mock.state().value()));
  // A repeat with another selection id answers the stored snapshot; another handoff is a mismatch.
  auto repeat = transition("2", TenantTransitionMechanism::reuseEnrolled, "acct-beta", "acct-alpha", "other");
  EXPECT_EQ(run(mock.startTenantTransition(repeat))->status, committed.status);
  repeat.request.handoffId = repeat.request.operationId;
  EXPECT_EQ(*errorOf(run(mock.startTenantTransition(repeat)).error()).providerCode(), "TenantTransitionBindingMismatch");
  // Reuse of a listed but not enrolled organisation fails inside the snapshot.
  auto notEnrolled = *run(mock.startTenantTransition(transition("3", TenantTransitionMechanism::reuseEnrolled, "acct-gamma", "acct-beta")));
  EXPECT_EQ(notEnrolled.status.terminal()->failure, TenantTransitionFailure::notEnrolled);
  EXPECT_EQ(notEnrolled.status.terminal()->stabilization, TenantTransitionStabilization::sourceRetained);
  // Staged enrolment after an expired session: reconfirmation for a silent join only.
  (void)run(mock.authenticateSso());
  // The silent join below has to carry the selection id of a live listing, which in turn needs the
  // sign-in before it.
  auto listing = *run(mock.listMyTenants());
  mock.expireSessionOnNextSelectTenant();
  auto silent = *run(mock.startTenantTransition(transition("4", TenantTransitionMechanism::stageEnrolment, "acct-gamma",
                                                           "acct-beta", listing.selectionId, TenantTransitionProvenance::silentJoin)));
  EXPECT_EQ(silent.status.terminal()->outcome, TenantTransitionTerminalOutcome::reconfirmationRequired);
  EXPECT_FALSE(mock.signedIn());
  // Queued errors come first, in order, then the one-shot error.
  (void)run(mock.authenticateSso());
  listing = *run(mock.listMyTenants());
  // The provider code selects the failure: TenantTransitionUnready becomes readinessFailed.
  // Transition "5" uses up this error and leaves Busy for "6".
  mock.queueTransitionError(CoreClientError::provider("TenantTransitionUnready", "x"));
  mock.setNextSwitchTenantError(CoreClientError(C::busy));
  auto unready = *run(mock.startTenantTransition(transition("5", TenantTransitionMechanism::reuseEnrolled, "acct-alpha", "acct-beta")));
  EXPECT_EQ(unready.status.terminal()->failure, TenantTransitionFailure::readinessFailed);
  auto busy = *run(mock.startTenantTransition(transition("6", TenantTransitionMechanism::reuseEnrolled, "acct-alpha", "acct-beta")));
  EXPECT_EQ(busy.status.terminal()->failure, TenantTransitionFailure::busy);
  // The injected start error is thrown once, and stores nothing.
  mock.setNextStartTenantTransitionError(CoreClientError(C::busy));
  EXPECT_FALSE(run(mock.startTenantTransition(transition("7", TenantTransitionMechanism::reuseEnrolled, "acct-alpha", "acct-beta"))));
  EXPECT_EQ(mock.lastStartedTenantTransitionRequest()->targetAccountId, "acct-alpha");
  // Only the operation id of the rebuilt message matters here. The status query itself succeeds
  // and carries no status.
  EXPECT_FALSE(run(mock.tenantTransitionStatus({transition("7", {}, "", {}).request.operationId}))->status);
}

TEST_F(Scripted, ParkedTransitionsAndCancels) {
  // A parked switch stops before it commits, so the start answers with a running snapshot. The
  // setting stays on: the second transition below parks as well.
  mock.setParkSwitchTenant(true);
  auto parked = *run(mock.startTenantTransition(transition("a", TenantTransitionMechanism::reuseEnrolled, "acct-beta", "acct-alpha")));
  EXPECT_EQ(parked.status.phase(), TenantTransitionPhase::running);
  EXPECT_TRUE(mock.isSwitchTenantParked());
  // Resuming commits the new account, but the tunnel state must equal the one seen while parked.
  auto state = mock.state();
  mock.resumeSwitchTenant();
  EXPECT_EQ(mock.currentAccountId(), "acct-beta");
  EXPECT_EQ(mock.state(), state);
  EXPECT_FALSE(mock.isSwitchTenantParked());
  auto id = parked.status.operationId();
  // Cancelling after the commit undoes nothing. The receipt is settled and the outcome stays
  // committed.
  auto settled = *run(mock.cancelTenantTransition({id}));
  EXPECT_EQ(settled.receipt(), TenantTransitionCancelReceipt::settled);
  EXPECT_EQ(settled.status()->terminal()->outcome, TenantTransitionTerminalOutcome::committed);

  auto second = *run(mock.startTenantTransition(transition("b", TenantTransitionMechanism::reuseEnrolled, "acct-alpha", "acct-beta")));
  auto cancelled = *run(mock.cancelTenantTransition({second.status.operationId()}));
  EXPECT_EQ(cancelled.status()->terminal()->outcome, TenantTransitionTerminalOutcome::cancelled);
  // The parked switch was cancelled, so resuming must not commit it, and acct-beta remains
  // current.
  mock.resumeSwitchTenant();
  EXPECT_EQ(mock.currentAccountId(), "acct-beta");
  // An operation that was never started gives a notFound receipt, not an error.
  auto unknown = *run(mock.cancelTenantTransition({transition("c", {}, "", {}).request.operationId}));
  EXPECT_EQ(unknown.receipt(), TenantTransitionCancelReceipt::notFound);
}

TEST(ScriptedFailureMapping, ErrorsMapToTransitionFailures) {
  using F = TenantTransitionFailure;
  // Some errors are split by their detail. Access denied depends on the block reason,
  // second-factor errors on the action and provider errors on the code. Provider codes such as
  // "Other", a request time-out and a cancelled task end up as engineFailure.
  const std::pair<AppError, F> rows[] = {
      {CoreClientError::accessDenied(std::nullopt), F::accessDenied},
      {CoreClientError::accessDenied(TenantBlockReason::suspended), F::tenantSuspended},
      {CoreClientError::accessDenied(TenantBlockReason::noActivePlan), F::tenantNoActivePlan},
      {CoreClientError::storageMigration(StorageMigrationReasonDTO::ioFailure), F::storageMigrationRequired},
      {CoreClientError::tenantMfa(TenantMfaAction::signInAgain), F::tenantMfaRequired},
      {CoreClientError::tenantMfa(TenantMfaAction::setUpSecondFactor), F::tenantMfaSetupRequired},
      {CoreClientError::provider("TenantTransitionUnready", ""), F::readinessFailed},
      {CoreClientError::provider("Other", ""), F::engineFailure},
      {CoreClientError(C::sessionExpired), F::sessionExpired},
      {CoreClientError(C::staleTenantSelection), F::staleSelection},
      {CoreClientError(C::ssoRejected), F::accessDenied},
      {CoreClientError(C::principalUnavailable), F::principalUnavailable},
      {CoreClientError(C::requestTimedOut), F::engineFailure},
      {TaskCancelled{}, F::engineFailure},
  };
  for (const auto& [error, failure] : rows) EXPECT_EQ(MockCoreClient::transitionFailure(error), failure);
}

}  // namespace
}  // namespace orvane::app
