#include "core/ffi/core_future.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/base/object_ref.h"
#include "core/ffi/async_call.h"
#include "core/ffi/core_buffer.h"

namespace orvane {
namespace ffi {
namespace {
struct Held {};
}  // namespace
}  // namespace ffi

template <>
const ObjectKind& object_kind<ffi::Held>() {
  static const ObjectKind kind{"Held"};
  return kind;
}

namespace ffi {
namespace {

// Records every call of the continuation callback: per handle, how often and with which code.
struct Callbacks {
  static inline std::atomic<int> calls{0};
  static inline std::atomic<int> last{-1};
  static void record(std::uint64_t, std::int8_t code) {
    calls.fetch_add(1);
    last.store(code);
  }
  static void reset() {
    calls = 0;
    last = -1;
  }
};

// A future whose work the test finishes by hand.
struct ManualWork {
  FutureResolve resolve;
  std::atomic<int> aborts{0};

  CoreFuture start(FutureKind kind = FutureKind::buffer) {
    return start_future(kind, [this](FutureResolve r) {
      resolve = std::move(r);
      return [this] { aborts.fetch_add(1); };
    });
  }
  void finish(std::string_view text) {
    FutureOutcome outcome;
    outcome.buffer = lower_string(text);
    resolve(outcome);
  }
};

std::string text_of(const FutureOutcome& outcome) {
  std::string text(reinterpret_cast<const char*>(outcome.buffer.data), outcome.buffer.len);
  release_buffer(outcome.buffer);
  return text;
}

class CoreFutureTest : public ::testing::Test {
 protected:
  void SetUp() override { Callbacks::reset(); }
  void TearDown() override { EXPECT_EQ(live_future_count(), 0u); }
};

TEST_F(CoreFutureTest, OutcomeThereAtFirstPollCallsBackReadyInsideThePoll) {
  CoreFuture f = start_future(FutureKind::buffer, [](FutureResolve r) {
    FutureOutcome outcome;
    outcome.buffer = lower_string("done");
    r(outcome);
    return [] {};
  });
  poll_future(f, FutureKind::buffer, &Callbacks::record, 1);
  EXPECT_EQ(Callbacks::calls, 1);
  EXPECT_EQ(Callbacks::last, ORVANE_FUTURE_READY);
  auto outcome = complete_future(f, FutureKind::buffer);
  EXPECT_EQ(outcome.code, ORVANE_CALL_SUCCESS);
  EXPECT_EQ(text_of(outcome), "done");
  free_future(f, FutureKind::buffer);
}

TEST_F(CoreFutureTest, WorkFinishingLaterWakesThenTheNextPollIsReady) {
  ManualWork work;
  CoreFuture f = work.start();
  poll_future(f, FutureKind::buffer, &Callbacks::record, 1);
  EXPECT_EQ(Callbacks::calls, 0);
  work.finish("later");
  EXPECT_EQ(Callbacks::calls, 1);
  EXPECT_EQ(Callbacks::last, ORVANE_FUTURE_WAKE);
  poll_future(f, FutureKind::buffer, &Callbacks::record, 3);
  EXPECT_EQ(Callbacks::last, ORVANE_FUTURE_READY);
  EXPECT_EQ(text_of(complete_future(f, FutureKind::buffer)), "later");
  free_future(f, FutureKind::buffer);
  EXPECT_EQ(work.aborts, 0);
}

TEST_F(CoreFutureTest, CancelBeforeTheOutcomeReportsCancelledAndEndsTheWork) {
  ManualWork work;
  CoreFuture f = work.start();
  poll_future(f, FutureKind::buffer, &Callbacks::record, 1);
  cancel_future(f, FutureKind::buffer);
  EXPECT_EQ(Callbacks::last, ORVANE_FUTURE_READY);
  poll_future(f, FutureKind::buffer, &Callbacks::record, 3);
  EXPECT_EQ(Callbacks::calls, 2);
  auto outcome = complete_future(f, FutureKind::buffer);
  EXPECT_EQ(outcome.code, ORVANE_CALL_CANCELLED);
  EXPECT_EQ(outcome.error.len, 0u);
  EXPECT_EQ(work.aborts, 1);
  free_future(f, FutureKind::buffer);
  EXPECT_EQ(work.aborts, 1);
  work.finish("too late");  // a late outcome is released, not delivered
}

TEST_F(CoreFutureTest, CancelAfterTheWorkFinishedStillDeliversTheOutcome) {
  ManualWork work;
  CoreFuture f = work.start();
  poll_future(f, FutureKind::buffer, &Callbacks::record, 1);
  work.finish("spent grant");
  cancel_future(f, FutureKind::buffer);
  poll_future(f, FutureKind::buffer, &Callbacks::record, 3);
  auto outcome = complete_future(f, FutureKind::buffer);
  ASSERT_EQ(outcome.code, ORVANE_CALL_SUCCESS);
  EXPECT_EQ(text_of(outcome), "spent grant");
  free_future(f, FutureKind::buffer);
}

TEST_F(CoreFutureTest, FreeWithAPendingPollCallsBackAndAbortsTheWork) {
  ManualWork work;
  CoreFuture f = work.start();
  poll_future(f, FutureKind::buffer, &Callbacks::record, 1);
  free_future(f, FutureKind::buffer);
  EXPECT_EQ(Callbacks::last, ORVANE_FUTURE_READY);
  EXPECT_EQ(work.aborts, 1);
  // A freed future is no longer known: a stray poll still gets its one answer.
  poll_future(f, FutureKind::buffer, &Callbacks::record, 3);
  EXPECT_EQ(Callbacks::calls, 2);
}

TEST_F(CoreFutureTest, WrongKindOrStaleFutureIsReportedNotFollowed) {
  ManualWork work;
  CoreFuture f = work.start(FutureKind::u64);
  auto wrong = complete_future(f, FutureKind::buffer);
  EXPECT_EQ(wrong.code, ORVANE_CALL_UNEXPECTED_ERROR);
  release_buffer(wrong.error);
  free_future(f, FutureKind::buffer);  // ignored: not this kind
  EXPECT_EQ(live_future_count(), 1u);
  free_future(f, FutureKind::u64);
  auto stale = complete_future(f, FutureKind::u64);
  EXPECT_EQ(stale.code, ORVANE_CALL_UNEXPECTED_ERROR);
  release_buffer(stale.error);
}

// A freed future's memory goes back to the allocator, which hands it to the next future of the
// same size. Its stale handle must still name nothing: complete reports status 2 and a cancel or
// free through it leaves the newer futures alone.
TEST_F(CoreFutureTest, StaleHandleNeverReachesANewerFuture) {
  // Work that ends at once keeps nothing of the state, so the free releases its memory.
  const CoreFuture stale = start_future(FutureKind::buffer, [](FutureResolve r) {
    r(FutureOutcome{});
    return [] {};
  });
  auto taken = complete_future(stale, FutureKind::buffer);
  EXPECT_EQ(taken.code, ORVANE_CALL_SUCCESS);
  free_future(stale, FutureKind::buffer);

  constexpr int kNewer = 64;
  std::vector<std::unique_ptr<ManualWork>> newer;
  std::vector<CoreFuture> handles;
  for (int i = 0; i < kNewer; ++i) {
    newer.push_back(std::make_unique<ManualWork>());
    handles.push_back(newer.back()->start());
    EXPECT_NE(handles.back(), stale);
  }
  cancel_future(stale, FutureKind::buffer);
  free_future(stale, FutureKind::buffer);
  auto outcome = complete_future(stale, FutureKind::buffer);
  EXPECT_EQ(outcome.code, ORVANE_CALL_UNEXPECTED_ERROR);
  release_buffer(outcome.error);
  EXPECT_EQ(live_future_count(), static_cast<std::size_t>(kNewer));

  for (int i = 0; i < kNewer; ++i) {
    EXPECT_EQ(newer[i]->aborts, 0) << i;
    newer[i]->finish("still mine");
    auto mine = complete_future(handles[i], FutureKind::buffer);
    EXPECT_EQ(mine.code, ORVANE_CALL_SUCCESS) << i;
    EXPECT_EQ(text_of(mine), "still mine");
    free_future(handles[i], FutureKind::buffer);
  }
}

struct PollAnswers {
  std::atomic<int> count{0};
  std::atomic<int> ready{0};
  static void record(std::uint64_t data, std::int8_t code) {
    auto* self = reinterpret_cast<PollAnswers*>(data);
    if (code == ORVANE_FUTURE_READY) self->ready.store(1);
    self->count.fetch_add(1);
  }
};

// An object result, and the host's cancel, complete and free, in every order on one thread. A
// result delivered is the host's to free; one nobody takes drops its reference.
TEST_F(CoreFutureTest, ObjectResultNobodyTakesIsReleasedInEveryOrder) {
  // F: the work ends with an object; C: cancel; D: complete, take what came, free; X: free only.
  const std::pair<std::string_view, bool> orders[] = {
      {"FCD", true},  {"FDC", true}, {"CFD", true},  {"CDF", false},
      {"CXF", false}, {"FX", false}, {"FCX", false},
  };
  const std::size_t baseline = live_object_count();
  for (const auto& [order, delivered] : orders) {
    SCOPED_TRACE(order);
    ManualWork work;
    CoreFuture f = work.start(FutureKind::u64);
    poll_future(f, FutureKind::u64, &Callbacks::record, 1);
    bool taken = false;
    for (char step : order) {
      if (step == 'F') {
        work.resolve(
            {ORVANE_CALL_SUCCESS, make_object<Held>().into_handle(), {}, {}, &release_handle});
      } else if (step == 'C') {
        cancel_future(f, FutureKind::u64);
      } else {
        if (step == 'D') {
          auto outcome = complete_future(f, FutureKind::u64);
          if (outcome.code == ORVANE_CALL_SUCCESS) {
            taken = true;
            EXPECT_EQ(live_object_count(), baseline + 1);
            EXPECT_TRUE(free_handle<Held>(outcome.bits));
          }
        }
        free_future(f, FutureKind::u64);
      }
    }
    EXPECT_EQ(taken, delivered);
    EXPECT_EQ(live_object_count(), baseline);
  }
}

// Outcome, cancel and the driver's poll-complete-free race from three threads, for the
// interleavings the ordered cases above cannot reach. Every poll gets exactly one answer, the
// outcome is delivered or the call reports cancelled, nothing leaks.
TEST_F(CoreFutureTest, CompleteCancelAndFreeRace) {
  constexpr int kIterations = 300;
  int delivered = 0;
  for (int i = 0; i < kIterations; ++i) {
    ManualWork work;
    CoreFuture f = work.start();
    PollAnswers answers;
    std::thread finisher([&] { work.finish("x"); });
    std::thread canceller([&] { cancel_future(f, FutureKind::buffer); });
    int polls = 0;
    while (answers.ready.load() == 0) {
      const int before = answers.count.load();
      poll_future(f, FutureKind::buffer, &PollAnswers::record,
                  reinterpret_cast<std::uint64_t>(&answers));
      ++polls;
      while (answers.count.load() == before) std::this_thread::yield();
    }
    finisher.join();
    canceller.join();
    EXPECT_EQ(answers.count.load(), polls);
    auto outcome = complete_future(f, FutureKind::buffer);
    if (outcome.code == ORVANE_CALL_SUCCESS) {
      ++delivered;
      EXPECT_EQ(text_of(outcome), "x");
    } else {
      EXPECT_EQ(outcome.code, ORVANE_CALL_CANCELLED);
    }
    free_future(f, FutureKind::buffer);
    EXPECT_LE(work.aborts.load(), 1);
  }
  RecordProperty("delivered", delivered);
}

// A task that unwinds because its future was dropped is a cancellation, not a contained panic;
// a real panic is logged without its payload.
TEST(AsyncCall, OnlyRealPanicsAreLoggedAsPanics) {
  std::ostringstream log;
  const auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>(
      "capture", std::make_shared<spdlog::sinks::ostream_sink_st>(log)));
  auto lower = [](int) { return FutureOutcome{}; };
  const auto aborted =
      std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
  const auto unwound = settle<int>(aborted, true, AsyncOutcome<int>(1), lower);
  EXPECT_EQ(unwound.code, ORVANE_CALL_CANCELLED);
  EXPECT_EQ(log.str(), "");

  const auto panic = std::make_exception_ptr(std::runtime_error("secret-payload"));
  const auto contained = settle<int>(panic, false, AsyncOutcome<int>(1), lower);
  spdlog::set_default_logger(previous);
  ASSERT_EQ(contained.code, ORVANE_CALL_ERROR);
  release_buffer(contained.error);
  EXPECT_NE(log.str().find("panic"), std::string::npos);
  EXPECT_EQ(log.str().find("secret-payload"), std::string::npos);
}

}  // namespace
}  // namespace ffi
}  // namespace orvane
