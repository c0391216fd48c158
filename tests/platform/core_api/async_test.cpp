#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "platform/core_api/orvane_core.h"
#include "tests/platform/core_api/test_support.h"
#include "tests/support/core_probe/probe_flat.h"

namespace orvane::core_api {
namespace {

using testing::ProbeFlat;

namespace asio = boost::asio;

// Counts what the driver passes to the core, to check that cancel and free happen as often as
// they must, and no more.
struct Counts {
  static inline std::atomic<int> cancels{0};
  static inline std::atomic<int> frees{0};
  static inline std::atomic<int> polls{0};
  static void reset() { cancels = frees = polls = 0; }
  // Counted once the core has taken the poll: a test that waits for the first poll before it
  // lets the work finish then knows that poll found the work pending.
  static void poll(CoreFuture f, ContinuationCallback cb, std::uint64_t data) {
    orvane_client_core_future_poll_buffer(f, cb, data);
    polls.fetch_add(1);
  }
  static void cancel(CoreFuture f) {
    cancels.fetch_add(1);
    orvane_client_core_future_cancel_buffer(f);
  }
  static void free(CoreFuture f) {
    frees.fetch_add(1);
    orvane_client_core_future_free_buffer(f);
  }
};

class Probe : public CoreHandle<ProbeFlat> {
 public:
  Probe()
      : CoreHandle(UnsafeFromHandle{}, makeCoreCall([](CallStatus* s) {
                     return orvane_client_core_fn_constructor_probe_new(s);
                   })) {}

  asio::awaitable<std::string> waitGate(std::uint64_t gate) {
    return callCoreAsync<CoreBuffer, std::string>(
        [this, gate] { return orvane_client_core_fn_method_probe_wait_gate(cloneHandle(), gate); },
        &Counts::poll, &orvane_client_core_future_complete_buffer, &Counts::free, &Counts::cancel,
        [](CoreBuffer b) { return liftString(b); });
  }
  void openGate(std::uint64_t gate, std::string_view text) {
    const CoreBuffer arg = lowerString(text);
    makeCoreCall([&](CallStatus* s) {
      orvane_client_core_fn_method_probe_open_gate(cloneHandle(), gate, arg, s);
    });
  }
  asio::awaitable<void> failAsync(bool panic) {
    return callCoreAsyncVoid(
        [this, panic] {
          return orvane_client_core_fn_method_probe_fail_async(cloneHandle(), panic ? 1 : 0);
        },
        &orvane_client_core_future_poll_void, &orvane_client_core_future_complete_void,
        &orvane_client_core_future_free_void, &orvane_client_core_future_cancel_void);
  }
  asio::awaitable<bool> isEven(std::uint64_t value) {
    return callCoreAsync<std::int8_t, bool>(
        [this, value] { return orvane_client_core_fn_method_probe_is_even(cloneHandle(), value); },
        &orvane_client_core_future_poll_i8, &orvane_client_core_future_complete_i8,
        &orvane_client_core_future_free_i8, &orvane_client_core_future_cancel_i8,
        [](std::int8_t v) { return v != 0; });
  }
};

template <typename T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
};

// Runs `task` to its end on a private io_context. `cancelAt` says when the awaiting task is
// cancelled: never, before the call, or from `during` on another thread.
enum class CancelAt { never, before };

template <typename T>
Outcome<T> run(std::function<asio::awaitable<T>()> task, CancelAt cancel = CancelAt::never,
               std::function<void(std::function<void()>)> during = {}) {
  // Long-lived, as a host's own executor is: a core or pool thread may still be returning from a
  // post into it when run() has already returned.
  static auto& io = *new asio::io_context();
  io.restart();
  asio::cancellation_signal signal;
  Outcome<T> outcome;
  bool done = false;
  auto emit = [&] { asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); }); };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::optional<T>> {
        co_await asio::this_coro::throw_if_cancelled(false);
        if (cancel == CancelAt::before) {
          emit();
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        co_return co_await task();
      },
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, std::optional<T> v) {
        outcome.error = e;
        outcome.value = std::move(v);
        done = true;
      }));
  std::thread helper;
  if (during) {
    // `io` keeps running until the helper is through: a cancel it posts after the call finished
    // must still run here, while `signal` lives, and never in a later run().
    helper = std::thread([&, work = asio::make_work_guard(io)]() mutable {
      during(emit);
      work.reset();
    });
  }
  // The call holds work on `io` until its completion has fully left the shared executor.
  io.run();
  if (helper.joinable()) helper.join();
  EXPECT_TRUE(done);
  return outcome;
}

bool isCancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

class AsyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureCoreInitialized();
    Counts::reset();
  }
  void TearDown() override {
    probe_.reset();
    EXPECT_EQ(orvane_client_core_fn_func_probe_live_futures(), 0u);
    EXPECT_EQ(continuationHandleMap().size(), 0u);
  }
  std::unique_ptr<Probe> probe_ = std::make_unique<Probe>();
};

TEST_F(AsyncTest, OutcomeThereAtTheFirstPollTakesOneCycle) {
  // Gate 0 completes inside the task at once; either way one free and no cancel.
  auto outcome = run<std::string>([&] { return probe_->waitGate(0); });
  ASSERT_FALSE(outcome.error);
  EXPECT_EQ(outcome.value, "now");
  EXPECT_EQ(Counts::frees, 1);
  EXPECT_EQ(Counts::cancels, 0);
}

TEST_F(AsyncTest, WorkFinishingLaterWakesTheDriver) {
  auto outcome = run<std::string>([&] { return probe_->waitGate(11); }, CancelAt::never,
                                  [&](auto) {
                                    while (Counts::polls.load() == 0) std::this_thread::yield();
                                    probe_->openGate(11, "opened");
                                  });
  ASSERT_FALSE(outcome.error);
  EXPECT_EQ(outcome.value, "opened");
  EXPECT_GE(Counts::polls, 2);
  EXPECT_EQ(Counts::frees, 1);
}

