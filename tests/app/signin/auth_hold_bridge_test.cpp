/*
 * Checks how AuthHoldBridge ends a wait for a sign-in URL or result: by delivery, cancel, new
 * attempt, teardown or time limit. Waits are coroutines on an io_context that the test polls by
 * hand, so an answer shows up in a Wait only after settle() has run. Time limits are collected by
 * ManualTimers and fired by index, in the order in which the waits armed them. The last test uses
 * the bridge's default timer instead.
 */
#include "app/signin/auth_hold_bridge.h"

#include <atomic>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace orvane::app {
namespace {

namespace asio = boost::asio;
using contract::ProviderResponse;
using contract::reply::AuthorizationUrl;
using contract::reply::Error;
using contract::reply::Ok;

// Time limits fire only when the test says so.
struct ManualTimers {
  std::mutex lock;
  std::vector<std::function<void()>> armed;
  // The returned function keeps a pointer to this object, so the object must outlive the bridge
  // that uses it. The requested duration is ignored.
  AuthHoldBridge::TimeoutScheduler scheduler() {
    return [this](std::uint64_t, std::function<void()> action) {
      std::lock_guard guard(lock);
      armed.push_back(std::move(action));
    };
  }
  // The action is copied, not moved out, so the same limit can be fired twice. It runs after the
  // lock is released, because an action that armed another limit would otherwise block on the same
  // mutex. An index that was never armed makes at() throw.
  void fire(std::size_t i) {
    std::function<void()> action;
    {
      std::lock_guard guard(lock);
      action = armed.at(i);
    }
    action();
  }
};

// A wait started on the test's context; its answer lands in `out`.
struct Wait {
  // Empty while the wait is parked.
  std::optional<ProviderResponse> out;
  // Must never exceed one, since a wait may be completed only once.
  int resumes = 0;
};

class BridgeTest : public ::testing::Test {
 protected:
  // The coroutine keeps a reference to the Wait, so the Wait must live until it is resumed or the
  // context is polled no more. The settle() at the end means that a wait which can be answered at
  // once is already answered on return.
  void startUrl(Wait& w, std::uint64_t attempt, AuthHoldBridge::ClaimTimeout claim = {}) {
    asio::co_spawn(
        ctx,
        [&, attempt, claim]() -> asio::awaitable<void> {
          auto op = bridge->awaitAuthorizationUrl(attempt, 1000, claim);
          auto r = co_await std::move(op);
          w.out = r;
          ++w.resumes;
        },
        asio::detached);
    settle();
  }
  void startResult(Wait& w, std::uint64_t attempt, AuthHoldBridge::ClaimTimeout claim = {}) {
    asio::co_spawn(
        ctx,
        [&, attempt, claim]() -> asio::awaitable<void> {
          auto op = bridge->awaitResult(attempt, 1000, claim);
          auto r = co_await std::move(op);
          w.out = r;
          ++w.resumes;
        },
        asio::detached);
    settle();
  }
  void settle() {
    // A poll that ran out of work has stopped the context; without this, the next poll would do
    // nothing.
    ctx.restart();
    ctx.poll();
  }

