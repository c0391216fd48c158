/*
 * Drives the orchestrator's two ways of starting, reconnecting and enrolling with a setup key,
 * against a scripted core, and checks the start's answer, the published tunnel state, and the
 * tunnel cancels and provider exits that follow. A start hands over a gate first and then runs its
 * road; a failure before the gate is answered goes to the caller, while a later one shows up in
 * the latest state. Table tests rebuild the fixture by hand for each case, replacing scripted
 * objects before SetUp and planting failures after it. The last test checks the pure mapping from
 * session state and terminal error to tunnel state.
 */
#include "tests/platform/orchestrator/orchestrator_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>

#include "lib/async/runtime.h"
#include "tests/support/scripted_core/scripted_core_objects.h"
#include "tests/support/temp_dir.h"

namespace orvane::provider {
namespace {

using contract::TunnelState;
using testing::ScriptedCoreFactory;
using testing::ScriptedOp;

// Every failing step of both roads answers the start once with the exact error object, and the
// state never stays "connecting".
TEST_F(OrchestratorTest, FailingStepAnswersStartWithExactErrorAndNeverStaysConnecting) {
  enum class Road { reconnect, setupKey };
  struct Case {
    const char* name;
    Road road;
    // Plants the failure after SetUp and before the road runs, so it can reach the case's fresh
    // core and ledger.
    std::function<void(OrchestratorTest&)> fail;
    std::string domain;
    std::string description;
    // The state left behind after the answer, checked apart from the error because the two can
    // differ.
    TunnelState state;
  };
  auto engine = [](std::string code, std::string message) {
    return TunnelState::failed(TunnelState::FailureReason::engine(std::move(code), std::move(message)));
  };
  // On the reconnect road, failures up to the ledger check leave the state disconnected, while
  // those from construction DNS onwards show as an engine failure. The two codes need not match: a
  // failed construction DNS answers with the Platform domain but shows the engine code
  // Configuration. An Authentication failure of the run turns into NeedsLogin when resuming, yet
  // stays Authentication right after a setup-key enrolment.
  std::vector<Case> cases{
      {"not enrolled", Road::reconnect, [](OrchestratorTest&) {}, "OrvaneEngine.NoActiveSession",
       "No active core session is running.", TunnelState::disconnected()},
      // A sign-in that enrolled no organisation leaves "orvane.cfg" with only its own key.
      {"signed in, no organisation", Road::reconnect,
       [](OrchestratorTest& t) {
         // The sso policy with no current tenant leaves nothing to resume, even though the legacy
         // file exists, so the answer equals that of a device never enrolled.
         std::ofstream(t.dir.path() / "session-org-policy") << "sso\n";
         t.writeLegacyConfig();
       },
       "OrvaneEngine.NoActiveSession", "No active core session is running.", TunnelState::disconnected()},
      {"profile open", Road::reconnect,
       [](OrchestratorTest& t) { t.writeLegacyConfig(); t.core->openProfileOp.fail(coreFailure("Configuration", "unreadable profile")); },
       "OrvaneEngine.Configuration", "unreadable profile", TunnelState::disconnected()},
      {"datapath underlay", Road::reconnect,
       [](OrchestratorTest& t) { t.writeLegacyConfig(); t.underlay.fail(coreFailure("Platform", "no uplink")); },
       "OrvaneEngine.Platform", "no uplink", TunnelState::disconnected()},
      {"settings still owned", Road::reconnect,
       [](OrchestratorTest& t) { t.writeLegacyConfig(); t.ledger->setEffectInFlight(true); },
       "OrvaneEngine.Configuration", "previous datapath or settings effects remain owned", TunnelState::disconnected()},
      {"construction dns", Road::reconnect,
       [](OrchestratorTest& t) { t.writeLegacyConfig(); t.constructionDns.fail(coreFailure("Platform", "no resolver")); },
       "OrvaneEngine.Platform", "no resolver", engine("Configuration", "no resolver")},
      {"client construction", Road::reconnect,
       [](OrchestratorTest& t) { t.writeLegacyConfig(); t.core->clientOp.fail(coreFailure("Session", "engine refused")); },
       "OrvaneEngine.Session", "engine refused", engine("Session", "engine refused")},
      {"exit routing", Road::reconnect,
       [](OrchestratorTest& t) { t.writeLegacyConfig(); t.core->nextClient->exitRouting.fail(coreFailure("Configuration", "exit refused")); },
       "OrvaneEngine.Configuration", "exit refused", engine("Configuration", "exit refused")},
      {"run, sign-in lapsed on resume", Road::reconnect,
       [](OrchestratorTest& t) { t.writeLegacyConfig(); t.core->nextClient->run.fail(coreFailure("Authentication", "token expired")); t.core->nextClient->run.release(); },
       "OrvaneEngine.NeedsLogin", "token expired", TunnelState::signInRequired()},
      {"run, management", Road::reconnect,
       [](OrchestratorTest& t) { t.writeLegacyConfig(); t.core->nextClient->run.fail(coreFailure("Management", "unreachable")); t.core->nextClient->run.release(); },
       "OrvaneEngine.Management", "unreachable", engine("Management", "unreachable")},
      {"device identity", Road::setupKey,
       [](OrchestratorTest& t) { t.core->onProfile = [](auto& p) { p.identity.fail(coreFailure("Configuration", "no key")); }; },
       "OrvaneEngine.Configuration", "no key", TunnelState::disconnected()},
      {"management url commit", Road::setupKey,
       [](OrchestratorTest& t) { t.core->onProfile = [](auto& p) { p.prefs->commitOp.fail(coreFailure("Configuration", "read-only")); p.prefs->getUrl.answer("https://old.test"); }; },
       "OrvaneEngine.Configuration", "read-only", TunnelState::disconnected()},
      {"setup-key login", Road::setupKey,
       [](OrchestratorTest& t) { t.core->auth->login.fail(coreFailure("Authentication", "setup key refused")); },
       "OrvaneEngine.Authentication", "setup key refused", TunnelState::disconnected()},
      {"run, authentication after enrolment", Road::setupKey,
       [](OrchestratorTest& t) { t.core->nextClient->run.fail(coreFailure("Authentication", "revoked")); t.core->nextClient->run.release(); },
       "OrvaneEngine.Authentication", "revoked", engine("Authentication", "revoked")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest has already run SetUp once, and runs TearDown once more after the body, so each
    // round first tears down the previous one and ends with its own still up.
    TearDown();
    core = std::make_shared<ScriptedCoreFactory>();
    ledger = std::make_shared<NetworkSettingsEffectLedger>();
    // These scripted operations belong to the fixture and outlive a round, so a failure planted by
    // an earlier case must be overwritten with success.
    underlay.answer(std::monostate{});
    constructionDns.answer({"198.18.0.53"});
    // The directory outlives a round too; a leftover configuration or policy file would send the
    // next case down another path.
    std::filesystem::remove(dir.path() / "orvane.cfg");
    std::filesystem::remove(dir.path() / "session-org-policy");
    completion.calls = 0;
    completion.error.reset();
    // A gate answers one start, so each case gets its own, made before SetUp.
    gate = completion.gate();
    SetUp();

    c.fail(*this);
    if (c.road == Road::reconnect) reconnect(); else setupKeyStart();
    // The wait covers cases where the failure comes from the run, which ends on its own after the
    // road has returned.
    ASSERT_TRUE(completion.waitAnswered());
    ASSERT_TRUE(completion.error);
    EXPECT_EQ(completion.error->domain, c.domain);
    EXPECT_EQ(completion.error->code, 0);
    EXPECT_EQ(completion.error->description, c.description);
    EXPECT_EQ(orchestrator->tunnelState(), c.state);
    EXPECT_EQ(cancels.load(), 0) << "a failure before the start completed never cancels the tunnel";
    // The stop drains the ledger: a planted effect ends first.
    ledger->setEffectInFlight(false);
  }
}

TEST_F(OrchestratorTest, SuccessfulReconnectPublishesOneOwnerAndWaitsForConfiguration) {
  writeLegacyConfig();
  // The policy file makes the reconnect use the setup-key profile, and the adopted policy below
  // reflects it.
  std::ofstream(dir.path() / "session-org-policy") << "setup-key\n";
  reconnect();
  EXPECT_EQ(completion.answered(), 0) << "the start completes once the tunnel is configured";
  EXPECT_EQ(orchestrator->tunnelState(), TunnelState::connecting());
  EXPECT_EQ(orchestrator->orgPolicy(), SessionOrgPolicy::setupKey);
  auto client = runningClient();
  ASSERT_TRUE(client);
  // The address resolved for construction is handed to the client as its DNS server.
  EXPECT_EQ(client->dns, std::vector<std::string>{"198.18.0.53"});
  ASSERT_TRUE(orchestrator->selectionOwnerToken());
  // The run is launched separately from the road that started it, so its first call is waited for.
  EXPECT_TRUE(client->run.waitForCalls(1));

  // A second road while the session runs is refused without touching it.
  Completion second;
  // The refusal goes to the second gate; one client in the list shows that the running session was
  // not replaced.
  orchestrator->beginStart(second.gate());
  runtime.block_on(orchestrator->reconnect(""));
  ASSERT_TRUE(second.error);
  EXPECT_EQ(second.error->domain, "OrvaneEngine.NotImplemented");
  EXPECT_EQ(second.error->description, "a session is already running");
  EXPECT_EQ(core->clients().size(), 1u);

  // The core reports its state through the session's platform object.
  client->platform->onStateChange(api::SessionState::connected);
  EXPECT_EQ(orchestrator->latest().sessionState, api::SessionState::connected);
}

// A setup-key start also stays unanswered until the tunnel is configured, but by then the profile
// is open and the policy file is already written.
TEST_F(OrchestratorTest, SetupKeyRoadCommitsUrlAndAdoptsPolicy) {
  setupKeyStart();
  EXPECT_EQ(completion.answered(), 0);
  ASSERT_EQ(core->profiles().size(), 1u);
  auto profile = core->profiles().front();
  EXPECT_EQ(profile->path, dir.path() / "orvane.cfg");
  EXPECT_TRUE(profile->prefs->written.empty()) << "an unchanged URL writes nothing";
  // Reads back the file that a later reconnect uses to choose its profile; getline drops the line
  // ending, so only the word is compared.
  std::ifstream policy(dir.path() / "session-org-policy");
  std::string text;
  std::getline(policy, text);
  EXPECT_EQ(text, "setup-key");
}

// A failure after the start completed: non-specific codes cancel the tunnel and exit once the stop
// completes; specific ones leave the provider running in the failed state.
TEST_F(OrchestratorTest, RunFailureAfterStartCancelsOnlyForNonSpecificCodes) {
  struct Case {
    std::string code;
    bool cancels;
  };
  // Management stands for the codes that cancel and exit, TenantSuspended for those that keep the
  // provider running to show the failure.
  for (const auto& c : {Case{"Management", true}, Case{"TenantSuspended", false}}) {
    SCOPED_TRACE(c.code);
    TearDown();
    core = std::make_shared<ScriptedCoreFactory>();
    ledger = std::make_shared<NetworkSettingsEffectLedger>();
    // The counters outlive a round, so without the reset the second case would still see the first
    // one's cancel and exit.
    cancels = 0;
    exits = 0;
    completion.calls = 0;
    gate = completion.gate();
    SetUp();
    writeLegacyConfig();
    reconnect();
    // Answers the start in place of the tunnel set-up. From here on the run's failure can no
    // longer reach the caller and has to be published as a terminal error.
    ASSERT_TRUE(gate->complete(std::nullopt));  // the tunnel was configured
    auto client = runningClient();
    ASSERT_TRUE(client);
    // The run is held open: the failure is set first and the release then lets the run end with
    // it.
    client->run.fail(coreFailure(c.code, "went away"));
    client->run.release();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // One 30 s real-time limit covers this wait and the one for the exit, and the checks below
    // decide whether either ran out.
    while (!orchestrator->latest().terminalError && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (c.cancels) {
      // The exit follows the completed stop, so it can come well after the terminal error is
      // visible.
      while (exits.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      // The task that would cancel runs on the strand: a round trip there lets it finish.
      runtime.block_on([]() -> boost::asio::awaitable<void> { co_return; }());
    }
    // The extra parentheses keep the commas inside the braces from being read as further macro
    // arguments.
    EXPECT_EQ(orchestrator->latest().terminalError, (TerminalError{c.code, "went away"}));
    EXPECT_EQ(cancels.load(), c.cancels ? 1 : 0);
    EXPECT_EQ(exits.load(), c.cancels ? 1 : 0);
    EXPECT_GE(facts.load(), 1);
  }
}

// A run that ended by itself leaves the datapath free: the next start of either road runs a new
// session, whether the failure answered the start (the tunnel never came up) or came after it.
TEST_F(OrchestratorTest, RunThatEndedByItselfLeavesTheDatapathReadyForTheNextStart) {
  // Covers both sides of the answered gate and both roads for the next start, since each reaches
  // the freed datapath differently.
  struct Case {
    const char* name;
    std::string code;
    bool afterStart;
    bool nextWithSetupKey;
  };
  const Case cases[] = {
      {"registration required before the start answered", "RegistrationRequired", false, true},
      {"registration required, reconnected", "RegistrationRequired", false, false},
      {"sign-in lapsed on resume", "Authentication", false, false},
      {"organisation refused after the start", "TenantSuspended", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    core = std::make_shared<ScriptedCoreFactory>();
    ledger = std::make_shared<NetworkSettingsEffectLedger>();
    cancels = 0;
    completion.calls = 0;
    completion.error.reset();
    gate = completion.gate();
    SetUp();
    writeLegacyConfig();
    reconnect();
    if (c.afterStart) {
      // Configures the tunnel first, so that the failure below comes after the start was answered.
      ASSERT_TRUE(gate->complete(std::nullopt));
    }
    auto first = runningClient();
    // The run must have begun before it is made to fail, so that this is a session ending by
    // itself and not a failed start.
    ASSERT_TRUE(first && first->run.waitForCalls(1));
    first->run.fail(coreFailure(c.code, "refused"));
    first->run.release();
    if (c.afterStart) {
      // With the gate already used, the terminal error is the only sign of the failure, so it is
      // polled for.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!orchestrator->latest().terminalError && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      ASSERT_TRUE(completion.waitAnswered());
      ASSERT_TRUE(completion.error);
    }
    ASSERT_TRUE(orchestrator->latest().terminalError);

    // The next start has its own completion, so its answer cannot be mixed up with the first one's
    // error.
    Completion next;
    orchestrator->beginStart(next.gate());
    if (c.nextWithSetupKey) {
      runtime.block_on(orchestrator->start("https://mgmt.example.test", "fresh-key", "laptop"));
    } else {
      runtime.block_on(orchestrator->reconnect(""));
    }
    // No answer means the start was accepted and is waiting for the tunnel; a refusal would have
    // answered at once with an error.
    EXPECT_EQ(next.answered(), 0) << (next.error ? next.error->description : "");
    ASSERT_EQ(core->clients().size(), 2u);
    EXPECT_TRUE(core->clients().back()->run.waitForCalls(1));
    EXPECT_GE(first->retireOp.calls(), 1u) << "the ended client was released";
    // A terminal error outranks the session state, so "connecting" also shows that the new start
    // cleared the old error.
    EXPECT_EQ(orchestrator->tunnelState(), TunnelState::connecting());
    EXPECT_EQ(cancels.load(), 0);
  }
}

TEST_F(OrchestratorTest, StaleSessionFailureChangesNothing) {
  writeLegacyConfig();
  reconnect();
  // The identifier does not match the running session, so the report is refused: no terminal
  // error, no answer on the live gate and no change notice.
  EXPECT_FALSE(orchestrator->recordSessionFailure(coreFailure("Management", "old"), "not-the-session", gate));
  EXPECT_FALSE(orchestrator->latest().terminalError);
  EXPECT_EQ(completion.answered(), 0);
  EXPECT_EQ(facts.load(), 0);
}

TEST_F(OrchestratorTest, StopCancelsTheRunRevokesAdmissionAndRefusesLaterStarts) {
  writeLegacyConfig();
  reconnect();
  auto client = runningClient();
  ASSERT_TRUE(client && client->run.waitForCalls(1));
  // Taken while the session runs, so that its absence after the stop shows the stop revoked it.
  auto token = orchestrator->selectionOwnerToken();
  ASSERT_TRUE(token);
  EXPECT_TRUE(runtime.block_on(orchestrator->stopSession()));
  EXPECT_FALSE(orchestrator->selectionOwnerToken());
  EXPECT_EQ(completion.answered(), 0) << "stop leaves the start gate alone";
  EXPECT_EQ(cancels.load(), 0);

  Completion later;
  orchestrator->beginStart(later.gate());
  runtime.block_on(orchestrator->reconnect(""));
  ASSERT_TRUE(later.error);
  // Unlike after a failed drain, no session is running any more; the start is refused because
  // admission stays closed after a stop.
  EXPECT_EQ(later.error->description, "previous datapath or settings effects remain owned");
  EXPECT_TRUE(runtime.block_on(orchestrator->stopSession())) << "a second stop completes too";
}

// Which profile a reconnection opens: the policy file, the legacy configuration and the current
// tenant decide, first rule first. A tenant store never made is not made by the look (nor by a
// look at the current organisation).
TEST_F(OrchestratorTest, ReconnectChoosesProfileFromPolicyLegacyFileAndTenant) {
  struct Case {
    const char* name;
    // No value means that no policy file is written for the case.
    std::optional<std::string> policy;
    bool legacy;
    std::optional<std::string> tenant;
    bool storeFails;
    // The expected profile, compared with the last one the core opened.
    std::string path;  // relative to the container directory
    SessionOrgPolicy adopted;
    // Defaults to false, so only the last case has to name it.
    bool noStoreMade = false;
  };
  // The policy text is trimmed, so " sso " counts as sso. A tenant id is reduced to plain
  // characters before it becomes a file name: "acct/../2" gives "tenants/acct2.cfg" and cannot
  // leave the directory. Opening the legacy file adopts the setup-key policy, even where the file
  // said sso.
  std::vector<Case> cases{
      {"setup-key policy wins over a tenant", "setup-key\n", true, "acct-1", false, "orvane.cfg", SessionOrgPolicy::setupKey},
      {"sso policy with a tenant", " sso ", true, "acct-1", false, "tenants/acct-1.cfg", SessionOrgPolicy::sso},
      {"no policy, tenant only", std::nullopt, false, "acct/../2", false, "tenants/acct2.cfg", SessionOrgPolicy::sso},
      {"no policy, legacy only", std::nullopt, true, std::nullopt, false, "orvane.cfg", SessionOrgPolicy::setupKey},
      {"unreadable store counts as no tenant", "sso", true, "acct-1", true, "orvane.cfg", SessionOrgPolicy::setupKey},
      {"no store ever made", std::nullopt, true, std::nullopt, false, "orvane.cfg", SessionOrgPolicy::setupKey, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    core = std::make_shared<ScriptedCoreFactory>();
    ledger = std::make_shared<NetworkSettingsEffectLedger>();
    completion.calls = 0;
    gate = completion.gate();
    SetUp();
    // Both files are removed before the case writes its own, since the directory is shared between
    // rounds.
    std::filesystem::remove(dir.path() / "orvane.cfg");
    std::filesystem::remove(dir.path() / "session-org-policy");
    if (c.policy) std::ofstream(dir.path() / "session-org-policy") << *c.policy;
    if (c.legacy) writeLegacyConfig();
    if (c.tenant) core->store->current.answer(api::TenantInfo{*c.tenant, "", true});
    // The tenant is still scripted in this case, so falling back to the legacy file shows that the
    // store error hid it.
    if (c.storeFails) core->storeOp.fail(coreFailure("Configuration", "store locked"));
    if (c.noStoreMade) std::filesystem::remove(dir.path() / "tenants");
    if (c.noStoreMade) {
      // Asking for the tenant without a store succeeds with no value rather than failing.
      auto current = runtime.block_on(orchestrator->currentTenant());
      ASSERT_TRUE(current);
      EXPECT_EQ(*current, std::nullopt);
    }
    reconnect();
    EXPECT_EQ(completion.answered(), 0);
    ASSERT_FALSE(core->profiles().empty());
    EXPECT_EQ(core->profiles().back()->path, dir.path() / c.path);
    EXPECT_EQ(orchestrator->orgPolicy(), c.adopted);
    if (c.noStoreMade) {
      // Neither the question above nor the reconnect opened the store, as opening it would have
      // created it.
      EXPECT_EQ(core->storeOp.calls(), 0u);
    }
  }
}

TEST_F(OrchestratorTest, BlankManagementUrlCommitsTheDefault) {
  orchestrator->beginStart(gate);
  // A URL made only of whitespace counts as blank, and the default is then written because it
  // differs from what the profile holds.
  runtime.block_on(orchestrator->start(" \n\t", "planted-setup-key", ""));
  ASSERT_EQ(core->profiles().size(), 1u);
  EXPECT_EQ(core->profiles().front()->prefs->written, std::vector<std::string>{"https://mgmt.default.test"});
}

TEST_F(OrchestratorTest, RoadWithoutGateCompletesNothing) {
  writeLegacyConfig();
  // No beginStart came before, so there is no gate to answer; the road ends before making a client
  // although a usable configuration exists.
  runtime.block_on(orchestrator->reconnect(""));
  EXPECT_TRUE(core->clients().empty());
  EXPECT_EQ(completion.answered(), 0);
}

TEST(EffectiveTunnelState, TerminalErrorWinsOverSessionState) {
  struct Case {
    api::SessionState state;
    std::optional<TerminalError> terminal;
    TunnelState expected;
  };
  auto engine = [](std::string code, std::string message) {
    return TunnelState::failed(TunnelState::FailureReason::engine(std::move(code), std::move(message)));
  };
  // The first four cases show the terminal error winning, even over a connected session. The
  // storage migration reason is matched by exact spelling: "InvalidData" gives the typed reason,
  // while "invalidData" falls through to a plain engine failure. The remaining cases have no error
  // and follow the session state.
  std::vector<Case> cases{
      {api::SessionState::connected, TerminalError{"NeedsLogin", "x"}, TunnelState::signInRequired()},
      {api::SessionState::idle, TerminalError{"StorageMigration", "InvalidData"},
       TunnelState::failed(TunnelState::FailureReason::storageMigrationRequired(contract::StorageMigrationReasonDTO::invalidData))},
      {api::SessionState::idle, TerminalError{"StorageMigration", "invalidData"}, engine("StorageMigration", "invalidData")},
      {api::SessionState::connecting, TerminalError{"Management", "m"}, engine("Management", "m")},
      {api::SessionState::idle, std::nullopt, TunnelState::disconnected()},
      {api::SessionState::connecting, std::nullopt, TunnelState::connecting()},
      {api::SessionState::connected, std::nullopt, TunnelState::connected(std::nullopt)},
      {api::SessionState::disconnecting, std::nullopt, TunnelState::disconnecting()},
      {api::SessionState::needsLogin, std::nullopt, TunnelState::signInRequired()},
  };
  for (const auto& c : cases) {
    // Both inputs are set on a fresh value, so no case depends on the one before it.
    LatestState latest;
    latest.sessionState = c.state;
    latest.terminalError = c.terminal;
    EXPECT_EQ(effectiveTunnelState(latest), c.expected);
  }
}

}  // namespace
}  // namespace orvane::provider