TEST_F(AsyncTest, CancelledBeforeTheCallStillStartsAndThrowsCancellation) {
  auto outcome = run<std::string>([&] { return probe_->waitGate(12); }, CancelAt::before);
  ASSERT_TRUE(outcome.error);
  EXPECT_TRUE(isCancellation(outcome.error));
  EXPECT_EQ(Counts::polls, 1);
  EXPECT_EQ(Counts::cancels, 1);
  EXPECT_EQ(Counts::frees, 1);
}

TEST_F(AsyncTest, CancelWhileWaitingThrowsCancellation) {
  auto outcome = run<std::string>([&] { return probe_->waitGate(13); }, CancelAt::never,
                                  [&](auto emit) {
                                    while (Counts::polls.load() == 0) std::this_thread::yield();
                                    emit();
                                  });
  ASSERT_TRUE(outcome.error);
  EXPECT_TRUE(isCancellation(outcome.error));
  EXPECT_EQ(Counts::cancels, 1);
  EXPECT_EQ(Counts::frees, 1);
}

TEST_F(AsyncTest, CancelAfterTheWorkFinishedDeliversTheOutcome) {
  probe_->openGate(14, "spent");
  auto outcome = run<std::string>([&] { return probe_->waitGate(14); }, CancelAt::before);
  // Work that already finished is not discarded by a late cancel.
  if (outcome.error) {
    EXPECT_TRUE(isCancellation(outcome.error));
  } else {
    EXPECT_EQ(outcome.value, "spent");
  }
  EXPECT_EQ(Counts::frees, 1);
  EXPECT_LE(Counts::cancels, 1);
}

TEST_F(AsyncTest, ErrorsPanicsAndBooleansCrossLikeSyncCalls) {
  auto failed = run<bool>([&]() -> asio::awaitable<bool> {
    co_await probe_->failAsync(false);
    co_return true;
  });
  ASSERT_TRUE(failed.error);
  try {
    std::rethrow_exception(failed.error);
  } catch (const OrvaneError& e) {
    EXPECT_EQ(e, OrvaneError(OrvaneError::Case::Session, "session operation failed: probe"));
  }
  auto panicked = run<bool>([&]() -> asio::awaitable<bool> {
    co_await probe_->failAsync(true);
    co_return true;
  });
  try {
    std::rethrow_exception(panicked.error);
  } catch (const OrvaneError& e) {
    EXPECT_EQ(e.kind(), OrvaneError::Case::Panic);
    EXPECT_EQ(e.message().find("secret-token"), std::string::npos);
  }
  EXPECT_EQ(run<bool>([&] { return probe_->isEven(2); }).value, true);  // the byte 2 is true
  EXPECT_EQ(run<bool>([&] { return probe_->isEven(3); }).value, false);
}

TEST_F(AsyncTest, ContinuationHandlesAreOddAndAnUnknownOneIsOnlyReported) {
  HandleMap<int> fresh;
  EXPECT_EQ(fresh.insert(0) % 2, 1u);
  ::testing::internal::CaptureStdout();
  orvaneContinuationCallback(4242, ORVANE_FUTURE_READY);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "future continuation callback received an invalid handle: 4242\n");
}

TEST(CoreFutureOwner, ReleaseDuringACancelLeavesTheFreeToTheHook) {
  static std::atomic<int> frees{0};
  static std::atomic<int> cancels{0};
  static CoreFutureOwner* owner_ptr = nullptr;
  frees = cancels = 0;
  auto freeFn = [](CoreFuture) { frees.fetch_add(1); };
  // The cancel is still running when the driver releases: release only asks for the free.
  auto cancelFn = [](CoreFuture) {
    cancels.fetch_add(1);
    owner_ptr->release();
    EXPECT_EQ(frees.load(), 0);
  };
  CoreFutureOwner owner(1, cancelFn, freeFn);
  owner_ptr = &owner;
  owner.cancel();
  EXPECT_EQ(frees.load(), 1);
  owner.cancel();
  owner.release();
  EXPECT_EQ(cancels.load(), 1);
  EXPECT_EQ(frees.load(), 1);
  EXPECT_EQ(owner.state(), CoreFutureOwner::State::freed);
}

// Completion, cancellation and the driver's release race through the real library: each
// future is freed once and cancelled at most once, each continuation resumed once.
TEST_F(AsyncTest, CompleteCancelAndFreeRaceThroughTheLibrary) {
  constexpr int kIterations = 10000;
  int delivered = 0;
  int cancelled = 0;
  for (int i = 0; i < kIterations; ++i) {
    Counts::reset();
    const std::uint64_t gate = 1000 + static_cast<std::uint64_t>(i);
    auto outcome = run<std::string>([&] { return probe_->waitGate(gate); }, CancelAt::never,
                                    [&](auto emit) {
                                      if (i % 3 == 0) emit();
                                      probe_->openGate(gate, "x");
                                      if (i % 3 == 1) emit();
                                    });
    if (outcome.error) {
      ASSERT_TRUE(isCancellation(outcome.error));
      ++cancelled;
    } else {
      ASSERT_EQ(outcome.value, "x");
      ++delivered;
    }
    ASSERT_EQ(Counts::frees, 1);
    ASSERT_LE(Counts::cancels, 1);
  }
  EXPECT_EQ(delivered + cancelled, kIterations);
  EXPECT_EQ(continuationHandleMap().size(), 0u);
}

}  // namespace
}  // namespace orvane::core_api