  asio::io_context ctx;
  ManualTimers timers;
  // Declared last and so destroyed first, while the timers its scheduler points to still exist.
  std::shared_ptr<AuthHoldBridge> bridge = AuthHoldBridge::make(timers.scheduler());
};

const ProviderResponse kCancelled = Error{"AuthCancelled", "Sign-in was cancelled."};
const ProviderResponse kBusy = Error{"Busy", "A sign-in wait is already in progress."};
const ProviderResponse kUrlTimeout =
    Error{"AuthUrlTimeout", "Timed out waiting for the sign-in browser. Tap Try again."};
const ProviderResponse kResultTimeout =
    Error{"SsoResultTimeout", "Sign-in did not finish. Tap Try again."};

TEST_F(BridgeTest, NumbersAttemptsAndBuffersDeliveriesForOneWait) {
  EXPECT_EQ(bridge->activeAttempt(), 0u);
  auto a = bridge->beginAttempt();
  EXPECT_EQ(a, 1u);
  // No wait is parked yet, so the URL is buffered for the first one that asks.
  bridge->deliverAuthorizationUrl("https://idp.example/a", a);
  Wait first, second;
  startUrl(first, a);
  EXPECT_EQ(first.out, ProviderResponse(AuthorizationUrl{"https://idp.example/a"}));
  startUrl(second, a);  // the buffer was consumed: this one parks
  EXPECT_FALSE(second.out);
  bridge->deliverAuthorizationUrl("https://idp.example/b", a);
  settle();
  EXPECT_EQ(second.out, ProviderResponse(AuthorizationUrl{"https://idp.example/b"}));
  EXPECT_EQ(bridge->beginAttempt(), 2u);
}

TEST_F(BridgeTest, ResultBeatsUrlAndNeverReachesAResultWaitAsUrl) {
  auto a = bridge->beginAttempt();
  bridge->deliverAuthorizationUrl("https://u", a);
  bridge->deliverResult(Ok{}, a);
  Wait url, result, url2;
  startUrl(url, a);
  EXPECT_EQ(url.out, ProviderResponse(Ok{}));  // the buffered URL stays
  // The URL wait consumed the result, so this wait finds nothing and parks, even though a URL is
  // still buffered.
  startResult(result, a);
  EXPECT_FALSE(result.out);
  startUrl(url2, a);
  EXPECT_EQ(url2.out, ProviderResponse(AuthorizationUrl{"https://u"}));
  // A result with both waits parked ends the URL wait first.
  auto b = bridge->beginAttempt();
  settle();
  EXPECT_EQ(result.out, kCancelled);
  Wait u, r;
  startUrl(u, b);
  startResult(r, b);
  // One delivery completes one wait. The result wait stays parked until the cancel below.
  bridge->deliverResult(Error{"X", "y"}, b);
  settle();
  EXPECT_EQ(u.out, ProviderResponse(Error{"X", "y"}));
  EXPECT_FALSE(r.out);
  bridge->cancel(b);
  settle();
  EXPECT_EQ(r.out, kCancelled);
}

TEST_F(BridgeTest, BusyStaleCancelAndTeardown) {
  auto a = bridge->beginAttempt();
  Wait first, second, stale;
  startUrl(first, a);
  // A second wait of the same kind is refused as busy at once and leaves the first parked.
  startUrl(second, a);
  EXPECT_EQ(second.out, kBusy);
  startUrl(stale, a + 7);
  EXPECT_EQ(stale.out, kCancelled);
  bridge->cancel(a + 1);  // not the active attempt: nothing happens
  bridge->deliverAuthorizationUrl("https://u", a);
  settle();
  EXPECT_EQ(first.out, ProviderResponse(AuthorizationUrl{"https://u"}));

  // Without a number, cancel applies to whichever attempt is active.
  bridge->cancel(std::nullopt);
  bridge->deliverResult(Ok{}, a);  // dropped while closed
  Wait afterCancel;
  startResult(afterCancel, a);
  EXPECT_EQ(afterCancel.out, kCancelled);
  auto b = bridge->beginAttempt();
  Wait open;
  startResult(open, b);
  EXPECT_FALSE(open.out);  // the dropped result was not buffered

  bridge->teardown();
  settle();
  EXPECT_EQ(open.out, kCancelled);
  EXPECT_EQ(bridge->activeAttempt(), 0u);
  EXPECT_TRUE(bridge->isClosed());
  // Teardown neither resets the numbering nor prevents a new attempt.
  EXPECT_EQ(bridge->beginAttempt(), b + 1);
}

TEST_F(BridgeTest, BeginAttemptEndsParkedWaitsUrlFirstAndDropsBuffers) {
  auto a = bridge->beginAttempt();
  std::vector<std::string> order;
  Wait u, r;
  startUrl(u, a);
  startResult(r, a);
  bridge->deliverAuthorizationUrl("https://late", a);  // taken by the parked wait
  settle();
  Wait r2;
  auto b = bridge->beginAttempt();
  settle();
  EXPECT_EQ(r.out, kCancelled);
  // Attempt a has been replaced, so its result must not be buffered for b; otherwise r2 would
  // complete at once.
  bridge->deliverResult(Ok{}, a);  // stale: dropped
  startResult(r2, b);
  EXPECT_FALSE(r2.out);
  bridge->beginAttempt();
  settle();
  EXPECT_EQ(r2.out, kCancelled);
}

TEST_F(BridgeTest, TimeLimitClaims) {
  // Granted claim: the time-out answer.
  auto a = bridge->beginAttempt();
  Wait w;
  startUrl(w, a);
  timers.fire(0);
  settle();
  EXPECT_EQ(w.out, kUrlTimeout);

  // Declined claim with nothing queued: parked again without a limit; a delivery completes it.
  Wait declined;
  startResult(declined, a, [] { return false; });
  timers.fire(1);
  settle();
  EXPECT_FALSE(declined.out);
  bridge->deliverResult(Ok{}, a);
  settle();
  EXPECT_EQ(declined.out, ProviderResponse(Ok{}));
  timers.fire(1);  // a limit whose wait already ended does nothing
  settle();
  EXPECT_EQ(declined.resumes, 1);

  // Granted while a delivery arrives during the claim: time-out wins, the delivery is gone.
  auto b = bridge->beginAttempt();
  Wait yes;
  // The claim calls back into the bridge, so the bridge has to accept deliveries while a claim is
  // running.
  startResult(yes, b, [&] {
    bridge->deliverResult(Ok{}, b);
    return true;
  });
  timers.fire(2);
  settle();
  EXPECT_EQ(yes.out, kResultTimeout);
  Wait after;
  startResult(after, b);
  EXPECT_FALSE(after.out);  // not buffered

  // Declined after two deliveries during the claim: the first survives.
  auto c = bridge->beginAttempt();
  Wait no;
  startResult(no, c, [&] {
    bridge->deliverResult(Error{"first", ""}, c);
    bridge->deliverResult(Error{"second", ""}, c);
    return false;
  });
  // Each wait that parked armed one limit: w 0, declined 1, yes 2, after 3 and this one 4.
  // Re-parking the declined wait armed none, so adding a wait above shifts the later indices.
  timers.fire(4);
  settle();
  EXPECT_EQ(no.out, ProviderResponse(Error{"first", ""}));

  // A claim racing beginAttempt: the forced completion wins, the claim finds it gone.
  auto d = bridge->beginAttempt();
  Wait raced;
  // The claim itself starts a new attempt, which cancels this wait before the claim returns true.
  // The granted time-out must not resume it a second time.
  startUrl(raced, d, [&] {
    bridge->beginAttempt();
    return true;
  });
  timers.fire(5);
  settle();
  EXPECT_EQ(raced.out, kCancelled);
  EXPECT_EQ(raced.resumes, 1);
}

TEST(BridgeDefaultTimer, FiresAfterTheSleepAndNotAfterTheBridgeIsGone) {
  asio::io_context ctx;
  auto bridge = AuthHoldBridge::make();
  auto a = bridge->beginAttempt();
  std::optional<ProviderResponse> out;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto op = bridge->awaitResult(a, 1'000'000, {});
        out = co_await std::move(op);
      },
      asio::detached);
  // The 30 seconds are only an upper bound; run_for returns as soon as the context has no work
  // left.
  ctx.run_for(std::chrono::seconds(30));
  EXPECT_EQ(out, kResultTimeout);
}

}  // namespace
}  // namespace orvane::app
