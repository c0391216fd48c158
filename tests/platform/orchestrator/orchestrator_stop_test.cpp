// Provider stop on a manual clock: a late teardown is logged but not cut short, a failed drain
// leaves the stop unanswered with admission closed, and planted secrets never reach the log.
#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "lib/log/log.h"
#include "tests/platform/orchestrator/orchestrator_fixture.h"

namespace orvane::provider {
namespace {

class StopTest : public OrchestratorTest {
 public:
  CapturedLog log;
};

TEST_F(StopTest, LateTeardownIsLoggedTwiceAndStillCompletes) {
  writeLegacyConfig();
  reconnect();
  auto client = runningClient();
  ASSERT_TRUE(client && client->run.waitForCalls(1));
  // The core takes 12 s to retire its session.
  client->retireOp.hang();
  auto stopping = std::async(std::launch::async, [&] { return runtime.block_on(orchestrator->stopSession()); });
  ASSERT_TRUE(client->retireOp.waitForCalls(1));
  ASSERT_TRUE(clock->wait_for_pending(1));
  clock->advance(std::chrono::seconds(10));
  clock->advance(std::chrono::seconds(2));
  client->retireOp.release();
  EXPECT_TRUE(stopping.get());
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
  while (clock->pending() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(clock->pending(), 0u) << "the watchdog was cancelled";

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
  Completion later;
  orchestrator->beginStart(later.gate());
  runtime.block_on(orchestrator->reconnect(""));
  ASSERT_TRUE(later.error) << "the datapath stays owned: no new start";
  EXPECT_EQ(later.error->description, "a session is already running");
  client->retireOp.answer(std::monostate{});
}

TEST_F(StopTest, PlantedSecretsNeverReachTheLog) {
  core->auth->login.fail(CoreError{"Authentication", "refused"});
  orchestrator->beginStart(gate);
  runtime.block_on(orchestrator->start("https://mgmt.example.test", "PLANTED-SETUP-KEY", "laptop"));
  EXPECT_TRUE(runtime.block_on(orchestrator->setLogLevel("trace")));
  auto text = log.text();
  EXPECT_NE(text.find("loginSetupKey starting"), std::string::npos) << text;
  EXPECT_EQ(text.find("PLANTED"), std::string::npos) << text;
}

}  // namespace
}  // namespace orvane::provider
