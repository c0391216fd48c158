// The core's platform callbacks and the provider's read and settings requests.
#include <fcntl.h>
#include <unistd.h>

#include "tests/platform/orchestrator/orchestrator_fixture.h"

namespace orvane::provider {
namespace {

using contract::TunnelState;
using P = api::PeerInfo;
using Transport = api::ActiveTransport;
using Candidate = api::IceCandidateKind;
using K = contract::Peer::PathKind;

TEST(PeerRecords, PathKindStatusAndDatesFollowTheCoreRecord) {
  struct Case {
    std::optional<Transport> transport;
    std::optional<Candidate> local, remote;
    // Empty means that no path kind is reported at all, which differs from `pending`.
    std::optional<K> expected;
  };
  std::vector<Case> cases{
      {std::nullopt, Candidate::host, Candidate::host, std::nullopt},
      {Transport::customRelay, std::nullopt, std::nullopt, K::relayedServer},
      {Transport::unknown, Candidate::relayed, std::nullopt, K::pending},
      {Transport::ice, Candidate::relayed, Candidate::peerReflexive, K::relayed},
      {Transport::ice, Candidate::host, std::nullopt, K::directPeerDiscovered},
      {Transport::ice, Candidate::serverReflexive, Candidate::peerReflexive, K::directPeerDiscovered},
      {Transport::ice, Candidate::host, Candidate::host, K::direct},
      {Transport::ice, Candidate::host, Candidate::serverReflexive, K::direct},
  };
  // Without a transport the candidates do not count. Under ice a relayed candidate outranks a
  // peer-reflexive one, so relayed with peerReflexive gives `relayed`. A missing remote candidate
  // counts as discovered: host with none gives `directPeerDiscovered`, while host with host gives
  // `direct`.
  for (const auto& c : cases) {
    P peer;
    peer.activeTransport = c.transport;
    peer.iceLocalCandidate = c.local;
    peer.iceRemoteCandidate = c.remote;
    EXPECT_EQ(pathKind(peer), c.expected);
  }
  P peer;
  peer.publicKey = "key";
  peer.connectionStatus = api::PeerConnectionStatus::idle;
  peer.lastHandshakeAtMs = 1500;
  auto mapped = contractPeer(peer);
  EXPECT_EQ(mapped.status, contract::Peer::Status::disconnected);
  // The core counts in milliseconds and the contract date in seconds, so 1500 becomes 1.5.
  EXPECT_EQ(mapped.lastHandshakeAt, contract::Date::fromSecondsSince1970(1.5));
  // The peer above was given no time for its last status change, and the mapping leaves the field
  // empty instead of inventing a date.
  EXPECT_FALSE(mapped.connStatusUpdateTime);

  LatestState latest;
  latest.deviceAddress = "100.64.0.7";
  EXPECT_FALSE(currentDevice(latest)) << "no device is reported before the session connected";
  // The address alone is not enough: a device is reported once both the address and the time of
  // connecting are known.
  latest.connectedSince = contract::Date::fromSecondsSince1970(10);
  ASSERT_TRUE(currentDevice(latest));
  EXPECT_EQ(currentDevice(latest)->ip, "100.64.0.7");
}

class CallbackTest : public OrchestratorTest {
 public:
  // The value -1 marks an end that was never opened, which TearDown then leaves alone.
  int pipeFds[2] = {-1, -1};
  void SetUp() override {
    ASSERT_EQ(::pipe(pipeFds), 0);
    tunFd = pipeFds[0];
    OrchestratorTest::SetUp();
  }
  void TearDown() override {
    // Stops the session before the pipe is closed, so the orchestrator never works with a
    // descriptor that is already gone.
    OrchestratorTest::TearDown();
    for (int fd : pipeFds)
      if (fd >= 0) ::close(fd);
  }
  // Returns with a client made and the start still unanswered; it is the first successful
  // configureTunnel() that answers it. Null means there was not exactly a usable client, so
  // callers assert on it.
  std::shared_ptr<CoreSessionPlatform> startRunning() {
    writeLegacyConfig();
    reconnect();
    auto client = runningClient();
    return client ? client->platform : nullptr;
  }
};

TEST_F(CallbackTest, ConfigureTunnelAppliesCompletesTheStartOnceAndHandsOverADuplicate) {
  auto platform = startRunning();
  ASSERT_TRUE(platform);
  api::TunnelConfig config{"100.64.0.7/16", 1280, {"100.64.0.1"}, {}, {"100.64.0.0/16"}, {"corp.test"}};
  auto first = platform->configureTunnel(config);
  ASSERT_TRUE(first) << errorCodeAndMessage(first.error()).message;
  EXPECT_NE(*first, tunFd) << "the core owns a duplicate, never the host's descriptor";
  // F_GETFD gives -1 for a descriptor that is not open, so this shows that the duplicate is
  // usable.
  EXPECT_GE(::fcntl(*first, F_GETFD), 0);
  ::close(*first);
  EXPECT_EQ(completion.answered(), 1);
  EXPECT_FALSE(completion.error);

  auto second = platform->configureTunnel(config);
  ASSERT_TRUE(second);
  ::close(*second);
  EXPECT_EQ(completion.answered(), 1) << "a second configuration completes nothing";
  // The second configuration is applied to the host like the first; just the completion of the
  // start is not repeated.
  EXPECT_EQ(applied.size(), 2u);
  EXPECT_EQ(orchestrator->latest().deviceAddress, "100.64.0.7");

  // The session connects: this device and a consistent snapshot.
  platform->onStateChange(api::SessionState::connected);
  auto snapshot = runtime.block_on(orchestrator->peerSessionSnapshot());
  EXPECT_EQ(snapshot.sessionEpoch, 1u);
  ASSERT_TRUE(snapshot.peerSnapshot.currentDevice);
  EXPECT_EQ(snapshot.peerSnapshot.currentDevice->ip, "100.64.0.7");
  EXPECT_EQ(snapshot.tunnelState, TunnelState::connected(orchestrator->latest().connectedSince));
}

TEST_F(CallbackTest, ConfigureFailuresReachTheCoreAndLeaveTheStartOpen) {
  auto platform = startRunning();
  ASSERT_TRUE(platform);
  const api::TunnelConfig config{"100.64.0.7/16", 1280, {}, {}, {"100.64.0.0/16"}, {}};
  // An empty configuration has no address to parse, so the call ends before the host's hook is
  // reached.
  auto unparsed = platform->configureTunnel({});
  ASSERT_FALSE(unparsed);
  EXPECT_EQ(errorCodeAndMessage(unparsed.error()).message, "tunnel address is not IPv4");
  EXPECT_TRUE(applied.empty()) << "a configuration that does not parse applies nothing";
  applyFailure = CoreError{"Platform", "netlink refused"};
  auto failed = platform->configureTunnel(config);
  ASSERT_FALSE(failed);
  // The host's own error, "netlink refused", is not passed on: the core gets a general message
  // that the settings did not settle.
  EXPECT_EQ(errorCodeAndMessage(failed.error()), (CodeAndMessage{"Configuration", "tunnel settings effect did not settle"}));
  applyFailure.reset();
  // With the failure cleared the settings are applied, and the call then fails at the next step
  // because the host has no descriptor to duplicate.
  tunFd.reset();
  auto missing = platform->configureTunnel(config);
  ASSERT_FALSE(missing);
  EXPECT_EQ(errorCodeAndMessage(missing.error()).message, "utun file descriptor not found");

  auto stale = orchestrator->configureTunnel(config, std::string("old-session"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(errorCodeAndMessage(stale.error()).message, "discarded settings from an unowned session");
  // The two entries are the attempt the host refused and the one that lacked a descriptor. The
  // unparsed and the stale configuration added none.
  EXPECT_EQ(applied.size(), 2u) << "a stale session applies nothing";
  // None of the four failures answers the start, so a later good configuration could still
  // complete it.
  EXPECT_EQ(completion.answered(), 0);
}

TEST_F(CallbackTest, StaleSessionsAreRefusedOrIgnored) {
  auto platform = startRunning();
  ASSERT_TRUE(platform);
  int before = facts.load();
  // A session name that is not the current one makes the update disappear: no peers are stored and
  // no facts are posted.
  orchestrator->onPeersUpdate({P{.publicKey = "stale"}}, std::string("old-session"));
  EXPECT_TRUE(orchestrator->latest().peers.empty());
  EXPECT_EQ(facts.load(), before);
  orchestrator->onPeersUpdate({P{.publicKey = "anonymous"}}, std::nullopt);
  ASSERT_EQ(orchestrator->latest().peers.size(), 1u) << "a peer update without a session is stored";
  platform->onPeersUpdate({P{.publicKey = "a"}, P{.publicKey = "b"}});
  // An update replaces the stored list instead of adding to it, so the earlier "anonymous" peer is
  // gone and two remain, not three.
  EXPECT_EQ(runtime.block_on(orchestrator->peerSnapshot()).peers.size(), 2u);

  before = facts.load();
  // Networks are stricter than peers: the same missing session that was accepted for a peer update
  // is refused here.
  orchestrator->onNetworksUpdate({NetworkInfo{"r1", "198.18.5.0/24"}}, std::nullopt);
  EXPECT_EQ(facts.load(), before) << "a network update without a session is ignored";
  platform->onNetworksUpdate({NetworkInfo{"r1", "198.18.5.0/24"}});
  EXPECT_EQ(facts.load(), before + 1);
  EXPECT_EQ(runtime.block_on(orchestrator->networksOverview()).networks.size(), 1u);

  // The session is left while a socket is being bound: bound, yet refused.
  protect = [&](std::int32_t) {
    // Blocks the test thread while the runtime carries out the stop, so protectSocket() must not
    // hold anything the stop needs while it calls this hook.
    EXPECT_TRUE(runtime.block_on(orchestrator->stopSession()));
    return true;
  };
  // The hook reported success, yet the answer is false, so the session is looked at again after
  // the binding and not just before it.
  EXPECT_FALSE(platform->protectSocket(7));
  // Restores a hook that accepts everything, so the next refusal can come only from the stopped
  // session.
  protect = [](std::int32_t) { return true; };
  EXPECT_FALSE(platform->protectSocket(7)) << "a stopped session's sockets are refused";
  before = facts.load();
  // A late state change through the old session's platform must neither post facts nor bring the
  // connected state back.
  platform->onStateChange(api::SessionState::connected);
  EXPECT_EQ(facts.load(), before);
  EXPECT_NE(orchestrator->latest().sessionState, api::SessionState::connected);
}

TEST_F(CallbackTest, CurrentSessionSocketsAreProtected) {
  auto platform = startRunning();
  ASSERT_TRUE(platform);
  std::vector<int> bound;
  protect = [&](std::int32_t fd) {
    bound.push_back(fd);
    return fd != 9;
  };
  EXPECT_TRUE(platform->protectSocket(8));
  EXPECT_FALSE(platform->protectSocket(9)) << "a failed binding is reported as refused";
  // Both descriptors reached the hook in call order, so the refusal of 9 is the hook's own answer
  // and not an earlier check.
  EXPECT_EQ(bound, (std::vector<int>{8, 9}));
}

class RequestTest : public OrchestratorTest {
 public:
  void withTenant() {
    // Scripts the store's answer for the current tenant. Without it, preference requests fail with
    // NoActiveTenant, as the commit test shows first.
    core->store->current.answer(api::TenantInfo{"acct-1", "acme", true});
  }
};

TEST_F(RequestTest, CommitPreferencesSetsInOrderStopsAtFirstFailureAndReadsBack) {
  auto none = runtime.block_on(orchestrator->commitPreferences({}));
  ASSERT_FALSE(none);
  EXPECT_EQ(errorCodeAndMessage(none.error()).code, "NoActiveTenant");

  withTenant();
  contract::AdvancedPrefsDTO wanted;
  wanted.blockInbound = true;
  wanted.lazyConnectionEnabled = true;
  auto committed = runtime.block_on(orchestrator->commitPreferences(wanted));
  ASSERT_TRUE(committed) << errorCodeAndMessage(committed.error()).message;
  // The result is read back after the commit, so it shows what the core holds and not merely what
  // was asked for.
  EXPECT_EQ(committed->committed, wanted);
  EXPECT_EQ(committed->managementUrl, "https://mgmt.example.test");
  EXPECT_EQ(committed->adminUrl, "https://admin.example.test");
  EXPECT_FALSE(committed->applied);
  auto prefs = core->profiles().front()->prefs;
  // Two fields differ from the defaults, yet nine setters run: a commit writes the whole set, not
  // the difference.
  EXPECT_EQ(prefs->setOrder.size(), 9u);
  EXPECT_EQ(prefs->setOrder.front(), CorePreference::blockInbound);
  EXPECT_EQ(prefs->setOrder.back(), CorePreference::lazyConnectionEnabled);

  // Cleared so that the count below covers the second commit alone.
  prefs->setOrder.clear();
  prefs->failSet = std::pair{CorePreference::disableFirewall, Error{CoreError{"Configuration", "locked"}}};
  auto failed = runtime.block_on(orchestrator->commitPreferences({}));
  ASSERT_FALSE(failed);
  // The failing setter is recorded as well: four succeed, `disableFirewall` is the fifth, and the
  // remaining four are not tried.
  EXPECT_EQ(prefs->setOrder.size(), 5u) << "setters stop at the first failure";
  // The one call is from the first, successful commit.
  EXPECT_EQ(prefs->commitOp.calls(), 1u) << "nothing is committed after a failed setter";
  // The setters that ran before the failure leave no trace in what is read back, because nothing
  // was committed.
  EXPECT_EQ(runtime.block_on(orchestrator->getPreferences())->committed, wanted);
}

TEST_F(RequestTest, LogLevelIsQueuedUntilASessionAndDiagnosticsDegradeWithoutClient) {
  EXPECT_EQ(runtime.block_on(orchestrator->logLevel()), std::nullopt) << "none set yet";
  // The level is trimmed and lower-cased before it is kept, so " Debug" reads back as "debug". No
  // session exists yet, so it waits for the next client.
  EXPECT_TRUE(runtime.block_on(orchestrator->setLogLevel(" Debug")));
  EXPECT_EQ(runtime.block_on(orchestrator->logLevel()), std::optional<std::string>("debug"));
  auto idle = runtime.block_on(orchestrator->diagnostics());
  // Without a client the version is the application's own from the options, not the core's.
  EXPECT_EQ(idle.daemonVersion, "1.2.3");
  EXPECT_FALSE(idle.daemonRunning);
  EXPECT_FALSE(idle.lazyConnectionEnabled);
  EXPECT_FALSE(idle.tenantBlock);
  EXPECT_FALSE(idle.controlPlane);
  EXPECT_EQ(idle.ipcContractVersion, 1u);
  EXPECT_EQ(idle.socketAddress, "org.orvane.desktop.tunnel");

  api::Diagnostics diagnostics;
  diagnostics.build.coreVersion = "core-9";
  diagnostics.connection.state = api::SessionState::connected;
  diagnostics.lazyConnectionEnabled = true;
  diagnostics.tenantBlock = api::TenantBlockDiag{api::TenantBlockReason::suspended, 77};
  diagnostics.controlPlane.mgmtState = api::MgmtState::backingOff;
  diagnostics.controlPlane.mgmtLastSyncEpochMs = 1700000000000;
  diagnostics.controlPlane.signalState = api::SignalState::connected;
  diagnostics.controlPlane.streamAgeMs = 9000;
  // Scripted on the client the core will hand out next, so the answer is in place before the
  // session starts.
  core->nextClient->diagnostics.answer(diagnostics);
  writeLegacyConfig();
  reconnect();
  auto client = runningClient();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->logLevel.calls(), 1u) << "the queued level reaches the new client";
  auto live = runtime.block_on(orchestrator->diagnostics());
  EXPECT_EQ(live.daemonVersion, "core-9");
  EXPECT_TRUE(live.daemonRunning);
  EXPECT_EQ(live.lazyConnectionEnabled, true);
  // The core's enumerated reason becomes its text form for the desktop, and the number beside it
  // is carried over unchanged.
  EXPECT_EQ(live.tenantBlock, (DesktopTenantBlock{"suspended", 77}));
  // The management and rendezvous connections as the core saw them.
  ASSERT_TRUE(live.controlPlane);
  EXPECT_EQ(live.controlPlane->mgmtState, contract::MgmtState::backingOff);
  EXPECT_EQ(live.controlPlane->mgmtLastSyncEpochMs, 1700000000000u);
  EXPECT_EQ(live.controlPlane->signalState, contract::SignalState::connected);
  EXPECT_EQ(live.controlPlane->streamAgeMs, 9000u);

  client->logLevel.fail(CoreError{"Configuration", "bad directive"});
  // A level the running client rejects makes the request itself fail, unlike the one that was
  // merely queued above.
  EXPECT_FALSE(runtime.block_on(orchestrator->setLogLevel("nonsense=")));
  client->diagnostics.fail(CoreError{"Engine", "gone"});
  // A client that fails to answer is treated like no client: the request still succeeds, with the
  // application's version in place of "core-9".
  EXPECT_EQ(runtime.block_on(orchestrator->diagnostics()).daemonVersion, "1.2.3");
}

TEST_F(RequestTest, SelectionMigrationIsRefusedWhileTheDatapathIsOwned) {
  withTenant();
  contract::SelectionMigrationInspectionDTO inspection;
  inspection.inspectionId = "insp-1";
  // Runs for a profile when the core makes it, so the inspection answer is scripted before the
  // orchestrator can ask for it.
  core->onProfile = [&](testing::ScriptedProfile& p) { p.inspect.answer(inspection); };
  auto inspected = runtime.block_on(orchestrator->inspectSelectionMigration());
  ASSERT_TRUE(inspected);
  EXPECT_EQ(inspected->inspectionId, "insp-1");
  // With no session running the choice is accepted, which makes the first of the calls counted at
  // the end.
  EXPECT_TRUE(runtime.block_on(
      orchestrator->resolveSelectionMigration("insp-1", contract::SelectionMigrationChoiceDTO::importLegacy("c-1"))));

  // The start takes ownership of the datapath, and that alone turns the next request into a
  // refusal.
  reconnect();
  auto busy = runtime.block_on(
      orchestrator->resolveSelectionMigration("insp-1", contract::SelectionMigrationChoiceDTO::keepCanonical()));
  ASSERT_FALSE(busy);
  EXPECT_EQ(errorCodeAndMessage(busy.error()).code, "Busy");
  // The single call is the earlier accepted choice, so the busy check comes before the core is
  // asked to resolve anything.
  EXPECT_EQ(core->profiles().front()->resolve.calls(), 1u) << "nothing is written while busy";
}

TEST_F(RequestTest, NetworksOverviewWithoutRefreshErrorNeverCallsTheCore) {
  writeLegacyConfig();
  reconnect();
  auto client = runningClient();
  ASSERT_TRUE(client);
  // The overview is built from what the orchestrator already holds, so the client's list operation
  // stays at zero calls.
  auto publication = runtime.block_on(orchestrator->networksOverview());
  EXPECT_FALSE(publication.refreshError);
  EXPECT_EQ(client->networkList.calls(), 0u);
  auto access = runtime.block_on(orchestrator->selectionAccess());
  // Both sides are compared as pointers to the same base, because a base subobject may lie at
  // another address than the whole client.
  EXPECT_EQ(access.client.get(), static_cast<ProviderSelectionClient*>(client.get()));
  ASSERT_TRUE(access.runner);
  // The runner executes the given operation and passes its result back; here that is an empty
  // success.
  auto ran = runtime.block_on(access.runner([] { return tl::expected<void, Error>{}; }));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace orvane::provider
