/*
 * Drives the VPN manager through loading, status changes, starts, stops and On-Demand changes,
 * against an in-memory service and a clock moved by hand. Tests queue errors or hold calls in the
 * service, run or spawn a manager operation, then compare its result with the service's counters
 * and stored configurations. Holding a call parks an operation midway, which is how the
 * overlapping cases are set up. The serial gate and the static rules are tested on their own,
 * without an installed configuration.
 */
#include <gtest/gtest.h>

#include "app/runtime/await.h"
#include "tests/app/vpn/vpn_fixture.h"

namespace orvane::app::testing {
namespace {

using namespace std::chrono_literals;
using contract::TunnelState;
using host::vpn::OtherProtocol;

// The state is public and mutable so that a test can change the answer between starts while the
// manager keeps referring to the same validator.
class FixedValidator final : public SessionValidator {
 public:
  explicit FixedValidator(AuthenticationState s) : state(std::move(s)) {}
  AuthenticationState authenticationState() const override { return state; }
  AuthenticationState state;
};

// Sessions differ in the first byte of their id, so session(1) equals another session(1) and
// differs from session(2).
AuthenticatedSession session(std::uint8_t n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = n;
  return AuthenticatedSession{contract::Uuid(bytes)};
}

// The pointer leads into the result passed in. Using it on a temporary is fine within the same
// full expression, as the start tests do, but it must not be kept beyond that.
const AppError* errorOf(const Result<void>& r) {
  return r ? nullptr : &r.error();
}

// ---- errors and pure rules ----

TEST(VpnManagerErrors, EveryCaseHasItsText) {
  const std::pair<VPNManagerError, const char*> table[] = {
      {VPNManagerError::managerNotLoaded, "The tunnel preference has not been loaded."},
      {VPNManagerError::tunnelNotRunning, "The network extension is not running."},
      {VPNManagerError::notConfigured, "The VPN configuration is missing or disabled."},
      {VPNManagerError::sessionUnavailable, "The tunnel preference has no provider session."},
      {VPNManagerError::emptyProviderResponse, "The network extension returned an empty reply."},
      {VPNManagerError::extensionExited, "The network extension exited before replying."},
      {VPNManagerError::stopTimeout, "The previous VPN session did not stop in time. Try again."},
      {VPNManagerError::settleTimeout, "The VPN connection did not finish in time. Try again."},
      {VPNManagerError::staleSession, "Sign in from the Connection screen first."},
      {VPNManagerError::ambiguousConfiguration,
       "Multiple Orvane VPN configurations require manual resolution."},
  };
  for (auto [error, text] : table) EXPECT_EQ(errorDescription(error), text);
}

TEST(VpnManagerErrors, OnlyConfigurationStaleAndReadWriteFailuresAllowARetry) {
  EXPECT_TRUE(VPNManager::isRetryableStalePreferenceError(platformError("NEVPNErrorDomain", 4)));
  EXPECT_TRUE(VPNManager::isRetryableStalePreferenceError(platformError("NEVPNErrorDomain", 5)));
  EXPECT_FALSE(VPNManager::isRetryableStalePreferenceError(platformError("NEVPNErrorDomain", 3)));
  EXPECT_FALSE(VPNManager::isRetryableStalePreferenceError(platformError("OtherDomain", 4)));
  // Values 0 to 9 match the ten rows of the text table above. The manager's own errors never lead
  // to a retry, whatever their meaning; a new enumerator needs this bound raised.
  for (int e = 0; e < 10; ++e) {
    EXPECT_FALSE(VPNManager::isRetryableStalePreferenceError(static_cast<VPNManagerError>(e)));
  }
}

TEST(CanonicalCandidate, IdentityDecidesAmongTheProviderBundlesConfigurations) {
  const std::string bundle = "b.network-extension";
  const std::string identity = "orvane:b";
  using C = ConfigurationCandidate;
  struct Row {
    std::vector<C> candidates;
    std::optional<std::size_t> index;
    bool ambiguous;
  };
  // The provider bundle filters first, then the identity decides. One match on both wins even
  // beside an unmarked configuration of the same bundle; two such matches are ambiguous. With no
  // identity match, a single configuration of the bundle is adopted even if it carries another
  // identity, as in the last row, where index 0 has no bundle and index 1 is taken. Two unmarked
  // ones are ambiguous again.
  const Row rows[] = {
      {{}, std::nullopt, false},
      {{C{bundle, std::nullopt}}, 0, false},
      {{C{"other", std::nullopt}, C{bundle, identity}}, 1, false},
      {{C{bundle, std::nullopt}, C{bundle, identity}}, 1, false},
      {{C{bundle, identity}, C{bundle, std::nullopt}}, 0, false},
      {{C{bundle, identity}, C{bundle, identity}}, std::nullopt, true},
      {{C{bundle, std::nullopt}, C{bundle, std::nullopt}}, std::nullopt, true},
      // The identity under another provider bundle is never chosen.
      {{C{"other", identity}}, std::nullopt, false},
      {{C{std::nullopt, identity}, C{bundle, "orvane:other"}}, 1, false},
  };
  for (const auto& row : rows) {
    auto r = VPNManager::canonicalCandidateIndex(row.candidates, bundle, identity);
    // Finding nothing is a success holding no index, so a caller can go on to create a
    // configuration; ambiguity is an error and must not lead to that.
    if (row.ambiguous) {
      ASSERT_FALSE(r);
      EXPECT_EQ(std::get<VPNManagerError>(r.error()), VPNManagerError::ambiguousConfiguration);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, row.index);
    }
  }
}

TEST(CanonicalCandidate, IdentityMustBeTextAndTheProtocolATunnelProvider) {
  Configuration c;
  TunnelProviderProtocol p;
  p.providerBundleIdentifier = "b";
  // A number in place of text counts as no identity, while the bundle identifier is still read.
  p.providerConfiguration = host::PropertyDictionary{{"orvaneConfigurationIdentity", 7}};
  c.protocol = p;
  EXPECT_EQ(VPNManager::candidateOf(c), (ConfigurationCandidate{"b", std::nullopt}));
  // Without a tunnel provider protocol both fields stay empty, so such a configuration can never
  // match the bundle.
  c.protocol = OtherProtocol{"ikev2"};
  EXPECT_EQ(VPNManager::candidateOf(c), (ConfigurationCandidate{}));
}

TEST(OsStatus, EachConnectionStatusMapsToItsState) {
  const double date = 1'700'000'000;
  auto since = contract::Date::fromSecondsSince1970(date);
  // Reasserting is shown as connected and keeps its date. A status value outside the known set,
  // here 9, falls back to disconnected.
  const std::pair<Status, TunnelState> rows[] = {
      {Status::invalid, TunnelState::disconnected()},
      {Status::disconnected, TunnelState::disconnected()},
      {Status::connecting, TunnelState::connecting()},
      {Status::connected, TunnelState::connected(since)},
      {Status::reasserting, TunnelState::connected(since)},
      {Status::disconnecting, TunnelState::disconnecting()},
      {static_cast<Status>(9), TunnelState::disconnected()},
  };
  for (const auto& [status, state] : rows) EXPECT_EQ(VPNManager::stateOf(status, date), state);
  // A missing date does not downgrade the state; it stays connected with no start time.
  EXPECT_EQ(VPNManager::stateOf(Status::connected, std::nullopt),
            TunnelState::connected(std::nullopt));
}

// ---- loading ----

using VpnManagerLoad = VpnFixture;

TEST_F(VpnManagerLoad, EnsuringLoadCreatesSavesAndInstallsTheConfiguration) {
  // Looking for an existing configuration finds none and says false, which is neither an error nor
  // a reason to create one.
  EXPECT_EQ(run(manager->loadExistingTunnelPreference()), Result<bool>(false));
  EXPECT_FALSE(manager->isTunnelPreferenceLoaded());
  ASSERT_TRUE(run(manager->loadTunnelPreference()));
  ASSERT_EQ(service->configurations.size(), 1u);
  const auto& saved = service->configurations[0];
  const auto* p = saved.providerProtocol();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->providerBundleIdentifier, "io.orvane.test.network-extension");
  EXPECT_EQ(p->serverAddress, "https://mgmt.example:443");
  EXPECT_EQ(p->providerConfiguration->at("orvaneConfigurationIdentity"),
            host::PropertyValue("orvane:io.orvane.test"));
  EXPECT_EQ(saved.localizedDescription, "Orvane Test");
  EXPECT_TRUE(saved.isEnabled);
  EXPECT_TRUE(manager->isTunnelPreferenceLoaded());
  EXPECT_TRUE(manager->hasStatusObserver());
  EXPECT_EQ(manager->authorityEpoch(), 2u);
  // Saves on every call, also when nothing changed.
  ASSERT_TRUE(run(manager->loadTunnelPreference()));
  EXPECT_EQ(service->saves, 2);
}

