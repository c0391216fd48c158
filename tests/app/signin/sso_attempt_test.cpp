/*
 * Drives a single sign-in attempt and the admission that keeps at most one attempt live, over a
 * real bridge whose armed limits are dropped and so never fire. The fixture pumps one io_context
 * by hand: a test hands a coroutine to run(), which turns the loop until that coroutine has
 * answered. Attempt bodies share this loop, so they advance only while a test is pumping it. Three
 * counters record how the bodies started and ended, which shows whether a retirement really waited
 * for its body.
 */
#include "app/signin/sso_attempt.h"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace orvane::app {
namespace {

namespace asio = boost::asio;
using contract::ProviderResponse;
using contract::reply::Error;
using contract::reply::Ok;
using Kind = SSOAttemptAdmission::BeginResult::Kind;

// The test thread is the one that runs the loop, so the counters can be plain ints.
class AdmissionTest : public ::testing::Test {
 protected:
  // The optional is both the result and the done flag, so T needs no default constructor.
  template <typename T>
  T run(asio::awaitable<T> op) {
    std::optional<T> out;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> { out = co_await std::move(op); },
        asio::detached);
    // An io_context that ran out of work stays stopped, and run_one_for would then return 0 at
    // once; each new round of pumping has to restart it.
    ctx.restart();
    // Runs one handler per turn and stops as soon as the answer is there, so other ready handlers,
    // such as a body just started, may stay queued for a later call.
    while (!out && ctx.run_one_for(std::chrono::seconds(10))) {
    }
    // Reached when ten seconds pass idle or the loop runs dry. An exception inside the operation
    // also ends here, because detached discards it and leaves the optional empty.
    if (!out) throw std::runtime_error("operation did not finish");
    return std::move(*out);
  }
  // There is no optional of void, so the operation is wrapped in a coroutine that returns true and
  // goes through the overload above. It is passed as a parameter, which the coroutine frame owns.
  void run(asio::awaitable<void> op) {
    run([](asio::awaitable<void> op) -> asio::awaitable<bool> {
      co_await std::move(op);
      co_return true;
    }(std::move(op)));
  }

  // Waits until cancelled (an hour otherwise) and counts how it ended.
  SSOAttemptAdmission::Body parkedBody() {
    // The captured pointer lives in the lambda object and not in the coroutine frame, so the Body
    // must outlive the coroutine it starts.
    return [this](SSOAttemptRef) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      ++bodiesStarted;
      try {
        auto wait = timer.async_wait(asio::use_awaitable);
        co_await std::move(wait);
      } catch (const boost::system::system_error&) {
        // A cancelled wait completes with operation_aborted, which use_awaitable throws as
        // system_error. Catching it here lets the body end normally, so a cancelled body counts as
        // returned too.
        ++bodiesCancelled;
      }
      ++bodiesReturned;
    };
  }
  SSOAttemptAdmission::Body quickBody() {
    return [this](SSOAttemptRef) -> asio::awaitable<void> {
      // Never suspends; the co_return below is what makes the lambda a coroutine.
      ++bodiesReturned;
      co_return;
    };
  }

  // Declared before the objects built on its executor, so it is destroyed after them.
  asio::io_context ctx;
  std::shared_ptr<AuthHoldBridge> bridge =
      AuthHoldBridge::make([](std::uint64_t, std::function<void()>) {});
  std::shared_ptr<LiveSSOAttemptMirror> mirror = std::make_shared<LiveSSOAttemptMirror>();
  std::shared_ptr<SSOAttemptAdmission> admission =
      SSOAttemptAdmission::make(ctx.get_executor(), bridge, mirror);
  int bodiesStarted = 0, bodiesCancelled = 0, bodiesReturned = 0;
};

