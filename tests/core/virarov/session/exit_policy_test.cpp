/*
 * Checks how the end of a session generation is turned into an exit, a wait before the next
 * attempt and a recorded tenant block. Errors and outcomes are first classified into exits;
 * retry_delay then maps an exit to a wait while updating two values owned by the caller, the
 * backoff and the count of consecutive tenant blocks. Calls within a test therefore depend on the
 * ones before them. Injected random sources and a manual clock make the jitter and the recorded
 * times exact.
 */
#include "core/virarov/session/exit_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "core/virarov/session/session_control.h"
#include "lib/async/manual_clock.h"

namespace orvane::virarov::session {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

// Fractional seconds keep parts such as 0.7 s, which a cast to whole seconds would cut off.
double secs(Duration d) {
  return Seconds(d).count();
}

// tl::expected<void, E> has no usable ==.
bool same(const Result& a, const Result& b) {
  // The errors are compared only when both sides failed, since equal has_value() and no value on
  // the left imply that; error() must not be read on a success.
  return a.has_value() == b.has_value() && (a.has_value() || a.error() == b.error());
}

model::event::SessionExit retry() {
  return model::event::exit_kind::Retry{"x"};
}
model::event::SessionExit reset() {
  return model::event::exit_kind::Reset{"x"};
}
model::event::SessionExit blocked(bool after_login = false,
                                  std::optional<Duration> retry_after = {}) {
  return model::event::exit_kind::TenantBlocked{model::platform::TenantBlockReason::Suspended,
                                                after_login, retry_after};
}

TEST(ExitPolicy, BackoffGrowsToFifteenSecondsAndResetRestartsIt) {
  SessionBackoff backoff;
  std::uint32_t blocks = 3;
  // Each call returns the current delay and then multiplies it by 1.7: 1, 1.7, 2.89 and so on.
  // After 14.19857 the product would be about 24.1, so it is held at 15.
  const double expected[] = {1, 1.7, 2.89, 4.913, 8.3521, 14.19857, 15, 15};
  for (double e : expected) EXPECT_NEAR(secs(retry_delay(retry(), backoff, blocks)), e, 1e-6);
  // The count began at 3, so an ordinary retry ends a run of tenant blocks.
  EXPECT_EQ(blocks, 0u);
  EXPECT_NEAR(secs(retry_delay(reset(), backoff, blocks)), 1.0, 1e-9);
  // The reset restarted at 1 s and then took one growth step, so the following retry would wait
  // 1.7 s.
  EXPECT_NEAR(secs(backoff.current), 1.7, 1e-6);
  // A multiplier that makes no number still ends at the maximum.
  SessionBackoff odd;
  // Comparisons with NaN are false, so a plain "if above the maximum" check would let it through.
  odd.multiplier = std::nan("");
  odd.next_delay();
  EXPECT_EQ(odd.current, odd.max_interval);
}

TEST(ExitPolicy, TenantBlockDelays) {
  SessionBackoff backoff;
  // Moved off its initial value so that the check after the loop can see a tenant block put it
  // back.
  backoff.current = 8s;
  std::uint32_t blocks = 0;
  // The two ends of the random range pin the jitter: 0 gives the factor 0.5 and the largest value
  // gives 1.5.
  const RandomSource low = [] { return std::uint64_t{0}; };
  const RandomSource high = [] { return std::numeric_limits<std::uint64_t>::max(); };
  // Without retry-after, the bases grow by the count; the jitter spans 0.5 to 1.5 times.
  const double bases[] = {60, 120, 240, 480, 900, 900};
  for (double base : bases) {
    EXPECT_NEAR(secs(retry_delay(blocked(), backoff, blocks, low)), base * 0.5, 1e-6);
  }
  EXPECT_EQ(backoff.current, backoff.initial);
  // Each block added one, including those whose base was already capped: 480 doubled would be 960,
  // but the base stops at 900.
  EXPECT_EQ(blocks, 6u);
  // A block after a login starts the count again.
  EXPECT_NEAR(secs(retry_delay(blocked(true), backoff, blocks, high)), 90.0, 1e-6);
  // The count went from 6 to 1, not 7, and the 90 s above is the first base of 60 times 1.5.
  EXPECT_EQ(blocks, 1u);
  // A retry-after replaces the counted base but is held between 60 and 3600 seconds: 5 becomes 60,
  // 7200 becomes 3600 and 90.5 stays. With the low source the waits are 30, 1800 and 45.25
  // seconds.
  const std::pair<Duration, double> clamped[] = {{5s, 60}, {7200s, 3600}, {90500ms, 90.5}};
  for (const auto& [after, base] : clamped) {
    EXPECT_NEAR(secs(retry_delay(blocked(false, after), backoff, blocks, low)), base * 0.5, 1e-6);
  }
  // The real random source stays within the jitter.
  for (int i = 0; i < 50; ++i) {
    // A fresh count for each round keeps the base at 60, so the bounds are 30 and 90; a shared
    // count would raise the base.
    std::uint32_t zero = 0;
    const auto d = secs(retry_delay(blocked(), backoff, zero));
    EXPECT_GE(d, 30.0);
    EXPECT_LE(d, 90.0);
  }
  // One more block must leave the count at its maximum; wrapping to 0 would drop the wait back to
  // the shortest base.
  std::uint32_t saturated = std::numeric_limits<std::uint32_t>::max();
  retry_delay(blocked(), backoff, saturated, low);
  EXPECT_EQ(saturated, std::numeric_limits<std::uint32_t>::max());
  for (const model::event::SessionExit& terminal :
       {model::event::SessionExit(model::event::exit_kind::StorageInvalid{}),
        model::event::SessionExit(model::event::exit_kind::NeedsLogin{"n"}),
        model::event::SessionExit(model::event::exit_kind::RegistrationRequired{"r"})}) {
    // These exits give a zero delay and must leave the backoff as it was, unlike a tenant block,
    // which resets it.
    SessionBackoff before = backoff;
    EXPECT_EQ(retry_delay(terminal, backoff, blocks), Duration::zero());
    EXPECT_EQ(backoff, before);
  }
}

TEST(ExitPolicy, ConnectOutcomesAndClassification) {
  EXPECT_EQ(to_exit(ConnectOutcome::Cancelled),
            model::event::SessionExit(model::event::exit_kind::Reset{"cancel"}));
  EXPECT_EQ(to_exit(ConnectOutcome::StreamDead),
            model::event::SessionExit(model::event::exit_kind::Reset{"stream dead"}));
  EXPECT_EQ(to_exit(ConnectOutcome::Denied),
            model::event::SessionExit(model::event::exit_kind::NeedsLogin{"denied"}));
  EXPECT_EQ(to_exit(ConnectOutcome::DialFailed),
            model::event::SessionExit(model::event::exit_kind::Retry{"dial failed"}));
  EXPECT_EQ(model::event::SessionExit::classify(model::error::Cancelled{}),
            model::event::SessionExit(model::event::exit_kind::Reset{"cancelled"}));
  EXPECT_TRUE(
      model::event::SessionExit::classify(model::error::SelectionStorageInvalid{}).is_terminal());
}

TEST(ExitPolicy, LoginRefusals) {
  using mgmt_client::ClientError;
  // The fixed message is a marker that the last check of this test searches for in the resulting
  // error.
  auto status = [](rpc::StatusCode code) {
    return ClientError::rpc_status(rpc::Status{code, "server words", {}});
  };
  EXPECT_TRUE(classify_login_error(status(rpc::StatusCode::Unauthenticated))
                  .is<model::error::PermissionDenied>());
  EXPECT_TRUE(classify_login_error(status(rpc::StatusCode::PermissionDenied))
                  .is<model::error::PermissionDenied>());
  EXPECT_TRUE(
      classify_login_error(status(rpc::StatusCode::Unavailable)).is<model::error::Transient>());
  EXPECT_TRUE(classify_login_error(ClientError::plain(ClientError::Kind::RegistrationRequired))
                  .is<model::error::RegistrationRequired>());
  mgmt_client::refusal::TenantBlock block{mgmt_client::refusal::RetryDelay{5, 0},
                                          model::platform::TenantBlockReason::NoActivePlan};
  auto tenant = classify_login_error(ClientError::tenant_blocked(block));
  ASSERT_TRUE(tenant.is<model::error::TenantBlocked>());
  // The error takes the wait before the flag, while the exit of the same name takes the flag
  // first, so their initialisers cannot be swapped.
  EXPECT_EQ(
      *tenant.get_if<model::error::TenantBlocked>(),
      (model::error::TenantBlocked{model::platform::TenantBlockReason::NoActivePlan, 5s, false}));
  // A retry-after beyond what a duration holds waits longest rather than wrapping to a short wait.
  using mgmt_client::refusal::RetryDelay;
  // Signed 64-bit nanoseconds reach about 9.22 billion seconds. A cap of 9 billion leaves room to
  // add the nanosecond part afterwards, as the last row does, while 9.3 billion would already
  // overflow.
  constexpr Duration kLongest = std::chrono::seconds(9'000'000'000);
  const std::pair<RetryDelay, Duration> delays[] = {
      {{5, 500'000'000}, 5500ms},
      {{9'300'000'000, 0}, kLongest},
      {{std::numeric_limits<std::uint64_t>::max(), 999'999'999}, kLongest + 999'999'999ns},
  };
  for (const auto& [delay, expected] : delays) {
    SCOPED_TRACE(delay.seconds);
    EXPECT_EQ(retry_after_duration(delay), expected);
    const auto blocked_error = classify_login_error(
        ClientError::tenant_blocked({delay, model::platform::TenantBlockReason::Suspended}));
    const auto after = blocked_error.get_if<model::error::TenantBlocked>()->retry_after;
    EXPECT_EQ(after, expected);
    SessionBackoff backoff;
    std::uint32_t blocks = 0;
    const model::event::SessionExit exit = model::event::exit_kind::TenantBlocked{
        model::platform::TenantBlockReason::Suspended, false, after};
    // The 5.5 s wait is raised to 60 and both huge ones are lowered to 3600, giving 30 s and 1800
    // s at the lowest jitter.
    const double base = expected > 3600s ? 3600 : 60;
    EXPECT_NEAR(secs(retry_delay(exit, backoff, blocks, [] { return std::uint64_t{0}; })),
                base * 0.5, 1e-6);
  }
  // The server's words never reach the engine error.
  const auto denied = classify_login_error(status(rpc::StatusCode::Unauthenticated));
  EXPECT_EQ(denied.message().find("server words"), std::string::npos);
}

TEST(ExitPolicy, ResultsAndTaskEnds) {
  using engine::TerminalDelivery;
  // A batch with several failures yields a single error, here that of the panicked delivery and
  // not of the later one. The label "stopped" does not appear in its text.
  auto batch = terminal_batch_result(
      "stopped", {TerminalDelivery::delivered(), TerminalDelivery::panicked(),
                  TerminalDelivery::not_delivered("admission deadline exceeded")});
  ASSERT_FALSE(batch);
  EXPECT_EQ(
      batch.error(),
      model::error::Error(model::error::ResetConnection{"terminal platform callback panicked"}));
  // With nothing to deliver there is nothing to fail, so an empty batch is a success.
  EXPECT_TRUE(terminal_batch_result("stopped", {}));
  auto late = terminal_result("needs_login", TerminalDelivery::not_delivered("gone"));
  EXPECT_EQ(late.error(),
            model::error::Error(model::error::ResetConnection{"terminal platform callback gone"}));

  const Result ok;
  // The two errors differ only in text, which lets the checks below tell which one was kept: the
  // first error wins, and a success never hides an error.
  const Result a = tl::unexpected(model::error::Error(model::error::Transient{"a"}));
  const Result b = tl::unexpected(model::error::Error(model::error::Transient{"b"}));
  EXPECT_TRUE(same(merge_session_result(ok, b), b));
  EXPECT_TRUE(same(merge_session_result(a, ok), a));
  EXPECT_TRUE(same(merge_session_result(a, b), a));
  EXPECT_TRUE(same(merge_cleanup_results(a, b), a));
  EXPECT_TRUE(same(merge_cleanup_results(ok, b), b));

  // An outcome has two layers: the outer one says whether the task could be joined, the inner one
  // is the result it returned.
  const TaskOutcome ended = Result{};
  const TaskOutcome failed =
      Result(tl::unexpected(model::error::Error(model::error::ActorClosed{})));
  const TaskOutcome panicked =
      tl::unexpected(async::JoinError{async::JoinError::Kind::Panicked, {}});
  const TaskOutcome aborted = tl::unexpected(async::JoinError{async::JoinError::Kind::Aborted, {}});
  // A task that returns success is still an error to its watcher, because it ended while the
  // session relied on it. Each watcher names its own task in the text.
  EXPECT_EQ(actor_task_error(ended),
            model::error::Error(model::error::ResetConnection{"engine actor stopped"}));
  EXPECT_EQ(management_task_error(ended),
            model::error::Error(model::error::ResetConnection{"management sync pump stopped"}));
  EXPECT_EQ(signal_event_task_error(ended),
            model::error::Error(model::error::ResetConnection{"signal event pump stopped"}));
  // An error the task returned itself passes through unchanged and is not wrapped in a reset.
  EXPECT_EQ(actor_task_error(failed), model::error::Error(model::error::ActorClosed{}));
  EXPECT_EQ(actor_task_error(panicked), model::error::Error(model::error::ResetConnection{
                                            "engine actor task panicked (payload withheld)"}));
  EXPECT_EQ(
      management_task_error(aborted),
      model::error::Error(model::error::ResetConnection{"management sync task was cancelled"}));
  // During cleanup the same clean end is the wanted one, so it counts as success here.
  EXPECT_TRUE(actor_cleanup_result(ended));
  EXPECT_EQ(
      cleanup_deadline_error("engine actor"),
      model::error::Error(model::error::ResetConnection{"engine actor cleanup deadline exceeded"}));
}

TEST(ExitPolicy, GenerationExitRecordsTheTenantBlock) {
  async::ManualClock clock(async::SteadyTime{}, async::WallTime(std::chrono::milliseconds(1'000)));
  SessionControl control;
  // An exit that is not a tenant block records nothing, even though it has a delay.
  on_generation_exit(control, retry(), 1s, clock);
  EXPECT_FALSE(control.tenant_block());
  on_generation_exit(control, blocked(), 45s, clock);
  ASSERT_TRUE(control.tenant_block());
  // The next attempt is wall time plus delay in milliseconds: 1,000 + 45,000 = 46,000.
  EXPECT_EQ(*control.tenant_block(),
            (TenantBlockState{model::platform::TenantBlockReason::Suspended, 46'000}));
  // A clock before 1970 counts as 0.
  clock.set_wall(async::WallTime(-std::chrono::milliseconds(5)));
  on_generation_exit(control, blocked(), 2s, clock);
  // With the clock at -5 ms the sum starts from 0, giving 2,000 and not 1,995. The new block also
  // replaced the earlier 46,000.
  EXPECT_EQ(control.tenant_block()->next_attempt_epoch_ms, 2'000u);
  control.clear_tenant_block();
  // Clearing again with no block recorded must do no harm.
  control.clear_tenant_block();
  EXPECT_FALSE(control.tenant_block());
}

}  // namespace
}  // namespace orvane::virarov::session
