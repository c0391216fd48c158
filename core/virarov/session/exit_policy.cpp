/*
 * Decides how long to wait after a generation ends and which engine error describes each way it
 * can fail. Task ends, login refusals and clean-up results are first mapped to model errors; the
 * exit built from an error then selects a branch of the delay calculation. The back-off and the
 * count of consecutive blocks belong to the caller and are updated in place, so the same objects
 * must be passed again for the delays to grow. The merge functions keep one error out of several,
 * with the earlier or primary one winning.
 */
#include "core/virarov/session/exit_policy.h"

#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace orvane::virarov::session {
namespace {

using Seconds = std::chrono::duration<double>;

// The fraction below a nanosecond is cut off. The value must fit a 64-bit nanosecond count, since
// converting a larger double is undefined; both callers cap it first.
Duration from_seconds(double seconds) {
  return std::chrono::duration_cast<Duration>(Seconds(seconds));
}

bool denied_code(const rpc::Status& status) {
  return status.code == rpc::StatusCode::PermissionDenied ||
         status.code == rpc::StatusCode::Unauthenticated;
}

// A clean return still counts as an error here, because these tasks are expected to last as long
// as the session. An error the task returned itself passes through unchanged.
model::error::Error task_error(std::string_view label, std::string_view stopped,
                               const TaskOutcome& outcome) {
  if (!outcome) return model::error::ResetConnection{join_error_reason(label, outcome.error())};
  if (*outcome) return model::error::ResetConnection{std::string(stopped)};
  return outcome->error();
}

}  // namespace

// With the defaults, successive calls return 1, 1.7, 2.89, 4.913, 8.3521 and 14.19857 seconds,
// then 15 each time.
Duration SessionBackoff::next_delay() {
  const auto out = current;
  double next = Seconds(current).count() * multiplier;
  const double max_s = Seconds(max_interval).count();
  // NaN compares false with everything, so without its own test it would slip past the cap into
  // the integer conversion.
  if (std::isnan(next) || next > max_s) next = max_s;
  current = std::min(from_seconds(next), max_interval);
  return out;
}

std::string log_form(const SessionBackoff& v) {
  return fmt::format(
      "SessionBackoff {{ current: {}s, initial: {}s, multiplier: {}, max_interval: {}s }}",
      Seconds(v.current).count(), Seconds(v.initial).count(), v.multiplier,
      Seconds(v.max_interval).count());
}

model::event::SessionExit to_exit(ConnectOutcome outcome) {
  switch (outcome) {
    case ConnectOutcome::Cancelled:
      return model::event::exit_kind::Reset{"cancel"};
    case ConnectOutcome::StreamDead:
      return model::event::SessionExit::classify(model::error::ResetConnection{"stream dead"});
    case ConnectOutcome::Denied:
      return model::event::SessionExit::classify(model::error::PermissionDenied{"denied"});
    case ConnectOutcome::DialFailed:
      break;
  }
  return model::event::SessionExit::classify(model::error::Transient{"dial failed"});
}

std::uint64_t os_random_u64() {
  std::uint64_t value = 0;
  randombytes_buf(&value, sizeof value);
  return value;
}

// A Retry exit climbs the back-off, a Reset exit starts it over and so returns the initial delay,
// and a tenant block uses its own jittered schedule. The back-off and the schedule each reset the
// other's progress, except that a block without a login keeps counting.
Duration retry_delay(const model::event::SessionExit& exit, SessionBackoff& backoff,
                     std::uint32_t& consecutive_blocks, const RandomSource& random) {
  if (exit.is<model::event::exit_kind::Retry>()) {
    consecutive_blocks = 0;
    return backoff.next_delay();
  }
  if (exit.is<model::event::exit_kind::Reset>()) {
    backoff.current = backoff.initial;
    consecutive_blocks = 0;
    return backoff.next_delay();
  }
  const auto* block = exit.get_if<model::event::exit_kind::TenantBlocked>();
  if (!block) return Duration::zero();
  backoff.current = backoff.initial;
  // A block after a completed login begins the schedule again at 60 seconds.
  if (block->after_login) consecutive_blocks = 0;
  const std::uint64_t bits = random ? random() : os_random_u64();
  // Scales the 64 bits to 0..1. The largest values round up to 2^64 as a double and give exactly
  // 1, so the jitter factor runs from 0.5 to 1.5 inclusive.
  const double r = static_cast<double>(bits) * std::ldexp(1.0, -64);
  const double jitter = std::min(1.0, r) + 0.5;
  double base = 0;
  if (block->retry_after) {
    // Jitter is applied after the clamp: a server wait of 10 s becomes 60 s and then 30 to 90 s.
    base = std::clamp(Seconds(*block->retry_after).count(), 60.0, 3600.0);
  } else {
    static constexpr double kBases[] = {60, 120, 240, 480, 900};
    // The index stops at 4, so the fifth block in a row and later ones use 900 seconds before
    // jitter.
    base = kBases[std::min<std::uint32_t>(consecutive_blocks, 4)];
  }
  // Saturates, since wrapping to 0 would drop a long-blocked tenant back to the shortest wait.
  if (consecutive_blocks != std::numeric_limits<std::uint32_t>::max()) ++consecutive_blocks;
  return from_seconds(base * jitter);
}