// Whichever claim comes first settles the attempt: a repeated success claim gives nullopt and the
// others give false.
TEST(SSOAttempt, TerminalStateIsClaimedOnce) {
  auto bridge = AuthHoldBridge::make([](std::uint64_t, std::function<void()>) {});
  auto id = bridge->beginAttempt();
  SSOAttempt attempt(id, "c", bridge);
  EXPECT_TRUE(attempt.recordAndDeliverAuthorizationUrl("https://u"));
  EXPECT_TRUE(attempt.hasAuthorizationURLEvidence());
  EXPECT_EQ(attempt.claimSuccess(true), SSOAttempt::SuccessClaim{true});
  EXPECT_EQ(attempt.claimSuccess(true), std::nullopt);
  EXPECT_FALSE(attempt.claimCancellation());
  EXPECT_FALSE(attempt.claimFailure());

  SSOAttempt late(bridge->beginAttempt(), "d", bridge);
  EXPECT_TRUE(late.claimCancellation());
  // Once cancelled, the attempt refuses the URL and keeps no evidence of it.
  EXPECT_FALSE(late.recordAndDeliverAuthorizationUrl("https://u"));
  EXPECT_FALSE(late.hasAuthorizationURLEvidence());
  late.deliverResult(Ok{});  // dropped: the bridge buffers nothing
  EXPECT_TRUE(late.isCancelled());

  // Delivering a result claims the terminal state by itself: Error makes it failure, Ok makes it
  // success.
  SSOAttempt byResult(bridge->beginAttempt(), "e", bridge);
  byResult.deliverResult(Error{"Denied", "no"});
  EXPECT_EQ(byResult.terminalState(), SSOAttempt::TerminalState::failure);
  SSOAttempt ok(bridge->beginAttempt(), "f", bridge);
  ok.deliverResult(Ok{});
  EXPECT_EQ(ok.terminalState(), SSOAttempt::TerminalState::success);
}

TEST_F(AdmissionTest, PreAdmissionCancellationsAreConsumedAndOverflowLatches) {
  // With nothing live, the call returns null and records the id. Recording "x" twice still counts
  // once: the first begin below consumes it and the second one starts.
  EXPECT_EQ(run(admission->liveAttemptOrRecordPreAdmissionCancellation("x")), nullptr);
  EXPECT_EQ(run(admission->liveAttemptOrRecordPreAdmissionCancellation("x")), nullptr);
  EXPECT_EQ(run(admission->beginResult("x", quickBody())).kind, Kind::cancelledBeforeAdmission);
  auto started = run(admission->beginResult("x", quickBody()));
  ASSERT_EQ(started.kind, Kind::started);
  run(admission->joinAndClear(started.attempt));

  // 256 distinct ids fit (one of them twice); the 257th latches the overflow.
  for (int i = 0; i < 256; ++i)
    run(admission->liveAttemptOrRecordPreAdmissionCancellation("id-" + std::to_string(i)));
  run(admission->liveAttemptOrRecordPreAdmissionCancellation("id-0"));
  EXPECT_FALSE(run(admission->preAdmissionCancellationOverflowed()));
  run(admission->liveAttemptOrRecordPreAdmissionCancellation("id-256"));
  EXPECT_TRUE(run(admission->preAdmissionCancellationOverflowed()));
  // With the overflow latched, even an id that was never recorded is refused, and refusals do not
  // release the latch.
  EXPECT_EQ(run(admission->beginResult("never-cancelled", quickBody())).kind,
            Kind::cancelledBeforeAdmission);
  EXPECT_EQ(run(admission->beginResult("id-3", quickBody())).kind,
            Kind::cancelledBeforeAdmission);
  EXPECT_TRUE(run(admission->preAdmissionCancellationOverflowed()));
  run(admission->resetPreAdmissionCancellations());
  // "id-5" was recorded above, so its start shows that the reset drops the recorded ids along with
  // the latch.
  EXPECT_EQ(run(admission->beginResult("id-5", quickBody())).kind, Kind::started);
}

TEST_F(AdmissionTest, OneLiveAttemptUntilRetired) {
  auto first = run(admission->beginResult("a", quickBody()));
  ASSERT_EQ(first.kind, Kind::started);
  EXPECT_EQ(first.attempt->id, 1u);
  EXPECT_EQ(mirror->read(), first.attempt);
  // run() may have stopped before the body got its turn; polling lets it finish.
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(bodiesReturned, 1);
  // The body has returned; the slot stays occupied.
  EXPECT_EQ(run(admission->beginResult("b", quickBody())).kind, Kind::busy);
  // A recorded id is honoured even while another attempt is live.
  run(admission->liveAttemptOrRecordPreAdmissionCancellation("c"));
  EXPECT_EQ(run(admission->beginResult("c", quickBody())).kind, Kind::cancelledBeforeAdmission);
  // Matching client id: the live attempt is handed back, nothing recorded.
  EXPECT_EQ(run(admission->liveAttemptOrRecordPreAdmissionCancellation("a")), first.attempt);

  // An attempt with the same number is not the live one.
  auto impostor = std::make_shared<SSOAttempt>(first.attempt->id, "a", bridge);
  // Liveness goes by the object and not its number: neither the claim nor the clear may touch the
  // slot for this copy.
  EXPECT_FALSE(run(admission->claimCancellation(impostor)));
  run(admission->clearIfLive(impostor));
  EXPECT_TRUE(run(admission->isOccupied()));

  run(admission->joinAndClear(first.attempt));
  EXPECT_FALSE(run(admission->isOccupied()));
  EXPECT_EQ(mirror->read(), nullptr);
  // Nullopt means nothing is live, as distinct from false for a live attempt that is not
  // cancelled.
  EXPECT_EQ(run(admission->isLiveRegisterCancelled()), std::nullopt);
  run(admission->joinAndClear(first.attempt));  // not live: returns at once
  run(admission->joinAndClearAfterCancellation(first.attempt));
}

