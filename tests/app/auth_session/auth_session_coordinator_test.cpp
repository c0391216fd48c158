#include "app/auth_session/auth_session_coordinator.h"

#include <deque>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "lib/async/manual_clock.h"
#include "lib/log/log.h"
#include "tests/support/temp_dir.h"

namespace orvane::app {
namespace {

using namespace std::chrono_literals;
using Result = std::optional<OnDemandApplyResult>;
const Result kFailed = OnDemandApplyResult{OnDemandApplyResult::MutationFailed{"save failed"}};
const Result kSucceeded = OnDemandApplyResult{
    OnDemandApplyResult::MutationSucceeded{OnDemandReloadOutcome{OnDemandReloadOutcome::Applied{false}}}};
const Result kSuperseded = OnDemandApplyResult{OnDemandApplyResult::Superseded{}};
constexpr const char* kExhausted = "On-Demand teardown exhausted bounded retries";

class CoordinatorTest : public ::testing::Test {
 protected:
  CoordinatorTest() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(logText_)) {
    sink_->set_pattern("%l [%n] %v");
    logging::init({.to_stdout = false, .to_syslog = false, .level = logging::Level::Debug,
                   .extra_sinks = {sink_}});
  }
  ~CoordinatorTest() override { logging::init({.to_syslog = false}); }

  host::storage::UserDefaults defaults() const {
    return host::storage::UserDefaults(dir_.path() / "defaults.json");
  }

  // The scripted switch-off: answers from `script` (then `fallback`) and records when it ran
  // and what the commit check said; `during` runs inside a call, as a sign-in mid-change would.
  std::shared_ptr<AuthSessionCoordinator> make(bool withApply = true) {
    AuthSessionCoordinator::ApplyDisable apply;
    if (withApply) {
      apply = [this](AuthSessionCoordinator::CommitCheck check) -> boost::asio::awaitable<Result> {
        calls.push_back(clock_->now() - start_);
        if (auto during = std::exchange(this->during, {})) during();
        bool commit = check();
        commits.push_back(commit);
        Result r = fallback;
        if (!script.empty()) {
          r = script.front();
          script.pop_front();
        }
        if (!commit && r && std::holds_alternative<OnDemandApplyResult::MutationSucceeded>(r->value))
          r = kSuperseded;  // what the VPN manager answers when the commit check refuses
        co_return r;
      };
    }
    return AuthSessionCoordinator::make(ctx.get_executor(), defaults(), 1s, std::move(apply),
                                        clock_);
  }

  void settle() {
    ctx.restart();
    ctx.poll();
  }
  void advance(async::Duration by) {
    clock_->advance(by);
    settle();
  }
  int notices() const {
    std::string text = logText_.str();
    int n = 0;
    for (std::size_t at = text.find(kExhausted); at != std::string::npos;
         at = text.find(kExhausted, at + 1))
      ++n;
    return n;
  }
  std::string logText() const { return logText_.str(); }

  boost::asio::io_context ctx;
  std::deque<Result> script;
  Result fallback = kFailed;
  std::function<void()> during;
  std::vector<async::Duration> calls;
  std::vector<bool> commits;
  std::shared_ptr<async::ManualClock> clock_ = std::make_shared<async::ManualClock>();
  async::SteadyTime start_ = clock_->now();

