/*
 * Tests the ledger that admits one network settings effect at a time. A caller reads a ticket, is
 * admitted with it, and runs the effect through a host callback; the ledger stays occupied until
 * the host answers, even if the waiter has given up or been retired. Blocking calls run on
 * std::async threads and coroutines on the Runner's thread, both against the same ledger. Limits
 * follow the manual clock, while short real waits only give other threads time to make progress.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "lib/async/manual_clock.h"
#include "platform/orchestrator/network/settings_ledger.h"

namespace orvane::provider {
namespace {

using namespace std::chrono_literals;
using Ledger = NetworkSettingsEffectLedger;
using Outcome = Ledger::Outcome;

// Runs coroutines on a thread of their own.
struct Runner {
  boost::asio::io_context context;
  // Keeps run() from returning while no coroutine has been spawned yet.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
  // Declared last because the thread starts as soon as it is constructed and uses the context at
  // once.
  std::thread thread{[this] { context.run(); }};
  // Stopping the context abandons coroutines that are still suspended, so a test that leaves one
  // waiting can end. The join has to come before the context is destroyed.
  ~Runner() {
    work.reset();
    context.stop();
    thread.join();
  }
  template <typename T>
  std::future<T> spawn(boost::asio::awaitable<T> body) {
    return boost::asio::co_spawn(context, std::move(body), boost::asio::use_future);
  }
};

// With the default wait of zero this only polls. A short wait is used to show that something stays
// blocked, a long one to allow for a slow machine.
template <typename T>
bool ready(std::future<T>& f, std::chrono::milliseconds wait = 0ms) {
  return f.wait_for(wait) == std::future_status::ready;
}

// A host that keeps completion handlers until the test completes them.
struct HeldApply {
  std::mutex lock;
  std::vector<Ledger::Completion> held;
  // The returned callback stores the completion and returns at once, like a host that answers
  // later. Completions are kept in the order of the requests, and `complete` uses that index.
  Ledger::Apply apply() {
    return [this](Ledger::Completion done) {
      std::lock_guard guard(lock);
      held.push_back(std::move(done));
    };
  }
  // Waits (in real time, generously) until the host was asked `i + 1` times.
  void complete(std::size_t i, std::optional<std::string> error = std::nullopt) {
    Ledger::Completion done;
    // Allows at least ten seconds, 10000 tries of 1 ms, for the other thread to reach the host.
    for (int tries = 0; tries < 10000; ++tries) {
      {
        std::lock_guard guard(lock);
        if (held.size() > i) {
          // A copy, so the stored completion remains and a test can call the same one twice.
          done = held[i];
          break;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    // A fatal assertion leaves only this helper; the calling test continues after it.
    ASSERT_TRUE(done);
    // Called without the lock, because a completion may wake code that asks the host again and
    // needs this mutex.
    done(std::move(error));
  }
};

class LedgerTest : public ::testing::Test {
 protected:
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  std::shared_ptr<Ledger> ledger = std::make_shared<Ledger>(clock);
  Runner runner;
  HeldApply host;
};

TEST_F(LedgerTest, StaleTicketsAreRefusedAtOnce) {
  // Read before beginOwner, which changes the admission generation and so makes this ticket stale.
  auto before = ledger->ticket();
  ASSERT_TRUE(ledger->beginOwner());
  EXPECT_EQ(ledger->admitBlocking(before, false, 30), nullptr);
  auto async = runner.spawn(ledger->admitAsync(before, false, 30));
  ASSERT_TRUE(ready(async, 5s));  // no clock movement needed
  EXPECT_EQ(async.get(), nullptr);

  auto owner = ledger->ticket();
  // No limit is given, but nothing is outstanding, so the drain finishes at once. It also makes
  // the owner's ticket stale.
  auto retired = runner.spawn(ledger->retireAndDrain(std::nullopt));
  ASSERT_TRUE(ready(retired, 5s));
  EXPECT_TRUE(retired.get());
  EXPECT_EQ(ledger->admitBlocking(owner, false, 30), nullptr);
  EXPECT_EQ(clock->pending(), 0u);
}

TEST_F(LedgerTest, SecondAdmissionWaitsForTheFirstEffectThenGetsTheNextGeneration) {
  ASSERT_TRUE(ledger->beginOwner());
  auto ticket = ledger->ticket();
  auto first = ledger->admitBlocking(ticket, false, 30);
  ASSERT_NE(first, nullptr);
  auto firstRun = std::async(std::launch::async, [&] { return ledger->runBlocking(first, 30, host.apply()); });
  auto second = std::async(std::launch::async, [&] { return ledger->admitBlocking(ticket, false, 30); });
  // The two timers are the limit of the running effect and the admission deadline of the second
  // caller. Waiting for both proves that the second caller is really queued.
  ASSERT_TRUE(clock->wait_for_pending(2));
  EXPECT_FALSE(ready(second, 50ms));
  host.complete(0);
  EXPECT_EQ(firstRun.get().second, Outcome::applied);
  auto effect = second.get();
  ASSERT_NE(effect, nullptr);
  EXPECT_EQ(ledger->effectGeneration(effect), ledger->effectGeneration(first) + 1);
}

TEST_F(LedgerTest, AdmissionDeadlinesLeaveNoWaiterBehind) {
  ASSERT_TRUE(ledger->beginOwner());
  auto ticket = ledger->ticket();
  // Admission alone occupies the ledger. This effect is never run, so both later callers can only
  // time out.
  ASSERT_NE(ledger->admitBlocking(ticket, false, 30), nullptr);
  auto blocking = std::async(std::launch::async, [&] { return ledger->admitBlocking(ticket, false, 30); });
  auto async = runner.spawn(ledger->admitAsync(ticket, false, 30));
  ASSERT_TRUE(clock->wait_for_pending(2));
  EXPECT_EQ(ledger->admissionWaiterCount(), 2u);
  // 29 s leaves both waiters queued, and one more second reaches their limit of exactly 30 s.
  clock->advance(29s);
  EXPECT_FALSE(ready(async, 50ms));
  clock->advance(1s);
  EXPECT_EQ(blocking.get(), nullptr);
  ASSERT_TRUE(ready(async, 5s));
  EXPECT_EQ(async.get(), nullptr);
  EXPECT_EQ(ledger->admissionWaiterCount(), 0u);
}

TEST_F(LedgerTest, LateCompletionKeepsTimedOutAndWakesWaitingAdmissions) {
  ASSERT_TRUE(ledger->beginOwner());
  auto ticket = ledger->ticket();
  auto effect = ledger->admitBlocking(ticket, false, 30);
  auto run = std::async(std::launch::async, [&] { return ledger->runBlocking(effect, 30, host.apply()); });
  ASSERT_TRUE(clock->wait_for_pending(1));
  clock->advance(30s);
  EXPECT_EQ(run.get().second, Outcome::timedOut);

  // The late effect still holds the ledger: the next admission waits behind it.
  auto next = std::async(std::launch::async, [&] { return ledger->admitBlocking(ticket, false, 30); });
  // The timer of the timed-out run is gone, so the one pending here belongs to the new admission.
  ASSERT_TRUE(clock->wait_for_pending(1));
  host.complete(0);  // the operating system reports success after all
  auto admitted = next.get();
  ASSERT_NE(admitted, nullptr);
  // Its outcome stays what the waiter saw; a second completion changes nothing either.
  host.complete(0, "late error");
  auto planted = std::async(std::launch::async, [&] { return ledger->runBlocking(admitted, 30, host.apply()); });
  // Index 1 is the second request made to the host. The failure reported here belongs to the new
  // effect, which the repeated completion of index 0 has left untouched.
  host.complete(1, "refused");
  EXPECT_EQ(planted.get().second, Outcome::failed);
}

TEST_F(LedgerTest, RetirementWakesTheEffectWaitersWithRetired) {
  ASSERT_TRUE(ledger->beginOwner());
  auto ticket = ledger->ticket();
  auto effect = ledger->admitBlocking(ticket, false, 30);
  auto run = std::async(std::launch::async, [&] { return ledger->runBlocking(effect, 30, host.apply()); });
  ASSERT_TRUE(clock->wait_for_pending(1));
  // Retirement settles the waiter immediately, but the drain has no limit and must wait for the
  // host's own answer.
  auto drained = runner.spawn(ledger->retireAndDrain(std::nullopt));
  EXPECT_EQ(run.get().second, Outcome::retired);
  EXPECT_FALSE(ready(drained, 50ms));  // idle only once the host answers
  host.complete(0);
  ASSERT_TRUE(ready(drained, 5s));
  EXPECT_TRUE(drained.get());

  // A reconciliation with a ticket read after the close clears the settings; its owned waiter is
  // resumed by the next retirement.
  auto fresh = ledger->ticket();
  // Even a current ticket is refused while the ledger is closed, unless the second argument is
  // true, as in the next call.
  EXPECT_EQ(ledger->admitBlocking(fresh, false, 30), nullptr);
  auto clearing = ledger->admitBlocking(fresh, true, 30);
  ASSERT_NE(clearing, nullptr);
  auto joined = runner.spawn(ledger->joinOwnedEffect(clearing, host.apply()));
  EXPECT_FALSE(ready(joined, 50ms));
  auto limited = runner.spawn(ledger->retireAndDrain(5.0));
  ASSERT_TRUE(ready(joined, 5s));
  EXPECT_EQ(joined.get(), Outcome::retired);
  ASSERT_TRUE(clock->wait_for_pending(1));
  // Passes the drain's 5 s limit. It returns false and removes its idle waiter, although the
  // effect is still open.
  clock->advance(5s);
  ASSERT_TRUE(ready(limited, 5s));
  EXPECT_FALSE(limited.get());  // the host never answered within the limit
  EXPECT_EQ(ledger->idleWaiterCount(), 0u);
}

TEST_F(LedgerTest, OwnerAndReopenRules) {
  ASSERT_TRUE(ledger->beginOwner());
  auto effect = ledger->admitBlocking(ledger->ticket(), false, 30);
  ASSERT_NE(effect, nullptr);
  EXPECT_FALSE(ledger->beginOwner());  // an effect is outstanding
  ledger->close();
  EXPECT_TRUE(ledger->closed());
  ledger->reopenAdmission();
  EXPECT_TRUE(ledger->closed());  // still outstanding
  // The close has already retired this effect, yet the run still reaches the host, since
  // complete(0) needs a stored completion. That answer frees the ledger, which is why the later
  // reopen succeeds.
  auto run = std::async(std::launch::async, [&] { return ledger->runBlocking(effect, 30, host.apply()); });
  host.complete(0);
  EXPECT_EQ(run.get().second, Outcome::retired);  // retirement settled it before the host answered
  EXPECT_FALSE(ledger->beginOwner());             // closed
  ledger->reopenAdmission();
  EXPECT_FALSE(ledger->closed());
  EXPECT_TRUE(ledger->beginOwner());
}

// The second argument sets the admission generation. At kMax - 2 one more owner fits and the next
// is refused. At kMax, close leaves the value where it is instead of wrapping to 0, and reopening
// has no effect, so the ledger stays closed.
TEST_F(LedgerTest, ExhaustedCountersRefuseWithoutWrapping) {
  ledger->setCountersForTesting(Ledger::kMax, 1);
  EXPECT_FALSE(ledger->beginOwner());
  EXPECT_EQ(ledger->admitBlocking(ledger->ticket(), false, 30), nullptr);

  ledger->setCountersForTesting(0, Ledger::kMax - 2);
  EXPECT_TRUE(ledger->beginOwner());
  EXPECT_FALSE(ledger->beginOwner());  // from 2^64 - 2 on
  ledger->setCountersForTesting(0, Ledger::kMax);
  EXPECT_EQ(ledger->admitBlocking(ledger->ticket(), false, 30), nullptr);
  ledger->close();
  EXPECT_EQ(ledger->admissionGeneration(), Ledger::kMax);
  ledger->reopenAdmission();
  EXPECT_TRUE(ledger->closed());
}

TEST_F(LedgerTest, AsyncPlaceholderRoadWaitsForTheEffect) {
  ASSERT_TRUE(ledger->beginOwner());
  auto ticket = ledger->ticket();
  auto admitted = runner.spawn(ledger->admitAsync(ticket, false, 30));
  ASSERT_TRUE(ready(admitted, 5s));
  auto effect = admitted.get();
  ASSERT_NE(effect, nullptr);
  auto waited = runner.spawn(ledger->waitForEffect(effect, 30, host.apply()));
  auto queued = runner.spawn(ledger->admitAsync(ticket, false, 30));
  EXPECT_FALSE(ready(queued, 50ms));
  // A failure frees the ledger just as a success does, so the queued admission goes through.
  host.complete(0, "no permission");
  ASSERT_TRUE(ready(waited, 5s));
  EXPECT_EQ(waited.get().second, Outcome::failed);
  ASSERT_TRUE(ready(queued, 5s));
  EXPECT_NE(queued.get(), nullptr);
}

}  // namespace
}  // namespace orvane::provider
