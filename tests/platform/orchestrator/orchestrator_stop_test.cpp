// Provider stop on a manual clock: a late teardown is logged but not cut short, a failed drain
// leaves the stop unanswered with admission closed, and planted secrets never reach the log.
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "lib/log/log.h"
#include "tests/platform/orchestrator/orchestrator_fixture.h"

namespace orvane::provider {
namespace {

// Checks how stopping the provider, and retiring a datapath for a tenant switch, behave when
// teardown is slow, fails or is shared, judging by the answers, the scripted core's call counts
// and the captured log. Operations that must wait run on a second thread; the test waits until
// their timer is registered on the manual clock and only then advances it or ends the blocking
// effect. Later fixtures add a tunnel target that records settings, which has to be hooked in
// before the base set-up runs.
class StopTest : public OrchestratorTest {
 public:
  // One capture belongs to the whole test object, so it outlives a manual TearDown and SetUp
  // inside a test.
  CapturedLog log;
};

TEST_F(StopTest, LateTeardownIsLoggedTwiceAndStillCompletes) {
  writeLegacyConfig();
  reconnect();
  auto client = runningClient();
  // Waiting for the run makes sure the stop meets a live session, not one still starting.
  ASSERT_TRUE(client && client->run.waitForCalls(1));
  // The core takes 12 s to retire its session.
  client->retireOp.hang();
  // The stop cannot answer while the retire hangs, so it blocks its own thread and leaves this one
  // free to move the clock.
  auto stopping = std::async(std::launch::async, [&] { return runtime.block_on(orchestrator->stopSession()); });
  ASSERT_TRUE(client->retireOp.waitForCalls(1));
  // The watchdog must be registered before the clock moves, or the advance would pass it by and
  // nothing would be logged as late.
  ASSERT_TRUE(clock->wait_for_pending(1));
  // The first step lands on the 10 s bound and fires the watchdog; the second puts the release at
  // 12 s, past the bound.
  clock->advance(std::chrono::seconds(10));
  clock->advance(std::chrono::seconds(2));
  client->retireOp.release();
  EXPECT_TRUE(stopping.get());
  // The flag records lateness, not failure: it is still set although the stop answered true.
  EXPECT_TRUE(orchestrator->terminalStopTimedOut());
  auto text = log.text();
  EXPECT_NE(text.find("terminal stop passed its 10.000000s diagnostic bound; teardown ownership and completion stay "
                      "attached at release"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("terminal stop completed AFTER its diagnostic bound"), std::string::npos) << text;
}

TEST_F(StopTest, TimelyStopLogsNothingLateAndFailedDrainLeavesStopUnanswered) {
  EXPECT_TRUE(runtime.block_on(orchestrator->stopSession())) << "a stop with nothing running completes";
  EXPECT_FALSE(orchestrator->terminalStopTimedOut());
  // The cancelled watchdog leaves the clock when its coroutine resumes on the strand, which may
  // be just after the stop has answered.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls in real time, since nothing moves the manual clock here; if the 10 s run out, the check
  // after the loop fails.
  while (clock->pending() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(clock->pending(), 0u) << "the watchdog was cancelled";

  // A completed stop refuses later starts, so the second round needs a new orchestrator. Core,
  // ledger and gate are replaced before SetUp so that the new round begins with fresh ones.
  TearDown();
  core = std::make_shared<ScriptedCoreFactory>();
  ledger = std::make_shared<NetworkSettingsEffectLedger>();
  gate = completion.gate();
  SetUp();
  writeLegacyConfig();
  reconnect();
  auto client = runningClient();
  ASSERT_TRUE(client);
  client->retireOp.fail(CoreError{"Session", "cannot shut down"});
  EXPECT_FALSE(runtime.block_on(orchestrator->stopSession()));
  EXPECT_NE(log.text().find("owned datapath stop remains incomplete at failed; replacement and completion stay "
                            "blocked"),
            std::string::npos);
  // After a clean stop a new start is refused because of effects still owned; here the client
  // never retired, so the refusal says the session is still running.
  Completion later;
  orchestrator->beginStart(later.gate());
  runtime.block_on(orchestrator->reconnect(""));
  ASSERT_TRUE(later.error) << "the datapath stays owned: no new start";
  EXPECT_EQ(later.error->description, "a session is already running");
  // Replaces the scripted failure, so that a later retire of this client can succeed.
  client->retireOp.answer(std::monostate{});
}

// A datapath stopped for a rebind (here a tenant switch) goes through one recorded retirement
// that later drains join; settings admission reopens only for the rebind that still owns it.
class RetirementTest : public StopTest {
 public:
  // The tunnel as the provider reaches it: clearing the settings answers with `clearError`.
  struct Target : TunnelSettingsTarget {
    // Guards the fields below, which the provider's calls change while the test thread reads them.
    std::mutex lock;
    int clears = 0;
    // Answers every call, applying as well as clearing; PlaceholderTest relies on this to make an
    // apply fail.
    std::optional<std::string> clearError;
    std::vector<host::NetworkSettings> applied;
    void setTunnelNetworkSettings(std::optional<host::NetworkSettings> settings,
                                  std::function<void(std::optional<std::string>)> done) override {
      // The answer is copied under the lock but delivered after it is released, so a callback that
      // reaches back into this target cannot deadlock on the non-recursive mutex.
      std::optional<std::string> error;
      {
        std::lock_guard guard(lock);
        // Missing settings mean a clear. It is counted even when it answers with an error, so the
        // count is of attempts.
        if (!settings) ++clears;
        if (settings) applied.push_back(*settings);
        error = clearError;
      }
      done(error);
    }
    std::optional<int> tunnelFileDescriptor() override { return std::nullopt; }
    int clearCount() {
      std::lock_guard guard(lock);
      return clears;
    }
  };
  // Stays null in RetirementTest itself, which then runs without a tunnel hook; ReconciliationTest
  // fills it before set-up.
  std::shared_ptr<Target> target;

  // Order matters: the hook is set before the base set-up, and the files and store answers are in
  // place before the reconnect that reads them. Each test therefore begins with a session started
  // for acct-1.
  void SetUp() override {
    if (target) {
      customize = [this](Orchestrator::Options& o) {
        o.hooks.tunnelTarget = [t = target]() -> std::shared_ptr<TunnelSettingsTarget> { return t; };
      };
    }
    StopTest::SetUp();
    writeLegacyConfig();
    std::ofstream(dir.path() / "session-org-policy") << "sso";
    core->store->current.answer(api::TenantInfo{"acct-1", "acme", true});
    core->store->switching.answer(std::shared_ptr<CoreProfile>(
        std::make_shared<testing::ScriptedProfile>(dir.path() / "tenants" / "acct-2.cfg")));
    reconnect();
  }
  // The switch waits for the retirement, so it runs on another thread while the test drives the
  // clock and the ledger.
  std::future<tl::expected<std::monostate, Error>> switchInBackground() {
    return std::async(std::launch::async, [this] { return runtime.block_on(orchestrator->switchTenant("acct-2")); });
  }
  template <typename F>
  bool eventually(F condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
};

// The 10 s bound ends only the caller's wait, not the retirement it was waiting for.
TEST_F(RetirementTest, LateRebindGivesUpWaitingAndTheNextOneJoinsTheSameRetirement) {
  auto first = runningClient();
  ASSERT_TRUE(first);
  // A settings effect still in flight holds the retirement at its settings stage.
  ledger->setEffectInFlight(true);
  auto late = switchInBackground();
  ASSERT_TRUE(clock->wait_for_pending(1));
  clock->advance(std::chrono::seconds(10));
  auto gaveUp = late.get();
  ASSERT_FALSE(gaveUp);
  EXPECT_EQ(errorCodeAndMessage(gaveUp.error()).message, "datapath retirement has not finished");
  EXPECT_NE(log.text().find("datapath retirement passed its 10.000000s diagnostic bound; retirement stays owned at "
                            "settings"),
            std::string::npos)
      << log.text();
  EXPECT_TRUE(orchestrator->retirementRecorded()) << "the retirement goes on";
  // The settings stage comes before the client's release, so a retirement held there has not
  // touched the client yet.
  EXPECT_EQ(first->retireOp.calls(), 0u);
  EXPECT_EQ(core->clients().size(), 1u) << "nothing replaced the datapath";

  // The next rebind joins it; once the effect ends the one retirement releases the client.
  auto joined = switchInBackground();
  // The first waiter's timer has already fired, so one pending timer means the second switch is
  // now waiting too.
  ASSERT_TRUE(clock->wait_for_pending(1));
  ledger->setEffectInFlight(false);
  ASSERT_TRUE(joined.get());
  EXPECT_EQ(first->retireOp.calls(), 1u) << "one retirement, one retire";
  EXPECT_EQ(core->clients().size(), 2u) << "the replacement started: admission reopened";
  EXPECT_FALSE(orchestrator->retirementRecorded());
  EXPECT_EQ(orchestrator->retirementStage(), RetirementStage::finished);
  // The first switch had given up before the second arrived, so it counts as late and not as
  // superseded.
  EXPECT_EQ(log.text().find("datapath retirement was superseded"), std::string::npos);
}

// Both switches wait on one retirement, but only the later may start the replacement; otherwise
// two sessions would follow one teardown.
TEST_F(RetirementTest, AnOverlappedRebindIsSupersededAndOnlyTheLaterOneReopensAdmission) {
  ledger->setEffectInFlight(true);
  auto earlier = switchInBackground();
  ASSERT_TRUE(clock->wait_for_pending(1));
  auto later = switchInBackground();
  // Going from one pending timer to two fixes which switch is the earlier before the effect is
  // allowed to end.
  ASSERT_TRUE(clock->wait_for_pending(2));
  ledger->setEffectInFlight(false);
  auto superseded = earlier.get();
  ASSERT_FALSE(superseded);
  EXPECT_EQ(errorCodeAndMessage(superseded.error()).message, "datapath retirement was superseded");
  ASSERT_TRUE(later.get());
  EXPECT_EQ(core->clients().front()->retireOp.calls(), 1u);
  // The original client and a single replacement, although two switches were asked for.
  EXPECT_EQ(core->clients().size(), 2u);
}

class ReconciliationTest : public RetirementTest {
 public:
  void SetUp() override {
    // RetirementTest::SetUp installs the hook only if the target already exists.
    target = std::make_shared<Target>();
    RetirementTest::SetUp();
  }
};

TEST_F(ReconciliationTest, AFailedSettingsClearKeepsTheClientUntilALaterClearApplies) {
  auto first = runningClient();
  ASSERT_TRUE(first);
  target->clearError = "device busy";
  auto failed = runtime.block_on(orchestrator->switchTenant("acct-2"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(errorCodeAndMessage(failed.error()).message, "owned settings clear has not settled");
  EXPECT_EQ(target->clearCount(), 1);
  EXPECT_EQ(first->retireOp.calls(), 0u) << "a failed clear keeps the client and its run";
  // A failed retirement is dropped from the record, unlike a late one, so the next switch begins a
  // new one instead of joining it.
  EXPECT_EQ(orchestrator->retirementStage(), RetirementStage::failed);
  EXPECT_FALSE(orchestrator->retirementRecorded());
  auto text = log.text();
  for (const char* line : {"replacement settings clear failed: device busy", "owned settings clear did not apply: failed",
                           "datapath retirement failed at reconciliation: owned settings clear has not settled"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }

  // The next rebind begins a new retirement: the clear applies, the same client is retired.
  {
    std::lock_guard guard(target->lock);
    target->clearError.reset();
  }
  ASSERT_TRUE(runtime.block_on(orchestrator->switchTenant("acct-2")));
  // One failed clear and one that applied; the client is retired only after the second.
  EXPECT_EQ(target->clearCount(), 2);
  EXPECT_EQ(first->retireOp.calls(), 1u);
  ASSERT_EQ(core->clients().size(), 2u);

  // A provider stop owns the teardown: no replacement clear.
  EXPECT_TRUE(runtime.block_on(orchestrator->stopSession()));
  EXPECT_EQ(target->clearCount(), 2);
  EXPECT_NE(log.text().find("terminal stop owns teardown — skipping replacement settings clear"), std::string::npos);
  EXPECT_EQ(core->clients().back()->retireOp.calls(), 1u);
}

// Sign-in mode's placeholder settings go through the settings ledger to the provider's tunnel.
class PlaceholderTest : public StopTest {
 public:
  // Made with the fixture, so it exists before SetUp. The base is StopTest, so no session is
  // started beforehand.
  std::shared_ptr<RetirementTest::Target> target = std::make_shared<RetirementTest::Target>();
  void SetUp() override {
    customize = [this](Orchestrator::Options& o) {
      o.hooks.tunnelTarget = [t = target]() -> std::shared_ptr<TunnelSettingsTarget> { return t; };
    };
    StopTest::SetUp();
  }
};

TEST_F(PlaceholderTest, SignInModeAppliesTheMinimalSettingsOrFailsWithTheirOwnText) {
  // The successful round runs first and leaves an owner behind, so the null owner in the second
  // shows that a failed apply does not keep the old one.
  for (bool osFails : {false, true}) {
    SCOPED_TRACE(osFails ? "os refuses" : "applied");
    {
      std::lock_guard guard(target->lock);
      target->applied.clear();
      if (osFails) target->clearError = "device busy";
    }
    orchestrator->beginStart(gate);
    runtime.block_on(orchestrator->startAuthMode("https://mgmt.example.test", false, "laptop"));
    ASSERT_TRUE(completion.waitAnswered());
    std::lock_guard guard(target->lock);
    ASSERT_EQ(target->applied.size(), 1u);
    host::NetworkSettings expected;
    expected.tunnel_remote_address = "127.0.0.1";
    expected.ipv4 = host::IPv4Settings{{"100.64.0.1"}, {"255.255.255.255"}, {}};
    // Whole objects are compared, so a field set beyond the address and its mask would fail here.
    EXPECT_EQ(target->applied.front(), expected) << "no routes, no DNS, no IPv6, no MTU";
    if (osFails) {
      ASSERT_TRUE(completion.error);
      // The caller gets a fixed text; the target's own "device busy" is not passed on.
      EXPECT_EQ(completion.error->description, "placeholder setTunnelNetworkSettings failed");
      EXPECT_EQ(orchestrator->authOwner(), nullptr);
    } else {
      EXPECT_FALSE(completion.error);
      EXPECT_NE(orchestrator->authOwner(), nullptr);
    }
    // The fixture lives through both rounds, so the first answer is wiped and a new gate made for
    // the second start.
    completion.calls = 0;
    completion.error.reset();
    gate = completion.gate();
  }
}

TEST_F(StopTest, PlantedSecretsNeverReachTheLog) {
  core->auth->login.fail(CoreError{"Authentication", "refused"});
  orchestrator->beginStart(gate);
  runtime.block_on(orchestrator->start("https://mgmt.example.test", "PLANTED-SETUP-KEY", "laptop"));
  EXPECT_TRUE(runtime.block_on(orchestrator->setLogLevel("trace")));
  auto text = log.text();
  // Shows that the setup-key login did write to the log; without it, the missing secret would
  // prove nothing.
  EXPECT_NE(text.find("loginSetupKey starting"), std::string::npos) << text;
  EXPECT_EQ(text.find("PLANTED"), std::string::npos) << text;
}

}  // namespace
}  // namespace orvane::provider