 private:
  support::TempDir dir_;
  std::ostringstream logText_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST_F(CoordinatorTest, EnrolmentFlagAndFreshSessions) {
  auto signedOut = make();
  EXPECT_EQ(signedOut->authenticationState(), AuthenticationState::unauthenticated());
  signedOut->markAuthenticated();
  auto first = *signedOut->authenticationState().session;
  signedOut->markAuthenticated();
  auto second = *signedOut->authenticationState().session;
  EXPECT_NE(first, second);
  EXPECT_FALSE(signedOut->isCurrent(first));
  EXPECT_TRUE(signedOut->isCurrent(second));
  EXPECT_EQ(defaults().value(AuthSessionCoordinator::enrolmentDefaultsKey),
            host::PropertyValue(true));

  // Each construction with the flag set signs in with a session of its own; none starts a
  // teardown.
  auto a = make();
  auto b = make();
  ASSERT_TRUE(a->authenticationState().session && b->authenticationState().session);
  EXPECT_NE(a->authenticationState(), b->authenticationState());
  EXPECT_FALSE(a->isCurrent(second));
  settle();
  EXPECT_TRUE(calls.empty());
}

TEST_F(CoordinatorTest, ExhaustedBurstPausesOnceAndTwiceThenLogsOneNotice) {
  auto c = make();
  c->markAuthenticated();
  int stateChanges = 0, failedChanges = 0;
  auto s1 = c->observeAuthenticationState([&] { ++stateChanges; });
  auto s2 = c->observeOnDemandTeardownFailed([&] { ++failedChanges; });
  c->revokeAuthentication();
  EXPECT_EQ(stateChanges, 1);
  EXPECT_EQ(defaults().value(AuthSessionCoordinator::enrolmentDefaultsKey),
            host::PropertyValue(false));
  settle();
  EXPECT_EQ(calls, (std::vector<async::Duration>{0s}));
  advance(999ms);
  EXPECT_EQ(calls.size(), 1u);  // no tolerance: the pause is the whole second
  advance(1ms);
  EXPECT_EQ(calls, (std::vector<async::Duration>{0s, 1s}));
  advance(1999ms);
  EXPECT_EQ(calls.size(), 2u);
  advance(1ms);
  EXPECT_EQ(calls, (std::vector<async::Duration>{0s, 1s, 3s}));
  EXPECT_TRUE(c->onDemandTeardownFailed());
  EXPECT_FALSE(c->isTeardownRunning());
  EXPECT_EQ(failedChanges, 1);
  EXPECT_EQ(notices(), 1);
  // The system log's only line (a notice is its default level).
  EXPECT_EQ(logText(), std::string("info [OrvaneKit/AuthSession] ") + kExhausted + "\n");
  advance(1h);
  EXPECT_EQ(calls.size(), 3u);  // no pause after the last attempt, nothing further

  // After exhaustion a sign-out starts nothing (and, already signed out, notifies nothing).
  c->revokeAuthentication();
  settle();
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_EQ(stateChanges, 1);

  // The retry clears the flag and starts once; a second call while it runs does nothing.
  fallback = kSucceeded;
  c->retryOnDemandTeardownIfNeeded();
  c->retryOnDemandTeardownIfNeeded();
  EXPECT_FALSE(c->onDemandTeardownFailed());
  settle();
  EXPECT_EQ(calls.size(), 4u);
  EXPECT_FALSE(c->isTeardownRunning());
  EXPECT_EQ(notices(), 1);
  c->retryOnDemandTeardownIfNeeded();  // flag false: nothing
  settle();
  EXPECT_EQ(calls.size(), 4u);
}

TEST_F(CoordinatorTest, NoWayToApplyCountsAsFailedAttempts) {
  auto c = make(/*withApply=*/false);
  c->revokeAuthentication();  // while signed out: still starts a teardown
  settle();
  EXPECT_TRUE(c->isTeardownRunning());
  advance(1s);
  advance(1999ms);
  EXPECT_TRUE(c->isTeardownRunning());
  advance(1ms);
  EXPECT_FALSE(c->isTeardownRunning());
  EXPECT_TRUE(c->onDemandTeardownFailed());
  EXPECT_EQ(notices(), 1);
}

TEST_F(CoordinatorTest, SignInMidBurstEndsTheTeardownWithoutAFailure) {
  auto c = make();
  c->markAuthenticated();
  script = {kFailed, kSucceeded};
  c->revokeAuthentication();
  settle();
  advance(500ms);
  c->markAuthenticated();  // during the pause
  advance(500ms);
  EXPECT_EQ(commits, (std::vector<bool>{true, false}));
  EXPECT_EQ(calls.size(), 2u);  // superseded: reevaluated, and signed in it ends
  EXPECT_FALSE(c->isTeardownRunning());
  EXPECT_FALSE(c->onDemandTeardownFailed());
  EXPECT_TRUE(c->authenticationState().session);
  advance(1h);
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(notices(), 0);
}

TEST_F(CoordinatorTest, SignOutDuringASuccessfulChangeRunsAnotherBurst) {
  auto c = make();
  c->markAuthenticated();
  fallback = kSucceeded;
  std::shared_ptr<AuthSessionCoordinator> weakless = c;
  during = [&] {
    weakless->markAuthenticated();
    weakless->revokeAuthentication();  // the epoch moved: this success is not the last word
  };
  c->revokeAuthentication();
  settle();
  EXPECT_EQ(calls, (std::vector<async::Duration>{0s, 0s}));  // reevaluated at once, no pause
  EXPECT_FALSE(c->isTeardownRunning());
  EXPECT_FALSE(c->onDemandTeardownFailed());
}

TEST_F(CoordinatorTest, TheTeardownHoldsTheCoordinatorWeaklyUntilItRuns) {
  auto c = make();
  c->revokeAuthentication();
  c.reset();
  settle();
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace orvane::app