TEST_F(VpnManagerLoad, AdoptsTheBundlesOnlyConfigurationAndKeepsItsOtherKeys) {
  auto c = ownConfiguration(false);
  // These two keys belong to others. Loading has to add the identity beside them, not replace the
  // dictionary, or whatever they hold would be lost on the save.
  c.providerProtocol()->providerConfiguration =
      host::PropertyDictionary{{"orvane.fence.v1", host::Data{"\x01\x02"}}, {"n", 3}};
  service->add(c);
  Configuration foreign;
  // Has the right identity under a foreign bundle, so it must neither be chosen nor make the
  // choice ambiguous.
  foreign.protocol = TunnelProviderProtocol{
      "another.bundle", std::nullopt,
      host::PropertyDictionary{{"orvaneConfigurationIdentity", "orvane:io.orvane.test"}}};
  service->add(foreign);
  ASSERT_TRUE(run(manager->loadTunnelPreference()));
  // Still two, so the unmarked configuration was adopted and no third one was created.
  ASSERT_EQ(service->configurations.size(), 2u);
  const auto& pc = *service->configurations[0].providerProtocol()->providerConfiguration;
  EXPECT_EQ(pc.at("orvane.fence.v1"), host::PropertyValue(host::Data{"\x01\x02"}));
  EXPECT_EQ(pc.at("n"), host::PropertyValue(3));
  EXPECT_EQ(pc.at("orvaneConfigurationIdentity"), host::PropertyValue("orvane:io.orvane.test"));
}