Result terminal_result(std::string_view stage, const engine::TerminalDelivery& delivery) {
  using Kind = engine::TerminalDelivery::Kind;
  switch (delivery.kind) {
    case Kind::Delivered:
      return {};
    case Kind::Panicked:
      spdlog::warn("terminal platform callback did not return cleanly stage={} reason=panicked",
                   stage);
      return tl::unexpected(model::error::ResetConnection{"terminal platform callback panicked"});
    case Kind::NotDelivered:
      break;
  }
  spdlog::warn("terminal platform callback was not delivered stage={} reason={}", stage,
               delivery.reason);
  return tl::unexpected(
      model::error::ResetConnection{"terminal platform callback " + delivery.reason});
}

// Does not stop at the first failure, so that each failed delivery is logged; only the first error
// is returned. An empty batch succeeds.
Result terminal_batch_result(std::string_view stage,
                             const std::vector<engine::TerminalDelivery>& deliveries) {
  Result first;
  for (const auto& delivery : deliveries) {
    auto result = terminal_result(stage, delivery);
    if (!result && first) first = std::move(result);
  }
  return first;
}

// The clean-up error is returned only when the session itself succeeded; otherwise it is logged by
// kind and dropped.
Result merge_session_result(Result primary, Result cleanup) {
  if (primary) return cleanup;
  if (!cleanup) {
    spdlog::warn("session cleanup failed after primary failure cleanup_error={}",
                 cleanup.error().kind_label());
  }
  return primary;
}

Result merge_cleanup_results(Result first, Result second) {
  if (!first) return first;
  return second;
}

void log_lease_failure(std::string_view reason) {
  spdlog::warn("platform dispatcher lease did not complete cleanly stage=lease reason={}", reason);
}

std::string join_error_reason(std::string_view label, const async::JoinError& error) {
  // The payload is released unread.
  return std::string(label) + (error.kind == async::JoinError::Kind::Panicked
                                   ? " task panicked (payload withheld)"
                                   : " task was cancelled");
}

model::error::Error cleanup_deadline_error(std::string_view label) {
  return model::error::ResetConnection{std::string(label) + " cleanup deadline exceeded"};
}

model::error::Error actor_task_error(const TaskOutcome& outcome) {
  return task_error("engine actor", "engine actor stopped", outcome);
}

model::error::Error management_task_error(const TaskOutcome& outcome) {
  return task_error("management sync", "management sync pump stopped", outcome);
}

model::error::Error signal_event_task_error(const TaskOutcome& outcome) {
  return task_error("signal event", "signal event pump stopped", outcome);
}

// Unlike actor_task_error, a clean return is success here, because the actor has been asked to
// stop.
Result actor_cleanup_result(const TaskOutcome& outcome) {
  if (!outcome) {
    return tl::unexpected(
        model::error::ResetConnection{join_error_reason("engine actor", outcome.error())});
  }
  return *outcome;
}

Duration retry_after_duration(const mgmt_client::refusal::RetryDelay& delay) {
  constexpr std::uint64_t kMaxSeconds = 9'000'000'000ULL;  // below Duration::max() with the nanos
  // The cap is 9.0e18 ns against about 9.22e18 for a signed 64-bit count.
  const auto seconds = std::min(delay.seconds, kMaxSeconds);
  return std::chrono::seconds(seconds) + std::chrono::nanoseconds(delay.nanos);
}

model::error::Error classify_login_error(const mgmt_client::ClientError& e) {
  using Kind = mgmt_client::ClientError::Kind;
  switch (e.kind()) {
    case Kind::Rpc:
      // An Rpc error without a status, or with another code, falls through to a transient error.
      if (e.status() && denied_code(*e.status()))
        return model::error::PermissionDenied{e.redacted()};
      return model::error::Transient{e.redacted()};
    case Kind::TenantBlocked: {
      model::error::TenantBlocked out;
      if (const auto* block = e.block()) {
        out.reason = block->reason;
        if (block->retry_after) {
          out.retry_after = retry_after_duration(*block->retry_after);
        }
      }
      // The refusal came in place of a login, so retry_delay keeps counting blocks in a row.
      out.after_login = false;
      return out;
    }
    case Kind::RegistrationRequired:
      return model::error::RegistrationRequired{e.redacted()};
    case Kind::InvalidSetupKey:
      return model::error::PermissionDenied{e.redacted()};
    default:
      break;
  }
  return model::error::Transient{e.redacted()};
}

model::error::Error control_startup_deadline_error() {
  return model::error::Transient{"control-plane startup deadline exceeded"};
}

model::error::Error startup_reset_error() {
  return model::error::ResetConnection{"host network changed during session startup"};
}

}  // namespace orvane::virarov::session