TEST_F(AdmissionTest, CancelAndClearCancelsTheBodyAndTheBridge) {
  auto live = run(admission->beginResult("a", parkedBody()));
  ASSERT_EQ(live.kind, Kind::started);
  // Lets the body reach its timer, so the cancellation meets a wait in progress.
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(bodiesStarted, 1);
  EXPECT_EQ(run(admission->isLiveRegisterCancelled()), false);
  EXPECT_TRUE(run(admission->cancelAndClear(live.attempt)));
  // Nothing pumps the loop after cancelAndClear answers, so these counts show that it waited for
  // the body to end.
  EXPECT_EQ(bodiesCancelled, 1);
  EXPECT_EQ(bodiesReturned, 1);
  EXPECT_TRUE(live.attempt->isCancelled());
  EXPECT_TRUE(bridge->isClosed());
  EXPECT_FALSE(run(admission->isOccupied()));
  // A late result of the retired attempt is dropped.
  live.attempt->deliverResult(Ok{});
  EXPECT_TRUE(live.attempt->isCancelled());
  // Not live any more: nothing reaches the bridge.
  auto next = run(admission->beginResult("b", parkedBody()));
  EXPECT_FALSE(run(admission->claimCancellation(live.attempt)));
  EXPECT_FALSE(bridge->isClosed());

  // A caller that claimed the cancellation itself: the bridge hears of it through the admission.
  EXPECT_TRUE(next.attempt->claimCancellation());
  EXPECT_TRUE(run(admission->signalClaimedCancellation(next.attempt, true)));
  EXPECT_TRUE(bridge->isClosed());
  // Signalling does not free the slot: the attempt stays live, marked cancelled, until the join
  // below.
  EXPECT_EQ(run(admission->isLiveRegisterCancelled()), true);
  run(admission->joinAndClearAfterCancellation(next.attempt));
  EXPECT_EQ(bodiesReturned, 2);
  EXPECT_FALSE(run(admission->isOccupied()));

  // endLiveIfAny with a succeeded attempt: retired, nothing cancelled on the bridge.
  auto third = run(admission->beginResult("c", quickBody()));
  // Success is claimed first, so ending the live attempt finds no cancellation left to claim.
  EXPECT_TRUE(third.attempt->claimSuccess(false));
  run(admission->endLiveIfAny());
  EXPECT_FALSE(run(admission->isOccupied()));
  EXPECT_FALSE(bridge->isClosed());
  run(admission->endLiveIfAny());
}

TEST_F(AdmissionTest, RetiringTwiceConcurrentlyLeavesANewerAttempt) {
  auto first = run(admission->beginResult("a", parkedBody()));
  // Two retirements queue on the strand; a newer attempt begun in between stays live.
  std::optional<bool> a, b;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> {
        auto op = admission->cancelAndClear(first.attempt);
        a = co_await std::move(op);
      },
      asio::detached);
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> {
        auto op = admission->cancelAndClear(first.attempt);
        b = co_await std::move(op);
      },
      asio::detached);
  ctx.restart();
  while (!(a && b) && ctx.run_one_for(std::chrono::seconds(10))) {
  }
  ASSERT_TRUE(a && b);
  // Both calls finish, but the terminal state can be claimed once, so one returns true and the
  // other false.
  EXPECT_NE(*a, *b);  // exactly one claimed it
  auto second = run(admission->beginResult("b", parkedBody()));
  // The retired attempt is no longer the live one, so clearing it must leave the second in place.
  run(admission->clearIfLive(first.attempt));
  EXPECT_EQ(run(admission->liveAttempt()), second.attempt);
  // Ends the body that would otherwise wait an hour.
  run(admission->endLiveIfAny());
}

}  // namespace
}  // namespace orvane::app