TEST_F(VpnManagerLoad, AmbiguityFailsAndChangesNothing) {
  service->add(ownConfiguration());
  ASSERT_TRUE(run(manager->loadTunnelPreference()));
  auto installed = manager->installedConfiguration();
  // Now two configurations match on both bundle and identity, which leaves no basis for a choice.
  service->add(ownConfiguration());
  auto saves = service->saves;
  auto r = run(manager->loadTunnelPreference());
  ASSERT_FALSE(r);
  EXPECT_EQ(std::get<VPNManagerError>(r.error()), VPNManagerError::ambiguousConfiguration);
  // The failure has to come before the save, because loading saves on each successful pass and
  // would otherwise write to a configuration it could not single out.
  EXPECT_EQ(service->saves, saves);
  EXPECT_EQ(manager->installedConfiguration(), installed);
  // The two loads that never create a configuration report the same ambiguity as the ensuring one.
  EXPECT_EQ(run(manager->reconcileExistingTunnelPreference()).error(),
            run(manager->loadExistingTunnelPreference()).error());
}

TEST_F(VpnManagerLoad, ConcurrentEnsuringLoadsJoinOneLoadWithOneOutcome) {
  // Parks the first load inside the service, so the second caller arrives while it is still
  // running.
  service->hold[Op::loadAll] = 1;
  // One save error is queued. Had the second caller run a load of its own, its save would have
  // succeeded and the two outcomes would differ.
  service->errors[Op::save].push_back(platformError("NEVPNErrorDomain", 5, "write failed"));
  auto first = spawn(manager->loadTunnelPreference());
  auto second = spawn(manager->loadTunnelPreference());
  EXPECT_EQ(service->loads, 1);
  ASSERT_TRUE(service->release(Op::loadAll));
  poll();
  ASSERT_TRUE(first->done() && second->done());
  EXPECT_EQ(service->saves, 1);
  ASSERT_FALSE(**first);
  ASSERT_FALSE(**second);
  EXPECT_EQ((*first)->error(), (*second)->error());
  EXPECT_EQ(std::get<PlatformError>((*first)->error()).code, 5);
  EXPECT_FALSE(manager->isTunnelPreferenceLoaded());
}

TEST_F(VpnManagerLoad, ReloadFailureLeavesTheEarlierConfigurationInstalled) {
  installCanonical();
  auto installed = manager->installedConfiguration();
  // The save goes through and the reload after it fails. The call reports the failure, but the
  // manager keeps the configuration it had and remains loaded.
  service->errors[Op::reload].push_back(platformError("NEVPNErrorDomain", 5));
  EXPECT_FALSE(run(manager->loadTunnelPreference()));
  EXPECT_TRUE(manager->isTunnelPreferenceLoaded());
  EXPECT_EQ(manager->installedConfiguration()->identifier, installed->identifier);
}

// ---- status observation ----

using VpnManagerStatus = VpnFixture;

TEST_F(VpnManagerStatus, BurstOfNotificationsCausesOneReconciliationAfterTheDelay) {
  installCanonical();
  auto loads = service->loads;
  for (int i = 0; i < 5; ++i) {
    service->post_status_changed();
    // Turning the loop each time delivers the notifications one by one, so the manager has to
    // merge five separate wake-ups, not one batch.
    poll();
  }
  EXPECT_TRUE(manager->isReconciliationPending());
  // At 90ms nothing has been loaded yet, and at 110ms exactly one load has run, which brackets the
  // delay between the two.
  advance(90ms);
  EXPECT_EQ(service->loads, loads);
  advance(20ms);
  EXPECT_EQ(service->loads, loads + 1);
  EXPECT_FALSE(manager->isReconciliationPending());
  // Reconciling must not register another observer, or each notification would count twice from
  // then on.
  EXPECT_EQ(service->observer_count(), 1u);
}

TEST_F(VpnManagerStatus, NotificationDuringTheReconcilingLoadIsAbsorbed) {
  installCanonical();
  auto loads = service->loads;
  service->hold[Op::loadAll] = 1;
  service->post_status_changed();
  // Long enough to pass the delay, so the reconciling load has begun and is parked in the service
  // when the next notification comes.
  advance(110ms);
  EXPECT_EQ(service->held(Op::loadAll), 1u);
  service->post_status_changed();
  poll();
  service->release(Op::loadAll);
  poll();
  // Time enough for a further delayed load to show up if the second notification had scheduled
  // one.
  advance(300ms);
  EXPECT_EQ(service->loads, loads + 1);
}

TEST_F(VpnManagerStatus, ReconciliationPicksUpTheNewStatusOrClearsAVanishedConfiguration) {
  installCanonical();
  int notifications = 0;
  auto sub = manager->observeOSTunnelState([&] { ++notifications; });
  service->status_value = Status::connected;
  service->connected_date_value = 1'700'000'000;
  service->post_status_changed();
  // Passes the reconciliation delay; before that the manager would still publish the old state.
  advance(150ms);
  EXPECT_EQ(manager->osTunnelState(),
            TunnelState::connected(contract::Date::fromSecondsSince1970(1'700'000'000)));
  EXPECT_EQ(notifications, 1);
  // The same state again is no change.
  service->post_status_changed();
  advance(150ms);
  EXPECT_EQ(notifications, 1);
  // The configuration disappears behind the manager's back, as when it is removed in the system
  // settings. Reconciling then has to drop the installed configuration, publish disconnected and
  // end the observation together, so that no observer stays behind for a configuration that is
  // gone.
  service->configurations.clear();
  service->post_status_changed();
  advance(150ms);
  EXPECT_FALSE(manager->isTunnelPreferenceLoaded());
  EXPECT_EQ(manager->osTunnelState(), TunnelState::disconnected());
  EXPECT_FALSE(manager->hasStatusObserver());
  EXPECT_EQ(service->observer_count(), 0u);
}

TEST_F(VpnManagerStatus, DestroyingTheManagerEndsItsRegistrationAndItsPendingReconciliation) {
  installCanonical();
  service->post_status_changed();
  // Lets the notification reach the manager, so a delayed reconciliation is pending when the
  // manager is destroyed.
  poll();
  auto loads = service->loads;
  manager.reset();
  EXPECT_EQ(service->observer_count(), 0u);
  // Well past the delay. The load count stays put, so the pending work neither ran nor reached
  // into the destroyed manager.
  advance(200ms);
  EXPECT_EQ(service->loads, loads);
}

// ---- gate ----

using Gate = VpnFixture;

TEST_F(Gate, OperationsRunInOrderAndEachCallerGetsItsOwnResult) {
  AsyncSerialGate gate(io.get_executor());
  std::vector<std::string> order;
  auto op = [&](std::string name, async::Duration sleep) {
    // The name and the sleep are captured by value because they are parameters of the outer
    // lambda, gone by the time the gate runs the operation; the gate and the list outlive it.
    return [&, name, sleep](TaskScope scope) -> boost::asio::awaitable<std::string> {
      order.push_back(name + ">");
      EXPECT_TRUE(gate.isInsideEnqueuedOperation(scope));
      ORVANE_AWAIT_DISCARD(async::sleep_for(*clock, sleep));
      order.push_back("<" + name);
      co_return name;
    };
  };
  auto a = spawn(gate.enqueue<std::string>({}, op("a", 50ms)));
  auto b = spawn(gate.enqueue<std::string>({}, op("b", 0ms)));
  auto c =
      spawn(gate.enqueue<int>({}, [](TaskScope) -> boost::asio::awaitable<int> { co_return 3; }));
  // The first operation is running at this moment, yet an empty scope is outside it. Being inside
  // is judged by the scope handed to the operation, not by whether the gate is busy.
  EXPECT_FALSE(gate.isInsideEnqueuedOperation({}));
  advance(100ms);
  // The second operation does not sleep at all and still starts after the first has slept its
  // 50ms; overlap would show as "b>" between "a>" and "<a".
  EXPECT_EQ(order, (std::vector<std::string>{"a>", "<a", "b>", "<b"}));
  EXPECT_EQ(**a, "a");
  EXPECT_EQ(**b, "b");
  EXPECT_EQ(**c, 3);
}

TEST_F(Gate, ACancelledCallerStillReceivesItsResult) {
  AsyncSerialGate gate(io.get_executor());
  auto first = spawn(gate.enqueue<int>({}, [&](TaskScope) -> boost::asio::awaitable<int> {
    ORVANE_AWAIT_DISCARD(async::sleep_for(*clock, 50ms));
    co_return 1;
  }));
  boost::asio::cancellation_signal cancel;
  bool ran = false;
  // Queued behind an operation that sleeps 50ms, so the cancellation arrives while this one has
  // not yet started.
  auto second = spawn(gate.enqueue<int>({},
                                        [&](TaskScope) -> boost::asio::awaitable<int> {
                                          ran = true;
                                          co_return 2;
                                        }),
                      &cancel);
  cancel.emit(boost::asio::cancellation_type::all);
  poll();
  // Cancelling does not release the caller early. An enqueued operation runs to its end, and its
  // caller learns the result.
  EXPECT_FALSE(second->done());
  advance(60ms);
  EXPECT_TRUE(ran);
  ASSERT_TRUE(second->done());
  EXPECT_EQ(**second, 2);
}

TEST_F(Gate, NestedGatesSeeBothAndReentryStopsTheProcess) {
  AsyncSerialGate outer(io.get_executor());
  AsyncSerialGate inner(io.get_executor());
  bool both = false;
  auto r = spawn(outer.enqueue<int>({}, [&](TaskScope scope) -> boost::asio::awaitable<int> {
    // Passing the outer scope on is what lets the innermost operation be recognised as inside both
    // gates; a fresh scope would hide the outer one.
    ORVANE_AWAIT(auto v, inner.enqueue<int>(scope, [&](TaskScope s) -> boost::asio::awaitable<int> {
      both = outer.isInsideEnqueuedOperation(s) && inner.isInsideEnqueuedOperation(s);
      co_return 5;
    }));
    co_return v;
  }));
  poll();
  EXPECT_TRUE(both);
  EXPECT_EQ(**r, 5);
  // Entering a gate from its own operation could never finish: the new operation would wait for
  // the running one, which waits for the new one. The process is stopped with a message instead of
  // hanging. The death test runs this in a child process and with a loop of its own, so the
  // fixture's loop plays no part.
  EXPECT_DEATH(
      {
        boost::asio::io_context local;
        AsyncSerialGate gate(local.get_executor());
        boost::asio::co_spawn(
            local,
            gate.enqueue<int>(
                {},
                [&](TaskScope scope) -> boost::asio::awaitable<int> {
                  ORVANE_AWAIT(
                      auto result,
                      gate.enqueue<int>(
                          scope, [](TaskScope) -> boost::asio::awaitable<int> { co_return 0; }));
                  co_return result;
                }),
            boost::asio::detached);
        local.run();
      },
      "enqueue from inside its own operation");
}

// ---- starts ----

using VpnManagerStart = VpnFixture;

TEST_F(VpnManagerStart, EveryRoadFailsWithoutAnInstalledConfiguration) {
  auto expectNotLoaded = [](const AppError* e) {
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::get<VPNManagerError>(*e), VPNManagerError::managerNotLoaded);
  };
  // The temporary result lives until the call returns, so the error pointer taken from it is still
  // valid inside the check.
  expectNotLoaded(errorOf(run(manager->startTunnel(session(1)))));
  expectNotLoaded(errorOf(run(manager->startTunnelRecovering(session(1)))));
  expectNotLoaded(
      errorOf(run(manager->startEnrolmentTunnel({VPNManager::EnrolmentStartOptions::AuthMode{}}))));
  auto ifNeeded = run(manager->startTunnelIfNeeded(VPNManager::PostSsoStartMode::authMode));
  ASSERT_FALSE(ifNeeded);
  EXPECT_EQ(std::get<VPNManagerError>(ifNeeded.error()), VPNManagerError::managerNotLoaded);
  // The refusal comes before the service is asked to start anything.
  EXPECT_TRUE(service->starts.empty());
}

TEST_F(VpnManagerStart, UserStartChecksTheSessionAgainstTheValidator) {
  installCanonical();
  ASSERT_TRUE(run(manager->startTunnel(session(1))));  // no validator: any session
  EXPECT_EQ(manager->osTunnelState(), TunnelState::connecting());
  // The start above left the connection connecting; this puts it back before the validator rows.
  service->status_value = Status::disconnected;
  auto validator = std::make_shared<FixedValidator>(AuthenticationState::authenticated(session(1)));
  manager->setSessionValidator(validator);
  const std::pair<AuthenticationState, bool> rows[] = {
      {AuthenticationState::authenticated(session(1)), true},
      {AuthenticationState::authenticated(session(2)), false},
      {AuthenticationState::unauthenticated(), false},
  };
  // A start passes when its session equals the authenticated one: session(1) against session(1)
  // passes, against session(2) it is stale. Signed out is reported as stale too, and a refused
  // start never reaches the service.
  for (const auto& [state, allowed] : rows) {
    validator->state = state;
    auto before = service->starts.size();
    auto r = run(manager->startTunnel(session(1)));
    EXPECT_EQ(bool(r), allowed);
    if (!allowed) {
      EXPECT_EQ(std::get<VPNManagerError>(r.error()), VPNManagerError::staleSession);
      EXPECT_EQ(service->starts.size(), before);
    }
  }
  validator.reset();  // a validator that is gone passes
  // The last state set was signed out, which would refuse this start if the validator still
  // counted. The manager therefore must not keep the validator alive.
  EXPECT_TRUE(run(manager->startTunnel(session(9))));
}

TEST_F(VpnManagerStart, EnrolmentAndPostSignInStartsWriteTheirOptions) {
  installCanonical();
  ASSERT_TRUE(run(manager->startEnrolmentTunnel(
      {VPNManager::EnrolmentStartOptions::SetupKey{secret::String("KEY-1"), "laptop"}})));
  EXPECT_EQ(service->starts.back(),
            (host::PropertyDictionary{{"setupKey", "KEY-1"}, {"deviceName", "laptop"}}));
  // Just a disconnected connection is started. Even invalid is left alone, so this call cannot
  // serve to bring up a configuration that the system does not recognise.
  const std::pair<Status, bool> rows[] = {
      {Status::invalid, false},     {Status::connecting, false},    {Status::connected, false},
      {Status::reasserting, false}, {Status::disconnecting, false}, {Status::disconnected, true},
  };
  for (auto [status, starts] : rows) {
    service->status_value = status;
    auto before = service->starts.size();
    auto r = run(manager->startTunnelIfNeeded(VPNManager::PostSsoStartMode::authMode));
    ASSERT_TRUE(r);
    // Skipping the start is a success holding false, so callers can tell "not needed" from a
    // failure.
    EXPECT_EQ(*r, starts);
    EXPECT_EQ(service->starts.size(), before + (starts ? 1 : 0));
  }
  // The value is the text "true", not a boolean; whoever reads the option has to compare text.
  EXPECT_EQ(service->starts.back(), (host::PropertyDictionary{{"authMode", "true"}}));
  service->status_value = Status::disconnected;
  ASSERT_TRUE(run(manager->startTunnelIfNeeded(VPNManager::PostSsoStartMode::resumeEnrolled)));
  // Resuming passes no options at all, which differs from passing an empty dictionary.
  EXPECT_EQ(service->starts.back(), std::nullopt);
}

TEST_F(VpnManagerStart, RecoveringStartRepairsADisabledPreference) {
  auto c = ownConfiguration();
  c.isEnabled = false;
  service->add(c);
  // Nothing was loaded beforehand, so the recovering start has to pick up the stored configuration
  // itself, enable and save it, and then start.
  ASSERT_TRUE(run(manager->startTunnelRecovering(session(1))));
  EXPECT_TRUE(service->configurations[0].isEnabled);
  EXPECT_EQ(service->starts.size(), 1u);
  // Enabled already: no save, no reload.
  service->status_value = Status::disconnected;
  auto saves = service->saves;
  auto reloads = service->reloads;
  ASSERT_TRUE(run(manager->startTunnelRecovering(session(1))));
  EXPECT_EQ(service->saves, saves);
  EXPECT_EQ(service->reloads, reloads);
}

TEST_F(VpnManagerStart, RecoveringStartUndoesAFailedSaveAndReportsAStillDisabledReload) {
  auto c = ownConfiguration();
  c.isEnabled = false;
  auto id = service->add(c);
  // The configuration is enabled in memory before it is saved. When the save fails, that change
  // has to be undone, or the manager would claim an enabled configuration that was never stored.
  service->errors[Op::save].push_back(platformError("NEVPNErrorDomain", 5));
  auto r = run(manager->startTunnelRecovering(session(1)));
  ASSERT_FALSE(r);
  EXPECT_EQ(std::get<PlatformError>(r.error()).code, 5);
  EXPECT_FALSE(manager->installedConfiguration()->isEnabled);
  // The save goes through but the reload still shows the configuration disabled.
  service->hold[Op::reload] = 1;
  auto pending = spawn(manager->startTunnelRecovering(session(1)));
  // The save has just enabled the stored configuration. Disabling it while the reload is parked
  // makes the reload bring back a disabled one, which must block the start even though the save
  // succeeded.
  service->configurations[0].isEnabled = false;
  service->release(Op::reload);
  poll();
  ASSERT_TRUE(pending->done());
  EXPECT_EQ(std::get<VPNManagerError>((*pending)->error()), VPNManagerError::notConfigured);
  EXPECT_TRUE(service->starts.empty());
}

TEST_F(VpnManagerStart, RecoveringStartRetriesOnceOnAStaleConfigurationOnly) {
  installCanonical();
  struct Row {
    std::vector<std::int64_t> codes;
    std::size_t attempts;  // refusals consumed
    bool succeeds;
    std::int64_t error;
  };
  // A refusal with code 4 or 5 earns one more attempt, and the last error is the one reported.
  // With {5, 3} the retry fails and 3 is returned. With {3, 4} the first refusal is final, so the
  // 4 is never consumed.
  const Row rows[] = {
      {{4}, 1, true, 0},
      {{4, 4}, 2, false, 4},
      {{5, 3}, 2, false, 3},
      {{3, 4}, 1, false, 3},
  };
  for (const auto& row : rows) {
    // A successful start in an earlier row leaves the connection connecting, and unused refusals
    // would leak into the next row, so both are reset.
    service->status_value = Status::disconnected;
    service->start_errors.clear();
    for (auto code : row.codes)
      service->start_errors.push_back(platformError("NEVPNErrorDomain", code));
    auto r = run(manager->startTunnelRecovering(session(1)));
    EXPECT_EQ(bool(r), row.succeeds);
    // What is left in the queue shows how often a start was refused: {3, 4} must leave 2 - 1 = 1
    // entry, {4, 4} must leave none.
    EXPECT_EQ(service->start_errors.size(), row.codes.size() - row.attempts);
    if (!row.succeeds) {
      EXPECT_EQ(std::get<PlatformError>(r.error()).code, row.error);
    }
  }
}

// ---- stops and settling ----

using VpnManagerStop = VpnFixture;

TEST_F(VpnManagerStop, CommittedStopFollowsThePredicate) {
  // The result tells whether the predicate allowed the stop, not whether a connection was actually
  // stopped, so it is true here.
  EXPECT_TRUE(run(manager->stopTunnel([] { return true; })));  // nothing installed: nothing stops
  EXPECT_EQ(service->stops, 0);
  installCanonical(Status::connected);
  // A stop that is no longer wanted must leave the running connection untouched.
  EXPECT_FALSE(run(manager->stopTunnel([] { return false; })));
  EXPECT_EQ(service->stops, 0);
  EXPECT_TRUE(run(manager->stopTunnel([] { return true; })));
  EXPECT_EQ(service->stops, 1);
}

TEST_F(VpnManagerStop, StopFirstIfNeededWaitsForDisconnectionWithinFiveSeconds) {
  installCanonical(Status::disconnected);
  ASSERT_TRUE(run(manager->stopFirstIfNeeded()));
  EXPECT_EQ(service->stops, 0);
  // Invalid does not count as already stopped, unlike disconnected above, so a stop is requested
  // for it.
  service->status_value = Status::invalid;
  ASSERT_TRUE(run(manager->stopFirstIfNeeded()));
  EXPECT_EQ(service->stops, 1);
  service->status_value = Status::connected;
  // Without a status to change to after the stop, the wait can end by timeout alone.
  service->status_after_stop.reset();  // never disconnects
  auto start = clock->now();
  auto reads = service->status_reads;
  auto r = run(manager->stopFirstIfNeeded());
  ASSERT_FALSE(r);
  EXPECT_EQ(std::get<VPNManagerError>(r.error()), VPNManagerError::stopTimeout);
  EXPECT_GE(clock->now() - start, 5s);
  // The margin allows for one polling interval and the fixture's 10ms clock steps beyond the five
  // seconds.
  EXPECT_LT(clock->now() - start, 5s + 100ms);
  // Two reads per poll make 200 reads about 100 polls, which over five seconds is one each 50ms.
  // The tolerance covers the reads at either end of the wait.
  EXPECT_NEAR(service->status_reads - reads, 200, 10);  // a check and a refresh per poll
}

TEST_F(VpnManagerStop, SettleWaitHoldsConnectingThroughTheGraceWindow) {
  // A zero budget fails at once, without reading the status even once.
  auto zero = run(manager->waitForOSSettled(0ms));
  ASSERT_FALSE(zero);
  EXPECT_EQ(std::get<VPNManagerError>(zero.error()), VPNManagerError::settleTimeout);
  EXPECT_EQ(service->status_reads, 0);

  installCanonical(Status::disconnected);
  auto start = clock->now();
  auto wait = spawn(manager->waitForOSSettled(TunnelStartTiming::appSettleTimeout));
  advance(100ms);
  // Right after a start the system may still report disconnected. The wait shows connecting
  // meanwhile, so that the old status is not mistaken for the outcome.
  EXPECT_EQ(manager->osTunnelState(), TunnelState::connecting());
  EXPECT_FALSE(wait->done());
  advance(300ms);
  ASSERT_TRUE(wait->done());
  // Once the grace window has passed, disconnected counts as settled. The wait succeeds, and it is
  // up to the caller to read the state and decide whether the start failed.
  EXPECT_TRUE(**wait);
  EXPECT_EQ(manager->osTunnelState(), TunnelState::disconnected());
  EXPECT_LE(clock->now() - start, 400ms);

  service->status_value = Status::connecting;
  auto connected = spawn(manager->waitForOSSettled(5s));
  advance(200ms);
  EXPECT_FALSE(connected->done());
  service->status_value = Status::connected;
  // Slightly more than one 50ms polling interval, so a poll sees the new status.
  advance(60ms);
  ASSERT_TRUE(connected->done());
  EXPECT_EQ(manager->osTunnelState(), TunnelState::connected(std::nullopt));

  service->status_value = Status::connecting;
  auto timeout = spawn(manager->waitForOSSettled(1s));
  // The status never leaves connecting, so the wait has to end on its one-second limit.
  advance(1100ms);
  ASSERT_TRUE(timeout->done());
  EXPECT_EQ(std::get<VPNManagerError>((*timeout)->error()), VPNManagerError::settleTimeout);
}

TEST_F(VpnManagerStop, SettleWaitIsCancellable) {
  installCanonical(Status::connecting);
  boost::asio::cancellation_signal cancel;
  auto wait = spawn(manager->waitForOSSettled(5s), &cancel);
  cancel.emit(boost::asio::cancellation_type::all);
  poll();
  ASSERT_TRUE(wait->done());
  // The cancellation comes back as an error value. The fixture drops exceptions from cancelled
  // tasks, so a filled outcome also shows that nothing was thrown. The gate above behaves
  // differently and lets its operation finish.
  EXPECT_TRUE(std::holds_alternative<TaskCancelled>((*wait)->error()));
}

TEST_F(VpnManagerStop, LastDisconnectErrorNeedsAProviderSession) {
  EXPECT_EQ(run(manager->fetchLastDisconnectError()), std::nullopt);
  installCanonical();
  // A configuration is installed, but no disconnect error has been recorded, which also reads as
  // nothing.
  EXPECT_EQ(run(manager->fetchLastDisconnectError()), std::nullopt);
  service->last_disconnect_error = platformError("PacketTunnel", 12);
  EXPECT_EQ(run(manager->fetchLastDisconnectError())->code, 12);
  // The recorded error is still in the service; without a provider session it cannot be fetched
  // and reads as absent.
  service->provider_session = false;
  EXPECT_EQ(run(manager->fetchLastDisconnectError()), std::nullopt);
}

// ---- On-Demand ----

using VpnManagerOnDemand = VpnFixture;
using R = OnDemandApplyResult;
using Reload = OnDemandReloadOutcome;

TEST_F(VpnManagerOnDemand, OnSavesTheRulesAndOffClearsThem) {
  std::vector<OnDemandRule> rules{host::PropertyDictionary{{"action", "connect"}}};
  // No configuration exists yet, so applying On-Demand has to create and install one before it
  // changes the rules.
  auto on = run(manager->applyOnDemand(true, rules, [] { return true; }));
  // The value inside Applied is read back after the reload, so it confirms what the service stored
  // and does not just echo the request.
  EXPECT_EQ(on, (R{R::MutationSucceeded{Reload{Reload::Applied{true}}}}));
  EXPECT_TRUE(service->configurations[0].isOnDemandEnabled);
  EXPECT_EQ(service->configurations[0].onDemandRules,
            host::PropertyArray(rules.begin(), rules.end()));
  EXPECT_TRUE(manager->isOnDemandEnabled());
  EXPECT_EQ(run(manager->loadOnDemandEnabled()), Result<bool>(true));
  // The same rules are passed again on purpose: switching off ignores them and stores an empty
  // list, not a missing one.
  auto off = run(manager->applyOnDemand(false, rules, [] { return true; }));
  EXPECT_EQ(off, (R{R::MutationSucceeded{Reload{Reload::Applied{false}}}}));
  EXPECT_EQ(service->configurations[0].onDemandRules, host::PropertyArray{});
}

TEST_F(VpnManagerOnDemand, FailuresAreResultsAndAFailedSaveRestoresTheManager) {
  EXPECT_FALSE(manager->isOnDemandEnabled());
  auto loads = service->loads;
  // The predicate is asked before anything is loaded, so a superseded change costs no call to the
  // service.
  EXPECT_EQ(run(manager->applyOnDemand(true, {}, [] { return false; })), (R{R::Superseded{}}));
  EXPECT_EQ(service->loads, loads);
  installCanonical();
  auto before = manager->installedConfiguration();
  // The ensuring load's save succeeds, the change's save fails: nothing changes in memory.
  service->errors[Op::save] = {std::nullopt, platformError("NEVPNErrorDomain", 5, "write failed")};
  auto failed =
      run(manager->applyOnDemand(true, {host::PropertyDictionary{}}, [] { return true; }));
  EXPECT_EQ(failed, (R{R::MutationFailed{"write failed"}}));
  EXPECT_FALSE(manager->isOnDemandEnabled());
  // The rules return to being absent, as before the change, and not to an empty list.
  EXPECT_EQ(manager->installedConfiguration()->onDemandRules, std::nullopt);
  // A failed reload after the saved change: saved, but not applied.
  service->errors[Op::reload] = {std::nullopt, platformError("NEVPNErrorDomain", 5, "read failed")};
  auto reloadFailed = run(manager->applyOnDemand(true, {}, [] { return true; }));
  // The outcome has two layers because the change is already stored. Calling it a failed mutation
  // would invite the caller to repeat a save that went through.
  EXPECT_EQ(reloadFailed, (R{R::MutationSucceeded{Reload{Reload::Failed{"read failed"}}}}));
  EXPECT_TRUE(service->configurations[0].isOnDemandEnabled);
  // Loading fails: the load's error text.
  service->errors[Op::loadAll] = {platformError("NEVPNErrorDomain", 5, "load failed")};
  EXPECT_EQ(run(manager->applyOnDemand(false, {}, [] { return true; })),
            (R{R::MutationFailed{"load failed"}}));
}

TEST_F(VpnManagerOnDemand, APerformerReplacesTheMutation) {
  // Echoes the requested flag in its text, which shows that the argument arrives and the result is
  // returned unchanged.
  makeManager([](bool enabled, std::vector<OnDemandRule>) -> boost::asio::awaitable<R> {
    co_return R{R::MutationFailed{enabled ? "on" : "off"}};
  });
  EXPECT_EQ(run(manager->applyOnDemand(true, {}, [] { return true; })),
            (R{R::MutationFailed{"on"}}));
  // With a performer in place not even the ensuring load runs, so the service is left alone.
  EXPECT_EQ(service->loads, 0);
}

}  // namespace
}  // namespace orvane::app::testing
